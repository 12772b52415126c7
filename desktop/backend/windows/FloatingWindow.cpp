/*
 * Hosts the front-end page in a web view and replaces that view when loading fails or the renderer
 * dies. load() builds a view, wires its signals, publishes the channel objects and starts the
 * ready timer before navigating; onFrontendReady() then ends the loading phase. Until then
 * failures go to tryRecoverWebView(), afterwards a dead renderer is counted in m_crashReloads.
 * Both paths meet in rebuildView(), which deletes the old view and lets its destroyed signal call
 * load() again.
 */
#include "windows/FloatingWindow.h"

#include "shell/ShellEnvironment.h"
#include "windows/WebView.h"

#include <QCloseEvent>
#include <QDebug>
#include <QMetaEnum>
#include <QWebChannel>

FloatingWindow::FloatingWindow(QObject* ui, QObject* xhrBridge, QObject* services)
    : m_ui(ui), m_xhrBridge(xhrBridge), m_services(services)
{
    m_readyTimer.setSingleShot(true);
    m_readyTimer.setInterval(readyTimeoutMs);
    connect(&m_readyTimer, &QTimer::timeout, this, &FloatingWindow::onFrontendReadyTimeout);
}

void FloatingWindow::load(const QString& url)
{
    m_frontendReady = false;
    m_url = url;
    m_view = new WebView(this);
    // A rebuild makes a new page, so the stored roots are applied again on every load.
    m_view->webPage()->setOwnPages(m_ownPages);
    connect(m_view, &WebView::drop, this, &FloatingWindow::drop);
    m_view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setContentWidget(m_view.data());
    connect(m_view->page(), &QWebEnginePage::loadFinished, this, &FloatingWindow::onLoadFinished);
    connect(m_view->page(), &QWebEnginePage::renderProcessTerminated, this, &FloatingWindow::onRenderProcessTerminated);
    setupFrameBridge();
    m_readyTimer.start();
    m_view->load(QUrl(url));
}

void FloatingWindow::load()
{
    load(m_url);
}

void FloatingWindow::focusWebView()
{
    if (m_view)
        m_view->setFocus(Qt::OtherFocusReason);
}

void FloatingWindow::setMinMaxSize()
{
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

// Allows a fresh retry for a later load; m_crashReloads is left alone, so a page that keeps
// crashing once ready still reaches its limit.
void FloatingWindow::onFrontendReady()
{
    m_frontendReady = true;
    m_retries = 0;
    m_readyTimer.stop();
    qDebug() << "FloatingWindow::onFrontendReady";
}

// The base closeEvent() is not called; hiding reaches MainWindowGeneric::hideEvent(), which saves
// the geometry.
void FloatingWindow::closeEvent(QCloseEvent* event)
{
    event->ignore();
    hide();
}

void FloatingWindow::showEvent(QShowEvent* event)
{
    if (m_view)
        m_view->repaint();
    MainWindowGeneric::showEvent(event);
}

// The channel is a child of the page and goes with it, so a new view needs its own; null objects
// are left out.
void FloatingWindow::setupFrameBridge()
{
    if (!m_view)
        return;
    // Every published object's properties carry change signals, so the page's copies follow.
    auto* channel = new QWebChannel(m_view->page());
    if (m_ui)
        channel->registerObject(QStringLiteral("ui"), m_ui);
    if (ShellEnvironment* shell = ShellEnvironment::instance())
        channel->registerObject(QStringLiteral("shell"), shell);
    if (m_xhrBridge)
        channel->registerObject(QStringLiteral("_xhrBridge"), m_xhrBridge);
    if (m_services)
        channel->registerObject(QStringLiteral("services"), m_services);
    m_view->page()->setWebChannel(channel);
}

void FloatingWindow::onLoadFinished(bool ok)
{
    qDebug() << "FloatingWindow::onLoadFinished" << ok;
    setMinMaxSize();
    if (!ok)
        tryRecoverWebView(QStringLiteral("loadFinished failed"));
}

void FloatingWindow::onRenderProcessTerminated(QWebEnginePage::RenderProcessTerminationStatus status, int exitCode)
{
    const QMetaEnum names = QMetaEnum::fromType<QWebEnginePage::RenderProcessTerminationStatus>();
    qDebug() << "FloatingWindow::onRenderProcessTerminated status" << names.valueToKey(status) << "exitCode" << exitCode;
    if (!m_frontendReady) {
        tryRecoverWebView(QStringLiteral("render process terminated"));
        return;
    }
    // A page that was running: without a reload the window stays blank for the rest of the run.
    if (m_crashReloads >= maxCrashReloads) {
        qWarning() << "FloatingWindow: renderer died again after" << m_crashReloads << "reloads, giving up";
        return;
    }
    // The count never falls: three crashes are reloaded, the fourth is only logged.
    ++m_crashReloads;
    qWarning() << "FloatingWindow: reloading after a renderer crash, reload" << m_crashReloads;
    rebuildView();
}

void FloatingWindow::onFrontendReadyTimeout()
{
    if (!m_frontendReady)
        tryRecoverWebView(QStringLiteral("frontendReady timeout"));
}

void FloatingWindow::tryRecoverWebView(const QString& reason)
{
    if (m_frontendReady)
        return;
    // load() does not reset m_retries: a timeout makes it 1 and rebuilds, and a second failure
    // before ready ends here.
    if (m_retries >= 1) {
        qDebug() << "FloatingWindow::tryRecoverWebView: already retried, giving up:" << reason;
        return;
    }
    ++m_retries;
    // The old attempt's timer must not fire while the view is being replaced; load() starts it
    // afresh.
    m_readyTimer.stop();
    qDebug() << "FloatingWindow::tryRecoverWebView:" << reason << "attempt" << m_retries;
    rebuildView();
}

void FloatingWindow::rebuildView()
{
    if (!m_view) {
        load(m_url);
        return;
    }
    WebView* old = m_view;
    // Disconnecting comes before the destroyed connection, which it would otherwise remove. A
    // second call before the deletion therefore still ends in one load().
    old->disconnect(this);
    old->page()->disconnect(this);
    // The new view is built once the old one is gone, never while it delivers a signal.
    connect(old, &QObject::destroyed, this, qOverload<>(&FloatingWindow::load));
    takeContentWidget(old);
    old->deleteLater();
}
