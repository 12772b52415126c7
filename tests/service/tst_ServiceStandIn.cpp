#include "AccountK7TransferRoutes.h"
#include "LoopbackProxy.h"
#include "ServiceStandIn.h"
#include "SignInRoutes.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace {
// Upper limit for a single wait. The waits return as soon as their event comes, so its length
// costs time mainly when something fails.
const int finishTimeoutMs = 30000;

// Gives the position of the first header of that name, or -1. Names are compared byte for byte, so
// a header whose case was changed on the way is not found.
int indexOfHeader(const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& name)
{
    for (int i = 0; i < headers.size(); ++i) {
        if (headers.at(i).first == name)
            return i;
    }
    return -1;
}

// The spy sees only signals emitted after it was made, so a reply that has already finished must
// be caught first; otherwise the wait would run out and report a failure. False means the reply
// did not finish in time.
bool waitFinished(QNetworkReply* reply)
{
    if (reply->isFinished())
        return true;
    QSignalSpy finished(reply, &QNetworkReply::finished);
    return finished.wait(finishTimeoutMs);
}
} // namespace

class tst_ServiceStandIn : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<ServiceStandIn> m_standIn;
    // The replies are children of the manager: tests do not delete them, and they stay readable
    // until cleanup().
    std::unique_ptr<QNetworkAccessManager> m_manager;

    // The test CA is trusted only through the request's own TLS configuration.
    QNetworkRequest request(const QByteArray& scheme, const QByteArray& target, bool trustTestCa = true) const
    {
        const QString base = scheme == "https" ? m_standIn->httpsUrl() : m_standIn->httpUrl();
        QNetworkRequest request(QUrl::fromEncoded(base.toUtf8() + target, QUrl::StrictMode));
        if (scheme == "https" && trustTestCa) {
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            // This replaces the CA list in a copy of the default configuration; other requests
            // keep the default one.
            tls.setCaCertificates(QSslCertificate::fromData(m_standIn->caCertificatePem()));
            request.setSslConfiguration(tls);
        }
        return request;
    }

    QNetworkReply* get(const QByteArray& scheme, const QByteArray& target)
    {
        return m_manager->get(request(scheme, target));
    }

    // Gives 0 when no status line arrived, so a comparison with an expected status also fails for
    // a connection that broke early.
    static int status(QNetworkReply* reply)
    {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    // Gives a test one row over plain HTTP and one over TLS.
    static void addSchemes()
    {
        QTest::addColumn<QByteArray>("scheme");
        QTest::newRow("http") << QByteArray("http");
        QTest::newRow("https") << QByteArray("https");
    }

private slots:
    // A failure here keeps the whole class from running, rather than letting each https row fail
    // by itself.
    void initTestCase() { QVERIFY(QSslSocket::supportsSsl()); }

    void init()
    {
        m_standIn = std::make_unique<ServiceStandIn>();
        QVERIFY(m_standIn->start());
        m_manager = std::make_unique<QNetworkAccessManager>();
        // Proxy settings of the machine must not catch requests meant for loopback.
        m_manager->setProxy(QNetworkProxy::NoProxy);
    }

    void cleanup()
    {
        m_manager.reset();
        m_standIn.reset();
    }

    void scriptedAnswerIsSentAndRequestRecordedAsSent_data() { addSchemes(); }
    void scriptedAnswerIsSentAndRequestRecordedAsSent()
    {
        QFETCH(QByteArray, scheme);
        // The script is registered under the encoded path without a query; the request below adds
        // one and still gets this answer.
        m_standIn->script("POST", "/files/a%20b%2Fc",
                          ScriptedAnswer(201, "stored").header("X-Zeta", "first").header("ETag", "\"e1\""));

        const QByteArray target = "/files/a%20b%2Fc?name=x%26y&at=%40";
        // QByteArrayLiteral takes the length from the literal, so the zero byte and "three" after
        // it belong to the body. Built from a plain char pointer, the array would end at the zero.
        const QByteArray body = QByteArrayLiteral("line one\r\nline two\0three");
        QNetworkRequest post = request(scheme, target);
        post.setRawHeader("X-First", "1");
        post.setRawHeader("x-second-lower", "2");
        post.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
        QNetworkReply* reply = m_manager->post(post, body);
        QVERIFY(waitFinished(reply));

        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(status(reply), 201);
        QCOMPARE(reply->readAll(), QByteArray("stored"));
        const auto answerHeaders = reply->rawHeaderPairs();
        QVERIFY(indexOfHeader(answerHeaders, "X-Zeta") >= 0);
        QVERIFY(indexOfHeader(answerHeaders, "X-Zeta") < indexOfHeader(answerHeaders, "ETag"));
        QCOMPARE(reply->rawHeader("ETag"), QByteArray("\"e1\""));

        // takeRequests() empties the record as it hands it over, which the last check of this test
        // relies on; requests() leaves it in place.
        const QList<RecordedRequest> requests = m_standIn->takeRequests();
        QCOMPARE(requests.size(), 1);
        const RecordedRequest& recorded = requests.first();
        QCOMPARE(recorded.method, QByteArray("POST"));
        QCOMPARE(recorded.target, target);
        QCOMPARE(recorded.version, QByteArray("HTTP/1.1"));
        QCOMPARE(recorded.scheme, scheme);
        QCOMPARE(recorded.port, scheme == "https" ? m_standIn->httpsPort() : m_standIn->httpPort());
        QCOMPARE(recorded.body, body);
        const int first = indexOfHeader(recorded.headers, "X-First");
        const int second = indexOfHeader(recorded.headers, "x-second-lower");
        QVERIFY(first >= 0);
        QVERIFY2(first < second, "headers keep their order and case");
        QCOMPARE(recorded.headers.at(second).second, QByteArray("2"));
        QCOMPARE(recorded.header("content-type"), QByteArray("application/octet-stream"));
        QCOMPARE(recorded.header("Host"), scheme == "https" ? "localhost:" + QByteArray::number(recorded.port)
                                                            : "127.0.0.1:" + QByteArray::number(recorded.port));
        QVERIFY2(!recorded.hasHeader("REMOTE_ADDR"), "only what the client sent");
        QVERIFY(m_standIn->requests().isEmpty());
    }

    // On one kept-alive connection every request gets exactly its answer, byte for byte.
    void pipelinedRequestsGetExactlyTheirAnswers()
    {
        m_standIn->script("GET", "/raw", ScriptedAnswer(200, "a").header("X-B", "2").header("x-a", "1"));
        m_standIn->script("HEAD", "/raw", ScriptedAnswer(200, "a").header("X-B", "2").header("x-a", "1"));
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(m_standIn->httpPort()));
        QVERIFY(socket.waitForConnected(finishTimeoutMs));
        // All three requests are sent before any answer is read. The last one asks for the
        // connection to be closed, which is what ends the reading loop without waiting for a
        // timeout.
        socket.write("GET /raw HTTP/1.1\r\nHost: x\r\n\r\n"
                     "HEAD /raw HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        QByteArray received;
        while (socket.waitForReadyRead(finishTimeoutMs))
            received += socket.readAll();
        // Bytes that came together with the close may still be in the buffer when the last wait
        // returns false.
        received += socket.readAll();

        // HEAD announces the same Content-Length of 1 but sends no body, so the 404 must follow
        // its blank line directly, while GET has its "a" in between.
        const QByteArray head = "HTTP/1.1 200 OK\r\nX-B: 2\r\nx-a: 1\r\nContent-Length: 1\r\n\r\n";
        QVERIFY2(received.startsWith(head + "a" + head + "HTTP/1.1 404 "), received.constData());
        QCOMPARE(received.count("HTTP/1.1 "), 3);
        const QList<RecordedRequest> requests = m_standIn->requests();
        QCOMPARE(requests.size(), 3);
        QCOMPARE(requests.at(1).method, QByteArray("HEAD"));
        // Just the Host header that was sent: nothing added by the server and nothing taken from
        // the neighbouring requests.
        QCOMPARE(requests.at(1).headers, (RawHeaders{qMakePair(QByteArray("Host"), QByteArray("x"))}));
    }

    // A program started while a client's connection is open (the engines a test starts beside the
    // stand-in) does not keep that connection open once the stand-in ends it.
    void connectionEndsAlthoughAStartedProgramOutlivesIt()
    {
        m_standIn->script("GET", "/raw", ScriptedAnswer(200, "a"));
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(m_standIn->httpPort()));
        QVERIFY(socket.waitForConnected(finishTimeoutMs));
        socket.write("GET /raw HTTP/1.1\r\nHost: x\r\n\r\n");
        QVERIFY(socket.waitForReadyRead(finishTimeoutMs));
        QVERIFY(m_standIn->waitForRequests(1, finishTimeoutMs));
        QProcess child;
        // A child inherits descriptors not marked to close on exec, and a copy of the server's
        // socket would hold the connection open. Sleeping 60 seconds outlasts the 30-second limit
        // below, so the child cannot end in time to hide that.
        child.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(child.waitForStarted());
        // The connection is idle: the stand-in ends it after its keep-alive time.
        QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::UnconnectedState, finishTimeoutMs);
        child.kill();
        child.waitForFinished();
    }

    void untrustedCertificateFails()
    {
        m_standIn->script("GET", "/hello", ScriptedAnswer(200, "hi"));
        QNetworkReply* reply = m_manager->get(request("https", "/hello", false));
        // Nothing tells the reply to ignore the errors, so the handshake ends there. The request
        // is never sent over HTTP, which is why the record stays empty.
        QSignalSpy sslErrors(reply, &QNetworkReply::sslErrors);
        QVERIFY(waitFinished(reply));
        QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(sslErrors.count(), 1);
        // The first first() is the emission, the second its only argument, the list of errors.
        QVERIFY(!sslErrors.first().first().value<QList<QSslError>>().isEmpty());
        QVERIFY(m_standIn->requests().isEmpty());
    }

    // A client reaching a public name of the stand-in through a proxy that routes only that name:
    // the certificate names it, loopback keeps its names, other hosts are refused.
    void answersAsAPublicNameThroughARoutedProxy()
    {
        m_standIn = std::make_unique<ServiceStandIn>();
        m_standIn->setServerNames({QStringLiteral("mt.public.example")});
        QVERIFY(m_standIn->start());
        m_standIn->script("GET", "/hello", ScriptedAnswer(200, "hi"));
        LoopbackProxy proxy(LoopbackProxy::Kind::Http);
        proxy.route("mt.public.example", static_cast<quint16>(m_standIn->httpsPort()));
        QVERIFY(proxy.listen());
        m_manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));

        // request() builds loopback addresses only, so this takes a full URL. It returns null when
        // the reply did not finish in time, and callers check that before reading anything.
        const auto fetch = [this](const QString& url) {
            QNetworkRequest request{QUrl(url)};
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.setCaCertificates(QSslCertificate::fromData(m_standIn->caCertificatePem()));
            request.setSslConfiguration(tls);
            QNetworkReply* reply = m_manager->get(request);
            return waitFinished(reply) ? reply : nullptr;
        };
        QNetworkReply* named = fetch(QStringLiteral("https://mt.public.example/hello"));
        QVERIFY(named);
        QCOMPARE(named->error(), QNetworkReply::NoError);
        QCOMPARE(named->readAll(), QByteArray("hi"));
        QNetworkReply* other = fetch(QStringLiteral("https://other.public.example/hello"));
        QVERIFY(other);
        QVERIFY(other->error() != QNetworkReply::NoError);
        QCOMPARE(proxy.refused(), 1);

        // From here the client connects directly, to check that the certificate also holds for
        // localhost and 127.0.0.1.
        m_manager->setProxy(QNetworkProxy::NoProxy);
        for (const QString& local : {m_standIn->httpsUrl(), QStringLiteral("https://127.0.0.1:%1").arg(m_standIn->httpsPort())}) {
            QNetworkReply* reply = fetch(local + QStringLiteral("/hello"));
            QVERIFY(reply);
            QVERIFY2(reply->error() == QNetworkReply::NoError, qPrintable(local + QStringLiteral(": ") + reply->errorString()));
        }
        QCOMPARE(m_standIn->requests().size(), 3);
    }

    void scriptsTakePrecedenceOverRoutes()
    {
        m_standIn->addRoute("GET", "/items/*",
                            [](const httplib::Request&, httplib::Response& response, const ServiceStandIn::PathParts& parts) {
                                response.set_content("item " + parts.at(0), "text/plain");
                            });
        // once() uses the script up with its first answer, so the second request for the same path
        // falls through to the route.
        m_standIn->script("GET", "/items/7", ScriptedAnswer(503, "busy").once());

        // The query plays no part in finding the script.
        QNetworkReply* scripted = get("http", "/items/7?fresh=1");
        QVERIFY(waitFinished(scripted));
        QCOMPARE(status(scripted), 503);
        QCOMPARE(scripted->readAll(), QByteArray("busy"));

        QNetworkReply* routed = get("http", "/items/7");
        QVERIFY(waitFinished(routed));
        QCOMPARE(status(routed), 200);
        QCOMPARE(routed->readAll(), QByteArray("item 7"));

        // The * in the route takes a single segment, so /items/7/parts belongs to neither the
        // script nor the route.
        QNetworkReply* unknown = get("http", "/items/7/parts");
        QVERIFY(waitFinished(unknown));
        QCOMPARE(status(unknown), 404);
        QCOMPARE(unknown->error(), QNetworkReply::ContentNotFoundError);
        QVERIFY(unknown->readAll().isEmpty());

        QNetworkReply* otherMethod = m_manager->deleteResource(request("http", "/items/7"));
        QVERIFY(waitFinished(otherMethod));
        QCOMPARE(status(otherMethod), 404);

        // Requests answered with 404 are recorded as well.
        QCOMPARE(m_standIn->requests().size(), 4);
    }

    // A long path, in thousands of segments, reaches its route (what the route took, decoded, and
    // the query) or is not found, and the stand-in goes on answering: one just under the request
    // line that the HTTP library takes by itself, and one far above it.
    void longPathsAreAnswered_data()
    {
        QTest::addColumn<QByteArray>("scheme");
        QTest::addColumn<int>("length");
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<int>("expectedStatus");
        for (const QByteArray& scheme : {QByteArray("http"), QByteArray("https")}) {
            for (const int length : {8000, 100000}) {
                const QByteArray name = scheme + ' ' + QByteArray::number(length);
                // Both rows of a length differ only in their start: "/long" has a route and
                // "/else" has none, which gives eight rows over both schemes.
                QTest::newRow(name + " routed") << scheme << length << QByteArray("/long") << 200;
                QTest::newRow(name + " unknown") << scheme << length << QByteArray("/else") << 404;
            }
        }
    }
    void longPathsAreAnswered()
    {
        QFETCH(QByteArray, scheme);
        QFETCH(int, length);
        QFETCH(QByteArray, start);
        QFETCH(int, expectedStatus);
        // The answer reports the size of what the route took and the query value, so the test can
        // check a path of 100000 characters without sending it back.
        m_standIn->addRoute("GET", "/long/**",
                            [](const httplib::Request& request, httplib::Response& response,
                               const ServiceStandIn::PathParts& parts) {
                                response.set_content(std::to_string(parts.at(0).size()) + ' ' + request.get_param_value("tail"),
                                                     "text/plain");
                            });
        QByteArray path = start + "/a%20b";
        // Whole segments of 6 characters are added while they fit, then z fills the rest to the
        // exact length. For 8000: 11 characters at the start, 1331 segments make 7997, and 3 times
        // z follow.
        while (path.size() + 6 <= length)
            path += "/abcde";
        path += QByteArray(length - path.size(), 'z');

        QNetworkReply* reply = get(scheme, path + "?tail=kept");
        QVERIFY(waitFinished(reply));
        QCOMPARE(status(reply), expectedStatus);
        // mid(6) drops "/long/", and decoding turns %20 into one character: for 8000 that is 7994
        // less 2, so "7992 kept".
        if (expectedStatus == 200)
            QCOMPARE(reply->readAll(), QByteArray::number(QByteArray::fromPercentEncoding(path.mid(6)).size()) + " kept");
        QCOMPARE(m_standIn->requests().size(), 1);
        // The route sees the decoded path, but the record keeps the target as it was sent.
        QCOMPARE(m_standIn->requests().first().target, path + "?tail=kept");

        QNetworkReply* after = get(scheme, "/long/short");
        QVERIFY(waitFinished(after));
        QCOMPARE(status(after), 200);
        // "short" has 5 characters, and without a tail in the query nothing follows the blank.
        QCOMPARE(after->readAll(), QByteArray("5 "));
    }

    void delayedAnswerArrives()
    {
        const int delayMs = 300;
        m_standIn->script("GET", "/slow", ScriptedAnswer(200, "late").delay(delayMs));
        QElapsedTimer timer;
        // The timer starts before the request is sent, so the measured time covers the whole
        // delay; started later, it could fall below the bound.
        timer.start();
        QNetworkReply* reply = get("https", "/slow");
        QVERIFY(waitFinished(reply));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), QByteArray("late"));
        QVERIFY(timer.elapsed() >= delayMs); // a lower bound only: the wait is the stand-in's
    }

    void heldRequestsWaitForRelease()
    {
        // All three requests use the same gate, so one release() must let every one of them go.
        m_standIn->script("GET", "/held", ScriptedAnswer(200, "go").holdUntilReleased("gate"));
        QList<QNetworkReply*> replies;
        for (int i = 0; i < 3; ++i)
            replies.append(get("http", "/held?n=" + QByteArray::number(i)));
        // A request is recorded when it arrives, not when it is answered, so this returns while
        // the replies are still open.
        QVERIFY(m_standIn->waitForRequests(3, finishTimeoutMs));
        // The event loop has to run for a while, or an answer sent too early would go unnoticed by
        // the checks that follow.
        QTest::qWait(50);
        for (QNetworkReply* reply : replies)
            QVERIFY(!reply->isFinished());

        m_standIn->release("gate");
        for (QNetworkReply* reply : replies) {
            QVERIFY(waitFinished(reply));
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QCOMPARE(reply->readAll(), QByteArray("go"));
        }
    }

    void stopEndsHeldRequests_data() { addSchemes(); }
    void stopEndsHeldRequests()
    {
        QFETCH(QByteArray, scheme);
        m_standIn->script("GET", "/held", ScriptedAnswer(200, "never").holdUntilReleased("gate"));
        QNetworkReply* reply = get(scheme, "/held");
        // Stopping earlier could turn the request away before it is held, which would be a
        // different case.
        QVERIFY(m_standIn->waitForRequests(1, finishTimeoutMs));
        // The gate is never released: stop() itself has to end the waiting request, and the client
        // gets an error and no body instead of the scripted answer.
        m_standIn->stop();
        QVERIFY(!m_standIn->isRunning());
        QVERIFY(waitFinished(reply));
        QVERIFY(reply->error() != QNetworkReply::NoError);
        QVERIFY(reply->readAll().isEmpty());
    }

    void brokenAnswersFail_data()
    {
        QTest::addColumn<QByteArray>("scheme");
        QTest::addColumn<bool>("drop");
        QTest::newRow("dropped, http") << QByteArray("http") << true;
        QTest::newRow("dropped, https") << QByteArray("https") << true;
        QTest::newRow("cut short, http") << QByteArray("http") << false;
        QTest::newRow("cut short, https") << QByteArray("https") << false;
    }
    void brokenAnswersFail()
    {
        QFETCH(QByteArray, scheme);
        QFETCH(bool, drop);
        // A body of 1000 bytes is well above the 100 given to cutShort(), so the client can tell
        // that the answer is incomplete.
        ScriptedAnswer answer(200, QByteArray(1000, 'x'));
        // Every time: the client may send the request again on a new connection.
        m_standIn->script("GET", "/broken", drop ? answer.drop() : answer.cutShort(100));
        QNetworkReply* reply = get(scheme, "/broken");
        QVERIFY(waitFinished(reply));
        QVERIFY2(reply->error() != QNetworkReply::NoError, qPrintable(reply->errorString()));
        // Headers came only when the answer was cut short.
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid(), !drop);
        // No exact count, because a client that tries again adds another request.
        QVERIFY(!m_standIn->requests().isEmpty());
    }

    // The refusal switch of the roster and invitation routes, for tests of the add form: set in
    // code, through the control route (a test driving the stand-in's program from outside), or
    // from the environment (hvservice-run reads it at its start). The switched route refuses with
    // its status in the middle tier's error form, the other still takes the list, and 0 takes
    // it again.
    void peopleRoutesRefuseWhenSwitched_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("refusedWith");
        QTest::addColumn<QByteArray>("way");
        for (const QByteArray way : {"code", "control route", "environment"}) {
            // The two routes refuse with different statuses, so an answer with one fixed status
            // would fail in some row.
            QTest::newRow("roster, " + way) << QByteArray("/users/me/roster") << 403 << way;
            QTest::newRow("invites, " + way) << QByteArray("/invites") << 500 << way;
        }
    }
    void peopleRoutesRefuseWhenSwitched()
    {
        QFETCH(QByteArray, path);
        QFETCH(int, refusedWith);
        QFETCH(QByteArray, way);
        AccountK7TransferRoutes routes;
        routes.install(*m_standIn);
        const auto stopFirst = qScopeGuard([this] { m_standIn->stop(); });
        const bool roster = path == "/users/me/roster";
        const auto post = [this](const QByteArray& target, const QByteArray& body) {
            QNetworkRequest posted = request("http", target);
            posted.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
            QNetworkReply* reply = m_manager->post(posted, body);
            return waitFinished(reply) ? reply : nullptr;
        };
        // Sets the refusal in the way of the current row; 0 turns it off. A failed check in here
        // leaves only the lambda, but the test still counts as failed.
        const auto turn = [&](int to) {
            if (way == "code") {
                routes.refusePeople(roster ? AccountK7TransferRoutes::PeopleRoute::Roster
                                           : AccountK7TransferRoutes::PeopleRoute::Invites,
                                    to);
            } else if (way == "control route") {
                // For the roster and 403 this gives {"route": "roster", "status": 403}.
                const QByteArray body = "{\"route\": \"" + QByteArray(roster ? "roster" : "invites")
                    + "\", \"status\": " + QByteArray::number(to) + '}';
                QNetworkReply* reply = post("/stand-in/people/refusals", body);
                QVERIFY(reply);
                QCOMPARE(status(reply), 204);
            } else {
                const char* name = roster ? "HV_SERVICE_REFUSE_ROSTER" : "HV_SERVICE_REFUSE_INVITES";
                // The variable is there only during the call that reads it, so later rows and
                // tests do not see it.
                qputenv(name, QByteArray::number(to));
                routes.refusePeopleAsEnvironmentSays();
                qunsetenv(name);
            }
        };
        const QByteArray list = R"({"items":[{"email":"bob@example.com"}]})";

        turn(refusedWith);
        QNetworkReply* refused = post(path, list);
        QVERIFY(refused);
        QCOMPARE(status(refused), refusedWith);
        // A missing error object or message yields an empty string through the whole chain, so a
        // wrong form fails the next check instead of crashing.
        const QJsonObject error = QJsonDocument::fromJson(refused->readAll()).object().value("error").toObject();
        QVERIFY(!error.value("message").toString().isEmpty());
        // The other route must still take the same list while the first one refuses it.
        QNetworkReply* other = post(roster ? "/invites" : "/users/me/roster", list);
        QVERIFY(other);
        QCOMPARE(status(other), 200);

        turn(0);
        QNetworkReply* taken = post(path, list);
        QVERIFY(taken);
        QCOMPARE(status(taken), 200);
        QCOMPARE(QJsonDocument::fromJson(taken->readAll()).object().value("items").toArray().size(), 1);

        if (way == "control route") {
            // The control route turns down a route name it does not know and a status that is no
            // refusal.
            for (const QByteArray& bad : {QByteArray(R"({"route": "users", "status": 403})"),
                                          QByteArray(R"({"route": "roster", "status": 200})")}) {
                QNetworkReply* reply = post("/stand-in/people/refusals", bad);
                QVERIFY(reply);
                QCOMPARE(status(reply), 400);
            }
        }
    }

    // A change the account routes accept is made to the account signed in last: its sign-in
    // takes the new password, and a change with the old one is refused from then on.
    void passwordChangeIsTheSignInsPassword()
    {
        SignInRoutes signIns;
        AccountK7TransferRoutes routes;
        signIns.install(*m_standIn);
        routes.install(*m_standIn);
        // This links the two sets of routes: a change made at the account route has to reach the
        // passwords that the login route checks.
        routes.followSignIns(&signIns);
        signIns.addAccount(QStringLiteral("ann@example.com"), QStringLiteral("ann-pw"), QStringLiteral("ann@example.com"));
        signIns.addAccount(QStringLiteral("bob@example.com"), QStringLiteral("bob-pw"), QStringLiteral("bob@example.com"));
        const auto stopFirst = qScopeGuard([&] {
            signIns.shutdown();
            m_standIn->stop();
        });
        const auto send = [this](const QByteArray& method, const QByteArray& target, const QByteArray& body) {
            QNetworkRequest sent = request("http", target);
            sent.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
            QNetworkReply* reply = m_manager->sendCustomRequest(sent, method, body);
            // -1 stands for a reply that did not finish in time, which cannot be confused with an
            // HTTP status.
            return waitFinished(reply) ? status(reply) : -1;
        };
        // The values go into the JSON text unescaped, so logins and passwords used here must not
        // contain quotes or backslashes.
        const auto signIn = [&](const QByteArray& login, const QByteArray& password) {
            return send("POST", "/login", R"({"login": ")" + login + R"(", "password": ")" + password + R"("})");
        };
        const auto change = [&](const QByteArray& current, const QByteArray& next) {
            return send("PUT", "/user/me", R"({"currentPassword": ")" + current + R"(", "newPassword": ")" + next + R"("})");
        };

        QCOMPARE(signIn("ann@example.com", "ann-pw"), 200);
        // Ann signed in last, so her password counts. Bob's is valid for his own account but is
        // refused as the current one here.
        QCOMPARE(change("bob-pw", "ann-new"), 400);
        QCOMPARE(change("ann-pw", "ann-new"), 200);
        // "ann-pw" was right one line earlier; after the accepted change only "ann-new" would do,
        // both here and at sign-in.
        QCOMPARE(change("ann-pw", "ann-newer"), 400);
        QCOMPARE(signIn("ann@example.com", "ann-pw"), 401);
        QCOMPARE(signIn("ann@example.com", "ann-new"), 200);
        QCOMPARE(signIn("bob@example.com", "bob-pw"), 200);
        // Bob has signed in since, yet password() still gives the one set by the accepted change.
        QCOMPARE(routes.password(), QStringLiteral("ann-new"));
    }
};

// An application without a GUI is enough: it gives the network replies their event loop and needs
// no display.
QTEST_GUILESS_MAIN(tst_ServiceStandIn)
#include "tst_ServiceStandIn.moc"
