/*
 * Answers the user interface from public fields: the setters store into them and the getters hand
 * the same fields back, so a test can prepare a state or check a result without going through the
 * interface. Route calls get no reply and leave only a line in routeCalls.
 */
#pragma once

#include "LoggedInUserInterface.h"
#include "Networking/XMPP/JabberID.h"

// A signed-in user for tests: plain fields, and a count of the user-name changes that the real
// user would push.
class FakeLoggedInUser : public LoggedInUserInterface {
public:
    void setLogin(const QString& value) override { loginName = value; }
    void setUsername(const QString& value) override
    {
        // The same name again is not a change: from an empty name, setting "a", "a", "b" counts 2.
        // A test that writes userName directly passes by the count.
        if (value == userName)
            return;
        userName = value;
        ++usernameChanges;
    }
    void setPassword(const QString& value) override { secret = value; }
    void setPreviousPasswords(const QStringList& value) override { previousSecrets = value; }
    void setAuthSource(const QString& value) override { source = value; }
    void addJwt(const QString& jwt) override { pendingJwts.push_back(jwt); }

    QString login() override { return loginName; }
    QString username() override { return userName; }
    QString password() override { return secret; }
    QStringList previousPasswords() override { return previousSecrets; }
    QString authSource() override { return source; }
    // The list itself, not a copy, so what a caller takes out of it is gone from pendingJwts too.
    std::list<QString>& jwts() override { return pendingJwts; }
    // Worked out from userName on each call, so it follows a change at once.
    QString jabberId() override { return userID2JabberID(userName); }
    void names(QString& firstName, QString& lastName) override
    {
        firstName = first;
        lastName = last;
    }
    void setAvatar(const QByteArray& value) override { avatar = value; }
    void clearAvatar() override { avatar.clear(); }
    bool online() override { return isOnline; }
    // Only the id is kept, and get and put share one list, so their order shows: get 3 then put 4
    // leaves "get 3", "put 4".
    void get(int id, QueryItems, QStringList, QVariantMap) override { routeCalls << QStringLiteral("get %1").arg(id); }
    void put(int id, QueryItems, QStringList, QVariantMap) override { routeCalls << QStringLiteral("put %1").arg(id); }

    QString loginName;
    QString userName;
    QString secret;
    QStringList previousSecrets;
    QString source;
    std::list<QString> pendingJwts;
    QString first;
    QString last;
    QByteArray avatar;
    bool isOnline = false;
    int usernameChanges = 0;
    QStringList routeCalls;
};
