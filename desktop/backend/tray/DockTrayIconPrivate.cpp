/*
 * Owns the tray icon and chooses how a balloon is shown: through the notification service when
 * there is a session bus, else by the icon itself, which also takes over when the service fails.
 * Clicks from both routes end in onMessageClicked(), which reports the key held in m_lastKey.
 */
#include "tray/DockTrayIconPrivate.h"

#include <QIcon>
#include <QMenu>

DockTrayIconPrivate::DockTrayIconPrivate(QMenu* menu)
    : m_trayIcon(QIcon(QStringLiteral(":/images/halvoren.logo.ico")))
{
    m_trayIcon.setToolTip(QStringLiteral("Halvoren"));
    // The icon doesn't take ownership, so the caller must keep the menu alive.
    m_trayIcon.setContextMenu(menu);
    connect(&m_trayIcon, &QSystemTrayIcon::activated, this, &DockTrayIconPrivate::onActivation);
    connect(&m_trayIcon, &QSystemTrayIcon::messageClicked, this, &DockTrayIconPrivate::onMessageClicked);
    connect(&m_notifier, &DesktopNotifier::clicked, this, &DockTrayIconPrivate::onMessageClicked);
    connect(&m_notifier, &DesktopNotifier::failed, this, &DockTrayIconPrivate::showOwnMessage);
    m_trayIcon.setVisible(true);
}

// A text of 130 characters becomes 124 plus "...", 127 in all.
QString DockTrayIconPrivate::balloonText(const QString& text)
{
    if (text.size() <= maxTextLength)
        return text;
    return text.left(maxTextLength) + QStringLiteral("...");
}

void DockTrayIconPrivate::showBalloon(const QString& title, const QString& text, const QString& actionTitle,
                                      const QString& key)
{
    m_lastKey = key;
    // Cut before the notifier escapes it, so the cut can't split an escape sequence.
    const QString shown = balloonText(text);
    if (m_notifier.hasBus())
        m_notifier.notify(title, shown, actionTitle, balloonTimeMs);
    else
        showOwnMessage(title, shown);
}

void DockTrayIconPrivate::showOwnMessage(const QString& title, const QString& text)
{
    m_trayIcon.showMessage(title, text, QSystemTrayIcon::Information, balloonTimeMs);
}

void DockTrayIconPrivate::onActivation(QSystemTrayIcon::ActivationReason reason)
{
    // The context menu opens by itself on a right click.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
        emit show();
}

void DockTrayIconPrivate::onMessageClicked()
{
    if (m_lastKey.isEmpty())
        return;
    // Copied and cleared before the signal, so that a balloon shown by a receiver keeps its new
    // key.
    const QString key = m_lastKey;
    m_lastKey.clear();
    emit messageClicked(key);
}
