#pragma once

#include "XMPPInterface.h"
#include "utils/shipworks_global.h"

#include <QObject>

// The messaging client as the GUI thread uses it. Each operation is a signal of this object,
// connected to the client's slot of the same name: calling it queues the call into the thread
// "XMPP". The client's results come back queued to relays here, which fire the interface's
// callback lists in this object's thread.
class SHIPWORKS_AUTOTEST_EXPORT XMPPThreadProxy : public QObject, public XMPPInterface {
    Q_OBJECT
    Q_INTERFACES(XMPPInterface)
public:
    // The client is not owned.
    explicit XMPPThreadProxy(QObject* xmpp);

signals:
    void logOut() override;
    void authenticate(QString username, QString password, QString sourceId = QString()) override;
    void stopXMPP() override;
    void getContacts(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) override;
    void postContact(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) override;
    void getUsers(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) override;
    void getUser(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) override;
    void deleteContact(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) override;
    void getMessages(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) override;
    void postMessages(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) override;

public:
    // Not queued: the client's lookup runs in the caller's thread, under the client's users lock.
    void userNames(QString jid, QString& nickName, QString& firstName, QString& lastName) override;

private slots:
    void relaySetOnline(bool online, int error, const QString& errorString);
    void relayNotifyMessage(const QString& contactId, const QString& body);
    void relayContactsChanged(const QStringList& contactIds);
    void relayAvatarAvailable(const QString& userId, const QByteArray& avatar);
    void relayGetContactsReady(int id, const QVariantMap& body, bool conflict);
    void relayPostContactReady(int id, const QVariantMap& body, bool conflict);
    void relayDeleteContactReady(int id, const QVariantMap& body, bool conflict);
    void relayGetUsersReady(int id, const QVariantMap& body, bool conflict);
    void relayGetUserReady(int id, const QVariantMap& body, bool conflict);
    void relayGetMessagesReady(int id, const QVariantMap& body, bool conflict);
    void relayPostMessagesReady(int id, const QVariantMap& body, bool conflict);
    void relayContactsPush(const QVariantMap& push);
    void relayUsersPush(const QVariantMap& push);
    void relayMessagesPush(const QVariantMap& push);

private:
    QObject* m_xmpp;
};
