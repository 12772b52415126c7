#pragma once

#include "windows/WebView.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <QFocusEvent>
class QPushButton;
class QVBoxLayout;

// The small frameless popup beside the tray icon: a header of three image buttons above a web view
// of the front-end page. It stays on top and hides once the keyboard focus leaves it.
class StatusMenuWindow : public QWidget {
    Q_OBJECT
public:
    static const int popupWidth = 300;
    static const int popupHeight = 500;

    // An empty url leaves the popup without its web view until setPageUrl names the page.
    explicit StatusMenuWindow(const QUrl& url);

    // The page to show; it is loaded with the next showing.
    void setPageUrl(const QUrl& url);

    // Places the popup at the screen corner nearest the tray icon at tip, then shows it.
    void showAtTrayTip(const QPoint& tip);
    // Where the popup of the given size goes in the available area for a tray tip.
    static QPoint placement(const QRect& available, const QSize& size, const QPoint& tip);

    WebView* webView() const { return m_webView; }

signals:
    void showPreferences();

protected slots:
    void focusOutEvent(QFocusEvent* event) override;

protected:
    void paintEvent(QPaintEvent* event) override;
    // The page's own render widget holds the focus inside the web view, so the view hears no
    // focus-out when another window takes over: losing the activation counts as well.
    void changeEvent(QEvent* event) override;

private:
    // Runs once the focus has settled: a focus change inside the popup keeps it open.
    void hideUnlessFocused();
    void loadPage();

    QVBoxLayout* m_body = nullptr;
    QPointer<WebView> m_webView;
    QPointer<QPushButton> m_firstButton;
    QPointer<QPushButton> m_closeButton;
    QUrl m_url;
    QUrl m_loadedUrl;
};
