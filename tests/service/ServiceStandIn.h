#pragma once

#include "PathPattern.h"
#include "RecordedRequest.h"
#include "ScriptedAnswer.h"
#include "TestCertificateAuthority.h"

#include <httplib.h>

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QTemporaryDir;
template <typename Base>
class StandInServer;

// The local stand-in of the hosted service: one object serves plain HTTP on
// http://127.0.0.1:PORT and HTTPS on https://localhost:PORT (a certificate of its own test CA),
// each on a free port with its own threads. Every request is recorded as received. A request
// gets, in this order: the first scripted answer for its method and path, else the first
// route whose method matches and whose PathPattern matches the whole decoded path, else 404 with
// no body; a path of any length is answered. Route groups are classes that call addRoute on a
// stand-in; they must outlive it or its stop(). start() and stop() belong to the owner; the rest
// may be called from any thread.
class ServiceStandIn {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    // What the route's pattern took from the path: one string for each wildcard, in order.
    using PathParts = std::vector<std::string>;
    using PartsHandler = std::function<void(const httplib::Request&, httplib::Response&, const PathParts& parts)>;
    // Takes a body block by block; false stops the reading.
    using BodySink = std::function<bool(const char* data, size_t size)>;
    // Reads the whole body into sink (none: drops it), then records the request (keepBody false:
    // without its body bytes); false when the body did not arrive in full.
    using BodyReader = std::function<bool(const BodySink& sink, bool keepBody)>;
    using StreamingHandler =
        std::function<void(const httplib::Request&, httplib::Response&, const PathParts& parts, const BodyReader&)>;

    ServiceStandIn();
    ~ServiceStandIn();
    ServiceStandIn(const ServiceStandIn&) = delete;
    ServiceStandIn& operator=(const ServiceStandIn&) = delete;

    // Returns once both servers listen. Plain HTTP listens on httpHost (an IPv4 address; a bench
    // on a link of its own serves on that link), HTTPS always on loopback.
    bool start(const QString& httpHost = QStringLiteral("127.0.0.1"));
    // Host names that its HTTPS certificate carries besides localhost and 127.0.0.1, for clients
    // that reach it under a public name; before start.
    void setServerNames(const QStringList& names) { m_serverNames = names; }
    // Releases held and delayed requests (they end without an answer), closes every
    // connection and joins the threads.
    void stop();
    bool isRunning() const;

    int httpPort() const { return m_httpPort; }
    int httpsPort() const { return m_httpsPort; }
    QString httpUrl() const;
    QString httpsUrl() const;
    QByteArray caCertificatePem() const { return m_authority.caCertificatePem(); }
    QString caCertificatePath() const { return m_authority.caCertificatePath(); }

    // Scripted answers for a method and a path (matched against the target's path part as
    // sent, or decoded; the query is ignored). Several for the same method and path answer in
    // the order they were given, each as often as its repeat count says.
    void script(const QByteArray& method, const QByteArray& path, const ScriptedAnswer& answer);
    // Also closes the gates opened by release() and drops the late answers still armed.
    void clearScripts();
    // Lets every request held on the gate go on, now and later.
    void release(const QByteArray& gate);
    // The next count requests of the method whose decoded path matches pathPattern (a
    // PathPattern) are carried out as ever, by their script or route; their answer then goes out
    // delayMs later, or never (the connection is closed) when delayMs is negative: a service that
    // took a request whose answer comes late or is lost on the way.
    void answerLate(const QByteArray& method, const std::string& pathPattern, int delayMs, int count = 1);

    // pathPattern is a PathPattern for the whole decoded path; a pattern that is none ends the
    // program. A PartsHandler gets what the pattern's wildcards took.
    void addRoute(const std::string& method, const std::string& pathPattern, Handler handler);
    void addRoute(const std::string& method, const std::string& pathPattern, PartsHandler handler);

    // A PUT route whose bodies may be too large to hold (uploads of gigabytes): the handler gets
    // an empty request.body and calls readBody before it answers; a body it leaves unread is
    // dropped after it returns. Bodies with a transfer or content coding arrive whole as usual
    // and readBody hands them over in one block.
    void addStreamingPutRoute(const std::string& pathPattern, StreamingHandler handler);

    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> takeRequests();
    void clearRequests();
    // Waits until at least count requests are recorded. On a thread with an event loop the
    // loop keeps running meanwhile, so a Qt client in that thread can go on.
    bool waitForRequests(int count, int timeoutMs);

private:
    struct Script {
        QByteArray method;
        QByteArray path;
        ScriptedAnswer answer;
    };
    struct LateAnswer {
        QByteArray method;
        PathPattern pattern;
        int delayMs;
        int count;
    };
    struct Route {
        std::string method;
        PathPattern pattern;
        PartsHandler handler;
        StreamingHandler streaming;
    };

    template <typename Server>
    void prepare(Server& server);
    void handle(const httplib::Request& request, httplib::Response& response);
    // Every PUT: streamed to a streaming route, else read whole and handled as any request.
    void handlePut(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader);
    // The first route for the request's method and path, with what its pattern took; null if none.
    std::shared_ptr<const Route> findRoute(const httplib::Request& request, PathParts& parts) const;
    void addRoute(Route route);
    void record(const RecordedRequest& request);
    bool hasScript(const QByteArray& method, const QByteArray& rawPath, const QByteArray& path) const;
    bool takeScript(const QByteArray& method, const QByteArray& rawPath, const QByteArray& path,
                    ScriptedAnswer& answer);
    void answerScripted(const httplib::Request& request, const ScriptedAnswer& answer);
    // Arms the current request's connection with a late answer armed for the request, if any.
    void holdAnswerIfLate(const httplib::Request& request);

    TestCertificateAuthority m_authority;
    QStringList m_serverNames;
    std::unique_ptr<QTemporaryDir> m_certificateFolder;
    std::unique_ptr<StandInServer<httplib::Server>> m_http;
    std::unique_ptr<StandInServer<httplib::SSLServer>> m_https;
    std::thread m_httpThread;
    std::thread m_httpsThread;
    QString m_httpHost;
    int m_httpPort = 0;
    int m_httpsPort = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed; // a request recorded, a gate opened, or stopping
    bool m_stopping = false;
    QList<RecordedRequest> m_requests;
    QList<Script> m_scripts;
    QList<LateAnswer> m_lateAnswers;
    QSet<QByteArray> m_openGates;
    std::vector<std::shared_ptr<const Route>> m_routes;
};
