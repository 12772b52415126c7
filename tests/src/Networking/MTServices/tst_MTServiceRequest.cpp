#include "MiddleTierFixture.h"

#include "Networking/MTServices/CheckUpdateRequest.h"
#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"
#include "Networking/MTServices/MTServiceRequest.h"
#include "Networking/MTServices/MTServices.h"
#include "Networking/MTServices/PingRequest.h"
#include "shipworks_env.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QtTest>

using namespace mtfixture;

namespace {

// What reached handleRequestFinished; kept by the test, since the request deletes itself.
struct Outcome {
    // The start values cannot be mistaken for a result: NoError is 0, so an error of -1 means that
    // the handler never ran.
    bool done = false;
    int error = -1;
    int status = -1;
    QByteArray body;
};

// Configures itself from the test and reports into an outcome the test keeps.
template <typename Base, typename Owner>
class Probe : public Base {
public:
    // The outcome is borrowed, not owned. It must outlive the request, because the handler writes
    // through the pointer when the reply ends.
    Probe(Owner owner, const char* name, Outcome* outcome)
        : Base(owner, name)
        , m_outcome(outcome)
    {
    }
    // Not every argument reaches every method: headers go only to POST and GET, and the body only
    // to POST and PUT. Headers given for PUT, DELETE or HEAD are dropped silently, so a data row
    // must not expect them to arrive.
    void configure(int method, const QString& path, const QByteArray& body = QByteArray(),
                   const QMap<QString, QVariant>& headers = {})
    {
        // The base is a template parameter, so its members need "this->"; without it the compiler
        // does not look for the init functions in the base. Any value outside the four named cases
        // becomes a HEAD.
        switch (method) {
        case MTServiceRequestBase::MethodPost: this->initPOST(path, body, headers); break;
        case MTServiceRequestBase::MethodPut: this->initPUT(path, body); break;
        case MTServiceRequestBase::MethodGet: this->initGET(path, headers); break;
        case MTServiceRequestBase::MethodDelete: this->initDELETE(path); break;
        default: this->initHEAD(path); break;
        }
    }
    // Republishes the base's JSON parser, so that a test can call it directly without sending
    // anything.
    QJsonObject parse(const QByteArray& body) const { return this->jsonObjectFromByteArray(body); }

protected:
    // Copies plain values out of the reply, so nothing in the outcome depends on the reply living
    // on. When no HTTP answer came, the status attribute is missing and toInt gives 0, which still
    // differs from the untouched -1.
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& answer) override
    {
        m_outcome->done = true;
        m_outcome->error = reply->error();
        m_outcome->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        m_outcome->body = answer;
    }

private:
    Outcome* m_outcome;
};

using PlainProbe = Probe<MTServiceRequest, QNetworkAccessManager*>;
using AuthProbe = Probe<MTAuthenticatedServiceRequest, MTServices*>;

} // namespace

// Qt Test runs initTestCase once, then init, a test slot and cleanup for each data row, and
// cleanupTestCase last. Slots ending in _data feed the slot of the same name and run no checks
// themselves.
class tst_MTServiceRequest : public QObject {
    Q_OBJECT
private:
    // Members are destroyed in reverse order, so the engine goes before the resource directory and
    // the server fixture it was set up with.
    MiddleTierFixture m_fixture;
    QTemporaryDir m_resources;
    StandInEngine m_engine;

    QNetworkAccessManager* manager() const { return m_engine.manager(); }

    // An engine of the built-in "mtbuild" environment whose selected middle tier is the
    // stand-in over the given scheme.
    bool makeEngine(const QByteArray& scheme)
    {
        return m_engine.create(m_fixture.baseUrl(scheme), QStringLiteral("mtbuild"));
    }

    // Starts the request and runs the event loop until it has completed and is deleted.
    template <typename Request>
    static bool run(Request* request, const Outcome& outcome)
    {
        // The wait ends as soon as the handler has set done, or returns false after waitMs.
        // Deletion may come later, so a test that needs it takes a QPointer before the run and
        // calls waitDeleted. The outcome is taken by reference; a copy would never show the
        // change.
        request->start();
        return QTest::qWaitFor([&] { return outcome.done; }, waitMs);
    }

private slots:
    void initTestCase()
    {
        // If a check fails here, Qt Test runs none of the test slots, so they can rely on a
        // started server and registered environments.
        QVERIFY(m_fixture.start());
        QVERIFY(m_resources.isValid());
        QVERIFY(m_fixture.registerBuiltInEnvironments(m_resources));
    }
    void cleanupTestCase()
    {
        // The engine is released before the server stops. cleanup has normally reset it already,
        // so reset must tolerate being called twice in a row.
        m_engine.reset();
        m_fixture.stop();
    }
    // Tests compare total request counts, so records from one data row must not carry over into
    // the next.
    void init() { m_fixture.reset(); }
    void cleanup() { m_engine.reset(); }

    void requestAsReceived_data()
    {
        QTest::addColumn<QByteArray>("scheme");
        QTest::addColumn<int>("method");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("withHeaders");
        QTest::addColumn<QByteArray>("line");

        // Two schemes by five methods give ten rows. Only GET and POST have rows with headers,
        // because configure passes headers on for no other method.
        for (const QByteArray& scheme : {QByteArray("http"), QByteArray("https")}) {
            QTest::addRow("%s GET with headers", scheme.constData())
                << scheme << int(MTServiceRequestBase::MethodGet) << QByteArray() << true << QByteArray("GET");
            // The two bytes c3 a9 are one UTF-8 character. They show that the body is sent byte
            // for byte, without a change of encoding.
            QTest::addRow("%s POST with headers", scheme.constData())
                << scheme << int(MTServiceRequestBase::MethodPost) << QByteArray("{\"a\":\"\xc3\xa9\"}") << true
                << QByteArray("POST");
            QTest::addRow("%s PUT", scheme.constData())
                << scheme << int(MTServiceRequestBase::MethodPut) << QByteArray("{\"b\":2}") << false << QByteArray("PUT");
            QTest::addRow("%s DELETE", scheme.constData())
                << scheme << int(MTServiceRequestBase::MethodDelete) << QByteArray() << false << QByteArray("DELETE");
            QTest::addRow("%s HEAD", scheme.constData())
                << scheme << int(MTServiceRequestBase::MethodHead) << QByteArray() << false << QByteArray("HEAD");
        }
    }
    void requestAsReceived()
    {
        QFETCH(QByteArray, scheme);
        QFETCH(int, method);
        QFETCH(QByteArray, body);
        QFETCH(bool, withHeaders);
        QFETCH(QByteArray, line);
        QVERIFY(makeEngine(scheme));
        // The answer is scripted for the bare path, though the request adds a query; the full
        // target is compared further down.
        m_fixture.standIn->script(line, "/probe/item", ScriptedAnswer(200, "{\"ok\":true}"));

        QMap<QString, QVariant> headers;
        if (withHeaders) {
            // One value is non-ASCII text and the other an integer, covering both conversions from
            // QVariant: the text must arrive as UTF-8 bytes and 42 as the digits "42".
            headers.insert(QStringLiteral("X-Zeta"), QString::fromUtf8("z\xc3\xa9"));
            headers.insert(QStringLiteral("X-Alpha"), 42);
        }
        Outcome requestOut;
        auto* request = new PlainProbe(manager(), "Probe", &requestOut);
        // The escaped space must arrive as it stands: neither decoded to a blank nor escaped again
        // to %2520.
        request->configure(method, QStringLiteral("/probe/item?page=2&q=a%20b"), body, headers);
        QCOMPARE(request->getRequestType(), method);
        QCOMPARE(request->getSentData(), body);
        // Taken before the start, because the raw pointer may dangle once the request has run. The
        // QPointer turns null when the object is deleted.
        const QPointer<QObject> guard(request);
        QVERIFY(run(request, requestOut));
        QCOMPARE(requestOut.error, int(QNetworkReply::NoError));
        QCOMPARE(requestOut.status, 200);
        // An answer to HEAD carries no body, so the scripted one cannot be expected back.
        if (method != MTServiceRequestBase::MethodHead)
            QCOMPARE(requestOut.body, QByteArray("{\"ok\":true}"));
        QVERIFY(MiddleTierFixture::waitDeleted(guard));

        const QList<RecordedRequest> received = m_fixture.standIn->takeRequests();
        QCOMPARE(received.size(), 1);
        const RecordedRequest& got = received.first();
        QCOMPARE(got.scheme, scheme);
        QCOMPARE(got.method, line);
        QCOMPARE(got.target, QByteArray("/probe/item?page=2&q=a%20b"));
        // Expected for every row, including GET, DELETE and HEAD, which send no body.
        QCOMPARE(got.header("Content-Type"), QByteArray("application/json;charset=UTF-8"));
        // The agent string is spelled out in full here and again in
        // authenticatedRequestGoesThroughTheClient, so a change of the sent value means editing
        // both.
        QCOMPARE(got.header("User-Agent"), QByteArray("HVDA_HalvorenProd/2.0.19.3647"));
        QCOMPARE(got.body, body);
        if (withHeaders) {
            QCOMPARE(got.header("X-Zeta"), QByteArray("z\xc3\xa9"));
            QCOMPARE(got.header("X-Alpha"), QByteArray("42"));
        } else {
            QVERIFY(!got.hasHeader("X-Zeta"));
        }
    }

    void checkUpdateUsesTheBuildsMiddleTier()
    {
        // The selected environment's middle tier is the plain stand-in; the build's is HTTPS.
        QVERIFY(makeEngine("http"));
        // Pins the precondition: the two middle tiers differ in scheme, so the scheme of a
        // recorded request tells which of them was used.
        QCOMPARE(m_engine->env()->buildMiddleTierUrl(), m_fixture.standIn->httpsUrl());

        Outcome otherOut;
        auto* other = new PlainProbe(manager(), "Config", &otherOut);
        // No answer is scripted for this path and the outcome's error is not checked; only where
        // the request arrives matters.
        other->configure(MTServiceRequestBase::MethodGet, QStringLiteral("/config"));
        QVERIFY(run(other, otherOut));
        CheckUpdateRequest* check = m_engine->createCheckUpdateRequest();
        // The spy is attached before the start so that it cannot miss the signal. QOverload picks
        // the (int, QString) form, since a plain member pointer would be ambiguous between
        // overloads.
        QSignalSpy spy(check, QOverload<int, QString>::of(&CheckUpdateRequest::finished));
        check->start();
        QVERIFY(spy.wait(waitMs));

        const QList<RecordedRequest> received = m_fixture.standIn->takeRequests();
        // The first request has completed before the second starts, so the order in this list is
        // fixed.
        QCOMPARE(received.size(), 2);
        QCOMPARE(received.at(0).scheme, QByteArray("http"));
        QCOMPARE(received.at(0).target, QByteArray("/config"));
        QCOMPARE(received.at(1).scheme, QByteArray("https"));
        QCOMPARE(received.at(1).port, m_fixture.standIn->httpsPort());
        QCOMPARE(received.at(1).target, QByteArray("/update/win/upk"));
    }

    void logLines()
    {
        QVERIFY(makeEngine("http"));
        LogCapture log;
        m_fixture.standIn->script("POST", "/probe/log", ScriptedAnswer(200, "{\"url\":\"https://s3.test/x?X-Amz-Signature=sig\"}"));
        Outcome requestOut;
        auto* request = new PlainProbe(manager(), "Probe", &requestOut);
        request->configure(MTServiceRequestBase::MethodPost, QStringLiteral("/probe/log?token=t"),
                           "{\"login\":\"alice\",\"password\":\"pw\"}");
        QVERIFY(run(request, requestOut));

        // Secrets of the body, the query and the signed URL of the answer stay out of the log.
        const QString url = m_fixture.standIn->httpUrl() + QStringLiteral("/probe/log");
        // The URL is expected without "?token=t", and only the password's value is masked: the
        // login stays readable.
        QCOMPARE(log.matching(QStringLiteral("Probe execute:")),
                 QStringList(QStringLiteral("Probe execute: POST ") + url
                             + QStringLiteral("\n{\"login\":\"alice\",\"password\":\"***\"}")));
        QCOMPARE(log.matching(QStringLiteral("Probe finished:")),
                 QStringList(QStringLiteral("Probe finished: data: {\"url\":\"https://s3.test/x\"}")));

        // A failure is an "error:" line with the reply's error text.
        log.clear();
        // The log was cleared first, since the finished line of the earlier request would
        // otherwise fail the isEmpty check below.
        m_fixture.standIn->script("GET", "/probe/fail", ScriptedAnswer(500, "[1]"));
        Outcome failingOut;
        auto* failing = new PlainProbe(manager(), "Probe", &failingOut);
        failing->configure(MTServiceRequestBase::MethodGet, QStringLiteral("/probe/fail"));
        QVERIFY(run(failing, failingOut));
        const QStringList errors = log.matching(QStringLiteral("Probe error:"));
        QCOMPARE(errors.size(), 1);
        // Only the end of the line is compared, which leaves the wording of the network error free
        // to vary.
        QVERIFY2(errors.first().endsWith(QStringLiteral(" data: [1]")), qPrintable(errors.first()));
        QVERIFY(log.matching(QStringLiteral("Probe finished:")).isEmpty());
    }

    void mutedRequestWritesNoLines_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("success") << 200;
        QTest::newRow("failure") << 500;
    }
    void mutedRequestWritesNoLines()
    {
        QFETCH(int, status);
        QVERIFY(makeEngine("http"));
        LogCapture log;
        m_fixture.standIn->script("GET", "/probe/muted", ScriptedAnswer(status, "{}"));
        Outcome requestOut;
        auto* request = new PlainProbe(manager(), "Probe", &requestOut);
        request->configure(MTServiceRequestBase::MethodGet, QStringLiteral("/probe/muted"));
        request->noLog(true);
        QVERIFY(request->isMuted());
        QVERIFY(run(request, requestOut));
        // Shows that the request really ran, so that the empty log below is due to muting and not
        // to a request that was never sent.
        QCOMPARE(requestOut.status, status);
        // The short prefix covers the execute, finished and error lines at once.
        QCOMPARE(log.matching(QStringLiteral("Probe ")), QStringList());
    }

    void bodyCutAt2048Bytes_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("chopped");
        QTest::newRow("2048 bytes whole") << 2048 << false;
        QTest::newRow("2049 bytes cut") << 2049 << true;
    }
    void bodyCutAt2048Bytes()
    {
        QFETCH(int, size);
        QFETCH(bool, chopped);
        QVERIFY(makeEngine("http"));
        // A compact JSON array is logged byte for byte.
        const QByteArray body = "[\"" + QByteArray(size - 4, 'a') + "\"]";
        // The brackets and quotes take four bytes, so size 2048 means 2044 letters and size 2049
        // means 2045. This check guards that sum, on which the boundary rows depend.
        QCOMPARE(body.size(), size);
        m_fixture.standIn->script("GET", "/probe/long", ScriptedAnswer(200, body));
        LogCapture log;
        Outcome requestOut;
        auto* request = new PlainProbe(manager(), "Probe", &requestOut);
        request->configure(MTServiceRequestBase::MethodGet, QStringLiteral("/probe/long"));
        QVERIFY(run(request, requestOut));
        // The handler gets the whole body even in the cut row; the limit applies to the log line
        // alone.
        QCOMPARE(requestOut.body, body);
        const QStringList lines = log.matching(QStringLiteral("Probe finished:"));
        QCOMPARE(lines.size(), 1);
        // For 2049 bytes, left(2048) drops just the closing bracket and the note follows. For 2048
        // bytes it returns the whole body and no note is expected.
        const QString expected = QStringLiteral("Probe finished: data: ") + QString::fromLatin1(body.left(2048))
            + (chopped ? QStringLiteral(" ...(chopped to 2048 characters)") : QString());
        QCOMPARE(lines.first(), expected);
    }

    void headAnswered404()
    {
        QVERIFY(makeEngine("http"));
        m_fixture.standIn->script("HEAD", "/info", ScriptedAnswer(404));
        LogCapture log;
        // PingRequest needs no configure call from the test; it is expected to send the HEAD for
        // /info by itself.
        auto* ping = new PingRequest(manager());
        QSignalSpy spy(ping, &PingRequest::finished);
        ping->start();
        QVERIFY(spy.wait(waitMs));
        // Logged as finished, yet the result carries the not-found error.
        QCOMPARE(spy.first().at(0).toInt(), int(QNetworkReply::ContentNotFoundError));
        QCOMPARE(log.matching(QStringLiteral("PingRequest finished:")).size(), 1);
        QVERIFY(log.matching(QStringLiteral("PingRequest error:")).isEmpty());
    }

    void certificateErrorsFailTheRequest()
    {
        QVERIFY(makeEngine("https"));
        // Has to stay in scope until the request has failed, since the handshake takes place
        // inside run.
        WithoutTestCa untrusted;
        LogCapture log;
        Outcome requestOut;
        auto* request = new PlainProbe(manager(), "Probe", &requestOut);
        request->configure(MTServiceRequestBase::MethodGet, QStringLiteral("/config"));
        request->noLog(true);
        QVERIFY(run(request, requestOut));
        QCOMPARE(requestOut.error, int(QNetworkReply::SslHandshakeFailedError));
        // The handshake fails before any HTTP is sent, so the server must have recorded nothing.
        QVERIFY(m_fixture.standIn->requests().isEmpty());
        // Muted or not, the TLS errors are written.
        QVERIFY(!log.matching(QStringLiteral("MTServiceRequest::handleSslErrors: SSL error: ")).isEmpty());
    }

    void redirectIsNotFollowed()
    {
        QVERIFY(makeEngine("http"));
        // The Location points back to the same server, so a followed redirect would show up as a
        // second recorded request and as a status other than 302.
        m_fixture.standIn->script("GET", "/probe/moved",
                                  ScriptedAnswer(302).header("Location", m_fixture.standIn->httpUrl().toUtf8() + "/config"));
        Outcome requestOut;
        auto* request = new PlainProbe(manager(), "Probe", &requestOut);
        request->configure(MTServiceRequestBase::MethodGet, QStringLiteral("/probe/moved"));
        QVERIFY(run(request, requestOut));
        QCOMPARE(requestOut.status, 302);
        QCOMPARE(m_fixture.standIn->requests().size(), 1);
    }

    void abortCases()
    {
        QVERIFY(makeEngine("http"));
        // Not started: nothing happens, and the request is still usable.
        Outcome requestOut;
        auto* request = new PlainProbe(manager(), "Probe", &requestOut);
        request->configure(MTServiceRequestBase::MethodGet, QStringLiteral("/probe/held"));
        request->abort();
        QVERIFY(!requestOut.done);

        // Holding the answer keeps the request in flight, so that the abort below cannot race with
        // a normal completion.
        m_fixture.standIn->script("GET", "/probe/held", ScriptedAnswer(200, "{}").holdUntilReleased("held"));
        const QPointer<QObject> guard(request);
        request->start();
        // Without this wait the abort could come before the request had reached the server, which
        // would be a different case.
        QVERIFY(m_fixture.standIn->waitForRequests(1, waitMs));
        // No event loop runs between this call and the next check, so the handler has to be called
        // from within abort itself.
        request->abort();
        QVERIFY(requestOut.done); // the abort completes at once
        QCOMPARE(requestOut.error, int(QNetworkReply::OperationCanceledError));
        m_fixture.standIn->release("held");
        // Deletion, unlike completion, is allowed to come later, so it is waited for.
        QVERIFY(MiddleTierFixture::waitDeleted(guard));
    }

    void unconfiguredRequestIsNeverSent()
    {
        QVERIFY(makeEngine("http"));
        Outcome requestOut;
        auto* request = new PlainProbe(manager(), "Probe", &requestOut);
        request->start();
        // Nothing signals that a request was not sent, so a fixed pause gives a wrongly sent one
        // time to show up.
        QTest::qWait(50);
        QVERIFY(!requestOut.done);
        QVERIFY(m_fixture.standIn->requests().isEmpty());
        // A request that never completes does not delete itself, so the test has to.
        delete request;
    }

    void jsonObjectFromBody_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("isObject");
        QTest::addColumn<bool>("errorLine");
        QTest::newRow("object") << QByteArray("{\"a\":1}") << true << false;
        // Valid JSON that is no object gives an empty object without an error line; only text that
        // cannot be parsed is logged.
        QTest::newRow("array") << QByteArray("[1,2]") << false << false;
        QTest::newRow("not JSON") << QByteArray("{\"a\":") << false << true;
    }
    void jsonObjectFromBody()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, isObject);
        QFETCH(bool, errorLine);
        QVERIFY(makeEngine("http"));
        Outcome outcome;
        // This one can live on the stack because it is never started, and so never comes to delete
        // itself.
        PlainProbe request(manager(), "Probe", &outcome);
        LogCapture log;
        const QJsonObject object = request.parse(body);
        // An empty result stands for "not an object", so a row with "{}" marked as an object would
        // fail here.
        QCOMPARE(object.isEmpty(), !isObject);
        QCOMPARE(log.matching(QStringLiteral(": json error,")).size(), errorLine ? 1 : 0);
    }

    void authenticatedRequestGoesThroughTheClient()
    {
        QVERIFY(makeEngine("https"));
        // Declared ahead of the requests that are given its address, and it must still exist while
        // they run.
        MTServices services(*manager());
        m_fixture.standIn->script("GET", "/users/me", ScriptedAnswer(200, "{\"id\":1}"));
        Outcome requestOut;
        auto* request = new AuthProbe(&services, "UserInfo", &requestOut);
        request->configure(MTServiceRequestBase::MethodGet, QStringLiteral("/users/me"));
        const QPointer<QObject> guard(request);
        QVERIFY(run(request, requestOut));
        QCOMPARE(requestOut.body, QByteArray("{\"id\":1}"));
        QVERIFY(MiddleTierFixture::waitDeleted(guard));
        // Reads the records without taking them, so the final count below still includes this
        // request.
        QCOMPARE(m_fixture.standIn->requests().size(), 1);
        QCOMPARE(m_fixture.standIn->requests().first().header("User-Agent"), QByteArray("HVDA_HalvorenProd/2.0.19.3647"));

        // A muted authenticated request still writes its failure; without a client nothing is sent.
        LogCapture log;
        m_fixture.standIn->script("GET", "/users/gone", ScriptedAnswer(500));
        Outcome failingOut;
        auto* failing = new AuthProbe(&services, "UserInfo", &failingOut);
        failing->configure(MTServiceRequestBase::MethodGet, QStringLiteral("/users/gone"));
        failing->noLog(true);
        QVERIFY(run(failing, failingOut));
        // Differs from a muted plain request, whose failure leaves no line at all; the execute
        // line is suppressed in both.
        QCOMPARE(log.matching(QStringLiteral("UserInfo error:")).size(), 1);
        QVERIFY(log.matching(QStringLiteral("UserInfo execute:")).isEmpty());

        Outcome orphanOut;
        auto* orphan = new AuthProbe(nullptr, "UserInfo", &orphanOut);
        orphan->configure(MTServiceRequestBase::MethodGet, QStringLiteral("/users/me"));
        orphan->start();
        QTest::qWait(50);
        // The two are /users/me and /users/gone from above; a third would mean that the request
        // without a client was sent.
        QCOMPARE(m_fixture.standIn->requests().size(), 2);
        delete orphan;
    }
};

// Networking needs an event loop but no GUI, so a QCoreApplication is enough. The moc output is
// included below because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_MTServiceRequest)
#include "tst_MTServiceRequest.moc"
