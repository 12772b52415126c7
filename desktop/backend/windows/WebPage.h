#pragma once

#include <QList>
#include <QUrl>
#include <QWebEnginePage>

// The page object of a WebView. It stays on the program's own pages: a navigation elsewhere is
// refused, and a clicked link or new window to an http, https or mailto address opens in the
// desktop's browser. Context menus and console messages follow the developer settings.
class WebPage : public QWebEnginePage {
    Q_OBJECT

public:
    explicit WebPage(QObject* parent = nullptr);

    // Addresses below which the page may navigate; "qrc:" pages always.
    void setOwnPages(const QList<QUrl>& roots) { m_ownPages = roots; }
    bool isOwnPage(const QUrl& url) const;

    bool event(QEvent* e) override;

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int lineNumber,
                                  const QString& sourceID) override;
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    static void openExternally(const QUrl& url);

    QList<QUrl> m_ownPages;
    // A page made for a new window: it only hands its first address to the desktop's browser.
    bool m_forwardOnly = false;
};
