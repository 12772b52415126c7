#include "Networking/XMPP/XMPPThreadProxy.h"

#include "Networking/XMPP/XMPP.h"
#include "utils/MetaConnect.h"

XMPPThreadProxy::XMPPThreadProxy(QObject* xmpp)
    : m_xmpp(xmpp)
{
    connectBySignature(this, "logOut()", xmpp, "logOut()");
    connectBySignature(this, "authenticate(QString,QString,QString)", xmpp, "authenticate(QString,QString,QString)");
    connectBySignature(this, "stopXMPP()", xmpp, "stopXMPP()");
    // The page's routes and their answers, for a client that serves them.
    static const char* const routes[] = {"getContacts", "postContact", "getUsers", "getUser",
                                         "deleteContact", "getMessages", "postMessages"};
    for (const char* route : routes) {
        const QByteArray signature = QByteArray(route) + "(int,QueryItems,QStringList,QVariantMap)";
        connectBySignature(this, signature.constData(), xmpp, signature.constData());
    }
    static const char* const replies[] = {"getContactsReady", "postContactReady", "deleteContactReady", "getUsersReady",
                                          "getUserReady", "getMessagesReady", "postMessagesReady"};
    for (const char* reply : replies) {
        QByteArray relay = QByteArray("relay") + reply;
        relay[5] = static_cast<char>(QChar::toUpper(static_cast<uint>(relay[5])));
        connectBySignature(xmpp, (QByteArray(reply) + "(int,QVariantMap,bool)").constData(), this,
                           (relay + "(int,QVariantMap,bool)").constData());
    }
    connectBySignature(xmpp, "contactsPush(QVariantMap)", this, "relayContactsPush(QVariantMap)");
    connectBySignature(xmpp, "usersPush(QVariantMap)", this, "relayUsersPush(QVariantMap)");
    connectBySignature(xmpp, "messagesPush(QVariantMap)", this, "relayMessagesPush(QVariantMap)");

    connectBySignature(xmpp, "setOnline(bool,int,QString)", this, "relaySetOnline(bool,int,QString)");
    connectBySignature(xmpp, "notifyMessage(QString,QString)", this, "relayNotifyMessage(QString,QString)");
    connectBySignature(xmpp, "contactsChanged(QStringList)", this, "relayContactsChanged(QStringList)");
    connectBySignature(xmpp, "avatarAvailable(QString,QByteArray)", this, "relayAvatarAvailable(QString,QByteArray)");
}

void XMPPThreadProxy::relaySetOnline(bool online, int error, const QString& errorString)
{
    setOnlineCallbacks.fire(online, error, errorString);
}

void XMPPThreadProxy::relayNotifyMessage(const QString& contactId, const QString& body)
{
    notifyMessageCallbacks.fire(contactId, body);
}

void XMPPThreadProxy::relayContactsChanged(const QStringList& contactIds)
{
    contactsChangedCallbacks.fire(contactIds);
}

void XMPPThreadProxy::relayAvatarAvailable(const QString& userId, const QByteArray& avatar)
{
    avatarAvailableCallbacks.fire(userId, avatar);
}

void XMPPThreadProxy::relayGetContactsReady(int id, const QVariantMap& body, bool conflict)
{
    getContactsReadyCallbacks.fire(id, body, conflict);
}

void XMPPThreadProxy::relayPostContactReady(int id, const QVariantMap& body, bool conflict)
{
    postContactReadyCallbacks.fire(id, body, conflict);
}

void XMPPThreadProxy::relayDeleteContactReady(int id, const QVariantMap& body, bool conflict)
{
    deleteContactReadyCallbacks.fire(id, body, conflict);
}

void XMPPThreadProxy::relayGetUsersReady(int id, const QVariantMap& body, bool conflict)
{
    getUsersReadyCallbacks.fire(id, body, conflict);
}

void XMPPThreadProxy::relayGetUserReady(int id, const QVariantMap& body, bool conflict)
{
    getUserReadyCallbacks.fire(id, body, conflict);
}

void XMPPThreadProxy::relayGetMessagesReady(int id, const QVariantMap& body, bool conflict)
{
    getMessagesReadyCallbacks.fire(id, body, conflict);
}

void XMPPThreadProxy::relayPostMessagesReady(int id, const QVariantMap& body, bool conflict)
{
    postMessagesReadyCallbacks.fire(id, body, conflict);
}

void XMPPThreadProxy::relayContactsPush(const QVariantMap& push)
{
    contactsPushCallbacks.fire(push);
}

void XMPPThreadProxy::relayUsersPush(const QVariantMap& push)
{
    usersPushCallbacks.fire(push);
}

void XMPPThreadProxy::relayMessagesPush(const QVariantMap& push)
{
    messagesPushCallbacks.fire(push);
}

void XMPPThreadProxy::userNames(QString jid, QString& nickName, QString& firstName, QString& lastName)
{
    if (auto* xmpp = qobject_cast<XMPP*>(m_xmpp))
        xmpp->userNames(jid, nickName, firstName, lastName);
    else
        nickName = jid;
}
