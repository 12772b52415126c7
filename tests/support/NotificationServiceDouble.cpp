/*
 * Plays the desktop's notification service on a D-Bus bus, either one it launches as a child
 * process or one that already runs. Starting reads the bus address from the daemon's output and
 * then goes through the same attach step as an existing bus, which opens a named connection and,
 * if wanted, exports this object on it. Calls from a program then arrive as slots, are stored in a
 * public list and announced by a signal. Registering and unregistering the service can be repeated
 * while the connection stays open, so a service that comes and goes can be played too.
 */
#include "NotificationServiceDouble.h"

#include "TestProcess.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>

namespace {
const QString serviceName = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");
} // namespace

NotificationServiceDouble::NotificationServiceDouble() = default;

NotificationServiceDouble::~NotificationServiceDouble()
{
    stop();
}

bool NotificationServiceDouble::available()
{
    return TestProcess::exists(QStringLiteral("dbus-daemon"));
}

bool NotificationServiceDouble::start(bool withService)
{
    stop();
    m_bus = std::make_unique<QProcess>();
    // With --nofork the daemon stays this QProcess's own child, so stop() can end it;
    // --print-address=1 sends the address to standard output, where the loop below reads it.
    m_bus->start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nosyslog"),
                  QStringLiteral("--print-address=1")});
    if (!m_bus->waitForStarted(10000)) {
        m_error = QStringLiteral("dbus-daemon did not start");
        return false;
    }
    QByteArray line;
    QElapsedTimer timer;
    timer.start();
    // The address may arrive in pieces, so reading goes on until the newline. The loop also ends
    // after 10 seconds or when the daemon exits.
    while (!line.endsWith('\n') && timer.elapsed() < 10000 && m_bus->state() == QProcess::Running) {
        m_bus->waitForReadyRead(100);
        line += m_bus->readAllStandardOutput();
    }
    const QString address = QString::fromUtf8(line.trimmed());
    if (address.isEmpty()) {
        m_error = QStringLiteral("dbus-daemon named no address");
        return false;
    }
    return attach(address, withService);
}

bool NotificationServiceDouble::attach(const QString& busAddress, bool withService)
{
    m_address = busAddress;
    // A connection of its own name keeps the service apart from this process's session bus
    // connection, so calls between the two travel over the bus.
    m_connectionName = QStringLiteral("notification-service-double-") + busAddress;
    QDBusConnection connection = QDBusConnection::connectToBus(m_address, m_connectionName);
    if (!connection.isConnected()) {
        m_error = connection.lastError().message();
        return false;
    }
    return !withService || registerService();
}

bool NotificationServiceDouble::registerService()
{
    if (m_registered)
        return true;
    QDBusConnection connection(m_connectionName);
    // The object is exported before the name is claimed, so a client that sees the name appear
    // already finds the object behind it.
    if (!connection.registerObject(objectPath, this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)
        || !connection.registerService(serviceName)) {
        m_error = connection.lastError().message();
        return false;
    }
    m_registered = true;
    return true;
}

void NotificationServiceDouble::unregisterService()
{
    if (!m_registered)
        return;
    QDBusConnection connection(m_connectionName);
    connection.unregisterService(serviceName);
    connection.unregisterObject(objectPath);
    m_registered = false;
}

// Closes the connection while the bus still runs, since giving up the name needs it. After
// attach() there is no m_bus, and the bus of the other program is left running.
void NotificationServiceDouble::stop()
{
    if (!m_connectionName.isEmpty()) {
        unregisterService();
        QDBusConnection::disconnectFromBus(m_connectionName);
        m_connectionName.clear();
    }
    if (m_bus) {
        m_bus->terminate();
        if (!m_bus->waitForFinished(5000))
            m_bus->kill();
        // Collects the process after a kill; if it has already finished, this returns at once.
        m_bus->waitForFinished(2000);
        m_bus.reset();
    }
}

void NotificationServiceDouble::click(uint id)
{
    // Signals go out from the service's own connection, as a real service sends them.
    QDBusMessage signal = QDBusMessage::createSignal(objectPath, serviceName, QStringLiteral("ActionInvoked"));
    signal << id << QStringLiteral("default");
    QDBusConnection(m_connectionName).send(signal);
}

QStringList NotificationServiceDouble::GetCapabilities()
{
    return capabilities;
}

uint NotificationServiceDouble::Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
                                       const QString& summary, const QString& body, const QStringList& actions,
                                       const QVariantMap& hints, int expire_timeout)
{
    Notification notification;
    // A replacement keeps its id and uses up no new one: after ids 1 and 2, replacing 1 returns 1
    // and the next new notification gets 3. Both versions stay in received.
    notification.id = replaces_id ? replaces_id : m_nextId++;
    notification.appName = app_name;
    notification.icon = app_icon;
    notification.summary = summary;
    notification.body = body;
    notification.actions = actions;
    notification.hints = hints;
    notification.timeout = expire_timeout;
    // Stored before the signal, so a slot connected to notified() finds the new entry last in the
    // list.
    received << notification;
    emit notified();
    return notification.id;
}

void NotificationServiceDouble::CloseNotification(uint id)
{
    // Reason 3 is the specification's code for a notification closed by this call. The entry stays
    // in received.
    emit NotificationClosed(id, 3);
}

// Qt D-Bus sends the return value as the first output argument and the reference parameters after
// it, in their order here.
QString NotificationServiceDouble::GetServerInformation(QString& vendor, QString& version, QString& spec_version)
{
    vendor = QStringLiteral("tests");
    version = QStringLiteral("1");
    spec_version = QStringLiteral("1.2");
    return QStringLiteral("notification-service-double");
}
