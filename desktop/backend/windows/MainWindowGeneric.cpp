/*
 * Keeps one content widget stretched over the window by hand, without a layout, and carries the
 * window's geometry through QSettings. Hiding and closing save it; a show event restores it, or
 * picks a new position when the restored frame fits no screen.
 */
#include "windows/MainWindowGeneric.h"

#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>
#include <QSettings>
#include <QWindow>

namespace {
const QString geometryKey = QStringLiteral("mainwindow_geometry");
}

MainWindowGeneric::MainWindowGeneric() : QWidget(nullptr, Qt::Window)
{
    setWindowFlags(windowFlags() & ~Qt::WindowFullscreenButtonHint);
    setWindowTitle(QStringLiteral("Halvoren"));
    // Without the native handle, windowHandle() is null before the first show and the state signal
    // would not be connected.
    winId(); // creates the native window handle
    if (QWindow* handle = windowHandle())
        connect(handle, &QWindow::windowStateChanged, this, &MainWindowGeneric::listenToWindowStateChanged);
}

// The previous content is detached, not deleted, and a null widget leaves the window empty.
void MainWindowGeneric::setContentWidget(QPointer<QWidget> widget)
{
    if (m_content) {
        m_content->setParent(nullptr);
        m_content.clear();
    }
    m_content = widget;
    if (!m_content)
        return;
    m_content->setParent(this);
    // setParent() hides a widget, so it is shown explicitly.
    m_content->setVisible(true);
    m_content->move(0, 0);
    // resizeEvent() covers later changes only, so the current size is applied here.
    m_content->resize(width(), height());
    m_content->raise();
}

void MainWindowGeneric::takeContentWidget(QPointer<QWidget> widget)
{
    if (!widget || widget != m_content)
        return;
    m_content->setParent(nullptr);
    m_content.clear();
}

void MainWindowGeneric::enterMaximized()
{
    showMaximized();
}

void MainWindowGeneric::listenToWindowStateChanged(Qt::WindowState ws)
{
    if (ws == Qt::WindowMinimized)
        emit hasBeenMinimised();
}

void MainWindowGeneric::resizeEvent(QResizeEvent* event)
{
    if (m_content)
        m_content->resize(event->size());
    QWidget::resizeEvent(event);
}

void MainWindowGeneric::showEvent(QShowEvent* event)
{
    // False for the empty array of a first run.
    bool placed = restoreGeometry(QSettings().value(geometryKey).toByteArray());
    if (placed) {
        placed = false;
        for (QScreen* screen : QGuiApplication::screens()) {
            // The whole frame must lie within one screen: a window spanning two screens, or left
            // on a monitor since removed, is placed anew.
            if (screen->geometry().contains(frameGeometry())) {
                placed = true;
                break;
            }
        }
    }
    if (!placed) {
        if (QScreen* primary = QGuiApplication::primaryScreen()) {
            const QRect available = primary->availableGeometry();
            move((available.width() - width()) / 2, (available.height() - height()) / 2);
        }
    }
    QWidget::showEvent(event);
}

void MainWindowGeneric::hideEvent(QHideEvent* event)
{
    saveGeometryToSettings();
    QWidget::hideEvent(event);
}

void MainWindowGeneric::closeEvent(QCloseEvent* event)
{
    saveGeometryToSettings();
    QWidget::closeEvent(event);
}

void MainWindowGeneric::saveGeometryToSettings()
{
    QSettings().setValue(geometryKey, saveGeometry());
}
