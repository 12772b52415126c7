/*
 * Decides where a page may go and what happens to addresses it may not open. Each navigation
 * request goes through acceptNavigationRequest, which lets isOwnPage compare local files with the
 * roots in m_ownPages. createWindow makes a short-lived page whose first request takes another
 * branch of that same method and ends in openExternally.
 */
#include "windows/WebPage.h"

#include "utils/ExternalEnvironment.h"

#include <QDebug>
#include <QDesktopServices>
#include <QEvent>

WebPage::WebPage(QObject* parent) : QWebEnginePage(parent)
{
}

bool WebPage::isOwnPage(const QUrl& url) const
{
    if (url.scheme() == QLatin1String("qrc"))
        return true;
    if (url.isLocalFile()) {
        const QString path = url.adjusted(QUrl::NormalizePathSegments).toLocalFile();
        for (const QUrl& root : m_ownPages) {
            // The appended slash makes the match end at a folder boundary: the root /app/ui admits
            // /app/ui/index.html but not /app/ui2/index.html. Both sides are normalized first, so
            // /app/ui/../x is compared as /app/x and does not match.
            const QString rootPath = root.adjusted(QUrl::NormalizePathSegments | QUrl::StripTrailingSlash).toLocalFile();
            if (root.isLocalFile() && !rootPath.isEmpty() && path.startsWith(rootPath + QLatin1Char('/')))
                return true;
        }
    }
    return false;
}

bool WebPage::event(QEvent* e)
{
    if (e->type() == QEvent::ContextMenu && !ExternalEnvironment::get().isContextEnabled()) {
        qDebug() << "WebPage::event QEvent::ContextMenu Disabling Reload";
        // Answering true marks the event as handled, so the base class never gets to build its
        // menu.
        return true;
    }
    return QWebEnginePage::event(e);
}

void WebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int lineNumber,
                                       const QString& sourceID)
{
    if (!ExternalEnvironment::get().isJsDebugEnabled())
        return;
    const QString where = sourceID + QStringLiteral(" [") + QString::number(lineNumber) + QStringLiteral("]: ");
    if (message.startsWith(QLatin1String("info:")))
        qDebug().noquote() << where + message.mid(5);
    else if (message.startsWith(QLatin1String("warn:")))
        qWarning().noquote() << where + message.mid(5);
    else if (message.startsWith(QLatin1String("Error:")))
        qCritical().noquote() << where + message.mid(6);
    else
        qDebug().noquote() << where + message;
}

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    if (m_forwardOnly) {
        openExternally(url);
        // The engine is still calling into this page, so deletion waits for the event loop.
        deleteLater();
        return false;
    }
    if (isOwnPage(url) || url.scheme() == QLatin1String("data") || url.toString() == QLatin1String("about:blank"))
        return true;
    qWarning() << "WebPage: refused navigation to" << url.toDisplayString() << "main frame" << isMainFrame;
    if (type == NavigationTypeLinkClicked)
        openExternally(url);
    return false;
}

QWebEnginePage* WebPage::createWindow(WebWindowType)
{
    auto* page = new WebPage(this);
    // Set before the page is handed back, so its very first navigation request already takes the
    // forwarding branch.
    page->m_forwardOnly = true;
    return page;
}

void WebPage::openExternally(const QUrl& url)
{
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto"))
        QDesktopServices::openUrl(url);
    else
        qWarning() << "WebPage: not opening" << url.toDisplayString() << "outside the program";
}
