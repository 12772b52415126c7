#pragma once

#include "windows/MainWindowGeneric.h"

#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>

class WebView;

// The main window: a web view showing the front-end, with the web-channel objects "ui",
// "shell", "_xhrBridge" and "services" published to its pages. A page that does not report
// ready within 8000 ms, fails to load or loses its renderer while loading gets its view rebuilt
// once per load; a renderer that dies after the page was ready reloads the page, at most
// maxCrashReloads times in the window's life. Closing the window only hides it.
class FloatingWindow : public MainWindowGeneric {
    Q_OBJECT

public:
    static const int readyTimeoutMs = 8000;
    static const int maxCrashReloads = 3;

    // The objects are not owned; services may be null while no session exists.
    FloatingWindow(QObject* ui, QObject* xhrBridge, QObject* services);

    WebView* view() const { return m_view; }
    bool isFrontendReady() const { return m_frontendReady; }
    int retries() const { return m_retries; }
    // The own pages besides "qrc:": the folder of a developer's front-end.
    void setOwnPages(const QList<QUrl>& roots) { m_ownPages = roots; }

    void onFrontendReady();

public slots:
    void load(const QString& url);
    void load();
    void focusWebView();
    void setMinMaxSize();

signals:
    void drop(qlonglong coordX, qlonglong coordY, const QStringList& paths);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private slots:
    void setupFrameBridge();
    void onLoadFinished(bool ok);
    void onRenderProcessTerminated(QWebEnginePage::RenderProcessTerminationStatus status, int exitCode);
    void onFrontendReadyTimeout();

private:
    void tryRecoverWebView(const QString& reason);
    void rebuildView();

    QObject* m_ui;
    QObject* m_xhrBridge;
    QObject* m_services;
    QString m_url;
    QPointer<WebView> m_view;
    QTimer m_readyTimer;
    bool m_frontendReady = false;
    int m_retries = 0;
    int m_crashReloads = 0;
    QList<QUrl> m_ownPages;
};
