#include "SessionParts.h"

#include "LoggedInUserInterface.h"
#include "XMPP.h"
#include "XMPPThreadProxy.h"

SessionParts SessionParts::standard()
{
    // The signed-in user, the transfers container, the reconciler and the network tests are not
    // part of the engine yet; their makers join here as they come.
    SessionParts parts;
    parts.makeXmpp = [](shipworks_session_config* config) -> QObject* { return new XMPP(config); };
    parts.makeXmppProxy = [](QObject* xmpp) -> QObject* { return new XMPPThreadProxy(xmpp); };
    return parts;
}
