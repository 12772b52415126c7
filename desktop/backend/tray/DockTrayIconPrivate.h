#pragma once

#include "tray/DesktopNotifier.h"

#include <QObject>
#include <QPoint>
#include <QString>
#include <QSystemTrayIcon>

class QMenu;

// The tray icon itself and its balloons. Every balloon carries a key; a click on a balloon reports
// the key of the last one shown, once.
class DockTrayIconPrivate : public QObject {
    Q_OBJECT
public:
    // Longest balloon text shown whole; a longer one is cut there and ends in "...".
    static const int maxTextLength = 124;
    static const int balloonTimeMs = 10000;

    explicit DockTrayIconPrivate(QMenu* menu);

    void showBalloon(const QString& title, const QString& text, const QString& actionTitle, const QString& key);
    static QString balloonText(const QString& text);

    QSystemTrayIcon& trayIcon() { return m_trayIcon; }
    QString lastKey() const { return m_lastKey; }

signals:
    void clicked(QPoint i_tip);
    void show();
    void messageClicked(QString i_key);

private slots:
    void onActivation(QSystemTrayIcon::ActivationReason reason);
    void onMessageClicked();
    // The notification service did not take a balloon: the tray shows it.
    void showOwnMessage(const QString& title, const QString& text);

private:
    QSystemTrayIcon m_trayIcon;
    QString m_lastKey;
    DesktopNotifier m_notifier;
};
