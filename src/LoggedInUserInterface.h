#pragma once

#include "utils/CallbackList.h"
#include "utils/QueryItems.h"
#include "utils/shipworks_global.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <list>

// The signed-in user as the engine sees it: the sign-in data that the shell fills in and the
// middle-tier client reads, the user's names and online flag. Lives in the GUI thread; nothing
// here is locked. The front-end routes GET and PUT /loggedInUser join it with the request bridge.
class SHIPWORKS_EXPORT LoggedInUserInterface {
public:
    virtual ~LoggedInUserInterface() = default;

    // Login name as typed.
    virtual void setLogin(const QString& login) = 0;
    // User id (e-mail form), set from the middle tier's sign-in answer.
    virtual void setUsername(const QString& userId) = 0;
    virtual void setPassword(const QString& password) = 0;
    // While password changes are unconfirmed (they got no answer), the passwords before
    // password() that may still be the service's, newest first: a sign-in refused with
    // password() tries them in turn, once each. Empty when nothing is unconfirmed.
    virtual void setPreviousPasswords(const QStringList& passwords) = 0;
    // Sign-in source id.
    virtual void setAuthSource(const QString& authSource) = 0;
    // Appends a single-sign-on token to the pending list.
    virtual void addJwt(const QString& jwt) = 0;

    virtual QString login() = 0;
    virtual QString username() = 0;
    virtual QString password() = 0;
    virtual QStringList previousPasswords() = 0;
    // Every password that may be the service's, newest first, each once: password(), then the
    // previous ones that are not empty.
    QStringList passwordsToTry()
    {
        QStringList passwords{password()};
        for (const QString& previous : previousPasswords()) {
            if (!previous.isEmpty() && !passwords.contains(previous))
                passwords << previous;
        }
        return passwords;
    }
    // Empty when no sign-in source was chosen.
    virtual QString authSource() = 0;
    // The pending tokens themselves, for the caller to read and empty.
    virtual std::list<QString>& jwts() = 0;
    // userID2JabberID of the user id; cannot fail.
    virtual QString jabberId() = 0;
    // Empty texts when the profile does not know them.
    virtual void names(QString& firstName, QString& lastName) = 0;
    virtual void setAvatar(const QByteArray& avatar) = 0;
    virtual void clearAvatar() = 0;
    virtual bool online() = 0;
    // The page's routes GET and PUT /loggedInUser; they answer through the reply lists below.
    virtual void get(int id, QueryItems query, QStringList parameters, QVariantMap body) = 0;
    virtual void put(int id, QueryItems query, QStringList parameters, QVariantMap body) = 0;

    CallbackList<int, QVariantMap, bool> getReadyCallbacks;
    CallbackList<int, QVariantMap, bool> putReadyCallbacks;
    CallbackList<QVariantMap> pushCallbacks;
    CallbackList<> avatarClearedCallbacks;
    // What the next sign-in presents changed: a change was accepted or may have been made, or a
    // sign-in settled which password holds. password() and previousPasswords() are it.
    CallbackList<> passwordChangedCallbacks;
};
