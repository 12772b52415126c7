/*
 * Answers HTTP and HTTPS requests from one shared set of scripts and routes, and logs them for the
 * test to read. Both servers pass requests to handle, or to handlePut for PUT, where a matching
 * script wins over the routes, then the first matching route answers, then 404. Scripts, routes,
 * gates, late answers and the request log are shared between test threads and server workers under
 * m_mutex. m_changed wakes whoever waits for a request, a gate or the stop. Scripted answers
 * bypass httplib's response and are written straight to the connection.
 */
#include "ServiceStandIn.h"

#include "StandInServer.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QtDebug>

#include <chrono>

namespace {
// The path httplib routes every request under (StandInConnection::restoreTarget): the stand-in
// routes by itself.
const char routedPath[] = "/";
// Held requests and idle keep-alive connections each keep a worker.
const size_t workerThreads = 32;
// Bounds the wait in start() for both servers to run; past it start() gives up and returns false.
const int startTimeoutMs = 10000;

// An unlisted status still makes a well-formed status line: 429 goes out as "HTTP/1.1 429 Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Builds everything up to and including the blank line. ScriptedAnswer(503, "busy") gets
// "Content-Length: 4"; the length is that of the whole body even when cutBodyAfter sends less, so
// the client can tell that the body was cut.
QByteArray answerHead(const ScriptedAnswer& answer)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
    // A script that sets its own length or transfer coding, in any letter case, keeps it; a
    // second, added length could contradict it.
    bool framed = false;
    for (const auto& header : answer.headers) {
        head += header.first + ": " + header.second + "\r\n";
        framed = framed || header.first.compare("Content-Length", Qt::CaseInsensitive) == 0
                 || header.first.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0;
    }
    // HTTP gives these statuses no body, so no length is added for them.
    const bool bodiless = answer.status < 200 || answer.status == 204 || answer.status == 304;
    if (!framed && !bodiless)
        head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    return head + "\r\n";
}
} // namespace

ServiceStandIn::ServiceStandIn() = default;

ServiceStandIn::~ServiceStandIn()
{
    // The server threads must be joined before their members are destroyed, as destroying a
    // joinable std::thread ends the process. Does nothing when the servers are already stopped.
    stop();
}

// Returns false and leaves the servers alone when they are already started. The other failures
// leave m_http null, so start() can be called again.
bool ServiceStandIn::start(const QString& httpHost)
{
    if (m_http)
        return false;
    m_certificateFolder = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/hvservice-XXXXXX"));
    // Names set by the test are added to the local ones, because httpsUrl() says localhost and a
    // client checks the certificate against the host it asked for.
    const QStringList names = m_serverNames.isEmpty()
                                  ? QStringList()
                                  : QStringList{QStringLiteral("localhost"), QStringLiteral("127.0.0.1")} + m_serverNames;
    if (!m_certificateFolder->isValid() || !m_authority.generate(m_certificateFolder->path(), names)) {
        qWarning() << "ServiceStandIn::start has no certificates:" << m_authority.errorString();
        return false;
    }
    {
        // An earlier stop() leaves the flag set, and with it every scripted answer would be
        // aborted.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = false;
    }
    m_http = std::make_unique<StandInServer<httplib::Server>>();
    m_https = std::make_unique<StandInServer<httplib::SSLServer>>(
        m_authority.serverCertificatePath().toLocal8Bit().constData(),
        m_authority.serverKeyPath().toLocal8Bit().constData());
    if (!m_https->is_valid()) {
        qWarning() << "ServiceStandIn::start could not load the server certificate";
        m_http.reset();
        m_https.reset();
        return false;
    }
    // Handlers go in before the listening threads start, since httplib reads them without a lock.
    prepare(*m_http);
    prepare(*m_https);
    m_httpHost = httpHost;
    m_httpPort = m_http->bind_to_any_port(httpHost.toStdString());
    m_httpsPort = m_https->bind_to_any_port("127.0.0.1");
    if (m_httpPort <= 0 || m_httpsPort <= 0) {
        qWarning() << "ServiceStandIn::start could not bind to a port";
        m_http.reset();
        m_https.reset();
        return false;
    }
    m_httpThread = std::thread([this] { m_http->listen_after_bind(); });
    m_httpsThread = std::thread([this] { m_https->listen_after_bind(); });
    // httplib's stop() does nothing until the server runs, so stop() right after start() needs this.
    const QDeadlineTimer deadline(startTimeoutMs);
    while (!(m_http->is_running() && m_https->is_running()) && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!isRunning()) {
        qWarning() << "ServiceStandIn::start the servers did not run";
        stop();
        return false;
    }
    qInfo() << "ServiceStandIn::start listening on" << httpUrl() << "and" << httpsUrl();
    return true;
}

// The order matters: waiting handlers are woken, connections closed, servers stopped, threads
// joined, and only then are the servers destroyed. A handler still held at a gate would keep the
// joins waiting for ever.
void ServiceStandIn::stop()
{
    if (!m_http)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex, so that a handler between checking its condition and going to sleep
        // cannot miss the notification.
        m_stopping = true;
    }
    m_changed.notify_all();
    // Comes before the joins because listen_after_bind returns only when the workers have
    // finished, and a worker may be busy with an open connection.
    m_http->closeConnections();
    m_https->closeConnections();
    m_http->stop();
    m_https->stop();
    if (m_httpThread.joinable())
        m_httpThread.join();
    if (m_httpsThread.joinable())
        m_httpsThread.join();
    m_http.reset();
    m_https.reset();
    qInfo() << "ServiceStandIn::stop stopped";
}

bool ServiceStandIn::isRunning() const
{
    return m_http && m_http->is_running() && m_https && m_https->is_running();
}

QString ServiceStandIn::httpUrl() const
{
    return QStringLiteral("http://%1:%2").arg(m_httpHost).arg(m_httpPort);
}

QString ServiceStandIn::httpsUrl() const
{
    return QStringLiteral("https://localhost:%1").arg(m_httpsPort);
}

// Both server types get the same handlers, so a script or route answers over either scheme. PUT
// alone takes a content reader: httplib then calls the handler before reading the body, which lets
// a streaming route consume it piece by piece.
template <typename Server>
void ServiceStandIn::prepare(Server& server)
{
    // httplib owns and deletes the pool. Each server makes its own, so held HTTP requests do not
    // use up the HTTPS workers.
    server.new_task_queue = [] { return new httplib::ThreadPool(workerThreads); };
    // httplib hands over its own request object as const; the target as sent goes back in.
    const auto asSent = [](const httplib::Request& request) -> const httplib::Request& {
        // Must run before anything looks at request.path, which scripts and routes are matched
        // against.
        StandInConnection::current()->restoreTarget(const_cast<httplib::Request&>(request));
        return request;
    };
    const Handler handler = [this, asSent](const httplib::Request& request, httplib::Response& response) {
        handle(asSent(request), response);
    };
    server.Get(routedPath, handler); // and HEAD
    server.Post(routedPath, handler);
    server.Put(routedPath, [this, asSent](const httplib::Request& request, httplib::Response& response,
                                          const httplib::ContentReader& reader) {
        handlePut(asSent(request), response, reader);
    });
    server.Patch(routedPath, handler);
    server.Delete(routedPath, handler);
    server.Options(routedPath, handler);
}

// The time is that of the logging, which for a streamed PUT comes after its body has been read.
void ServiceStandIn::record(const RecordedRequest& request)
{
    qDebug() << "ServiceStandIn::record" << request.scheme << request.method << request.target;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.append(request);
        m_requests.last().receivedMSecs = QDateTime::currentMSecsSinceEpoch();
    }
    m_changed.notify_all();
}

// The request is logged before it is answered, so a test that has the answer also finds the
// request in requests().
void ServiceStandIn::handle(const httplib::Request& request, httplib::Response& response)
{
    const RecordedRequest record = StandInConnection::current()->takeRecord(request);
    this->record(record);
    holdAnswerIfLate(request);

    ScriptedAnswer scripted;
    if (takeScript(record.method, record.path(), QByteArray::fromStdString(request.path), scripted)) {
        answerScripted(request, scripted);
        return;
    }

    PathParts parts;
    const std::shared_ptr<const Route> found = findRoute(request, parts);
    if (!found) {
        response.status = 404;
        return;
    }
    // A route has either a plain or a streaming handler; the other one is an empty function.
    if (found->handler) {
        found->handler(request, response, parts);
        return;
    }
    // The body came whole (it had a coding): handed over as one block.
    const BodyReader whole = [&request](const BodySink& sink, bool) {
        // Without a sink the body counts as read, and an empty body never reaches the sink. The
        // keep flag is ignored, as the request has already been logged.
        return !sink || request.body.empty() || sink(request.body.data(), request.body.size());
    };
    found->streaming(request, response, parts, whole);
}

// The first route added wins, so a narrow pattern must be added before a wider one that also
// matches. The shared pointer keeps the route alive while its handler runs without the lock.
std::shared_ptr<const ServiceStandIn::Route> ServiceStandIn::findRoute(const httplib::Request& request,
                                                                       PathParts& parts) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::shared_ptr<const Route>& route : m_routes) {
        if (route->method == request.method && route->pattern.match(request.path, &parts))
            return route;
    }
    return nullptr;
}

// Streams the body only when it is plain, no script matches and the route is a streaming one.
// Otherwise the body is read whole into the request, which then goes through handle() like any
// other method.
void ServiceStandIn::handlePut(const httplib::Request& request, httplib::Response& response,
                               const httplib::ContentReader& reader)
{
    StandInConnection* connection = StandInConnection::current();
    // httplib hands over its own request object as const before the body is read; the body
    // is filled in here.
    auto& routed = const_cast<httplib::Request&>(request);
    // The connection reads a streamed body as a fixed number of raw bytes, so chunked or
    // compressed bodies are left to httplib to decode.
    const bool plainBody = request.has_header("Content-Length") && !request.has_header("Transfer-Encoding")
                           && !request.has_header("Content-Encoding");
    PathParts parts;
    std::shared_ptr<const Route> found;
    if (plainBody) {
        // Taken only for the method and path, not logged. hasScript uses up no repeat, which
        // leaves the script for takeScript in handle().
        const RecordedRequest head = connection->takeRecord(request);
        if (!hasScript(head.method, head.path(), QByteArray::fromStdString(request.path)))
            found = findRoute(request, parts);
    }
    if (!found || !found->streaming) {
        bool ok;
        if (request.is_multipart_form_data()) {
            auto part = routed.files.end();
            ok = reader(
                [&](const httplib::MultipartFormData& file) {
                    // httplib announces a part before its content, so the iterator points at the
                    // right entry when data arrives. A multimap keeps repeated names apart.
                    part = routed.files.emplace(file.name, file);
                    return true;
                },
                [&](const char* data, size_t size) {
                    part->second.content.append(data, size);
                    return true;
                });
        } else {
            ok = reader([&](const char* data, size_t size) {
                routed.body.append(data, size);
                return true;
            });
        }
        // A body that breaks off leaves no log entry and uses up no script.
        if (!ok) {
            connection->abort();
            return;
        }
        handle(request, response);
        return;
    }

    const qint64 length = static_cast<qint64>(request.get_header_value<uint64_t>("Content-Length"));
    bool taken = false;
    bool complete = false;
    // Reads the connection once; later calls return the first result without calling their sink.
    // The request is logged only when the whole body has arrived, otherwise the connection is
    // aborted.
    const BodyReader readBody = [&](const BodySink& sink, bool keepBody) {
        if (taken)
            return complete;
        taken = true;
        complete = connection->readBody(length, sink, keepBody);
        if (complete)
            record(connection->takeRecord(request));
        else
            connection->abort();
        return complete;
    };
    found->streaming(request, response, parts, readBody);
    // Drains a body the handler left unread, so that the request is still logged and its bytes are
    // not taken for the next request on the connection. Has no effect when the handler has read
    // it.
    readBody(BodySink(), false);
}

bool ServiceStandIn::hasScript(const QByteArray& method, const QByteArray& rawPath, const QByteArray& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Script& script : m_scripts) {
        if (script.method == method && (script.path == rawPath || script.path == path))
            return true;
    }
    return false;
}

// Takes the first match in the order added. With a 503 scripted once() and then a 200 without a
// count, the first request drops the 503 script and all later ones get 200. A repeatCount of -1 is
// never counted down.
bool ServiceStandIn::takeScript(const QByteArray& method, const QByteArray& rawPath, const QByteArray& path,
                                ScriptedAnswer& answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < m_scripts.size(); ++i) {
        Script& script = m_scripts[i];
        if (script.method != method || (script.path != rawPath && script.path != path))
            continue;
        // Copied first, because removeAt below destroys the script.
        answer = script.answer;
        if (script.answer.repeatCount > 0 && --script.answer.repeatCount == 0)
            m_scripts.removeAt(i);
        return true;
    }
    return false;
}

void ServiceStandIn::answerScripted(const httplib::Request& request, const ScriptedAnswer& answer)
{
    StandInConnection* connection = StandInConnection::current();
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (answer.delayMs > 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer.delayMs);
            // Waiting frees the mutex for other requests. Unrelated notifications do not shorten
            // the delay, since only the stop satisfies the condition.
            m_changed.wait_until(lock, until, [this] { return m_stopping; });
        }
        // An opened gate stays open, so a release given before the request counts too. There is no
        // time limit; only the gate or the stop ends this wait.
        if (!answer.holdGate.isEmpty())
            m_changed.wait(lock, [&] { return m_stopping || m_openGates.contains(answer.holdGate); });
        if (m_stopping) {
            connection->abort();
            return;
        }
    }
    if (answer.dropConnection) {
        connection->abort();
        return;
    }
    QByteArray bytes = answerHead(answer);
    // HEAD gets the headers alone, including the length of the body a GET would receive.
    if (request.method != "HEAD")
        bytes += answer.cutBodyAfter >= 0 ? answer.body.left(answer.cutBodyAfter) : answer.body;
    connection->answerRaw(bytes);
    // With a body of 10 bytes and cutBodyAfter 4, the client is promised 10, receives 4 and sees
    // the connection close.
    if (answer.cutBodyAfter >= 0)
        connection->abort();
}

void ServiceStandIn::script(const QByteArray& method, const QByteArray& path, const ScriptedAnswer& answer)
{
    // takeScript counts down only positive numbers, so a stored 0 would answer for ever instead of
    // never.
    if (answer.repeatCount == 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts.append(Script{method, path, answer});
}

// Also closes the gates again: a later script using the same gate name waits for a new release.
void ServiceStandIn::clearScripts()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts.clear();
    m_openGates.clear();
    m_lateAnswers.clear();
}

// Delays the answers to the next count matching requests, whether a script or a route gives them.
// A negative delay means that no answer is let through.
void ServiceStandIn::answerLate(const QByteArray& method, const std::string& pathPattern, int delayMs, int count)
{
    PathPattern pattern(pathPattern);
    if (!pattern.isValid())
        qFatal("ServiceStandIn: \"%s\" is not a path pattern", pathPattern.c_str());
    if (count <= 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lateAnswers.append(LateAnswer{method, std::move(pattern), delayMs, count});
}

// Uses up one count of the first matching entry and leaves the wait to the connection, so the
// handler itself is not delayed.
void ServiceStandIn::holdAnswerIfLate(const httplib::Request& request)
{
    int delayMs = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int i = 0;
        while (i < m_lateAnswers.size()
               && !(m_lateAnswers.at(i).method == QByteArray::fromStdString(request.method)
                    && m_lateAnswers.at(i).pattern.match(request.path)))
            ++i;
        if (i == m_lateAnswers.size())
            return;
        delayMs = m_lateAnswers.at(i).delayMs;
        if (--m_lateAnswers[i].count == 0)
            m_lateAnswers.removeAt(i);
    }
    StandInConnection::current()->holdAnswer([this, delayMs] {
        if (delayMs < 0)
            return false;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return m_stopping; });
        return !m_stopping;
    });
}

void ServiceStandIn::release(const QByteArray& gate)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_openGates.insert(gate);
    }
    m_changed.notify_all();
}

void ServiceStandIn::addRoute(const std::string& method, const std::string& pathPattern, Handler handler)
{
    addRoute(method, pathPattern,
             [handler = std::move(handler)](const httplib::Request& request, httplib::Response& response,
                                            const PathParts&) { handler(request, response); });
}

void ServiceStandIn::addRoute(const std::string& method, const std::string& pathPattern, PartsHandler handler)
{
    addRoute(Route{method, PathPattern(pathPattern), std::move(handler), StreamingHandler()});
}

// The empty PartsHandler is what makes handle() and handlePut() treat the route as streaming.
void ServiceStandIn::addStreamingPutRoute(const std::string& pathPattern, StreamingHandler handler)
{
    addRoute(Route{"PUT", PathPattern(pathPattern), PartsHandler(), std::move(handler)});
}

void ServiceStandIn::addRoute(Route route)
{
    // A route that could never answer is a mistake in the test, not a 404 to find later.
    if (!route.pattern.isValid())
        qFatal("ServiceStandIn: \"%s\" is not a path pattern", route.pattern.text().c_str());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes.push_back(std::make_shared<const Route>(std::move(route)));
}

QList<RecordedRequest> ServiceStandIn::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// Reads and empties the log under one lock; with requests() followed by clearRequests(), a request
// arriving in between would be lost.
QList<RecordedRequest> ServiceStandIn::takeRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QList<RecordedRequest> taken;
    taken.swap(m_requests);
    return taken;
}

void ServiceStandIn::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

// Counts what the log holds now, so earlier requests count until they are taken or cleared. On a
// thread with Qt events it runs an event loop, letting a client on that thread send its requests
// meanwhile; elsewhere it sleeps on m_changed.
bool ServiceStandIn::waitForRequests(int count, int timeoutMs)
{
    const auto reached = [this, count] {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests.size() >= count;
    };
    if (QCoreApplication::instance() && QAbstractEventDispatcher::instance()) {
        if (reached())
            return true;
        const QDeadlineTimer deadline(timeoutMs);
        QEventLoop loop;
        QTimer poll;
        // A condition variable cannot wake an event loop, so the log is polled.
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (reached() || deadline.hasExpired())
                loop.quit();
        });
        poll.start(5);
        loop.exec();
        // Asked again because the loop also ends at the deadline.
        return reached();
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [this, count] { return m_requests.size() >= count; });
}
