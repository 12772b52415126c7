#include "Networking/MTServices/MiddleTierFixture.h"
#include "tst_Session_Doubles.h"

#include "FakeLoggedInUser.h"
#include "FakeSessionConfig.h"
#include "SignInRoutes.h"
#include "shipworks_env.h"
#include "shipworks_session_config.h"
#include "shipworks_session_impl.h"
#include "Networking/XMPP/JabberID.h"
#include "S3BucketList.h"

#include <QJsonDocument>
#include <QMetaEnum>
#include <QtTest>

using namespace mtfixture;

namespace {

const QString login = QStringLiteral("alice@example.com");
const QString password = QStringLiteral("secret-pw");
const QString source = QStringLiteral("src-1");

using TestConfig = FakeSessionConfig;

// Turns the arguments of one online signal, a bool and an error, into text such as "false
// Connection", the form the tables use. The error's name comes from the enum's meta data, so
// renaming an enumerator breaks the rows that name it.
QString onlineText(const QList<QVariant>& arguments)
{
    const auto error = arguments.at(1).value<shipworks_session::Error>();
    return QString(arguments.at(0).toBool() ? "true " : "false ")
        + QMetaEnum::fromType<shipworks_session::Error>().valueToKey(int(error));
}

} // namespace

class tst_Session : public QObject {
    Q_OBJECT
private:
    // Started once in initTestCase and shared by the tests; init clears its requests, scripts and
    // routes in between.
    MiddleTierFixture m_fixture;
    SignInRoutes m_signIn;
    StandInEngine m_engine;
    TestConfig m_config;
    // Owned by the test and deleted in endSession. The three pointers below are borrowed: the
    // factories in parts() set them, and endSession clears them with the session.
    shipworks_session_impl* m_session = nullptr;
    FakeLoggedInUser* m_user = nullptr;
    FakeXmpp* m_xmpp = nullptr;
    FakeTransfers* m_transfers = nullptr;
    // Side effects in the order they happened, written by the callbacks of the user and the
    // reconciler and by the transfers double.
    QStringList m_events;
    std::unique_ptr<QSignalSpy> m_online;
    std::unique_ptr<QSignalSpy> m_finished;
    std::unique_ptr<LogCapture> m_log;

    // Builds the replacements for the objects a session works with. The lambdas capture this and
    // store raw pointers in the members, so the test object has to outlive the session, and a
    // second session from the same parts would overwrite them.
    SessionParts parts()
    {
        SessionParts parts;
        parts.makeUser = [this] {
            SessionParts::User made;
            auto* user = new FakeLoggedInUser();
            m_user = user;
            made.user.reset(user);
            // The callbacks hold a plain pointer to the user handed over in made.user, so they may
            // run only while that user exists.
            made.setOnline = [this, user](bool on) {
                user->isOnline = on;
                m_events << QStringLiteral("userOnline ") + (on ? "true" : "false");
            };
            made.successfulSignIn = [this] { m_events << QStringLiteral("successfulSignIn"); };
            // Empties three fields but leaves loginName. A test that signs in again after a
            // sign-out has to fill the three in first.
            made.clear = [this, user] {
                user->userName.clear();
                user->secret.clear();
                user->source.clear();
                m_events << QStringLiteral("userClear");
            };
            return made;
        };
        parts.makeXmpp = [this](shipworks_session_config*) { return m_xmpp = new FakeXmpp(); };
        parts.makeXmppProxy = [](QObject* xmpp) { return new FakeXmppProxy(xmpp); };
        parts.makeTransfers = [this](TransfersContainerHelper*, QNetworkAccessManager*, QObject* parent) {
            return m_transfers = new FakeTransfers(m_events, parent);
        };
        parts.makeReconciler = [this](MTServices*, QObject*, QObject* parent) {
            SessionParts::Reconciler reconciler;
            reconciler.object = new QObject(parent);
            reconciler.start = [this](const QString& jid) { m_events << QStringLiteral("reconciler start ") + jid; };
            reconciler.stop = [this] { m_events << QStringLiteral("reconciler stop"); };
            return reconciler;
        };
        // The casts hold because makeXmpp and makeTransfers above made both objects. Just the
        // request from transfers to messaging is connected here.
        parts.wire = [](XMPPWorker* xmpp, QObject* transfers, QObject*) {
            QObject::connect(static_cast<FakeTransfers*>(transfers), &FakeTransfers::requestDownload,
                             static_cast<FakeXmpp*>(xmpp), &FakeXmpp::requestDownload);
        };
        return parts;
    }

    // Returns false if the engine or the session cannot be made, so callers wrap it in QVERIFY.
    // Text in extraConfig begins with a comma, as it continues a list of JSON members.
    bool makeSession(const QByteArray& extraConfig = QByteArray())
    {
        if (!m_engine.create(m_fixture.standIn->httpUrl(), QStringLiteral("live"), extraConfig))
            return false;
        m_session = static_cast<shipworks_session_impl*>(
            static_cast<shipworks_impl*>(m_engine.get())->createSession(&m_config, parts()));
        if (!m_session)
            return false;
        // createSession has already run makeUser, so m_user is set. The source has to be filled in
        // before a sign-in, since authenticate fails without one and sends nothing.
        m_user->loginName = login;
        m_user->userName = login;
        m_user->secret = password;
        m_user->source = source;
        // Attached before the caller can start a sign-in, so no emission of it is missed.
        m_online = std::make_unique<QSignalSpy>(m_session, &shipworks_session::online);
        m_finished = std::make_unique<QSignalSpy>(m_session, &shipworks_session::logOutFinished);
        return true;
    }

    // The session goes before the engine that made it. This also works without a session, because
    // endSession then returns at once.
    void destroySession()
    {
        endSession();
        m_engine.reset();
    }

    // The session goes, the engine stays.
    void endSession()
    {
        if (!m_session)
            return;
        // A stuck double cannot finish its stop, so no sign-out is tried and waited for.
        if (m_xmpp && !m_xmpp->stuck) {
            // Quitting lets the thread "XMPP" end, so the destruction does not wait for it.
            const int finished = m_finished->count();
            // The wait below compares with the earlier count because the test may already have
            // signed out once.
            m_session->logOut(true);
            QTRY_VERIFY_WITH_TIMEOUT(m_finished->count() > finished, waitMs);
        }
        m_online.reset();
        m_finished.reset();
        delete m_session;
        m_session = nullptr;
        m_xmpp = nullptr;
        m_transfers = nullptr;
        m_user = nullptr;
    }

    // Steps compare this count before and after an action to see that a new line arrived; older
    // lines stay in the capture.
    int logCount(const QString& marker) const { return m_log->matching(marker).size(); }

    QStringList onlineEmissions() const
    {
        QStringList list;
        for (const QList<QVariant>& arguments : *m_online)
            list << onlineText(arguments);
        return list;
    }

    // Runs one step of a script; a failed check ends the test.
    void runStep(const QString& step)
    {
        // A step is a verb with up to two further fields: "xmpp:off:3" gives "xmpp", "off" and 3.
        // value() returns an empty string for an absent field, so a plain "auth" passes an empty
        // token, which means sign-in by password.
        const QStringList parts = step.split(QLatin1Char(':'));
        const QString verb = parts.at(0);
        const QString arg = parts.value(1);
        const QString signInLine = QStringLiteral("shipworks_session_impl::handleSignInResult");
        const QString xmppLine = QStringLiteral("shipworks_session_impl::handleXmppOnline");

        if (verb == "auth") {
            const int before = logCount(signInLine);
            m_session->authenticate(arg);
            // Without a source no request goes out, so the step does not wait for a result line.
            if (!m_user->source.isEmpty())
                QTRY_VERIFY_WITH_TIMEOUT(logCount(signInLine) > before, waitMs);
        } else if (verb == "xmppWait") {
            // The messaging double answers the log-in that is under way.
            QTRY_VERIFY_WITH_TIMEOUT(logCount(xmppLine) > m_xmppLinesSeen, waitMs);
            // The wait compares with the running total, not with a count taken now, because the
            // answer may have been logged before this step began. One line is used up per wait, so
            // the next wait needs a further one.
            ++m_xmppLinesSeen;
        } else if (verb == "xmpp") {
            // This step causes the line itself, so a count taken beforehand is enough.
            const int before = logCount(xmppLine);
            const bool on = arg == "on";
            // Queued, because the double lives in the messaging thread. The reason is 0 when going
            // online; in the tables, 3 ends in Offline and 2 in Disconnected.
            QMetaObject::invokeMethod(m_xmpp, "setOnline", Qt::QueuedConnection, Q_ARG(bool, on),
                                      Q_ARG(int, on ? 0 : parts.value(2).toInt()), Q_ARG(QString, QString()));
            QTRY_VERIFY_WITH_TIMEOUT(logCount(xmppLine) > before, waitMs);
            // Brings the total up to this step's line, or a later xmppWait would be satisfied by
            // it.
            m_xmppLinesSeen = logCount(xmppLine);
        } else if (verb == "answer") {
            m_xmpp->answer = arg.toInt();
        } else if (verb == "login") {
            // once() limits the answer to a single request, so a later sign-in in the same script
            // reaches the normal route.
            m_fixture.standIn->script("POST", "/login", ScriptedAnswer(arg.toInt(), "{}").once());
        } else if (verb == "nosource") {
            m_user->source.clear();
        } else if (verb == "ping" || verb == "pingAuth") {
            const int before = logCount(signInLine);
            // Called by name with a chosen status instead of through the pinger, so the script
            // decides the moment. "pingAuth" is for pings that must lead to a sign-in result;
            // after a plain "ping" none is due, and waiting for one would time out.
            QMetaObject::invokeMethod(m_session, "handlePingStatus", Q_ARG(int, arg.toInt()), Q_ARG(QString, "ping"));
            if (verb == "pingAuth")
                QTRY_VERIFY_WITH_TIMEOUT(logCount(signInLine) > before, waitMs);
        } else if (verb == "busy") {
            // While busy, a stop of the transfers stays open until the step "stopped", which holds
            // the session in Queuing or keeps a sign-out unfinished.
            m_transfers->busy = true;
        } else if (verb == "stopped") {
            m_transfers->finishStopping();
        } else if (verb == "large") {
            m_transfers->largeHistory = true;
        } else if (verb == "complete") {
            m_session->completeSignIn(arg == "true");
        } else if (verb == "logout" || verb == "quit" || verb == "logoutAsync") {
            const int before = m_finished->count();
            m_session->logOut(verb == "quit");
            // "logoutAsync" skips the wait so that the script can check the state in between and
            // then let the transfers stop.
            if (verb != "logoutAsync")
                QTRY_VERIFY_WITH_TIMEOUT(m_finished->count() > before, waitMs);
        } else if (verb == "waitFinished") {
            QTRY_VERIFY_WITH_TIMEOUT(m_finished->count() > 0, waitMs);
        } else if (verb == "expect") {
            // A status, or the number of online emissions and sign-outs finished so far.
            if (arg == "emitted") {
                QCOMPARE(m_online->count(), parts.value(2).toInt());
            } else if (arg == "finished") {
                // Lets signals that are already queued arrive; otherwise a count of 0 could be
                // right just because nothing was delivered yet.
                QCoreApplication::processEvents();
                QCOMPARE(m_finished->count(), parts.value(2).toInt());
            } else {
                QCOMPARE(shipworks_session_impl::statusName(m_session->status()), arg);
            }
        } else {
            // A misspelt step fails the test instead of being skipped.
            QFAIL(qPrintable("unknown step " + step));
        }
    }
    // Messaging state lines that steps have waited for so far.
    int m_xmppLinesSeen = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(m_fixture.start());
        m_signIn.install(*m_fixture.standIn);
        // Answers the position look-up; signInReachesMessaging expects these two numbers at the
        // messaging double.
        m_fixture.standIn->addRoute("GET", "/ip", [](const httplib::Request&, httplib::Response& response) {
            response.status = 200;
            response.set_content(R"({"latitude": 1.5, "longitude": 2.5})", "application/json");
        });
    }
    void cleanupTestCase()
    {
        m_signIn.shutdown();
        m_fixture.stop();
    }
    void init()
    {
        m_fixture.standIn->clearRequests();
        m_fixture.standIn->clearScripts();
        m_fixture.routes.reset();
        m_signIn.reset();
        m_signIn.addAccount(login, password, login);
        m_events.clear();
        m_config = TestConfig();
        // A new capture starts without lines, so m_xmppLinesSeen has to go back to 0 with it.
        m_log = std::make_unique<LogCapture>();
        m_xmppLinesSeen = 0;
    }
    void cleanup()
    {
        // The log capture is dropped last, so lines written while the session ends still have a
        // place to go.
        destroySession();
        m_log.reset();
    }

    void stateMachine_data()
    {
        const QString jid = userID2JabberID(login);
        // Events of a first arrival online: the history is opened and loaded before the queued
        // transfers and the reconciler start, and the user is marked online last. The next list, a
        // return after a loss, has no history steps.
        const QStringList online = {"successfulSignIn", "openHistory", "loadTransfers false", "startQueuedTransfers",
                                    "reconciler start " + jid, "userOnline true"};
        const QStringList back = {"startQueuedTransfers", "reconciler start " + jid, "userOnline true"};
        // The order on a loss. It also appears in rows where messaging refused the log-in and the
        // session never came online.
        const QStringList lost = {"reconciler stop", "stopAllTransfers", "userOnline false"};
        const QString authLine = "shipworks_session_impl: online signal: false with error: "
                                 "shipworks_session::Error::Authentication";
        const QString connectionLine = "shipworks_session_impl: online signal: false with error: "
                                       "shipworks_session::Error::Connection";
        const QString trueLine = "shipworks_session_impl: online signal: true";

        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("emissions");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("events");
        // A scripted 401 or 500 answers in place of the normal log-in route, so such a request
        // leaves this count at 0.
        QTest::addColumn<int>("signIns");
        QTest::addColumn<QStringList>("logLines");

        QTest::newRow("password sign-in, messaging online")
            << QStringList{"auth", "xmppWait"} << QStringList{"true NoError"} << "Online" << online << 1
            << QStringList{trueLine};
        QTest::newRow("sign-in answered 401")
            << QStringList{"login:401", "auth"} << QStringList{"false Authentication"} << "Disconnected"
            << QStringList{"userOnline false"} << 0 << QStringList{authLine};
        // A 500 is reported as Connection, where the 401 above is reported as Authentication; both
        // leave "userOnline false" as the sole event.
        QTest::newRow("sign-in answered 500")
            << QStringList{"login:500", "auth"} << QStringList{"false Connection"} << "Disconnected"
            << QStringList{"userOnline false"} << 0 << QStringList{connectionLine};
        // The script expects Disconnected right after "auth", which does not wait here, so the
        // refusal has to come within the call.
        QTest::newRow("no sign-in source: nothing sent")
            << QStringList{"nosource", "auth", "expect:Disconnected"} << QStringList{"false Authentication"}
            << "Disconnected" << QStringList{"userOnline false"} << 0 << QStringList{authLine};
        QTest::newRow("messaging rejects the log-in")
            << QStringList{"answer:1", "auth", "xmppWait"} << QStringList{"false Authentication"} << "Disconnected"
            << lost << 1 << QStringList{authLine};
        // The answer code picks the error: 1 gives Authentication, 2 gives LoggedInOtherPlace.
        // Both end in Disconnected, whereas reason 3 in the next row ends in Offline, from where a
        // ping can bring the session back.
        QTest::newRow("messaging elsewhere before being online")
            << QStringList{"answer:2", "auth", "xmppWait"} << QStringList{"false LoggedInOtherPlace"}
            << "Disconnected" << lost << 1
            << QStringList{"shipworks_session_impl: online signal: false with error: "
                           "shipworks_session::Error::LoggedInOtherPlace"};
        QTest::newRow("messaging lost: queued, then offline")
            << QStringList{"auth", "xmppWait", "xmpp:off:3"} << QStringList{"true NoError", "false Connection"}
            << "Offline" << online + lost << 1 << QStringList{trueLine, connectionLine};
        // The loss emits "false Connection" at once, and the busy transfers hold Queuing, where
        // ping 0 does nothing. "stopped" moves on to Offline; there ping 0 yields a sign-in result
        // without a new log-in, so signIns stays 1. Messaging then answers and "true NoError"
        // follows.
        QTest::newRow("lost while busy: ping while queuing changes nothing, a ping when offline comes back")
            << QStringList{"auth", "xmppWait", "busy", "xmpp:off:3", "expect:Queuing", "ping:0", "expect:Queuing",
                           "stopped", "expect:Offline", "pingAuth:0", "xmppWait"}
            << QStringList{"true NoError", "false Connection", "true NoError"} << "Online" << online + lost + back
            << 1 << QStringList{trueLine, connectionLine};
        // Here the ping's 401 leads to a second password log-in, so signIns is 2. The events are
        // still those of a return, without loading the history again.
        QTest::newRow("server-error ping when offline signs in by password again")
            << QStringList{"auth", "xmppWait", "xmpp:off:3", "pingAuth:401", "xmppWait"}
            << QStringList{"true NoError", "false Connection", "true NoError"} << "Online" << online + lost + back
            << 2 << QStringList{};
        QTest::newRow("failing ping when offline waits")
            << QStringList{"auth", "xmppWait", "xmpp:off:3", "ping:3", "expect:Offline"}
            << QStringList{"true NoError", "false Connection"} << "Offline" << online + lost << 1 << QStringList{};
        QTest::newRow("elsewhere after a reconnection ends the session")
            << QStringList{"auth", "xmppWait", "xmpp:off:3", "pingAuth:0", "xmppWait", "xmpp:off:2"}
            << QStringList{"true NoError", "false Connection", "true NoError", "false LoggedInOtherPlace"}
            << "Disconnected" << online + lost + back + lost << 1 << QStringList{};
        // With answer -1 the session stays in ConnectXMPP, so the ping arrives there. The failure
        // is emitted and the user goes offline, but the status does not change.
        QTest::newRow("ping failure while connecting messaging")
            << QStringList{"answer:-1", "auth", "expect:ConnectXMPP", "ping:3"} << QStringList{"false PingFailure"}
            << "ConnectXMPP" << QStringList{"userOnline false"} << 1
            << QStringList{"shipworks_session_impl: xmpp logout after ping error:"};
        // The user is marked offline while the status stays Online and the transfers are not
        // stopped, unlike a loss of messaging.
        QTest::newRow("ping failure while online")
            << QStringList{"auth", "xmppWait", "ping:99"} << QStringList{"true NoError", "false PingFailure"}
            << "Online" << online + QStringList{"userOnline false"} << 1 << QStringList{};
        // The same 401 that causes a new log-in when offline has no effect here.
        QTest::newRow("server-error ping while online is no failure")
            << QStringList{"auth", "xmppWait", "ping:401"} << QStringList{"true NoError"} << "Online" << online << 1
            << QStringList{};
        // Status and signal come apart here: the session is Online, but loading and the signal
        // wait for completeSignIn, whose argument is passed on to loadTransfers.
        QTest::newRow("large history waits for completeSignIn")
            << QStringList{"large", "auth", "xmppWait", "expect:Online", "expect:emitted:0", "complete:true"}
            << QStringList{"true NoError"} << "Online"
            << QStringList{"successfulSignIn", "openHistory", "loadTransfers true", "startQueuedTransfers",
                           "reconciler start " + jid, "userOnline true"}
            << 1 << QStringList{trueLine};
        // completeSignIn still loads the history after the loss, but starts neither queued
        // transfers nor the reconciler and emits nothing, so "false Connection" remains the one
        // emission.
        QTest::newRow("completeSignIn after the connection was lost")
            << QStringList{"large", "auth", "xmppWait", "xmpp:off:3", "complete:false"}
            << QStringList{"false Connection"} << "Offline"
            << QStringList{"successfulSignIn", "openHistory"} + lost + QStringList{"loadTransfers false"} << 1
            << QStringList{};
        // A wanted sign-out adds no online signal; its end is reported by logOutFinished.
        QTest::newRow("sign-out")
            << QStringList{"auth", "xmppWait", "logout", "expect:finished:1"} << QStringList{"true NoError"}
            << "Disconnected" << online + QStringList{"reconciler stop", "stopAllTransfers", "clear", "userClear"}
            << 1 << QStringList{};
        // No sign-out may be reported as finished while transfers are still stopping, and exactly
        // one after "stopped".
        QTest::newRow("sign-out waits for running transfers")
            << QStringList{"auth", "xmppWait", "busy", "logoutAsync", "expect:finished:0", "stopped", "waitFinished",
                           "expect:finished:1"}
            << QStringList{"true NoError"} << "Disconnected"
            << online + QStringList{"reconciler stop", "stopAllTransfers", "clear", "userClear"} << 1 << QStringList{};
        // The events equal those of a sign-out; the difference is the last messaging call, checked
        // at the end of stateMachine.
        QTest::newRow("quitting")
            << QStringList{"auth", "xmppWait", "quit", "expect:finished:1"} << QStringList{"true NoError"}
            << "Disconnected" << online + QStringList{"reconciler stop", "stopAllTransfers", "clear", "userClear"}
            << 1 << QStringList{};
    }
    void stateMachine()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, emissions);
        QFETCH(QString, status);
        QFETCH(QStringList, events);
        QFETCH(int, signIns);
        QFETCH(QStringList, logLines);
        QVERIFY(makeSession());

        for (const QString& step : steps) {
            runStep(step);
            // A failed check in runStep returns from runStep alone, so the loop has to stop here;
            // it also adds the step to the report.
            if (QTest::currentTestFailed())
                QFAIL(qPrintable("at step " + step));
        }
        // Delivers what is still queued, so that an unwanted extra emission shows up in the
        // comparisons below.
        QCoreApplication::processEvents();
        QCOMPARE(onlineEmissions(), emissions);
        QCOMPARE(shipworks_session_impl::statusName(m_session->status()), status);
        QCOMPARE(m_events, events);
        QCOMPARE(m_signIn.signInCount(), signIns);
        // These lines just have to be present: others may occur, and an empty list checks nothing.
        // The events above must match exactly.
        for (const QString& line : logLines)
            QVERIFY2(!m_log->matching(line).isEmpty(), qPrintable(line));
        // A ping failure is reported without the error line.
        QVERIFY(m_log->matching("shipworks_session::Error::PingFailure").isEmpty());

        // The messaging double works in its own thread, so its last call may be recorded late,
        // hence the retry. Quitting has to end with stopXMPP, a plain sign-out with logOut.
        if (steps.contains("quit"))
            QTRY_COMPARE_WITH_TIMEOUT(m_xmpp->calls().last(), QString("stopXMPP"), waitMs);
        else if (steps.contains("logout") || steps.contains("logoutAsync"))
            QTRY_COMPARE_WITH_TIMEOUT(m_xmpp->calls().last(), QString("logOut"), waitMs);
    }

    void signInReachesMessaging_data()
    {
        QTest::addColumn<QString>("jwt");
        QTest::newRow("password") << QString();
        QTest::newRow("token") << QStringLiteral("jwt-for-alice");
    }
    void signInReachesMessaging()
    {
        QFETCH(QString, jwt);
        // The server has to know the token before authenticate uses it. The password row passes an
        // empty jwt and leaves it unused.
        m_signIn.addToken("jwt-for-alice", login);
        QVERIFY(makeSession());
        m_session->authenticate(jwt);
        QTRY_COMPARE_WITH_TIMEOUT(m_online->count(), 1, waitMs);
        QCOMPARE(onlineText(m_online->first()), QString("true NoError"));

        const QByteArray token = m_signIn.lastToken();
        // An empty token would make the log search below match every line, as contains() is true
        // for an empty text; the jwt is guarded there for the same reason.
        QVERIFY(!token.isEmpty());
        const QString expected = QStringLiteral("authenticate %1 %2 %3")
                                     .arg(userID2JabberID(login), QString::fromUtf8(token), source);
        QVERIFY2(m_xmpp->calls().contains(expected), qPrintable(m_xmpp->calls().join('|')));
        QVERIFY(m_xmpp->calls().contains("onThreadStarted XMPP"));
        // The position looked up at the first sign-in reaches the messaging client.
        QTRY_VERIFY_WITH_TIMEOUT(m_xmpp->calls().contains("geoLocationChanged 1.5 2.5"), waitMs);
        // The session never logs a token.
        for (const QString& line : m_log->all())
            QVERIFY2(!line.contains(QString::fromUtf8(token)) && (jwt.isEmpty() || !line.contains(jwt)),
                     qPrintable(line));
    }

    // A session that ends before its position is known takes the look-up with it: nothing of it
    // outlives the session, to answer into another one or to stay behind unfreed.
    void endingGivesUpThePositionLookUp()
    {
        // The answer is held back for ten times the usual wait, so the look-up is still open when
        // the session ends.
        m_fixture.standIn->answerLate("GET", "/ip", 10 * waitMs);
        QVERIFY(makeSession());
        QStringList lookUps;
        // Gone before the list: no later answer writes into it.
        QObject watch;
        const QMetaEnum errors = QMetaEnum::fromType<QNetworkReply::NetworkError>();
        // Listens on the engine's manager, which outlives the session and so can still report the
        // end of the reply.
        connect(m_engine.manager(), &QNetworkAccessManager::finished, &watch, [&lookUps, errors](QNetworkReply* reply) {
            if (reply->url().path() == QLatin1String("/ip"))
                lookUps << QStringLiteral("ended: ") + errors.valueToKey(reply->error());
        });
        m_session->authenticate(QString());
        QTRY_COMPARE_WITH_TIMEOUT(m_online->count(), 1, waitMs);
        const auto asked = [this] {
            const QList<RecordedRequest> requests = m_fixture.standIn->requests();
            return std::any_of(requests.cbegin(), requests.cend(),
                               [](const RecordedRequest& request) { return request.path() == "/ip"; });
        };
        // The request has to have reached the server, otherwise ending the session would have
        // nothing to cancel.
        QTRY_VERIFY_WITH_TIMEOUT(asked(), waitMs);
        QVERIFY(lookUps.isEmpty());

        // Not destroySession: the engine and its manager have to stay to report the cancelled
        // reply.
        endSession();
        const QStringList givenUp{QStringLiteral("ended: OperationCanceledError")};
        QTRY_COMPARE_WITH_TIMEOUT(lookUps, givenUp, waitMs);
    }

    void messagingAndTransfersAreWired()
    {
        QVERIFY(makeSession());
        QVariantMap request{{"id", "7"}};
        // From messaging to transfers: the signal is raised in the messaging thread and handled in
        // another, hence the wait.
        QMetaObject::invokeMethod(m_xmpp, "downloadRequestAvailable", Qt::QueuedConnection,
                                  Q_ARG(QVariantMap, request));
        QTRY_COMPARE_WITH_TIMEOUT(m_transfers->downloadRequests.size(), 1, waitMs);
        QCOMPARE(m_transfers->downloadRequests.first().toMap(), request);

        // The other way, through the connection made by wire. The backslash sequence has to arrive
        // unchanged, and the trailing 7 is the id from the request map.
        emit m_transfers->requestDownload("bob\\40example.com@x", request);
        QTRY_VERIFY_WITH_TIMEOUT(m_xmpp->calls().contains("requestDownload bob\\40example.com@x 7"), waitMs);
    }

    void lostMiddleTierComesBack()
    {
        QVERIFY(makeSession());
        // A short period, so that several pings fit into one wait.
        m_session->setPingPeriod(100);
        m_session->authenticate(QString());
        QTRY_COMPARE_WITH_TIMEOUT(m_online->count(), 1, waitMs);

        // The middle tier and messaging go away while a transfer runs.
        m_fixture.routes.setAnswer("HEAD", "/info", 503, QByteArray());
        // Holds the session in Queuing after the loss until finishStopping, so both states can be
        // observed.
        m_transfers->busy = true;
        QMetaObject::invokeMethod(m_xmpp, "setOnline", Qt::QueuedConnection, Q_ARG(bool, false), Q_ARG(int, 3),
                                  Q_ARG(QString, QString()));
        QTRY_COMPARE_WITH_TIMEOUT(m_online->count(), 2, waitMs);
        QCOMPARE(m_session->status(), shipworks_session_impl::Queuing);
        m_transfers->finishStopping();
        // No wait is needed: finishStopping leads to Offline within the call.
        QCOMPARE(m_session->status(), shipworks_session_impl::Offline);

        // Failing pings keep it offline.
        m_fixture.standIn->clearRequests();
        // The requests were cleared just before, so these two were sent after the loss.
        QVERIFY(m_fixture.standIn->waitForRequests(2, waitMs));
        QCOMPARE(m_session->status(), shipworks_session_impl::Offline);

        // From here the pinger finds a working server again and brings the session back without a
        // call from the test.
        m_fixture.routes.reset();
        QTRY_COMPARE_WITH_TIMEOUT(m_online->count(), 3, waitMs);
        QCOMPARE(onlineEmissions(), QStringList({"true NoError", "false Connection", "true NoError"}));
        QCOMPARE(m_session->status(), shipworks_session_impl::Online);
        // The session cookie was still good: no second sign-in.
        QCOMPARE(m_signIn.signInCount(), 1);
        // Pings carry the session cookie.
        bool withCookie = false;
        for (const RecordedRequest& request : m_fixture.standIn->requests())
            withCookie = withCookie || (request.method == "HEAD" && request.header("Cookie").contains("sid="));
        QVERIFY(withCookie);
    }

    void noKeepAliveWhenSwitchedOff()
    {
        QVERIFY(makeSession(", \"mtPingInterval\": -1"));
        // A short period would make a running pinger show itself quickly; the -1 in the
        // configuration has to win over it.
        m_session->setPingPeriod(20);
        m_session->authenticate(QString());
        QTRY_COMPARE_WITH_TIMEOUT(m_online->count(), 1, waitMs);
        // Sign out and in again: a pinger would have had time for many pings.
        m_session->logOut(false);
        QTRY_COMPARE_WITH_TIMEOUT(m_finished->count(), 1, waitMs);
        // The sign-out cleared these three through the user's clear callback; with an empty source
        // the second authenticate would send nothing.
        m_user->userName = login;
        m_user->secret = password;
        m_user->source = source;
        m_session->authenticate(QString());
        // One emission per sign-in, as the sign-out in between emits none.
        QTRY_COMPARE_WITH_TIMEOUT(m_online->count(), 2, waitMs);
        for (const RecordedRequest& request : m_fixture.standIn->requests())
            QVERIFY(request.method != "HEAD");
        QVERIFY(m_log->matching(" _pingTimer(90sec) timeout").isEmpty());
    }

    void destructionIsBoundedWithThePingerRunning()
    {
        QVERIFY(makeSession());
        m_session->setPingPeriod(50);
        m_session->authenticate(QString());
        QTRY_COMPARE_WITH_TIMEOUT(m_online->count(), 1, waitMs);
        // The pinger has to be at work before the session is destroyed, as that is the case under
        // test.
        QTRY_VERIFY_WITH_TIMEOUT(!m_log->matching(" Ping requested to middleTier").isEmpty(), waitMs);

        // The messaging thread hangs in its stop: the session must still go, without ending it
        // by force.
        FakeXmpp* xmpp = m_xmpp;
        // Set before stopXMPP is requested, so that the thread hangs in that call. The local
        // pointer is needed because m_xmpp is cleared while the double lives on.
        xmpp->stuck = true;
        m_session->xmpp()->stopXMPP();
        QTRY_VERIFY_WITH_TIMEOUT(xmpp->calls().contains("stopXMPP"), waitMs);
        // Becomes null when the thread object is deleted, which is how its late end is noticed
        // below.
        QPointer<QThread> thread = xmpp->thread();
        delete m_session;
        // With no session set, cleanup returns early from endSession, so the spies are released by
        // hand below.
        m_session = nullptr;
        m_xmpp = nullptr;
        QVERIFY(!m_log->matching("XMPP thread fail to quit. Crash may occcur").isEmpty());
        // A thread that still runs shows that the session gave up waiting and did not terminate
        // it.
        QVERIFY(thread && thread->isRunning());

        // Lets the hanging call return, after which the thread ends and is deleted although the
        // session is gone.
        xmpp->released = true;
        QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), waitMs);
        m_online.reset();
        m_finished.reset();
        m_engine.reset();
    }

    void bucketSelection()
    {
        QVERIFY(makeSession());
        m_config.buckets = S3BucketSettings{true, QString()};
        // Automatic discovery without an automatic bucket: empty, and asked again next time.
        QCOMPARE(m_session->selectedS3BucketId(), QString());
        QCOMPARE(m_session->selectedS3BucketId(), QString());
        QCOMPARE(m_config.bucketQuestions, 2);

        // The environment's list is followed: buckets of a later /config answer count.
        m_engine->env()->loadEnvironment(QJsonDocument::fromJson(R"({"buckets": {"buckets": [
            {"name": "Frankfurt", "_id": "hv-fra"}], "autoBucket": {"_id": "hv-auto"}}})").object());
        // The automatic id is used as it stands, even though the one listed bucket has a different
        // id.
        QCOMPARE(m_session->selectedS3BucketId(), QString("hv-auto"));
        m_config.buckets = S3BucketSettings{false, "Frankfurt"};
        QCOMPARE(m_session->selectedS3BucketId(), QString("hv-auto")); // cached
        m_session->resetS3BucketSelection();
        QCOMPARE(m_session->s3BucketHost(), QString("hv-fra") + shipworks_session_impl::s3VirtualHostSuffix);
        // Two questions for the empty results, one for "hv-auto", none for the cached call and one
        // after the reset make 4.
        QCOMPARE(m_config.bucketQuestions, 4);
        QCOMPARE(m_session->s3BucketList().getId("Frankfurt"), QString("hv-fra"));
    }

    // Each session keeps its own newest test session: a new one replaces only that session's
    // previous one, later, and one left at the end goes with its session.
    void testSessionsArePerSession()
    {
        QVERIFY(m_engine.create(m_fixture.standIn->httpUrl()));
        QList<shipworks_session*> makers;
        const auto testParts = [&makers](SessionParts parts) {
            parts.makePerformanceTestSession = [&makers](shipworks_session* session, QObject*) -> QObject* {
                makers << session;
                // Without a parent the object is freed only if the session sees to it, which is
                // what the test observes.
                return new QObject();
            };
            return parts;
        };
        SessionParts otherParts;
        otherParts.makeUser = [] {
            SessionParts::User made;
            made.user.reset(new FakeLoggedInUser());
            return made;
        };
        // Both sessions are held locally and m_session stays null, so cleanup has no session to
        // end.
        std::unique_ptr<shipworks_session_impl> other(static_cast<shipworks_session_impl*>(
            static_cast<shipworks_impl*>(m_engine.get())->createSession(&m_config, testParts(otherParts))));
        QVERIFY(other);
        std::unique_ptr<shipworks_session_impl> own(static_cast<shipworks_session_impl*>(
            static_cast<shipworks_impl*>(m_engine.get())->createSession(&m_config, testParts(otherParts))));

        // deleteLater takes effect when its event is delivered. Sending just those events makes
        // that moment explicit, without running an event loop.
        const auto flush = [] { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); };
        QPointer<QObject> a = own->createPerformanceTestSession();
        QPointer<QObject> b = other->createPerformanceTestSession();
        flush();
        QVERIFY(a && b);
        // The second request to own retires a; b belongs to the other session and has to survive.
        QPointer<QObject> c = own->createPerformanceTestSession();
        QVERIFY(a); // deleted later, not at once
        flush();
        QVERIFY(!a && b && c);
        QCOMPARE(makers, (QList<shipworks_session*>{own.get(), other.get(), own.get()}));
        other.reset();
        flush();
        QVERIFY(!b && c);
        own.reset();
        flush();
        QVERIFY(!c);
        // Both sessions are gone by now, so the engine can follow.
        m_engine.reset();
    }
};

QTEST_MAIN(tst_Session)
#include "tst_Session.moc"
