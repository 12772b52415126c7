#pragma once

#include "utils/QueryItems.h"
#include "utils/shipworks_global.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The messaging client as its thread proxy and the session reach it: the calls they queue into
// the thread "XMPP" and the results that come back. Declared once here, so that every connection
// to a client (the engine's XMPP or a test double) is typed and checked by the compiler.
class SHIPWORKS_AUTOTEST_EXPORT XMPPWorker : public QObject {
    Q_OBJECT
public:
    ~XMPPWorker() override;

    // The names of a user for the shell's notifications, looked up in the caller's thread. The
    // nick name is the id itself when the user is unknown; the first and last names are then
    // left as they were. This base knows no users.
    virtual void userNames(const QString& jid, QString& nickName, QString& firstName, QString& lastName);

signals:
    // Every change of the connection's availability; error is one of XMPP::Error.
    void setOnline(bool online, int error = 0, QString errorString = QString());
    // A peer's download offer, accepted for the transfers container.
    void downloadRequestAvailable(QVariantMap jobInfo);
    // A chat text received from a contact: the sender's bare Jabber ID and the text.
    void notifyMessage(QString sender, QString text);
    // Every key after a change of the contacts list (empty after a disconnect).
    void contactsChanged(QStringList contactIds);
    void avatarAvailable(QString userId, QByteArray avatar);

    // The answers of the page's routes below, by the route's request id.
    void getContactsReady(int id, QVariantMap body, bool conflict);
    void postContactReady(int id, QVariantMap body, bool conflict);
    void deleteContactReady(int id, QVariantMap body, bool conflict);
    void getUsersReady(int id, QVariantMap body, bool conflict);
    void getUserReady(int id, QVariantMap body, bool conflict);
    void getMessagesReady(int id, QVariantMap body, bool conflict);
    void postMessagesReady(int id, QVariantMap body, bool conflict);
    void contactsPush(QVariantMap push);
    // Declared for the page's users pushes; the engine's client sends users changes in contacts pushes.
    void usersPush(QVariantMap push);
    void messagesPush(QVariantMap push);

public slots:
    // Run by the session once the thread "XMPP" has started.
    virtual void onThreadStarted() = 0;
    virtual void authenticate(const QString& jabberId, const QString& password, const QString& sourceId) = 0;
    virtual void logOut() = 0;
    // Logs out and lets the client's thread end.
    virtual void stopXMPP() = 0;
    virtual void geoLocationChanged(double latitude, double longitude) = 0;

    // The page's /contacts, /users and /messages routes: (request id, query, path parameters, body).
    virtual void getContacts(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) = 0;
    virtual void postContact(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) = 0;
    virtual void deleteContact(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) = 0;
    virtual void getUsers(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) = 0;
    virtual void getUser(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) = 0;
    virtual void getMessages(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) = 0;
    virtual void postMessages(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) = 0;
};
