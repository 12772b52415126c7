#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QSet>
#include <QString>

// Balloons through the desktop's notification service (org.freedesktop.Notifications) on the
// session bus. Texts are always shown as plain text: where the service reads markup, they are
// escaped. A balloon that no service takes is handed back through failed(), so that the caller
// can show it its own way. GUI thread only.
class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotifier(QObject* parent = nullptr);

    // Whether a session bus is there to ask; without one every balloon fails at once.
    bool hasBus() const;
    // Sends the balloon; its delivery is asynchronous.
    void notify(const QString& title, const QString& text, const QString& actionTitle, int timeoutMs);

signals:
    // A balloon of ours was clicked (its body or its action).
    void clicked();
    void failed(const QString& title, const QString& text);

private slots:
    void onActionInvoked(uint id, const QString& actionKey);
    void onClosed(uint id, uint reason);

private:
    struct Balloon {
        QString title;
        QString text;
        QString actionTitle;
        int timeoutMs = 0;
    };
    void askCapabilities(const Balloon& balloon);
    void send(const Balloon& balloon);

    QDBusConnection m_bus;
    // -1 until the service said whether it reads markup in the body.
    int m_bodyMarkup = -1;
    QSet<uint> m_ids;
};
