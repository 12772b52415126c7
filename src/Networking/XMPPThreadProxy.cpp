/*
 * Links the proxy to a client known only as a QObject, by signature strings instead of member
 * pointers. Log-out, sign-in and stop go from proxy to client; four client signals come back into
 * relay slots, which fire the matching callback lists.
 */
#include "XMPPThreadProxy.h"

#include "MetaConnect.h"

XMPPThreadProxy::XMPPThreadProxy(QObject* xmpp)
    : m_xmpp(xmpp)
{
    connectBySignature(this, "logOut()", xmpp, "logOut()");
    connectBySignature(this, "authenticate(QString,QString,QString)", xmpp, "authenticate(QString,QString,QString)");
    connectBySignature(this, "stopXMPP()", xmpp, "stopXMPP()");

    // The signatures are in Qt's normalised form, where const QString& is written QString, so they
    // fit relay slots that take references.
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
