#pragma once

#include "bridge/XhrBridge.h"

#include <QMetaType>
#include <QString>

#include <functional>

class EventsContainer;
class LoggedInUserInterface;
class ShellEnvironment;
class TransferContainerInterface;
class XMPPInterface;

// The page's route table, as docs/page-protocol.md describes it ("The routes"): each "shell:"
// route joined to the operation that serves it, and each reply and push list of the engine's
// interfaces joined back to the bridge; plus the engine events that feed the /events resource
// and the "shell" object's avatars.
class FrontendRoutes {
public:
    // The meta type "QueryItems" and the engine classes the page receives as objects.
    static void registerTypes();

    // Every route of docs/page-protocol.md but /settings: /loggedInUser, /contacts, /users,
    // /messages, /events, /downloads, /uploads and /images. The routes of a null interface are
    // not added.
    static void addRoutes(XhrBridge& bridge, LoggedInUserInterface* user, XMPPInterface* xmpp,
                          EventsContainer& events, TransferContainerInterface* transfers);

    // GET and PUT /settings (docs/page-protocol.md, "/settings"); the PUT handler gets the
    // signed-in user's Jabber ID first.
    template <class Settings>
    static void addSettingsRoutes(XhrBridge& bridge, Settings& settings, std::function<QString()> loggedInUserId)
    {
        bridge.addRoute(QStringLiteral("^(/settings)$"), QStringLiteral("GET"),
                        [&settings](int id, QueryItems query, QStringList parameters, QVariantMap body) {
                            settings.getSettings(id, query, parameters, body);
                        });
        QObject::connect(&settings, &Settings::getSettingsReady, &bridge, &XhrBridge::responseReady);
        bridge.addRoute(QStringLiteral("^(/settings)$"), QStringLiteral("PUT"),
                        [&settings, loggedInUserId](int id, QueryItems query, QStringList parameters, QVariantMap body) {
                            settings.putSettings(loggedInUserId(), id, query, parameters, body);
                        });
        QObject::connect(&settings, &Settings::putSettingsReady, &bridge, &XhrBridge::responseReady);
        QObject::connect(&settings, &Settings::settingsPush, &bridge, &XhrBridge::responsePush);
    }

    // The engine events that the events resource and the shell object take.
    static void connectEngineEvents(LoggedInUserInterface* user, XMPPInterface* xmpp,
                                    TransferContainerInterface* transfers, EventsContainer& events,
                                    ShellEnvironment& shell);

    // GET /images/<path>: the text of the resource file under ":/images/"; 404 for a path that
    // leaves that folder or a file that does not exist.
    static void answerImage(XhrBridge& bridge, int id, const QString& path);
};
