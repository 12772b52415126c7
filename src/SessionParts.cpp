#include "SessionParts.h"

#include "Networking/NetTests/PerformanceTestSession.h"
#include "Networking/XMPP/XMPP.h"
#include "Networking/XMPP/XMPPThreadProxy.h"
#include "Xhr/IncomingTransfersReconciler.h"
#include "Xhr/LoggedInUser.h"
#include "Xhr/TransfersContainer.h"

SessionParts SessionParts::standard()
{
    SessionParts parts;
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
    parts.makeXmpp = [](shipworks_session_config* config) -> QObject* { return new XMPP(config); };
    parts.makeXmppProxy = [](QObject* xmpp) -> QObject* { return new XMPPThreadProxy(xmpp); };
    parts.makeTransfers = [](TransfersContainerHelper* helper, QNetworkAccessManager* manager,
                             QObject* parent) -> QObject* { return new TransfersContainer(helper, manager, parent); };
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
    return parts;
}
