#include "MiddleTierFixture.h"

#include "FakeLoggedInUser.h"
#include "Networking/MTServices/AuthSourcesListRequest.h"
#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"
#include "Networking/MTServices/MTServices.h"
#include "Networking/MTServices/SharedCookieJar.h"
#include "SignInRoutes.h"
#include "shipworks_env.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <memory>

using namespace mtfixture;

namespace {

const QString aliceLogin = QStringLiteral("Alice@Example.com");
const QString aliceId = QStringLiteral("alice@example.com");
const QString alicePassword = QStringLiteral("pw-Alice-Very-Secret-1");
// Registered in init for the same account as the password, while bobJwt belongs to another one;
// tokenWhileSignedIn depends on that difference.
const QString aliceJwt = QStringLiteral("jwt-alice-0123456789abcdefghij");
const QString bobJwt = QStringLiteral("jwt-bob-0123456789abcdefghijkl");
const QString source = QStringLiteral("src-1");
// The silence that ends an exchange in the cases of a service that never answers.
const int shortLimitMs = 300;

// An authenticated request of the test: a GET of a path, reporting what reached it.
class ProbeRequest : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    // The name "Probe" starts the log lines that tests count, such as "Probe require auth" and
    // "Probe execute:", so changing it here breaks those matches.
    ProbeRequest(MTServices* services, const QString& path, const QMap<QString, QVariant>& headers = {})
        : MTAuthenticatedServiceRequest(services, "Probe")
    {
        // Prepares the GET without sending it, which leaves the test time to attach spies before
        // start().
        initGET(path, headers);
    }

signals:
    // The error is a QNetworkReply::NetworkError as an int, and the status is 0 when no HTTP
    // answer came.
    void finished(int error, int status, QByteArray body);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override
    {
        // Without an HTTP answer the attribute is an invalid QVariant, which toInt() turns into 0.
        emit finished(reply->error(), reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), body);
    }
};

// Deferred deletions run only in an event loop of their own level.
bool waitDeleted(const QPointer<QObject>& guard)
{
    // The object may have been deleted before the call; it would then emit no destroyed signal,
    // and the spy would have no sender to watch.
    if (guard.isNull())
        return true;
    QSignalSpy destroyed(guard.data(), &QObject::destroyed);
    // wait() runs the nested event loop in which a deleteLater() is carried out. The guard has the
    // last word if the signal itself was not caught.
    return destroyed.wait(waitMs) || guard.isNull();
}

// Reads the first argument of one emission, which for ProbeRequest::finished is the network error.
// The spy must already hold more than index emissions.
int errorOf(const QSignalSpy& spy, int index = 0)
{
    return spy.at(index).at(0).toInt();
}

} // namespace

// Holds what the cases share. The services work with the engine's manager and a raw pointer to the
// user, so they have to go before either; declaring them last gives that order in the destructor
// too, and cleanup follows it explicitly.
class tst_MTServices : public QObject {
    Q_OBJECT
private:
    MiddleTierFixture m_fixture;
    // Plays the server's side of the sign-in: it knows the accounts and tokens, can hold its
    // answers back, and remembers the last token and session cookie it gave out, which the tests
    // compare with what MTServices reports.
    SignInRoutes m_signIn;
    StandInEngine m_engine;
    // Replaced in init while m_services is null, as cleanup has dropped the services by then, so
    // no MTServices keeps a pointer to the previous user.
    std::unique_ptr<FakeLoggedInUser> m_user;
    std::unique_ptr<MTServices> m_services;

    ServiceStandIn& standIn() { return *m_fixture.standIn; }
    FakeLoggedInUser& user() { return *m_user; }
    QNetworkAccessManager* manager() const { return m_engine.manager(); }
    // A cookie jar selects cookies by host and path, so tests read and plant cookies for the same
    // address the sign-in posts to.
    QUrl loginUrl() const { return QUrl(m_fixture.standIn->httpUrl() + QStringLiteral("/login")); }

    QList<RecordedRequest> recorded(const QByteArray& method, const QByteArray& path) const
    {
        QList<RecordedRequest> found;
        for (const RecordedRequest& request : m_fixture.standIn->requests()) {
            if (request.method == method && request.path() == path)
                found.append(request);
        }
        return found;
    }

    // The value of the session cookie the manager would send to the middle tier.
    QByteArray jarSession() const
    {
        // Gives the text in the form of a Cookie header, so that it can be compared with
        // SignInRoutes::currentCookie(): a value of "abc" yields "sid=abc". Without such a cookie
        // the result is empty.
        for (const QNetworkCookie& cookie : manager()->cookieJar()->cookiesForUrl(loginUrl())) {
            if (cookie.name() == "sid")
                return "sid=" + cookie.value();
        }
        return QByteArray();
    }

    // The caller gets a bare pointer to an object that deletes itself after it has reported, or
    // that MTServices::clear() deletes while it is parked. Once the event loop has run past that
    // point, use a QPointer or the spy instead.
    ProbeRequest* probe(const QString& path, const QMap<QString, QVariant>& headers = {})
    {
        return new ProbeRequest(m_services.get(), path, headers);
    }

    // Performs a password sign-in for tests that need a session first. It gives false on a
    // timeout, on more than one result and on an error; the token is written as soon as a single
    // result is there, before the error is looked at.
    bool signIn(QByteArray* token = nullptr)
    {
        QSignalSpy done(m_services.get(), &MTServices::authFinishedSignal);
        m_services->launchAuth(false);
        if (!done.wait(waitMs) || done.count() != 1)
            return false;
        // The arguments of authFinishedSignal are the error, the token and the user id, in that
        // order.
        if (token)
            *token = done.first().at(1).toByteArray();
        return done.first().at(0).value<MTServices::Error>() == MTServices::NoError;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_fixture.start());
        m_signIn.install(standIn());
        m_signIn.addAuthenticatedRoute(standIn(), "GET", "/me/**");
    }

    void cleanupTestCase()
    {
        m_signIn.shutdown();
        m_fixture.stop();
    }

    void init()
    {
        // The routes keep settings from the previous row, such as held sign-ins, the cookie gate
        // or the expiry, so they are reset before the accounts and tokens are added again.
        m_signIn.reset();
        m_signIn.addAccount(aliceLogin, alicePassword, aliceId);
        m_signIn.addToken(aliceJwt, aliceId);
        m_signIn.addToken(bobJwt, QStringLiteral("bob@example.com"));
        standIn().clearScripts();
        QVERIFY(m_engine.create(standIn().httpUrl()));
        m_user = std::make_unique<FakeLoggedInUser>();
        // Starts with credentials that the routes accept; a test that wants a refusal overwrites
        // the secret before it signs in.
        user().userName = aliceLogin;
        user().secret = alicePassword;
        user().source = source;
        m_services = std::make_unique<MTServices>(*manager(), m_user.get());
        // Comes last so that the counts and the "no request was sent" checks start from the test's
        // own calls.
        standIn().clearRequests();
    }

    void cleanup()
    {
        // Answers still held back are let go first, so that a test that returned early leaves none
        // waiting. "slow" is the key under which the cases of this class hold their scripted
        // answers.
        m_signIn.releaseSignIns();
        standIn().release("slow");
        // The services go before the engine because they were built on its network manager.
        m_services.reset();
        m_engine.reset();
        m_engine.data.reset();
    }

    // Only a refusal of the credentials is reported as Authentication. A 500, a dropped connection
    // and silence all become Connection, so trouble on the server is not mistaken for a wrong
    // password.
    void passwordSignIn_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("script"); // "", "500", "drop" or "silent"
        QTest::addColumn<int>("error");

        QTest::newRow("accepted") << alicePassword << QByteArray() << int(MTServices::NoError);
        QTest::newRow("rejected") << QStringLiteral("wrong") << QByteArray() << int(MTServices::Authentication);
        QTest::newRow("server error") << alicePassword << QByteArray("500") << int(MTServices::Connection);
        QTest::newRow("connection lost") << alicePassword << QByteArray("drop") << int(MTServices::Connection);
        QTest::newRow("no answer") << alicePassword << QByteArray("silent") << int(MTServices::Connection);
    }
    void passwordSignIn()
    {
        QFETCH(QString, password);
        QFETCH(QByteArray, script);
        QFETCH(int, error);
        user().secret = password;
        // A script answers in place of the sign-in routes. With an empty script the login reaches
        // the routes, which check the password against the account added in init.
        if (script == "500")
            standIn().script("POST", "/login", ScriptedAnswer(500, "{}"));
        else if (script == "drop")
            standIn().script("POST", "/login", ScriptedAnswer().drop());
        else if (script == "silent")
            standIn().script("POST", "/login", ScriptedAnswer(200, "{}").holdUntilReleased("slow"));
        // Shortens the wait to 300 ms in the silent row. The object is a named local so that it
        // lives until the function ends, after the wait for the result.
        const AnswerLimit limit(script == "silent" ? shortLimitMs : 0);

        QSignalSpy done(m_services.get(), &MTServices::authFinishedSignal);
        m_services->launchAuth(false);
        QVERIFY(done.wait(waitMs));
        QCOMPARE(done.count(), 1);
        QCOMPARE(int(done.first().at(0).value<MTServices::Error>()), error);

        const RecordedRequest login = recorded("POST", "/login").first();
        const QJsonObject body = QJsonDocument::fromJson(login.body).object();
        // Compared with the constant and not with user().userName, which by now holds the id of
        // the answer in the accepted row.
        QCOMPARE(body.value("login").toString(), aliceLogin);
        QCOMPARE(body.value("password").toString(), password);
        QCOMPARE(body.value("sourceId").toString(), source);
        QCOMPARE(login.header("Content-Type"), QByteArray("application/json;charset=UTF-8"));

        if (error == MTServices::NoError) {
            QCOMPARE(done.first().at(1).toByteArray(), m_signIn.lastToken());
            QCOMPARE(done.first().at(2).toString(), aliceId);
            // The id of the answer is stored, and its cookie is in the manager's jar.
            QCOMPARE(user().userName, aliceId);
            QCOMPARE(jarSession(), m_signIn.currentCookie());
        } else {
            // A failed sign-in leaves nothing behind: no token, no id, no session cookie, and the
            // stored name as it was typed.
            QVERIFY(done.first().at(1).toByteArray().isEmpty());
            QVERIFY(done.first().at(2).toString().isEmpty());
            QCOMPARE(user().userName, aliceLogin);
            QVERIFY(jarSession().isEmpty());
        }
    }

    void tokenSignIn_data()
    {
        QTest::addColumn<QString>("jwt");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("known token") << aliceJwt << true;
        QTest::newRow("unknown token") << QStringLiteral("jwt-nobody-0123456789abcdef") << false;
    }
    // Signs in with a token instead of a password. The result comes out twice, as a verdict
    // through jwtStatus and as an ordinary sign-in result through authFinishedSignal.
    void tokenSignIn()
    {
        QFETCH(QString, jwt);
        QFETCH(bool, accepted);
        QSignalSpy done(m_services.get(), &MTServices::authFinishedSignal);
        QSignalSpy status(m_services.get(), &MTServices::jwtStatus);
        m_services->processJwt(jwt);
        QVERIFY(done.wait(waitMs));
        // There is no separate wait for this signal, so the verdict has to be out by the time the
        // sign-in result has been handled.
        QCOMPARE(status.count(), 1);
        QCOMPARE(status.first().at(0).toBool(), accepted);
        QCOMPARE(done.count(), 1);
        const QJsonObject body = QJsonDocument::fromJson(recorded("POST", "/login").first().body).object();
        // Compares the whole object, so a login or password sent along with the token would fail
        // here.
        QCOMPARE(body, (QJsonObject{{"sourceId", source}, {"jwt", jwt}}));
        if (accepted) {
            QCOMPARE(done.first().at(0).value<MTServices::Error>(), MTServices::NoError);
            QCOMPARE(done.first().at(1).toByteArray(), m_signIn.lastToken());
            QCOMPARE(done.first().at(2).toString(), aliceId);
            QCOMPARE(jarSession(), m_signIn.currentCookie());
        } else {
            // A token that the service refuses counts as Authentication, the same as a wrong
            // password, and not as Jwt.
            QCOMPARE(done.first().at(0).value<MTServices::Error>(), MTServices::Authentication);
        }
    }

    // Holding the answer keeps the first sign-in in flight while the second is asked for. The
    // second call joins it: one POST goes out, and one result is reported for both calls.
    void twoSignInsSendOneLogin()
    {
        m_signIn.holdSignIns(true);
        QSignalSpy done(m_services.get(), &MTServices::authFinishedSignal);
        m_services->launchAuth(false);
        m_services->launchAuth(false);
        QTRY_COMPARE_WITH_TIMEOUT(m_signIn.signInCount(), 1, waitMs);
        m_signIn.releaseSignIns();
        QVERIFY(done.wait(waitMs));
        QCOMPARE(done.count(), 1);
        QCOMPARE(recorded("POST", "/login").size(), 1);
    }

    // With the cookie gate on, a GET without the current session is turned away. MTServices then
    // parks the request, signs in once for all the parked ones and sends them again; their callers
    // see only the final answer.
    void parkedRequestsAreResentInOrder()
    {
        m_signIn.setCookieGate(true);
        m_signIn.holdSignIns(true);
        LogCapture log;
        ProbeRequest* first = probe("/me/first");
        ProbeRequest* second = probe("/me/second");
        QSignalSpy firstDone(first, &ProbeRequest::finished);
        QSignalSpy secondDone(second, &ProbeRequest::finished);
        QSignalSpy signedIn(m_services.get(), &MTServices::authFinishedSignal);
        first->start();
        // Waiting for the first request's log line before starting the second fixes the order in
        // which they are parked, which the checks further down depend on.
        QTRY_COMPARE_WITH_TIMEOUT(log.matching("Probe require auth").size(), 1, waitMs);
        second->start();
        QTRY_COMPARE_WITH_TIMEOUT(log.matching("Probe require auth").size(), 2, waitMs);
        QTRY_COMPARE_WITH_TIMEOUT(m_signIn.signInCount(), 1, waitMs);
        // Neither caller may hear of the refusal while the sign-in is still open.
        QVERIFY(firstDone.isEmpty() && secondDone.isEmpty());

        m_signIn.releaseSignIns();
        QTRY_VERIFY_WITH_TIMEOUT(!firstDone.isEmpty() && !secondDone.isEmpty(), waitMs);
        QCOMPARE(signedIn.count(), 1);
        QCOMPARE(m_signIn.signInCount(), 1);
        QCOMPARE(errorOf(firstDone), int(QNetworkReply::NoError));
        QCOMPARE(errorOf(secondDone), int(QNetworkReply::NoError));

        // Sent again in the order they were parked, each with the new session.
        QStringList sent = log.matching("Probe execute:");
        // Entries 0 and 1 are the first attempts, entries 2 and 3 the repeats.
        QCOMPARE(sent.size(), 4);
        QVERIFY(sent.at(2).endsWith("/me/first"));
        QVERIFY(sent.at(3).endsWith("/me/second"));
        QList<QByteArray> resent;
        // Filtering by the new session's cookie leaves out the first attempts. The order in this
        // list comes from joining the two queries, so it shows that each path was repeated once
        // with the session; the order of sending is shown by the log.
        for (const RecordedRequest& request : recorded("GET", "/me/first") + recorded("GET", "/me/second")) {
            if (request.header("Cookie") == m_signIn.currentCookie())
                resent.append(request.path());
        }
        QCOMPARE(resent, (QList<QByteArray>{"/me/first", "/me/second"}));
    }

    // Each row gives one failure in its two forms: the MTServices error of the sign-in, and the
    // network error that the parked request reports. The request passes on what went wrong with
    // the sign-in, so a dropped login shows up as RemoteHostClosedError although the request
    // itself had been answered.
    void failedSignInFailsParkedRequests_data()
    {
        QTest::addColumn<QByteArray>("script"); // "" answers 401 through the route
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("requestError");
        QTest::newRow("rejected") << QByteArray() << int(MTServices::Authentication)
                                  << int(QNetworkReply::AuthenticationRequiredError);
        QTest::newRow("server error") << QByteArray("500") << int(MTServices::Connection)
                                      << int(QNetworkReply::InternalServerError);
        QTest::newRow("connection lost") << QByteArray("drop") << int(MTServices::Connection)
                                         << int(QNetworkReply::RemoteHostClosedError);
        QTest::newRow("no answer") << QByteArray("silent") << int(MTServices::Connection)
                                   << int(QNetworkReply::TimeoutError);
    }
    void failedSignInFailsParkedRequests()
    {
        QFETCH(QByteArray, script);
        QFETCH(int, error);
        QFETCH(int, requestError);
        m_signIn.setCookieGate(true);
        if (script.isEmpty())
            user().secret = QStringLiteral("wrong");
        else if (script == "500")
            standIn().script("POST", "/login", ScriptedAnswer(500, "{}"));
        else if (script == "drop")
            standIn().script("POST", "/login", ScriptedAnswer().drop());
        else
            standIn().script("POST", "/login", ScriptedAnswer(200, "{}").holdUntilReleased("slow"));
        const AnswerLimit limit(script == "silent" ? shortLimitMs : 0);

        QSignalSpy signedIn(m_services.get(), &MTServices::authFinishedSignal);
        ProbeRequest* request = probe("/me/parked");
        // The request deletes itself after reporting, so its end is followed through a QPointer
        // and not through the bare pointer.
        QPointer<QObject> alive(request);
        QSignalSpy done(request, &ProbeRequest::finished);
        request->start();
        QVERIFY(done.wait(waitMs));
        QCOMPARE(done.count(), 1);
        QCOMPARE(errorOf(done), requestError);
        // Read without another wait: the sign-in's own result must be out by the time its parked
        // requests have been failed.
        QCOMPARE(signedIn.count(), 1);
        QCOMPARE(int(signedIn.first().at(0).value<MTServices::Error>()), error);
        // Not resent, and gone.
        QCOMPARE(recorded("GET", "/me/parked").size(), 1);
        QVERIFY(waitDeleted(alive));
    }

    // launchAuth(true) may answer from the jar without a login, but that takes two things: a
    // cookie whose expiry date lies ahead, and a token from an earlier sign-in of these services.
    // The last three rows each lack one of them; a session cookie has no expiry date to go by.
    void cookieReuse_data()
    {
        QTest::addColumn<int>("expiry");
        QTest::addColumn<bool>("signInFirst");
        QTest::addColumn<bool>("reused");
        QTest::newRow("expires tomorrow") << int(SignInRoutes::Expiry::Tomorrow) << true << true;
        QTest::newRow("expired a second ago") << int(SignInRoutes::Expiry::SecondAgo) << true << false;
        QTest::newRow("session cookie") << int(SignInRoutes::Expiry::Session) << true << false;
        QTest::newRow("cookie without a sign-in") << int(SignInRoutes::Expiry::Tomorrow) << false << false;
    }
    void cookieReuse()
    {
        QFETCH(int, expiry);
        QFETCH(bool, signInFirst);
        QFETCH(bool, reused);
        // Set before the sign-in, because the cookie gets its expiry when the login is answered.
        m_signIn.setCookieExpiry(static_cast<SignInRoutes::Expiry>(expiry));
        QByteArray token;
        if (signInFirst) {
            QVERIFY(signIn(&token));
        } else {
            // A cookie left by someone else: there is no token of this sign-in to hand on.
            QNetworkCookie cookie("sid", "left-over");
            // Valid for another day, so the missing token is the one reason left for not reusing
            // it.
            cookie.setExpirationDate(QDateTime::currentDateTime().addDays(1));
            manager()->cookieJar()->setCookiesFromUrl({cookie}, loginUrl());
        }
        // Forgets the login made above, so that what is counted below belongs to launchAuth(true).
        standIn().clearRequests();

        QSignalSpy done(m_services.get(), &MTServices::authFinishedSignal);
        m_services->launchAuth(true);
        if (reused) {
            // No wait here: with a reusable cookie the result is emitted before launchAuth()
            // returns.
            QCOMPARE(done.count(), 1);
            QCOMPARE(done.first().at(0).value<MTServices::Error>(), MTServices::NoError);
            // The token handed on is the last one received, not the cookie's text.
            QCOMPARE(done.first().at(1).toByteArray(), token);
            QCOMPARE(done.first().at(2).toString(), aliceId);
            QVERIFY(standIn().requests().isEmpty());
        } else {
            QVERIFY(done.wait(waitMs));
            QCOMPARE(recorded("POST", "/login").size(), 1);
        }
    }

    // Aborts a request that has no network exchange of its own at that moment, since it is parked
    // behind a held sign-in. It still has to report, exactly once, and must drop out of the list
    // of requests to be sent again.
    void abortedParkedRequestReportsOnce()
    {
        m_signIn.setCookieGate(true);
        m_signIn.holdSignIns(true);
        LogCapture log;
        ProbeRequest* request = probe("/me/aborted");
        QPointer<QObject> alive(request);
        QSignalSpy done(request, &ProbeRequest::finished);
        request->start();
        QTRY_COMPARE_WITH_TIMEOUT(log.matching("Probe require auth").size(), 1, waitMs);

        request->abort();
        // The cancellation is reported from inside abort(), without a turn of the event loop.
        QCOMPARE(done.count(), 1);
        QCOMPARE(errorOf(done), int(QNetworkReply::OperationCanceledError));
        // The pointer is still good for a second call because the deletion is deferred to the
        // event loop; that happens in waitDeleted() below, after which only the spy is used.
        request->abort();
        QCOMPARE(done.count(), 1);
        QVERIFY(waitDeleted(alive));

        // The sign-in still ends, and nothing is resent.
        QSignalSpy signedIn(m_services.get(), &MTServices::authFinishedSignal);
        // The spy above can be created this late because the held sign-in cannot finish before
        // this line.
        m_signIn.releaseSignIns();
        QVERIFY(signedIn.wait(waitMs));
        QCOMPARE(done.count(), 1);
        QCOMPARE(recorded("GET", "/me/aborted").size(), 1);
    }

    // The script answers 401 whatever session is sent, so signing in does not help. The sequence
    // is GET, login, GET, and then the second 401 goes to the caller; without that limit the
    // request would go round forever.
    void requestIsResentOnlyOnce()
    {
        standIn().script("GET", "/me/always", ScriptedAnswer(401, "{}"));
        ProbeRequest* request = probe("/me/always");
        QSignalSpy done(request, &ProbeRequest::finished);
        request->start();
        QVERIFY(done.wait(waitMs));
        QCOMPARE(errorOf(done), int(QNetworkReply::AuthenticationRequiredError));
        QCOMPARE(done.first().at(1).toInt(), 401);
        QCOMPARE(m_signIn.signInCount(), 1);
        QCOMPARE(recorded("GET", "/me/always").size(), 2);
    }

    // When the answer names no user, the result carries the stored login instead, and the user
    // object is not written to at all, which usernameChanges shows.
    void answerWithoutUserIdKeepsTheStoredName()
    {
        m_signIn.setAnswerUserId(false);
        QSignalSpy done(m_services.get(), &MTServices::authFinishedSignal);
        m_services->launchAuth(false);
        QVERIFY(done.wait(waitMs));
        QCOMPARE(done.first().at(0).value<MTServices::Error>(), MTServices::NoError);
        QCOMPARE(done.first().at(2).toString(), aliceLogin);
        QCOMPARE(user().userName, aliceLogin);
        QCOMPARE(user().usernameChanges, 0);
    }

    void clearDropsTheSignInInFlight_data()
    {
        QTest::addColumn<bool>("byToken");
        QTest::newRow("password") << false;
        QTest::newRow("token") << true;
    }
    // Signs out while a login is still open. The late answer must neither report a result nor put
    // its cookie into the new jar, whichever way the sign-in was started.
    void clearDropsTheSignInInFlight()
    {
        QFETCH(bool, byToken);
        m_signIn.holdSignIns(true);
        QSignalSpy done(m_services.get(), &MTServices::authFinishedSignal);
        QSignalSpy status(m_services.get(), &MTServices::jwtStatus);
        if (byToken)
            m_services->processJwt(aliceJwt);
        else
            m_services->launchAuth(false);
        QTRY_COMPARE_WITH_TIMEOUT(m_signIn.signInCount(), 1, waitMs);

        // As at sign-out: a new jar, then clear.
        manager()->setCookieJar(new SharedCookieJar());
        m_services->clear();
        m_signIn.releaseSignIns();
        // Makes sure that the dropped sign-in has been answered before the next one starts, so the
        // two cannot be confused.
        QTRY_COMPARE_WITH_TIMEOUT(m_signIn.answeredCount(), 1, waitMs);

        // The next sign-in is the only one reported, and only its cookie is in the new jar.
        QByteArray token;
        QVERIFY(signIn(&token));
        // signIn() has a spy of its own, while this one has been counting since the start of the
        // test. A total of 1 therefore shows that the dropped sign-in stayed silent.
        QCOMPARE(done.count(), 1);
        QCOMPARE(status.count(), 0);
        QCOMPARE(token, m_signIn.lastToken());
        QCOMPARE(jarSession(), m_signIn.currentCookie());
        QCOMPARE(manager()->cookieJar()->cookiesForUrl(loginUrl()).size(), 1);
    }

    void tokenWhileSignedIn_data()
    {
        QTest::addColumn<QString>("jwt");
        QTest::addColumn<bool>("adopted");
        QTest::newRow("same account") << aliceJwt << true;
        QTest::newRow("another account") << bobJwt << false;
    }
    // Hands over a token while a session is already valid. The token is checked by a login of its
    // own, and its session replaces the present one only if it belongs to the same account.
    void tokenWhileSignedIn()
    {
        QFETCH(QString, jwt);
        QFETCH(bool, adopted);
        QByteArray firstToken;
        QVERIFY(signIn(&firstToken));
        // Kept now because the check creates another session, after which currentCookie() gives
        // that one.
        const QByteArray firstSession = m_signIn.currentCookie();

        QSignalSpy done(m_services.get(), &MTServices::authFinishedSignal);
        QSignalSpy status(m_services.get(), &MTServices::jwtStatus);
        m_services->processJwt(jwt);
        // The valid cookie answers at once; the token's verdict follows alone.
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.first().at(1).toByteArray(), firstToken);
        QVERIFY(status.wait(waitMs));
        // True in both rows: the other account's token is valid too, it is just not taken over.
        QCOMPARE(status.first().at(0).toBool(), true);
        QCOMPARE(done.count(), 1);
        QCOMPARE(user().userName, aliceId);
        // The check went out without the signed-in session.
        QVERIFY(!recorded("POST", "/login").last().hasHeader("Cookie"));

        const QByteArray checkSession = m_signIn.currentCookie();
        // Shows that the check opened a separate session, without which the comparison of the jar
        // below would prove nothing.
        QVERIFY(checkSession != firstSession);
        QCOMPARE(jarSession(), adopted ? checkSession : firstSession);
        // Token and cookie must change together, so a reuse has to hand on the token that goes
        // with the session now in the jar.
        m_services->launchAuth(true);
        QCOMPARE(done.count(), 2);
        QCOMPARE(done.last().at(1).toByteArray(), adopted ? m_signIn.lastToken() : firstToken);
    }

    // Calls start() three times, twice in a row and once from the handler of the result, and
    // expects a single exchange.
    void startTwiceSendsOnce()
    {
        ProbeRequest* request = probe("/me/once");
        QSignalSpy done(request, &ProbeRequest::finished);
        // Also a start from the result's handler, before the request is gone.
        connect(request, &ProbeRequest::finished, request, [request]() { request->start(); });
        request->start();
        request->start();
        QVERIFY(done.wait(waitMs));

        // A second request serves as a clock: a repeated send of the first would have a whole
        // round trip in which to be recorded before the counts are read.
        ProbeRequest* later = probe("/me/later");
        QSignalSpy laterDone(later, &ProbeRequest::finished);
        later->start();
        QVERIFY(laterDone.wait(waitMs));
        QCOMPARE(done.count(), 1);
        QCOMPARE(recorded("GET", "/me/once").size(), 1);
    }

    void headerWithControlCharacters_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("sent");
        QTest::newRow("plain") << "x-k7-agency" << QByteArray("agency 1") << true;
        QTest::newRow("CR LF") << "x-k7-agency" << QByteArray("a\r\nX-Injected: 1") << false;
        QTest::newRow("LF") << "x-k7-agency" << QByteArray("a\nb") << false;
        // The length is given because the value contains a zero byte; without it the QByteArray
        // would end after "a".
        QTest::newRow("NUL") << "x-k7-agency" << QByteArray("a\0b", 3) << false;
        QTest::newRow("DEL") << "x-k7-agency" << QByteArray("a\x7f") << false;
        QTest::newRow("colon in name") << "x-k7:agency" << QByteArray("a") << false;
    }
    // A name or value that could break up the header block must stop the whole request, not just
    // lose the header. "a\r\nX-Injected: 1" would otherwise arrive as two headers.
    void headerWithControlCharacters()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, value);
        QFETCH(bool, sent);
        ProbeRequest* request = probe("/me/header", {{name, value}});
        QSignalSpy done(request, &ProbeRequest::finished);
        request->start();
        // wait() needs an emission after it has begun, so a refused request must also report
        // through the event loop and not from within start().
        QVERIFY(done.wait(waitMs));
        QCOMPARE(done.count(), 1);
        if (sent) {
            QCOMPARE(errorOf(done), int(QNetworkReply::NoError));
            QCOMPARE(recorded("GET", "/me/header").first().header(name.toUtf8()), value);
        } else {
            QCOMPARE(errorOf(done), int(QNetworkReply::ProtocolInvalidOperationError));
            QVERIFY(standIn().requests().isEmpty());
        }
    }

    // Covers the two states a request can be in when the services are cleared. A parked one is
    // deleted without a signal, while a running one reports that it was cancelled.
    void clearWithParkedAndRunningRequests()
    {
        m_signIn.setCookieGate(true);
        m_signIn.holdSignIns(true);
        standIn().script("GET", "/me/slow", ScriptedAnswer(200, "{}").holdUntilReleased("slow"));
        LogCapture log;
        ProbeRequest* running = probe("/me/slow");
        ProbeRequest* parked = probe("/me/parked");
        QPointer<ProbeRequest> parkedAlive(parked);
        QSignalSpy runningDone(running, &ProbeRequest::finished);
        QSignalSpy parkedDone(parked, &ProbeRequest::finished);
        QSignalSpy signedIn(m_services.get(), &MTServices::authFinishedSignal);
        running->start();
        parked->start();
        QTRY_COMPARE_WITH_TIMEOUT(log.matching("Probe require auth").size(), 1, waitMs);
        QTRY_COMPARE_WITH_TIMEOUT(recorded("GET", "/me/slow").size(), 1, waitMs);

        m_services->clear();
        // Checked without running the event loop, so the parked request has to be deleted inside
        // clear() and not later. The spies remain readable after their sender has gone.
        QVERIFY(parkedAlive.isNull());
        QCOMPARE(parkedDone.count(), 0);
        QCOMPARE(runningDone.count(), 1);
        QCOMPARE(errorOf(runningDone), int(QNetworkReply::OperationCanceledError));
        // The sign-in that the parked request had started ends without a result.
        QCOMPARE(signedIn.count(), 0);
    }

    void signInSources_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("askedId");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("defaultId");
        QTest::addColumn<QStringList>("restrictions");

        const QByteArray single = R"([{"_id": "a", "name": "A", "allowLogin": true, "disabled": ["update"]}])";
        const QByteArray two = R"([{"_id": "a", "name": "A", "allowLogin": false, "disabled": ["update"]},)"
                               R"( {"_id": "b", "name": "B", "allowLogin": true, "disabled": ["chat", "k7"]}])";
        const QByteArray noLogin = R"([{"_id": "a", "allowLogin": false}, {"_id": "b"}])";
        // With a single source the id asked for does not matter, and that source's restrictions
        // are returned.
        QTest::newRow("one source, any id") << 200 << single << "unknown" << 1 << "a" << QStringList{"update"};
        QTest::newRow("two sources, matching id") << 200 << two << "b" << 2 << "b" << QStringList{"chat", "k7"};
        // With several sources an unknown id has no restrictions. The default is "b" because "a"
        // does not allow a sign-in.
        QTest::newRow("two sources, unknown id") << 200 << two << "c" << 2 << "b" << QStringList();
        // A source without "allowLogin" counts as not allowing it, so "b" does not become the
        // default here, although both sources are still counted.
        QTest::newRow("none allows sign-in") << 200 << noLogin << "a" << 2 << "" << QStringList();
        QTest::newRow("failed fetch") << 503 << QByteArray() << "a" << 0 << "" << QStringList();
        QTest::newRow("object, not a list") << 200 << QByteArray(R"({"_id": "a", "allowLogin": true})") << "a" << 0
                                            << "" << QStringList();
    }
    void signInSources()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, askedId);
        QFETCH(int, count);
        QFETCH(QString, defaultId);
        QFETCH(QStringList, restrictions);
        standIn().script("GET", "/login/sources", ScriptedAnswer(status, body));
        // The request is given the manager and not the services, yet the services must know its
        // result afterwards. A failed fetch or a body that is not a list leaves them with no
        // sources.
        auto* request = new AuthSourcesListRequest(manager());
        QSignalSpy done(request, &AuthSourcesListRequest::finished);
        request->start();
        QVERIFY(done.wait(waitMs));

        QCOMPARE(m_services->getAuthSourcesListRequest().toList().size(), count);
        QCOMPARE(m_services->getDefaultAuthSourceId(), defaultId);
        QCOMPARE(m_services->getAuthSourceRestrictions(askedId), restrictions);
    }

    void secretsNeverReachTheLog()
    {
        // The capture has to begin before the sign-in, so that the lines of the login are searched
        // as well.
        LogCapture log;
        QByteArray token;
        QVERIFY(signIn(&token));
        QSignalSpy status(m_services.get(), &MTServices::jwtStatus);
        m_services->processJwt(bobJwt);
        QVERIFY(status.wait(waitMs));
        // Takes the path that reuses the cookie, where the token is handed on once more.
        m_services->launchAuth(true);

        const QString all = log.all().join('\n');
        // Shows that the capture works and that the token's handling was logged; without it the
        // checks for absence would also pass on an empty log.
        QVERIFY(!log.matching("processJwt").isEmpty());
        QVERIFY(!all.contains(alicePassword));
        QVERIFY(!all.contains(bobJwt));
        QVERIFY(!all.contains(QString::fromLatin1(token)));
        // This is the session opened by the check of the second token, as that was the last login.
        QVERIFY(!all.contains(QString::fromLatin1(m_signIn.currentCookie())));
    }

    void errorNamesInTheLog_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << int(MTServices::NoError) << "";
        QTest::newRow("connection") << int(MTServices::Connection) << "MTServices::Error::Connection";
        QTest::newRow("authentication") << int(MTServices::Authentication) << "MTServices::Error::Authentication";
        QTest::newRow("jwt") << int(MTServices::Jwt) << "MTServices::Error::Jwt";
    }
    void errorNamesInTheLog()
    {
        QFETCH(int, error);
        QFETCH(QString, text);
        QString line;
        // The temporary QDebug writes out its text when it is destroyed at the end of this
        // statement, so the string is complete on the next line. NoError is expected to leave it
        // empty.
        QDebug(&line).nospace() << static_cast<MTServices::Error>(error);
        QCOMPARE(line.trimmed(), text);
    }

    // The program may give the manager a jar of its own (a persistent one): it keeps its cookies
    // and goes on receiving the session's, whoever owns it.
    void installedJarIsKept_data()
    {
        QTest::addColumn<bool>("ownedByProgram");
        QTest::newRow("owned by the manager") << false;
        QTest::newRow("owned by the program") << true;
    }
    void installedJarIsKept()
    {
        QFETCH(bool, ownedByProgram);
        // The services are dropped so that the plain jar is already in place when new ones are
        // constructed; it is their constructor that has to deal with it.
        m_services.reset();
        QObject program;
        auto* installed = new QNetworkCookieJar();
        manager()->setCookieJar(installed);
        // The manager adopts a jar of its own thread; the program may take it back.
        if (ownedByProgram)
            installed->setParent(&program);
        const QPointer<QNetworkCookieJar> guard(installed);
        QNetworkCookie kept("kept", "1");
        kept.setExpirationDate(QDateTime::currentDateTime().addDays(1));
        QVERIFY(installed->setCookiesFromUrl({kept}, loginUrl()));

        m_services = std::make_unique<MTServices>(*manager(), m_user.get());
        // QNetworkAccessManager deletes its previous jar on a change if it is that jar's parent.
        // The services therefore have to take the jar over before they install their own.
        QVERIFY(guard);
        QVERIFY(qobject_cast<SharedCookieJar*>(manager()->cookieJar()));
        // A jar that belonged to the manager now belongs to the shared jar around it; one owned by
        // the program keeps its parent.
        QCOMPARE(installed->parent(), ownedByProgram ? &program : manager()->cookieJar());
        QVERIFY(signIn());

        QStringList names;
        // Reads the installed jar directly and not through the manager, which shows that the
        // session cookie was passed on to it.
        for (const QNetworkCookie& cookie : installed->cookiesForUrl(loginUrl()))
            names << QString::fromLatin1(cookie.name());
        names.sort();
        QCOMPARE(names, QStringList({"kept", "sid"}));
        QCOMPARE(jarSession(), m_signIn.currentCookie());
        m_services.reset();
        // The manager gets another jar before the function ends, because the local program object
        // then deletes the installed one if it owns it.
        manager()->setCookieJar(new SharedCookieJar());
    }

    // Reads and writes one jar from two threads at the same time, which a plain QNetworkCookieJar
    // does not allow.
    void cookieJarIsSharedSafely()
    {
        auto* jar = qobject_cast<SharedCookieJar*>(manager()->cookieJar());
        QVERIFY(jar);
        // The keep-alive's thread writes while this one reads.
        const QUrl url = loginUrl();
        std::unique_ptr<QThread> writer(QThread::create([jar, url]() {
            // The names run from c0 to c49 and repeat, so later writes replace earlier ones: i =
            // 1999 sets c49 again. After 2000 writes 50 cookies remain.
            for (int i = 0; i < 2000; ++i) {
                QNetworkCookie cookie("c" + QByteArray::number(i % 50), QByteArray::number(i));
                cookie.setExpirationDate(QDateTime::currentDateTime().addDays(1));
                jar->setCookiesFromUrl({cookie}, url);
            }
        }));
        writer->start();
        // Reads without a pause for as long as the writer runs, so that the two overlap; the
        // results themselves do not matter.
        while (!writer->isFinished())
            jar->cookiesForUrl(url);
        // Joins the thread before its QThread object is destroyed and before the final count is
        // taken.
        writer->wait();
        QCOMPARE(jar->cookiesForUrl(url).size(), 50);
    }
};

// Runs the tests with a QCoreApplication, whose event loop the network classes and the spies need.
// The moc file is included afterwards because classes with Q_OBJECT are defined in this source
// file.
QTEST_GUILESS_MAIN(tst_MTServices)
#include "tst_MTServices.moc"
