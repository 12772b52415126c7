/*
 * A thin front for DockTrayIconPrivate: requests for balloons go down to it, and its signals are
 * passed on as this object's own.
 */
#include "tray/DockTrayIcon.h"

DockTrayIcon::DockTrayIcon(QMenu* menu)
    : m_d(menu)
{
    connect(&m_d, &DockTrayIconPrivate::clicked, this, &DockTrayIcon::clicked);
    connect(&m_d, &DockTrayIconPrivate::show, this, &DockTrayIcon::show);
    connect(&m_d, &DockTrayIconPrivate::messageClicked, this, &DockTrayIcon::messageClicked);
}

bool DockTrayIcon::postAlertNotification(const QString& i_title, const QString& i_informativeText,
                                         const QString& i_actionTitle, const QString& i_key)
{
    m_d.showBalloon(i_title, i_informativeText, i_actionTitle, i_key);
    return true;
}

// The empty action title leaves the wording to the notifier, which labels the action "Open".
bool DockTrayIcon::postInfoNotification(const QString& i_title, const QString& i_informativeText, const QString& i_key)
{
    return postAlertNotification(i_title, i_informativeText, QString(), i_key);
}
