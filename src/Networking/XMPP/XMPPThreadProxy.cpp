/*
 * Wires a worker to the proxy's signals and callback lists, all in the constructor. Requests leave
 * as proxy signals connected to worker slots; worker signals return through relay(), which fires
 * the matching list. The connections use Qt's automatic type, so a call is queued only if the
 * receiver lives in another thread than the emitting one. userNames() goes around this and calls
 * the worker directly.
 */
#include "Networking/XMPP/XMPPThreadProxy.h"

#include "Networking/XMPP/XMPPWorker.h"

namespace {

// Each result of the client fires its list in the proxy's thread; the connection ends with the proxy.
template <typename... Params, typename... Args>
void relay(XMPPWorker* xmpp, void (XMPPWorker::*signal)(Params...), XMPPThreadProxy* proxy, CallbackList<Args...>& list)
{
    // Capturing the list by reference relies on the proxy being the context object, since the list
    // belongs to it. Params come from the signal and Args from the list, so they may differ as
    // long as fire() accepts the arguments.
    QObject::connect(xmpp, signal, proxy, [&list](Params... args) { list.fire(args...); });
}

} // namespace

XMPPThreadProxy::XMPPThreadProxy(XMPPWorker* xmpp)
    : m_xmpp(xmpp)
{
    connect(this, &XMPPThreadProxy::logOut, xmpp, &XMPPWorker::logOut);
    connect(this, &XMPPThreadProxy::authenticate, xmpp, &XMPPWorker::authenticate);
    connect(this, &XMPPThreadProxy::stopXMPP, xmpp, &XMPPWorker::stopXMPP);
    // A queued call copies its arguments, so QueryItems has to be known to Qt's meta-type system.
    connect(this, &XMPPThreadProxy::getContacts, xmpp, &XMPPWorker::getContacts);
    connect(this, &XMPPThreadProxy::postContact, xmpp, &XMPPWorker::postContact);
    connect(this, &XMPPThreadProxy::getUsers, xmpp, &XMPPWorker::getUsers);
    connect(this, &XMPPThreadProxy::getUser, xmpp, &XMPPWorker::getUser);
    connect(this, &XMPPThreadProxy::deleteContact, xmpp, &XMPPWorker::deleteContact);
    connect(this, &XMPPThreadProxy::getMessages, xmpp, &XMPPWorker::getMessages);
    connect(this, &XMPPThreadProxy::postMessages, xmpp, &XMPPWorker::postMessages);

    // Seven lists take answers that carry a request id; the three push lists take a bare map tied
    // to no request.
    relay(xmpp, &XMPPWorker::getContactsReady, this, getContactsReadyCallbacks);
    relay(xmpp, &XMPPWorker::postContactReady, this, postContactReadyCallbacks);
    relay(xmpp, &XMPPWorker::deleteContactReady, this, deleteContactReadyCallbacks);
    relay(xmpp, &XMPPWorker::getUsersReady, this, getUsersReadyCallbacks);
    relay(xmpp, &XMPPWorker::getUserReady, this, getUserReadyCallbacks);
    relay(xmpp, &XMPPWorker::getMessagesReady, this, getMessagesReadyCallbacks);
    relay(xmpp, &XMPPWorker::postMessagesReady, this, postMessagesReadyCallbacks);
    relay(xmpp, &XMPPWorker::contactsPush, this, contactsPushCallbacks);
    relay(xmpp, &XMPPWorker::usersPush, this, usersPushCallbacks);
    relay(xmpp, &XMPPWorker::messagesPush, this, messagesPushCallbacks);

    relay(xmpp, &XMPPWorker::setOnline, this, setOnlineCallbacks);
    relay(xmpp, &XMPPWorker::notifyMessage, this, notifyMessageCallbacks);
    relay(xmpp, &XMPPWorker::contactsChanged, this, contactsChangedCallbacks);
    relay(xmpp, &XMPPWorker::avatarAvailable, this, avatarAvailableCallbacks);
}

void XMPPThreadProxy::userNames(QString jid, QString& nickName, QString& firstName, QString& lastName)
{
    // The names come back through references, so the call has to finish before the caller goes on.
    m_xmpp->userNames(jid, nickName, firstName, lastName);
}
