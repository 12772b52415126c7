#pragma once

#include "utils/shipworks_global.h"

#include <QString>

#include <functional>
#include <memory>

class LoggedInUserInterface;
class MTServices;
class QNetworkAccessManager;
class QObject;
class TransfersContainerHelper;
class XMPPWorker;
class shipworks_session;
class shipworks_session_config;

// The parts of a session that other subsystems build: the signed-in user, the messaging client
// with its thread proxy, the transfers container, the reconciler of missed incoming transfers
// and the network-test session. The session only knows them through their interfaces and the
// messaging client's base, so doubles can stand in for them; what connects the parts with one
// another is wired here, where their types are known. A maker left empty means the session goes
// without that part (the user excepted: a session needs one).
struct SHIPWORKS_AUTOTEST_EXPORT SessionParts {
    // The signed-in user and the three operations the session drives on it.
    struct User {
        std::unique_ptr<LoggedInUserInterface> user;
        // The same object as a QObject, for the wiring to the messaging client; may be null.
        QObject* object = nullptr;
        std::function<void(bool)> setOnline;
        std::function<void()> successfulSignIn;
        // Sign-out reset.
        std::function<void()> clear;
    };
    struct Reconciler {
        // Made a child of the session.
        QObject* object = nullptr;
        std::function<void(const QString& jabberId)> start;
        std::function<void()> stop;
    };

    std::function<User()> makeUser;
    // The messaging client: moved into the thread "XMPP", which starts it through its slot
    // onThreadStarted().
    std::function<XMPPWorker*(shipworks_session_config* config)> makeXmpp;
    // The GUI-thread proxy of that client; it must implement XMPPInterface.
    std::function<QObject*(XMPPWorker* xmpp)> makeXmppProxy;
    // The container must implement TransferContainerInterface.
    std::function<QObject*(TransfersContainerHelper* helper, QNetworkAccessManager* manager, QObject* parent)>
        makeTransfers;
    std::function<Reconciler(MTServices* services, QObject* transfers, QObject* parent)> makeReconciler;
    std::function<QObject*(shipworks_session* session, QObject* transfers)> makePerformanceTestSession;
    // Connects the parts a session made with one another, typed: the peer signalling between the
    // messaging client and the container, the user's profile and avatar with the client. Any of
    // them may be null. The session connects its own ends itself.
    std::function<void(XMPPWorker* xmpp, QObject* transfers, QObject* user)> wire;

    // The engine's own parts, as far as they are built.
    static SessionParts standard();
};
