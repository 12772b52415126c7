/*
 * Stands in for the engine and the settings store when front-end routes are tested. A route
 * operation on FakeEngine packs what it received into a map through answer() and fires it with the
 * caller's id, so a test can read from the reply exactly what the route passed on. FakeSettings
 * replies through Qt signals instead of callback lists, and a PUT there also emits a push. The
 * other overrides are inert or return simple values, while the avatar calls leave a trace in
 * public fields.
 */
#pragma once

#include "LoggedInUserInterface.h"
#include "TransferContainerInterface.h"
#include "XMPPInterface.h"

#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <stdexcept>

// The engine's three front-end interfaces in one object: each route operation answers at once
// through its own reply list with the operation's name, parameters and body.
class FakeEngine : public LoggedInUserInterface, public XMPPInterface, public TransferContainerInterface {
public:
    // The container holds no transfer: its PUT and DELETE operations throw.
    bool throwOnUnknown = false;

    // Echoes a call as one map. For instance "get" with parameters {"5"} and query {"a": "1"}
    // gives operation "get", parameters ["5"], the body as received and query {"a": "1"}. A test
    // that swaps two arguments in a route therefore sees it in the reply.
    static QVariantMap answer(const QString& operation, const QStringList& parameters, const QVariantMap& body,
                              const QueryItems& query)
    {
        // The query is copied entry by entry into a QVariantMap because the reply nests it as a
        // QVariant beside the other values, where tests can read it with toMap().
        QVariantMap queryMap;
        for (auto it = query.constBegin(); it != query.constEnd(); ++it)
            queryMap.insert(it.key(), it.value());
        return {{QStringLiteral("operation"), operation},
                {QStringLiteral("parameters"), parameters},
                {QStringLiteral("body"), body},
                {QStringLiteral("query"), queryMap}};
    }

    // LoggedInUserInterface
    void setLogin(const QString&) override {}
    void setUsername(const QString&) override {}
    void setPassword(const QString&) override {}
    void setPreviousPasswords(const QStringList&) override {}
    void setAuthSource(const QString&) override {}
    void addJwt(const QString&) override {}
    QString login() override { return QString(); }
    QString username() override { return QString(); }
    QString password() override { return QString(); }
    QStringList previousPasswords() override { return QStringList(); }
    QString authSource() override { return QString(); }
    // Hands out the member itself, so a caller can change the list through the reference. addJwt()
    // stores nothing, which leaves the list empty until someone does.
    std::list<QString>& jwts() override { return m_jwts; }
    QString jabberId() override { return QString(); }
    void names(QString&, QString&) override {}
    // The two avatar calls record independently: clearing leaves storedAvatar as it was, and
    // setting does not take avatarCleared back. A test that uses both on one object has to check
    // both fields.
    void setAvatar(const QByteArray& avatar) override { storedAvatar = avatar; }
    void clearAvatar() override { avatarCleared = true; }
    bool online() override { return true; }
    void get(int id, QueryItems q, QStringList p, QVariantMap b) override { getReadyCallbacks.fire(id, answer("get", p, b, q), false); }
    // The one operation here that fires with true as its last argument; the rest pass false. That
    // lets a test tell whether the flag is carried through to the reply or merely defaulted.
    void put(int id, QueryItems q, QStringList p, QVariantMap b) override { putReadyCallbacks.fire(id, answer("put", p, b, q), true); }

    // XMPPInterface
    void logOut() override {}
    void authenticate(QString, QString, QString) override {}
    void stopXMPP() override {}
    // The nickname is the jid itself, so a test can recognise whose name was asked for. The other
    // two references keep whatever the caller had in them.
    void userNames(QString jid, QString& nickName, QString&, QString&) override { nickName = jid; }
    void getContacts(int id, QueryItems q, QStringList p, QVariantMap b) override { getContactsReadyCallbacks.fire(id, answer("getContacts", p, b, q), false); }
    void postContact(int id, QueryItems q, QStringList p, QVariantMap b) override { postContactReadyCallbacks.fire(id, answer("postContact", p, b, q), false); }
    void getUsers(int id, QueryItems q, QStringList p, QVariantMap b) override { getUsersReadyCallbacks.fire(id, answer("getUsers", p, b, q), false); }
    void getUser(int id, QueryItems q, QStringList p, QVariantMap b) override { getUserReadyCallbacks.fire(id, answer("getUser", p, b, q), false); }
    void deleteContact(int id, QueryItems q, QStringList p, QVariantMap b) override { deleteContactReadyCallbacks.fire(id, answer("deleteContact", p, b, q), false); }
    void getMessages(int id, QueryItems q, QStringList p, QVariantMap b) override { getMessagesReadyCallbacks.fire(id, answer("getMessages", p, b, q), false); }
    void postMessages(int id, QueryItems q, QStringList p, QVariantMap b) override { postMessagesReadyCallbacks.fire(id, answer("postMessages", p, b, q), false); }

    // TransferContainerInterface
    void downloadRequestAvailable(QVariantMap) override {}
    void clear() override {}
    void loadTransfers(bool) override {}
    bool openHistory() override { return false; }
    bool hasActiveTransfers() override { return false; }
    void stopAllTransfers() override {}
    void startQueuedTransfers() override {}
    QVariantMap getDownloadsResponse() override { return QVariantMap(); }
    QVariantMap getUploadsResponse() override { return QVariantMap(); }
    void getDownloads(int id, QueryItems q, QStringList p, QVariantMap b) override { getDownloadsReadyCallbacks.fire(id, answer("getDownloads", p, b, q), false); }
    void putDownload(int id, QueryItems q, QStringList p, QVariantMap b) override
    {
        // Thrown before anything is fired, so no reply goes out for this id and the exception is
        // all the caller gets. The flag alone decides; the parameters are not looked at.
        if (throwOnUnknown)
            throw std::runtime_error("no such download");
        putDownloadReadyCallbacks.fire(id, answer("putDownload", p, b, q), false);
    }
    void deleteDownload(int id, QueryItems q, QStringList p, QVariantMap b) override
    {
        if (throwOnUnknown)
            throw std::runtime_error("no such download");
        deleteDownloadReadyCallbacks.fire(id, answer("deleteDownload", p, b, q), false);
    }
    void getUploads(int id, QueryItems q, QStringList p, QVariantMap b) override { getUploadsReadyCallbacks.fire(id, answer("getUploads", p, b, q), false); }
    void putUpload(int id, QueryItems q, QStringList p, QVariantMap b) override
    {
        if (throwOnUnknown)
            throw std::runtime_error("no such upload");
        putUploadReadyCallbacks.fire(id, answer("putUpload", p, b, q), false);
    }
    // The echo goes out through the callback list as for the other operations, and before the
    // return. The returned map is empty whatever was posted, so a test has to look at the reply.
    QVariantMap postUploads(int id, QueryItems q, QStringList p, QVariantMap b) override
    {
        postUploadsReadyCallbacks.fire(id, answer("postUploads", p, b, q), false);
        return QVariantMap();
    }
    void deleteUpload(int id, QueryItems q, QStringList p, QVariantMap b) override
    {
        if (throwOnUnknown)
            throw std::runtime_error("no such upload");
        deleteUploadReadyCallbacks.fire(id, answer("deleteUpload", p, b, q), false);
    }

    QByteArray storedAvatar;
    bool avatarCleared = false;

private:
    std::list<QString> m_jwts;
};

// The settings store's route side: answers GET at once, PUT with the user it was given.
class FakeSettings : public QObject {
    Q_OBJECT
public:
    // The reply names the operation only. Query, parameters and body are dropped here, unlike in
    // FakeEngine's echo.
    void getSettings(int id, const QueryItems&, const QStringList&, const QVariantMap&)
    {
        emit getSettingsReady(id, {{QStringLiteral("operation"), QStringLiteral("getSettings")}}, false);
    }
    // The body is taken by value, so adding the user leaves the caller's map alone; a "user" entry
    // already in it is overwritten. With user "ann" and body {"a": 1} the reply is {"a": 1,
    // "user": "ann"}.
    void putSettings(const QString& i_userName, int id, const QueryItems&, const QStringList&, QVariantMap body)
    {
        body.insert(QStringLiteral("user"), i_userName);
        emit putSettingsReady(id, body, false);
        // Emitted after the reply and with the same body, wrapped under "settings". A receiver
        // connected directly sees the answer to its PUT first and the push second.
        emit settingsPush({{QStringLiteral("settings"), body}});
    }
signals:
    void getSettingsReady(int i_id, const QVariantMap& i_body, bool i_conflict);
    void putSettingsReady(int i_id, const QVariantMap& i_body, bool i_conflict);
    void settingsPush(const QVariantMap& i_body);
};
