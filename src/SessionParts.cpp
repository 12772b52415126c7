/*
 * Supplies the engine's own session parts as a table of makers plus one wiring function.
 * standard() only fills in the functions; no part exists until a caller runs a maker. Several
 * makers return their part as a base class or a plain QObject, so wireStandard() has to cast the
 * parts back to their real types before it can connect them. It connects in pairs, and a pair that
 * lacks either side is skipped.
 */
#include "SessionParts.h"

#include "Networking/NetTests/PerformanceTestSession.h"
#include "Networking/XMPP/XMPP.h"
#include "Networking/XMPP/XMPPThreadProxy.h"
#include "Xhr/Transfers/IncomingTransfersReconciler.h"
#include "Xhr/People/LoggedInUser.h"
#include "Xhr/Transfers/TransfersContainer.h"

#include <QDebug>

namespace {

// The engine's own parts with one another. A part of another maker (a test double) is left
// out, with a warning: its maker wires it.
void wireStandard(XMPPWorker* worker, QObject* transfers, QObject* userObject)
{
    // qobject_cast gives null both for a null part and for one of another class. The check below
    // tells the two apart, so that only a part that exists but is foreign is reported.
    auto* xmpp = qobject_cast<XMPP*>(worker);
    auto* container = qobject_cast<TransfersContainer*>(transfers);
    auto* user = qobject_cast<LoggedInUser*>(userObject);
    const auto unknown = [](QObject* part, bool known, const char* what) {
        if (part && !known)
            qWarning().noquote() << QStringLiteral("SessionParts::standard: the %1 is a %2, not the engine's: left unwired")
                                        .arg(QLatin1String(what), QLatin1String(part->metaObject()->className()));
    };
    unknown(worker, xmpp, "messaging client");
    unknown(transfers, container, "transfers container");
    unknown(userObject, user, "user");

    // These connections use the default type, which Qt settles at each emission: when the receiver
    // lives in another thread, the call is queued there, and its argument types must then be known
    // to Qt's meta-type system.
    if (xmpp && container) {
        QObject::connect(xmpp, &XMPP::downloadConfirmationAvailable, container,
                         &TransfersContainer::downloadConfirmationAvailable);
        QObject::connect(container, &TransfersContainer::confirmDownload, xmpp, &XMPP::confirmDownload);
        QObject::connect(container, &TransfersContainer::requestDownload, xmpp, &XMPP::requestDownload);
        QObject::connect(container, &TransfersContainer::withdrawOffers, xmpp, &XMPP::withdrawOffers);
        QObject::connect(container, &TransfersContainer::reportProgress, xmpp, &XMPP::reportProgress);
        QObject::connect(xmpp, &XMPP::progressReportAvailable, container, &TransfersContainer::progressReportAvailable);
        QObject::connect(xmpp, &XMPP::messageRefused, container, &TransfersContainer::messageRefused);
        QObject::connect(xmpp, &XMPP::offerSent, container, &TransfersContainer::offerSent);
        QObject::connect(xmpp, &XMPP::reportTaken, container, &TransfersContainer::reportTaken);
        QObject::connect(xmpp, &XMPP::userOnlineStatus, container, &TransfersContainer::userOnlineStatus);
    }
    // The avatar connection is direct, so it runs in the emitting thread without waiting for the
    // client's event loop; the others here use the default type.
    if (xmpp && user) {
        // The user's own avatar reaches the messaging avatar list like a contact's.
        QObject::connect(user, &LoggedInUser::avatarAvailable, xmpp, &XMPP::avatarAvailable, Qt::DirectConnection);
        QObject::connect(xmpp, &XMPP::loggedInUserVCardReady, user, &LoggedInUser::handleVCard);
        QObject::connect(xmpp, &XMPP::loggedInUserVCardStoreSuccesful, user, &LoggedInUser::vCardStoreSuccessful);
        QObject::connect(xmpp, &XMPP::loggedInUserVCardStoreFailed, user, &LoggedInUser::vCardStoreFailed);
        QObject::connect(xmpp, &XMPP::setNickName, user, &LoggedInUser::setNickName);
        QObject::connect(user, &LoggedInUser::vCardStoreRequested, xmpp, &XMPP::storeLoggedInUserVCard);
    }
}

} // namespace

SessionParts SessionParts::standard()
{
    SessionParts parts;
    // The unique_ptr owns the user, while object and the three lambdas hold the plain pointer, so
    // none of them may be used once the user is destroyed.
    parts.makeUser = [] {
        auto* user = new LoggedInUser();
        SessionParts::User made;
        made.user.reset(user);
        made.object = user;
        made.setOnline = [user](bool online) { user->setOnline(online); };
        made.successfulSignIn = [user] { user->successfulSignIn(); };
        made.clear = [user] { user->clear(); };
        return made;
    };
    // No parent is handed over: QObject::moveToThread refuses an object that has one.
    parts.makeXmpp = [](shipworks_session_config* config) -> XMPPWorker* { return new XMPP(config); };
    parts.makeXmppProxy = [](XMPPWorker* xmpp) -> QObject* { return new XMPPThreadProxy(xmpp); };
    parts.makeTransfers = [](TransfersContainerHelper* helper, QNetworkAccessManager* manager,
                             QObject* parent) -> QObject* { return new TransfersContainer(helper, manager, parent); };
    // A container of another class reaches the reconciler as null. The start and stop lambdas do
    // not own the reconciler and are valid only while it lives.
    parts.makeReconciler = [](MTServices* services, QObject* transfers, QObject* parent) {
        auto* reconciler =
            new IncomingTransfersReconciler(services, qobject_cast<TransfersContainer*>(transfers), parent);
        SessionParts::Reconciler made;
        made.object = reconciler;
        made.start = [reconciler](const QString& jabberId) { reconciler->start(jabberId); };
        made.stop = [reconciler] { reconciler->stop(); };
        return made;
    };
    parts.makePerformanceTestSession = [](shipworks_session* session, QObject* transfers) -> QObject* {
        return new PerformanceTestSession(session, qobject_cast<TransferSite*>(transfers));
    };
    parts.wire = wireStandard;
    return parts;
}
