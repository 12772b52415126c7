#pragma once

#include <QFile>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWebSocket>

// A small client of the Chrome DevTools Protocol for the program's page (QtWebEngine serves it on
// the port named by QTWEBENGINE_REMOTE_DEBUGGING). Every call waits in an event loop for its
// answer. Input goes through the protocol's input events, so the page sees a user's mouse and keys.
class DevToolsClient {
public:
    DevToolsClient();
    ~DevToolsClient();
    DevToolsClient(const DevToolsClient&) = delete;
    DevToolsClient& operator=(const DevToolsClient&) = delete;

    // Connects to the first page whose address contains urlPart; waits for it to appear.
    bool attach(quint16 port, const QString& urlPart, int timeoutMs = 30000);
    // From the next attach on, keeps what the page logs and every request of it that fails,
    // across later attaches; what the page logged before an attach comes with it.
    void collectConsole() { m_collecting = true; }
    // "level: text" per message of the page's console and log (levels "log", "info", "debug",
    // "warning", "error", and "exception" for an uncaught one), in order.
    QStringList consoleMessages() const { return m_console; }
    // The messages at the levels error and exception, and the requests that failed ("failed
    // request: <url> (<reason or status>)").
    QStringList problems() const { return m_problems; }
    bool isAttached() const;
    void detach();

    // One protocol call; an empty object on error or time-out (errorString tells).
    QJsonObject call(const QString& method, const QJsonObject& params = QJsonObject(), int timeoutMs = 20000);
    // A script's value (promises awaited), or an invalid QVariant when it threw.
    QVariant evaluate(const QString& expression, int timeoutMs = 20000);
    // Waits until the expression is truthy.
    bool waitFor(const QString& expression, int timeoutMs = 20000);

    // The centre of the first visible element that matches the selector (in CSS pixels).
    bool centre(const QString& selector, double& x, double& y);
    // A left click in the middle of the element, as a mouse would make it.
    bool click(const QString& selector);
    // Two left clicks there in quick succession, the second counted as a double-click, as a
    // mouse makes them.
    bool doubleClick(const QString& selector);
    // The same for a click whose handler opens a modal window (a file dialog): the release's
    // answer, which comes only when that window closes, is not waited for.
    bool clickOpeningWindow(const QString& selector);
    // Types text into whatever has the keyboard focus, one character at a time, as text input
    // (QtWebEngine never acknowledges the protocol's key events: keys as such cannot be sent).
    void type(const QString& text);
    // Puts the text into whatever has the keyboard focus in one insertion, as a paste does.
    void paste(const QString& text);
    // Clicks into a field, empties it and types the text once; fails, saying where the focus is,
    // when the page drops keys while it has the window's focus.
    bool fill(const QString& selector, const QString& text);
    // The page as a PNG file.
    bool screenshot(const QString& path);
    // The page's JS heap after a full garbage collection, as a DevTools heap snapshot file.
    bool heapSnapshot(const QString& path);

    QString errorString() const { return m_error; }

private:
    bool mouseClick(const QString& selector, bool awaitRelease);
    bool mouseEvent(const char* type, double x, double y, int clickCount);
    void take(const QString& method, const QJsonObject& params);
    void note(const QString& level, const QString& text);

    QWebSocket m_socket;
    int m_lastId = 0;
    QMap<int, QJsonObject> m_answers;
    QFile* m_snapshot = nullptr; // where heap snapshot chunks go while one is taken
    QString m_error;
    bool m_collecting = false;
    QStringList m_console;
    QStringList m_problems;
    QMap<QString, QString> m_requestUrls; // request id -> URL, for the failures
};
