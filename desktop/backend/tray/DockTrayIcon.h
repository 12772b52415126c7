#pragma once

#include "tray/DockTrayIconPrivate.h"

#include <QObject>
#include <QPoint>
#include <QStringList>

class QMenu;

// The program's tray icon: it carries the tray menu, brings the main window up when clicked and
// shows balloons whose keys come back when the user clicks them.
class DockTrayIcon : public QObject {
    Q_OBJECT
public:
    explicit DockTrayIcon(QMenu* menu);

    // Both always true.
    bool postAlertNotification(const QString& i_title, const QString& i_informativeText, const QString& i_actionTitle,
                               const QString& i_key);
    bool postInfoNotification(const QString& i_title, const QString& i_informativeText, const QString& i_key);

    DockTrayIconPrivate& d() { return m_d; }

signals:
    void clicked(QPoint i_tip);
    void dragEntered(QPoint i_tip);
    void droppingFiles(QStringList droppedFiles);
    void show();
    void messageClicked(QString i_key);

private:
    DockTrayIconPrivate m_d;
};
