#include "bridge/FrontendRoutes.h"

#include "bridge/EventsContainer.h"
#include "LoggedInUserInterface.h"
#include "bridge/PagePath.h"
#include "bridge/ScriptTypes.h"
#include "shell/ShellEnvironment.h"
#include "TransferContainerInterface.h"
#include "XMPPInterface.h"

#include <QBuffer>
#include <QDebug>
#include <QFile>
#include <QImage>

#include <exception>

namespace {

const QString identifier = QStringLiteral("[\\w\\W\\d\\.\\-@\\\\]+");

using Reply = CallbackList<int, QVariantMap, bool>;
using Push = CallbackList<QVariantMap>;

void forwardReplies(Reply& list, XhrBridge& bridge)
{
    XhrBridge* target = &bridge;
    list.append([target](int id, QVariantMap body, bool conflict) { emit target->responseReady(id, body, conflict); });
}

void forwardPushes(Push& list, XhrBridge& bridge)
{
    XhrBridge* target = &bridge;
    list.append([target](QVariantMap body) { target->responsePush(body); });
}

// The signed-in user's map without the password: the page never holds it.
QVariantMap withoutPassword(QVariantMap body)
{
    const QString key = QStringLiteral("loggedInUser");
    QVariantMap user = body.value(key).toMap();
    if (user.remove(QStringLiteral("password")) > 0)
        body.insert(key, user);
    return body;
}

// Adds a route whose handler is a member of the interface, then its reply forwarder.
template <class Interface, class Operation>
void route(XhrBridge& bridge, const QString& method, const QString& pattern, Interface* target, Operation operation,
           Reply& replies)
{
    bridge.addRoute(pattern, method, [target, operation](int id, QueryItems query, QStringList parameters, QVariantMap body) {
        (target->*operation)(id, query, parameters, body);
    });
    forwardReplies(replies, bridge);
}

// A PUT or DELETE of a transfer the container does not hold: its operation throws, and the page
// gets "not found" rather than no answer.
template <class Operation>
void transferRoute(XhrBridge& bridge, const QString& method, const QString& pattern,
                   TransferContainerInterface* transfers, Operation operation, Reply& replies)
{
    XhrBridge* target = &bridge;
    bridge.addRoute(pattern, method,
                    [target, transfers, operation, method](int id, QueryItems query, QStringList parameters,
                                                           QVariantMap body) {
                        try {
                            (transfers->*operation)(id, query, parameters, body);
                        } catch (const std::exception& e) {
                            qWarning() << "FrontendRoutes:" << method << "of transfer" << parameters.value(0)
                                       << "failed:" << e.what();
                            emit target->responseError(id, 404, QStringLiteral("No transfer %1").arg(parameters.value(0)));
                        }
                    });
    forwardReplies(replies, bridge);
}

QString routePattern(const QString& resource)
{
    return QStringLiteral("^/%1/(%2)$").arg(resource, identifier);
}

} // namespace

void FrontendRoutes::registerTypes()
{
    ScriptTypes::registerScriptTypes();
    qRegisterMetaType<QueryItems>("QueryItems");
}

void FrontendRoutes::addRoutes(XhrBridge& bridge, LoggedInUserInterface* user, XMPPInterface* xmpp,
                               EventsContainer& events, TransferContainerInterface* transfers)
{
    const QString get = QStringLiteral("GET");
    const QString put = QStringLiteral("PUT");
    const QString post = QStringLiteral("POST");
    if (user) {
        XhrBridge* target = &bridge;
        for (const auto& operation : {std::make_pair(get, &LoggedInUserInterface::get), std::make_pair(put, &LoggedInUserInterface::put)})
            bridge.addRoute(QStringLiteral("^(/loggedInUser)$"), operation.first,
                            [user, operation](int id, QueryItems query, QStringList parameters, QVariantMap body) {
                                (user->*operation.second)(id, query, parameters, body);
                            });
        for (Reply* replies : {&user->getReadyCallbacks, &user->putReadyCallbacks})
            replies->append([target](int id, QVariantMap body, bool conflict) {
                emit target->responseReady(id, withoutPassword(body), conflict);
            });
        user->pushCallbacks.append([target](QVariantMap body) { target->responsePush(withoutPassword(body)); });
    }
    if (xmpp) {
        route(bridge, get, QStringLiteral("^(/contacts)$"), xmpp, &XMPPInterface::getContacts, xmpp->getContactsReadyCallbacks);
        route(bridge, post, QStringLiteral("^(/contacts)$"), xmpp, &XMPPInterface::postContact, xmpp->postContactReadyCallbacks);
        forwardPushes(xmpp->contactsPushCallbacks, bridge);
        route(bridge, QStringLiteral("DELETE"), routePattern(QStringLiteral("contacts")), xmpp, &XMPPInterface::deleteContact,
              xmpp->deleteContactReadyCallbacks);
        route(bridge, get, QStringLiteral("^(/users)$"), xmpp, &XMPPInterface::getUsers, xmpp->getUsersReadyCallbacks);
        forwardPushes(xmpp->usersPushCallbacks, bridge);
        route(bridge, get, routePattern(QStringLiteral("users")), xmpp, &XMPPInterface::getUser, xmpp->getUserReadyCallbacks);
        route(bridge, get, QStringLiteral("^(/messages)$"), xmpp, &XMPPInterface::getMessages, xmpp->getMessagesReadyCallbacks);
        forwardPushes(xmpp->messagesPushCallbacks, bridge);
        route(bridge, post, routePattern(QStringLiteral("messages")), xmpp, &XMPPInterface::postMessages,
              xmpp->postMessagesReadyCallbacks);
    }

    EventsContainer* eventsTarget = &events;
    bridge.addRoute(QStringLiteral("^(/events)$"), get,
                    [eventsTarget](int id, QueryItems query, QStringList parameters, QVariantMap body) {
                        eventsTarget->getEvents(id, query, parameters, body);
                    });
    QObject::connect(&events, &EventsContainer::getEventsReady, &bridge, &XhrBridge::responseReady);
    bridge.addRoute(routePattern(QStringLiteral("events")), put,
                    [eventsTarget](int id, QueryItems query, QStringList parameters, QVariantMap body) {
                        eventsTarget->putEvents(id, query, parameters, body);
                    });
    QObject::connect(&events, &EventsContainer::putEventsReady, &bridge, &XhrBridge::responseReady);
    QObject::connect(&events, &EventsContainer::putEventsFailed, &bridge, &XhrBridge::responseError);
    QObject::connect(&events, &EventsContainer::eventsPush, &bridge, &XhrBridge::responsePush);

    if (transfers) {
        const QString transfer = QStringLiteral("^/%1/([\\d]+)$");
        route(bridge, get, QStringLiteral("^(/downloads)$"), transfers, &TransferContainerInterface::getDownloads,
              transfers->getDownloadsReadyCallbacks);
        transferRoute(bridge, put, transfer.arg(QStringLiteral("downloads")), transfers,
                      &TransferContainerInterface::putDownload, transfers->putDownloadReadyCallbacks);
        transferRoute(bridge, QStringLiteral("DELETE"), transfer.arg(QStringLiteral("downloads")), transfers,
                      &TransferContainerInterface::deleteDownload, transfers->deleteDownloadReadyCallbacks);
        forwardPushes(transfers->transfersPushCallbacks, bridge);
        route(bridge, get, QStringLiteral("^(/uploads)$"), transfers, &TransferContainerInterface::getUploads,
              transfers->getUploadsReadyCallbacks);
        route(bridge, post, QStringLiteral("^(/uploads)$"), transfers, &TransferContainerInterface::postUploads,
              transfers->postUploadsReadyCallbacks);
        transferRoute(bridge, put, transfer.arg(QStringLiteral("uploads")), transfers,
                      &TransferContainerInterface::putUpload, transfers->putUploadReadyCallbacks);
        transferRoute(bridge, QStringLiteral("DELETE"), transfer.arg(QStringLiteral("uploads")), transfers,
                      &TransferContainerInterface::deleteUpload, transfers->deleteUploadReadyCallbacks);
    }

    XhrBridge* target = &bridge;
    bridge.addRoute(QStringLiteral("^/images/(.*)$"), get, [target](int id, QueryItems, QStringList parameters, QVariantMap) {
        answerImage(*target, id, parameters.value(0));
    });
}

void FrontendRoutes::answerImage(XhrBridge& bridge, int id, const QString& path)
{
    const QString resource = PagePath::inside(QStringLiteral(":/images"), path);
    QFile file(resource);
    if (resource.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        emit bridge.responseError(id, 404, QStringLiteral("No image %1").arg(path));
        return;
    }
    emit bridge.responseReadyString(id, QString::fromUtf8(file.readAll()), false);
}

void FrontendRoutes::connectEngineEvents(LoggedInUserInterface* user, XMPPInterface* xmpp,
                                         TransferContainerInterface* transfers, EventsContainer& events,
                                         ShellEnvironment& shell)
{
    EventsContainer* eventsTarget = &events;
    ShellEnvironment* shellTarget = &shell;
    if (transfers) {
        transfers->notEnoughDiskSpaceCallbacks.append(
            [shellTarget](qlonglong required, qlonglong available) { emit shellTarget->notEnoughDiskSpace(required, available); });
        transfers->downloadAwaitingAcceptanceCallbacks.append(
            [eventsTarget](QString sender) { eventsTarget->addTransferEvent(sender); });
    }
    if (xmpp) {
        xmpp->notifyMessageCallbacks.append([eventsTarget](QString contactId, QString) { eventsTarget->addChatEvent(contactId); });
        xmpp->contactsChangedCallbacks.append([eventsTarget](QStringList ids) { eventsTarget->contactsChanged(ids); });
        xmpp->avatarAvailableCallbacks.append(
            [shellTarget](QString userId, QByteArray avatar) { shellTarget->avatarLoaded(userId, avatar); });
    }
    if (user) {
        QObject::connect(&shell, &ShellEnvironment::setAvatar, &shell, [user](const QImage& avatar) {
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            if (avatar.save(&buffer, "PNG", 100))
                user->setAvatar(bytes);
        });
        QObject::connect(&shell, &ShellEnvironment::clearAvatar, &shell, [user] { user->clearAvatar(); });
        user->avatarClearedCallbacks.append([shellTarget] {
            shellTarget->removeAvatar(shellTarget->loggedInUserId());
            emit shellTarget->loggedInUserAvatarCleared();
        });
    }
}
