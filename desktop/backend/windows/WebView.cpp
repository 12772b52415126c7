/*
 * Ties a web view to its own WebPage and adds fonts, shortcuts and file drops. The constructor
 * configures the page and installs it, then routes the shortcuts to showDeveloperTools. Drags and
 * drops both go through localPaths, so a drag is accepted by the same test that later decides
 * whether drop is emitted.
 */
#include "windows/WebView.h"

#include "utils/ExternalEnvironment.h"

#include <QApplication>
#include <QDebug>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontMetrics>
#include <QMimeData>
#include <QShortcut>
#include <QWebEngineSettings>

namespace {

// toLocalFile gives an empty text for an address that is not a file, so a drag of one file and one
// web link yields one path. Missing data yields an empty list.
QStringList localPaths(const QMimeData* data)
{
    QStringList paths;
    if (!data)
        return paths;
    for (const QUrl& url : data->urls()) {
        const QString path = url.toLocalFile();
        if (!path.isEmpty())
            paths << path;
    }
    return paths;
}

} // namespace

WebView::WebView(QWidget* parent) : QWebEngineView(parent), m_page(this)
{
    QWebEngineSettings* settings = m_page.settings();
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
    const QFont font = QApplication::font();
    settings->setFontFamily(QWebEngineSettings::StandardFont, font.family());
    // A font sized in points reports a pixel size of -1; its ascent in pixels then stands in for
    // the size.
    settings->setFontSize(QWebEngineSettings::DefaultFontSize,
                          font.pixelSize() >= 1 ? font.pixelSize() : QFontMetrics(font).ascent());
    setPage(&m_page);
    this->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);

    for (const QKeySequence& keys : {QKeySequence(Qt::Key_F12), QKeySequence(QStringLiteral("Ctrl+Shift+I"))}) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::ApplicationShortcut);
        connect(shortcut, &QShortcut::activated, this, &WebView::showDeveloperTools);
    }
}

void WebView::showDeveloperTools()
{
    if (!ExternalEnvironment::get().isJsDebugEnabled())
        return;
    // WA_DeleteOnClose destroys the window when the user closes it and the QPointer turns null, so
    // the next call builds a new one. While it is open, the same window is only brought to the
    // front.
    if (!m_developerTools) {
        m_developerTools = new QWebEngineView();
        m_developerTools->setAttribute(Qt::WA_DeleteOnClose);
        m_developerTools->resize(1100, 800);
        m_developerTools->setWindowTitle(QStringLiteral("Halvoren Developer Tools"));
        m_page.setDevToolsPage(m_developerTools->page());
    }
    m_developerTools->show();
    m_developerTools->raise();
    m_developerTools->activateWindow();
}

void WebView::dragEnterEvent(QDragEnterEvent* event)
{
    // Qt delivers the later drop only if the drag was accepted here.
    if (!localPaths(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void WebView::dropEvent(QDropEvent* event)
{
    qDebug() << "WebView::dropEvent invoked";
    const QStringList paths = localPaths(event->mimeData());
    if (paths.isEmpty())
        return;
    emit drop(event->pos().x(), event->pos().y(), paths);
    event->accept();
}

void WebView::focusOutEvent(QFocusEvent*)
{
    // Receivers get a null pointer instead of the event, so they must not dereference it.
    emit lostFocus(nullptr);
}
