/*
 * Drives a web page over one DevTools WebSocket, turning the protocol's asynchronous messages into
 * calls that block. Requests go out through call(), which gives each a number and runs a nested
 * event loop until the socket's message handler has filed the answer under that number in
 * m_answers. Messages without a number are events: they feed a running heap snapshot or, when
 * collecting, the console and problem lists. The page helpers are built from evaluate() and input
 * events, so attach() has to succeed first. m_error is shared by all of this and is not cleared by
 * a successful call.
 */
#include "DevToolsClient.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace {

// Waits in an event loop rather than sleeping, because the socket's messages are delivered only
// while events are processed. Other handlers of this thread can therefore run during any wait.
void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Makes a JavaScript string literal by letting the JSON writer do the escaping: the text is
// wrapped in an array and the outer brackets are cut off. For example, a"b becomes ["a\"b"] and
// then "a\"b", quotes included, ready to be put into a script.
QString quoted(const QString& text)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

} // namespace

DevToolsClient::DevToolsClient()
{
    // An id marks the answer to a request; call() picks it up from m_answers. The order of the
    // branches matters: while a snapshot is taken its chunks go to the file, and only events that
    // no earlier branch took reach take(). The abort after a detach is put off to the next turn of
    // the event loop, so that the socket is not torn down inside its own signal; it also ends any
    // wait in call().
    QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString& message) {
        const QJsonObject object = QJsonDocument::fromJson(message.toUtf8()).object();
        if (object.contains(QStringLiteral("id")))
            m_answers.insert(object.value(QStringLiteral("id")).toInt(), object);
        // The page's view went away: nothing will answer on this socket again.
        else if (object.value(QStringLiteral("method")).toString() == QLatin1String("Inspector.detached"))
            QTimer::singleShot(0, &m_socket, [this] { m_socket.abort(); });
        else if (m_snapshot && object.value(QStringLiteral("method")).toString() == QLatin1String("HeapProfiler.addHeapSnapshotChunk"))
            m_snapshot->write(object.value(QStringLiteral("params")).toObject().value(QStringLiteral("chunk")).toString().toUtf8());
        else if (m_collecting)
            take(object.value(QStringLiteral("method")).toString(), object.value(QStringLiteral("params")).toObject());
    });
}

// m_socket is the first member and so is destroyed last. Closing it here ends the traffic while
// the members its handler writes to still exist.
DevToolsClient::~DevToolsClient()
{
    detach();
}

// Asks the port's target list again and again until a page's address contains urlPart, then opens
// that page's own socket. timeoutMs covers the search only and is checked between rounds; the
// connection has its own limit of 10 seconds.
bool DevToolsClient::attach(quint16 port, const QString& urlPart, int timeoutMs)
{
    QNetworkAccessManager manager;
    // The list is served on the loopback address, which a proxy set for the machine could not
    // reach.
    manager.setProxy(QNetworkProxy::NoProxy);
    QDeadlineTimer deadline(timeoutMs);
    QString socketUrl;
    while (socketUrl.isEmpty() && !deadline.hasExpired()) {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/json/list").arg(port)));
        QNetworkReply* reply = manager.get(request);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Limits one request to 5 seconds. A reply that is unfinished or refused parses to an
        // empty array, which counts as "no page yet" and leads to another round, so the program
        // may still be starting when this is called.
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        const QJsonArray targets = QJsonDocument::fromJson(reply->readAll()).array();
        reply->deleteLater();
        for (const QJsonValue& target : targets) {
            const QJsonObject object = target.toObject();
            if (object.value(QStringLiteral("type")).toString() == QLatin1String("page")
                && object.value(QStringLiteral("url")).toString().contains(urlPart))
                socketUrl = object.value(QStringLiteral("webSocketDebuggerUrl")).toString();
        }
        if (socketUrl.isEmpty())
            spin(200);
    }
    if (socketUrl.isEmpty()) {
        m_error = QStringLiteral("no page with %1 on port %2").arg(urlPart).arg(port);
        return false;
    }
    // Only the connected signal or the timer ends this wait, so the socket's state afterwards
    // decides whether it worked.
    QEventLoop loop;
    QObject::connect(&m_socket, &QWebSocket::connected, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    m_socket.open(QUrl(socketUrl));
    loop.exec();
    if (!isAttached()) {
        m_error = QStringLiteral("cannot open %1: %2").arg(socketUrl, m_socket.errorString());
        return false;
    }
    // The domains are enabled per connection, so this is repeated at every attach. A failure here
    // does not fail the attach; it only leaves its text in m_error.
    if (m_collecting) {
        // Runtime and Log hand over what the page logged before; requests are seen from now on
        // (a failed one before is in the log as well).
        for (const char* method : {"Runtime.enable", "Log.enable", "Network.enable"})
            call(QString::fromLatin1(method));
    }
    return true;
}

// Every message goes to the console list, and those at the two failing levels to the problem list
// too. Failed requests do not pass through here: take() adds them to m_problems alone.
void DevToolsClient::note(const QString& level, const QString& text)
{
    const QString line = level + QStringLiteral(": ") + text;
    m_console.append(line);
    if (level == QLatin1String("error") || level == QLatin1String("exception"))
        m_problems.append(line);
}

// Turns one protocol event into console lines or problems. It runs inside the message handler, so
// it must not wait for an answer of its own.
void DevToolsClient::take(const QString& method, const QJsonObject& params)
{
    if (method == QLatin1String("Runtime.consoleAPICalled")) {
        QStringList words;
        for (const QJsonValue& argument : params.value(QStringLiteral("args")).toArray()) {
            const QJsonObject value = argument.toObject();
            // Primitive arguments arrive with their value, objects only with a description.
            // console.log("n", 3) thus becomes "log: n 3".
            words.append(value.contains(QStringLiteral("value")) ? value.value(QStringLiteral("value")).toVariant().toString()
                                                                   : value.value(QStringLiteral("description")).toString());
        }
        QString level = params.value(QStringLiteral("type")).toString();
        // The two event kinds name their levels differently; here and below they are brought to
        // the names the header lists.
        if (level == QLatin1String("warn"))
            level = QStringLiteral("warning");
        note(level, words.join(QLatin1Char(' ')));
    } else if (method == QLatin1String("Runtime.exceptionThrown")) {
        const QJsonObject details = params.value(QStringLiteral("exceptionDetails")).toObject();
        const QString description = details.value(QStringLiteral("exception")).toObject().value(QStringLiteral("description")).toString();
        // A thrown Error has a description with its stack; a thrown plain value has none, so the
        // event's general text stands in.
        note(QStringLiteral("exception"), description.isEmpty() ? details.value(QStringLiteral("text")).toString() : description);
    } else if (method == QLatin1String("Log.entryAdded")) {
        const QJsonObject entry = params.value(QStringLiteral("entry")).toObject();
        QString text = entry.value(QStringLiteral("text")).toString();
        if (entry.contains(QStringLiteral("url")))
            text += QStringLiteral(" (") + entry.value(QStringLiteral("url")).toString() + QLatin1Char(')');
        QString level = entry.value(QStringLiteral("level")).toString();
        if (level == QLatin1String("verbose"))
            level = QStringLiteral("debug");
        note(level, entry.value(QStringLiteral("source")).toString() + QStringLiteral(": ") + text);
    } else if (method == QLatin1String("Network.requestWillBeSent")) {
        // Remembered because a later loadingFailed event carries the request's id but not its
        // address.
        m_requestUrls.insert(params.value(QStringLiteral("requestId")).toString(),
                             params.value(QStringLiteral("request")).toObject().value(QStringLiteral("url")).toString());
    } else if (method == QLatin1String("Network.responseReceived")) {
        const QJsonObject response = params.value(QStringLiteral("response")).toObject();
        const int status = response.value(QStringLiteral("status")).toInt();
        // To the protocol an HTTP error is a response that arrived, not a loading failure, so it
        // has to be recognised by its status: a 404 gives "failed request: <url> (404)".
        if (status >= 400)
            m_problems.append(QStringLiteral("failed request: %1 (%2)").arg(response.value(QStringLiteral("url")).toString()).arg(status));
    } else if (method == QLatin1String("Network.loadingFailed")) {
        const QString id = params.value(QStringLiteral("requestId")).toString();
        // A request that began before the Network domain was enabled has no stored address; its id
        // is reported instead.
        m_problems.append(QStringLiteral("failed request: %1 (%2)")
                              .arg(m_requestUrls.value(id, id), params.value(QStringLiteral("errorText")).toString()));
    }
}

bool DevToolsClient::isAttached() const
{
    return m_socket.state() == QAbstractSocket::ConnectedState;
}

// Also drops a socket that is still connecting, which isAttached() does not count. abort() ends
// the connection without waiting for a closing handshake.
void DevToolsClient::detach()
{
    if (m_socket.state() != QAbstractSocket::UnconnectedState)
        m_socket.abort();
}

// Many commands succeed with an empty result, so an empty return alone does not mean failure. A
// caller that needs to know clears m_error first and looks at it afterwards, as mouseEvent() does.
QJsonObject DevToolsClient::call(const QString& method, const QJsonObject& params, int timeoutMs)
{
    if (!isAttached()) {
        m_error = QStringLiteral("not attached");
        return QJsonObject();
    }
    // The count goes on across attaches, so an answer left over from an earlier request can never
    // be taken for a new one.
    const int id = ++m_lastId;
    const QJsonObject message{{QStringLiteral("id"), id}, {QStringLiteral("method"), method},
                              {QStringLiteral("params"), params}};
    m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    QDeadlineTimer deadline(timeoutMs);
    // Also stops when the socket closes, since no answer can come then. With a timeout of 0 the
    // loop is not entered: the message is handed to the socket and the call returns at once with
    // "no answer".
    while (!m_answers.contains(id) && !deadline.hasExpired() && isAttached())
        spin(10);
    const QJsonObject answer = m_answers.take(id);
    if (qEnvironmentVariableIsSet("HV_DEVTOOLS_TRACE"))
        qDebug().noquote() << "devtools" << method << QJsonDocument(params).toJson(QJsonDocument::Compact).left(200)
                           << (answer.isEmpty() ? "NO ANSWER" : "ok");
    // An answer that arrived holds at least its id, so an empty object means that none came.
    if (answer.isEmpty()) {
        m_error = method + QStringLiteral(": no answer");
        return QJsonObject();
    }
    if (answer.contains(QStringLiteral("error"))) {
        m_error = method + QStringLiteral(": ")
                  + QString::fromUtf8(QJsonDocument(answer.value(QStringLiteral("error")).toObject()).toJson());
        return QJsonObject();
    }
    return answer.value(QStringLiteral("result")).toObject();
}

// Has three outcomes: an invalid QVariant with m_error set when the call failed or the script
// threw, a valid empty string when the script gave no value, and otherwise the value itself.
QVariant DevToolsClient::evaluate(const QString& expression, int timeoutMs)
{
    const QJsonObject result = call(QStringLiteral("Runtime.evaluate"),
                                    {{QStringLiteral("expression"), expression},
                                     {QStringLiteral("returnByValue"), true},
                                     {QStringLiteral("awaitPromise"), true}},
                                    timeoutMs);
    if (result.isEmpty())
        return QVariant();
    if (result.contains(QStringLiteral("exceptionDetails"))) {
        m_error = QString::fromUtf8(QJsonDocument(result.value(QStringLiteral("exceptionDetails")).toObject()).toJson());
        return QVariant();
    }
    const QJsonObject value = result.value(QStringLiteral("result")).toObject();
    // A result such as undefined has no value field. It is returned as a valid variant, so that
    // isValid() still tells it from a failure.
    if (!value.contains(QStringLiteral("value")))
        return QVariant(QString());
    return value.value(QStringLiteral("value")).toVariant();
}

// An expression that throws counts as not yet true, so it may name things the page has still to
// create. The deadline is checked between tries, each of which may take up to 5 seconds.
bool DevToolsClient::waitFor(const QString& expression, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (!isAttached()) {
            m_error = QStringLiteral("the page went away while waiting for: ") + expression;
            return false;
        }
        // The double negation makes a plain boolean in the page. A DOM element, for instance, is
        // truthy there but would not survive being copied as a value.
        const QVariant value = evaluate(QStringLiteral("!!(%1)").arg(expression), 5000);
        if (value.toBool())
            return true;
        spin(100);
    }
    m_error = QStringLiteral("never true: ") + expression;
    return false;
}

// Visible here means having a box with some width and height. The box is measured again after
// scrolling, which may have moved it. A box with left 100, top 50, width 40 and height 20 gives x
// 120 and y 60, relative to the viewport as mouse events need it.
bool DevToolsClient::centre(const QString& selector, double& x, double& y)
{
    const QVariantMap box = evaluate(QStringLiteral(
        "(function () { var all = document.querySelectorAll(%1);"
        "  for (var i = 0; i < all.length; ++i) { var r = all[i].getBoundingClientRect();"
        "    if (r.width > 0 && r.height > 0) { all[i].scrollIntoView({block: 'nearest'}); r = all[i].getBoundingClientRect();"
        "      return {x: r.left + r.width / 2, y: r.top + r.height / 2}; } }"
        "  return null; })()").arg(quoted(selector))).toMap();
    if (box.isEmpty()) {
        m_error = QStringLiteral("no visible element ") + selector;
        return false;
    }
    x = box.value(QStringLiteral("x")).toDouble();
    y = box.value(QStringLiteral("y")).toDouble();
    return true;
}

bool DevToolsClient::click(const QString& selector)
{
    return mouseClick(selector, true);
}

bool DevToolsClient::clickOpeningWindow(const QString& selector)
{
    return mouseClick(selector, false);
}

// Moves the pointer to the element before pressing, so that the page sees it arrive there first.
// Without awaitRelease, a true result means only that the release was sent.
bool DevToolsClient::mouseClick(const QString& selector, bool awaitRelease)
{
    double x = 0, y = 0;
    if (!centre(selector, x, y))
        return false;
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
        QJsonObject event{{QStringLiteral("type"), QString::fromLatin1(type)}, {QStringLiteral("x"), x},
                          {QStringLiteral("y"), y}};
        const bool release = qstrcmp(type, "mouseReleased") == 0;
        if (qstrcmp(type, "mouseMoved") != 0) {
            event.insert(QStringLiteral("button"), QStringLiteral("left"));
            event.insert(QStringLiteral("clickCount"), 1);
        }
        // A mouse event is answered with an empty result, so only an m_error that was empty
        // beforehand tells success from failure.
        m_error.clear();
        if (release && !awaitRelease) {
            // The answer comes once the window the click opened is closed.
            call(QStringLiteral("Input.dispatchMouseEvent"), event, 0);
            // The zero timeout has just set "no answer", which is expected here and must not be
            // left as an error.
            m_error.clear();
            return true;
        }
        call(QStringLiteral("Input.dispatchMouseEvent"), event);
        if (!m_error.isEmpty())
            return false;
    }
    return true;
}

bool DevToolsClient::doubleClick(const QString& selector)
{
    double x = 0, y = 0;
    if (!centre(selector, x, y) || !mouseEvent("mouseMoved", x, y, 0))
        return false;
    // The click count is what makes the page see a double-click: two clicks both counted as 1
    // would stay two single ones.
    for (int count : {1, 2}) {
        if (!mouseEvent("mousePressed", x, y, count) || !mouseEvent("mouseReleased", x, y, count))
            return false;
    }
    return true;
}

// A clickCount of 0 stands for a move without a button.
bool DevToolsClient::mouseEvent(const char* type, double x, double y, int clickCount)
{
    QJsonObject event{{QStringLiteral("type"), QString::fromLatin1(type)}, {QStringLiteral("x"), x}, {QStringLiteral("y"), y}};
    if (clickCount > 0) {
        event.insert(QStringLiteral("button"), QStringLiteral("left"));
        event.insert(QStringLiteral("clickCount"), clickCount);
    }
    m_error.clear();
    call(QStringLiteral("Input.dispatchMouseEvent"), event);
    return m_error.isEmpty();
}

// Failures show only in m_error, which is why fill() reads the field's value back.
void DevToolsClient::type(const QString& text)
{
    // QtWebEngine never acknowledges synthetic key events of the protocol, so text arrives as
    // the keyboard's text input does (input events in the page), one character at a time.
    for (const QChar c : text)
        call(QStringLiteral("Input.insertText"), {{QStringLiteral("text"), QString(c)}});
}

void DevToolsClient::paste(const QString& text)
{
    call(QStringLiteral("Input.insertText"), {{QStringLiteral("text"), text}});
}

// Works in steps that each depend on the one before: click, select the old content, make sure of
// the focus, start watching the window's focus, type, then compare the field with the text.
bool DevToolsClient::fill(const QString& selector, const QString& text)
{
    if (!click(selector))
        return false;
    // Select what the field holds, so that the typed text replaces it.
    const QString field = QStringLiteral("document.querySelector(%1)").arg(quoted(selector));
    evaluate(QStringLiteral("(function () { var e = %1; e.focus(); if (e.select) e.select(); })()").arg(field));
    // Text input goes to whatever holds the focus: a view that draws the field again (a panel
    // opening) leaves the focus behind, so it is asked for again until the field has it.
    if (!waitFor(QStringLiteral("(function () { var e = %1; if (e && document.activeElement !== e) e.focus();"
                                " return !!e && document.activeElement === e; })()")
                     .arg(field),
                 5000))
        return false;
    // The program's windows may take the keyboard focus from the page while it settles (the
    // splash closing, the main window raised): what that took is typed again after a click back
    // into the field, as a user would. Keys that the page dropped while it kept the window's
    // focus (the field disabled, the focus moved elsewhere in the page) are the program's fault:
    // they are reported, never typed again.
    const QString windowLeft = QStringLiteral("window.hvTypingWindowLeft");
    // The flag starts afresh on each run, while the listener is added once per page; hvTypingWatch
    // remembers that.
    const QString watchWindow = QStringLiteral(
        "(function () { window.hvTypingWindowLeft = !document.hasFocus(); if (!window.hvTypingWatch) {"
        " window.hvTypingWatch = true; window.addEventListener('blur', function (e) {"
        " if (e.target === window) window.hvTypingWindowLeft = true; }); } })()");
    evaluate(watchWindow);
    type(text);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Both arguments are given to one arg() call, so a "%2" inside the selector is not taken
        // for a placeholder.
        if (waitFor(QStringLiteral("%1.value === %2").arg(field, quoted(text)), 2000))
            return true;
        const QString typed = evaluate(field + QStringLiteral(".value")).toString();
        if (!evaluate(windowLeft + QStringLiteral(" || !document.hasFocus()")).toBool()) {
            const QString focus = evaluate(QStringLiteral(
                "(function (e) { return e ? e.tagName.toLowerCase() + (e.name ? '[name=' + e.name + ']' : '') +"
                " (e.disabled ? ' (disabled)' : '') : 'nothing'; })(document.activeElement)")).toString();
            m_error = QStringLiteral("%1 holds \"%2\" after typing \"%3\" once, while the page kept the window's focus "
                                     "(the focus is on %4)")
                          .arg(selector, typed, text, focus);
            return false;
        }
        // Typing can go on only when the field holds the beginning of the text. With "hello"
        // wanted and "hel" there, "lo" is typed next; with "hlo" there, a character is missing in
        // the middle and the attempt ends.
        if (!text.startsWith(typed) || !click(selector))
            break;
        // The click may have put the caret anywhere in the text, so it is moved to the end before
        // the rest is typed.
        evaluate(QStringLiteral("(function () { var e = %1; e.focus(); if (e.setSelectionRange) e.setSelectionRange(e.value.length, e.value.length); })()")
                     .arg(field));
        evaluate(watchWindow);
        type(text.mid(typed.size()));
    }
    m_error = QStringLiteral("%1 holds \"%2\" after typing \"%3\"")
                  .arg(selector, evaluate(field + QStringLiteral(".value")).toString(), text);
    return false;
}

bool DevToolsClient::screenshot(const QString& path)
{
    const QJsonObject shot = call(QStringLiteral("Page.captureScreenshot"), {{QStringLiteral("format"), QStringLiteral("png")}},
                                  30000);
    // A failed call has no data field, which decodes to an empty array and is caught below.
    const QByteArray png = QByteArray::fromBase64(shot.value(QStringLiteral("data")).toString().toLatin1());
    if (png.isEmpty())
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(png) == png.size();
}

// The message handler writes the chunks straight into the file as they arrive, so the snapshot is
// never held whole in this process.
bool DevToolsClient::heapSnapshot(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    call(QStringLiteral("HeapProfiler.enable"));
    call(QStringLiteral("HeapProfiler.collectGarbage"), {}, 60000);
    // Points at a local object, so it has to be reset before this method returns; the handler
    // would otherwise write through it to a file that is gone.
    m_snapshot = &file;
    // The chunks come as events before the call's (empty) answer.
    m_error.clear();
    call(QStringLiteral("HeapProfiler.takeHeapSnapshot"), {{QStringLiteral("reportProgress"), false}}, 300000);
    // Kept now, because the disable call below may put an error of its own into m_error.
    const bool taken = m_error.isEmpty();
    m_snapshot = nullptr;
    call(QStringLiteral("HeapProfiler.disable"));
    return taken && file.size() > 0;
}
