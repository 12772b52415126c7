/*
 * Sends balloons over D-Bus without blocking and reports clicks on them. The first notify() asks
 * the service for its capabilities and sends the balloon once the answer is in; later ones use the
 * remembered answer in m_bodyMarkup and go out directly. The id returned for each accepted balloon
 * is kept in m_ids, against which incoming signals are matched. An error at any stage ends in
 * failed() with the original texts.
 */
#include "tray/DesktopNotifier.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDebug>
#include <QVariantMap>

namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
// A service that does not answer within this time counts as absent.
const int callTimeoutMs = 3000;
} // namespace

DesktopNotifier::DesktopNotifier(QObject* parent)
    : QObject(parent)
    , m_bus(QDBusConnection::sessionBus())
{
    if (!m_bus.isConnected())
        return;
    m_bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(service, path, interface, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
}

bool DesktopNotifier::hasBus() const
{
    return m_bus.isConnected();
}

// Without a bus, failed() is emitted before this returns; otherwise the outcome arrives later
// through the event loop.
void DesktopNotifier::notify(const QString& title, const QString& text, const QString& actionTitle, int timeoutMs)
{
    const Balloon balloon{title, text, actionTitle, timeoutMs};
    if (!m_bus.isConnected()) {
        emit failed(title, text);
        return;
    }
    if (m_bodyMarkup < 0) {
        askCapabilities(balloon);
        return;
    }
    send(balloon);
}

// The balloon is captured by value because it must outlive this call. On an error m_bodyMarkup is
// not set, so a later balloon asks again.
void DesktopNotifier::askCapabilities(const Balloon& balloon)
{
    const QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, balloon](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        const QDBusPendingReply<QStringList> reply = *finished;
        if (reply.isError()) {
            qInfo().noquote() << "DesktopNotifier: no notification service:" << reply.error().message();
            emit failed(balloon.title, balloon.text);
            return;
        }
        m_bodyMarkup = reply.value().contains(QStringLiteral("body-markup")) ? 1 : 0;
        send(balloon);
    });
}

void DesktopNotifier::send(const Balloon& balloon)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    const QString body = m_bodyMarkup == 1 ? balloon.text.toHtmlEscaped() : balloon.text;
    const QString action = balloon.actionTitle.isEmpty() ? QStringLiteral("Open") : balloon.actionTitle;
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("halvoren")}};
    // The argument order and types follow the Notify signature. The 0 asks for a new balloon
    // instead of replacing one, and hence must be a uint. The action key "default" is the one
    // services invoke for a click on the body.
    call << QCoreApplication::applicationName() << uint(0) << QStringLiteral("halvoren") << balloon.title << body
         << QStringList{QStringLiteral("default"), action} << hints << balloon.timeoutMs;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, balloon](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        const QDBusPendingReply<uint> reply = *finished;
        if (reply.isError()) {
            qInfo().noquote() << "DesktopNotifier: the notification service refused:" << reply.error().message();
            // It may have gone away: ask again next time.
            m_bodyMarkup = -1;
            emit failed(balloon.title, balloon.text);
            return;
        }
        m_ids.insert(reply.value());
    });
}

// The service signals to all its clients, so ids of other programs' balloons arrive too and are
// filtered out. The key needs no check because send() offers a single action.
void DesktopNotifier::onActionInvoked(uint id, const QString& actionKey)
{
    Q_UNUSED(actionKey)
    if (m_ids.contains(id))
        emit clicked();
}

// Forgets closed balloons, which keeps m_ids from growing.
void DesktopNotifier::onClosed(uint id, uint reason)
{
    Q_UNUSED(reason)
    m_ids.remove(id);
}
