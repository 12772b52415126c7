#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

// A private D-Bus session bus with a desktop notification service (org.freedesktop.Notifications)
// that records what it is sent and can report clicks. start() runs the bus; the service is
// registered on a connection of its own, so that a program (or this process, through its
// session bus once DBUS_SESSION_BUS_ADDRESS points here) reaches it over the bus.
class NotificationServiceDouble : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notification {
        uint id = 0;
        QString appName;
        QString icon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout = 0;
    };

    NotificationServiceDouble();
    ~NotificationServiceDouble() override;

    static bool available();
    // Starts the bus (and registers the service unless told not to).
    bool start(bool withService = true);
    // Serves on a bus that runs already (a program's session bus) instead of a bus of its own.
    bool attach(const QString& busAddress, bool withService = true);
    void stop();
    bool registerService();
    void unregisterService();
    QString address() const { return m_address; }
    QString errorString() const { return m_error; }

    QList<Notification> received;
    // The capabilities answered; "body-markup" makes the sender escape its texts.
    QStringList capabilities{QStringLiteral("body"), QStringLiteral("actions"), QStringLiteral("body-markup")};

    // The user clicks the notification (its default action).
    void click(uint id);

public slots:
    QStringList GetCapabilities();
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expire_timeout);
    void CloseNotification(uint id);
    QString GetServerInformation(QString& vendor, QString& version, QString& spec_version);

signals:
    void ActionInvoked(uint id, const QString& action_key);
    void NotificationClosed(uint id, uint reason);
    // For tests: a notification arrived.
    void notified();

private:
    std::unique_ptr<QProcess> m_bus;
    QString m_address;
    QString m_connectionName;
    QString m_error;
    bool m_registered = false;
    uint m_nextId = 1;
};
