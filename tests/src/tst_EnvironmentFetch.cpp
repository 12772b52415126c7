#include "Networking/MTServices/MiddleTierFixture.h"

#include "Networking/MTServices/AuthSourcesListRequest.h"
#include "shipworks_env.h"

#include <QtTest>

using namespace mtfixture;

class tst_EnvironmentFetch : public QObject {
    Q_OBJECT
private:
    MiddleTierFixture m_fixture;
    StandInEngine m_engine;
    int m_fired = 0;

    bool makeEngine(const QByteArray& scheme) { return m_engine.create(m_fixture.baseUrl(scheme)); }

    void fetchCounted()
    {
        // The handler list is emptied when a fetch completes, so every counted fetch has to add
        // its handler again, before it starts.
        m_engine->environmentLoadedCallbacks.append([this] { ++m_fired; });
        m_engine->fetchEnvironment();
    }

    QByteArrayList targets() const
    {
        QByteArrayList list;
        for (const RecordedRequest& request : m_fixture.standIn->requests())
            list << request.method + ' ' + request.target;
        return list;
    }

private slots:
    void initTestCase() { QVERIFY(m_fixture.start()); }
    void cleanupTestCase()
    {
        m_engine.reset();
        m_fixture.stop();
    }
    void init()
    {
        m_fixture.reset();
        m_fired = 0;
    }
    // QtTest also calls this after a failed test, so an engine with a fetch still pending cannot
    // reach into the next one.
    void cleanup() { m_engine.reset(); }

    void loaded_data()
    {
        QTest::addColumn<QByteArray>("scheme");
        QTest::addColumn<int>("sourcesStatus");
        QTest::newRow("http") << QByteArray("http") << 200;
        QTest::newRow("https") << QByteArray("https") << 200;
        // The sign-in sources' outcome does not matter.
        QTest::newRow("https, sources failing") << QByteArray("https") << 500;
    }
    void loaded()
    {
        QFETCH(QByteArray, scheme);
        QFETCH(int, sourcesStatus);
        QVERIFY(makeEngine(scheme));
        if (sourcesStatus != 200)
            m_fixture.routes.setAnswer("GET", "/login/sources", sourcesStatus, QByteArray());
        fetchCounted();
        QVERIFY(!m_engine->isEnvironmentLoaded());
        QTRY_COMPARE_WITH_TIMEOUT(m_fired, 1, waitMs);

        QVERIFY(m_engine->isEnvironmentLoaded());
        QVERIFY(!m_engine->isEnvironmentFailed());
        QCOMPARE(targets(), QByteArrayList({"GET /config", "GET /login/sources"}));
        // The answer was applied, and the handlers were called once and dropped.
        QCOMPARE(m_engine->env()->xmppHost(), QString("xmpp.standin.test"));
        QCOMPARE(m_engine->env()->mtPingInterval(), -1);
        // A 500 for the sources leaves them invalid, yet the environment above still counts as
        // loaded.
        QCOMPARE(AuthSourcesListRequest::sources().isValid(), sourcesStatus == 200);
        QCOMPARE(m_engine->environmentLoadedCallbacks.size(), size_t(0));
    }

    void failed_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // The body is valid JSON, so the status alone has to cause the failure.
        QTest::newRow("error status") << 503 << QByteArray("{\"XMPP\":\"x\"}");
        QTest::newRow("not JSON") << 200 << QByteArray("<html>");
        QTest::newRow("empty object") << 200 << QByteArray("{}");
    }
    void failed()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QVERIFY(makeEngine("http"));
        m_fixture.routes.setAnswer("GET", "/config", status, body);
        fetchCounted();
        QTRY_COMPARE_WITH_TIMEOUT(m_fired, 1, waitMs);
        QVERIFY(m_engine->isEnvironmentFailed());
        QVERIFY(!m_engine->isEnvironmentLoaded());
        // A failed config ends the fetch: the sources are not requested, but the handlers still
        // run.
        QCOMPARE(targets(), QByteArrayList({"GET /config"}));
        QCOMPARE(m_engine->environmentLoadedCallbacks.size(), size_t(0));
    }

    void failedFlagStaysUntilTheNextFetchCompletes()
    {
        QVERIFY(makeEngine("http"));
        m_fixture.routes.setAnswer("GET", "/config", 500, QByteArray());
        fetchCounted();
        QTRY_COMPARE_WITH_TIMEOUT(m_fired, 1, waitMs);
        QVERIFY(m_engine->isEnvironmentFailed());

        m_fixture.routes.reset();
        m_fixture.standIn->script("GET", "/login/sources", ScriptedAnswer(200, "[]").holdUntilReleased("sources"));
        fetchCounted();
        // The failed fetch sent only /config, the second sends /config and /login/sources: 1 + 2 =
        // 3. The third request arriving means the new config was already answered.
        QVERIFY(m_fixture.standIn->waitForRequests(3, waitMs));
        // Both flags still describe the first fetch, because the held sources keep the second from
        // completing.
        QVERIFY(m_engine->isEnvironmentFailed());
        QVERIFY(!m_engine->isEnvironmentLoaded());
        m_fixture.standIn->release("sources");
        QTRY_COMPARE_WITH_TIMEOUT(m_fired, 2, waitMs);
        QVERIFY(!m_engine->isEnvironmentFailed());
        QVERIFY(m_engine->isEnvironmentLoaded());
    }

    void handlerAddedWhileFiringWaitsForTheNextFetch()
    {
        QVERIFY(makeEngine("https"));
        int late = 0;
        m_engine->environmentLoadedCallbacks.append([this, &late] {
            ++m_fired;
            // Appends to the list while its handlers are being called.
            m_engine->environmentLoadedCallbacks.append([&late] { ++late; });
        });
        m_engine->fetchEnvironment();
        QTRY_COMPARE_WITH_TIMEOUT(m_fired, 1, waitMs);
        // Together with the size below, this shows that the new handler neither ran in the same
        // round nor was lost when the list was emptied.
        QCOMPARE(late, 0);
        QCOMPARE(m_engine->environmentLoadedCallbacks.size(), size_t(1));

        m_engine->fetchEnvironment();
        QTRY_COMPARE_WITH_TIMEOUT(late, 1, waitMs);
        QCOMPARE(m_fired, 1);
        QCOMPARE(m_engine->environmentLoadedCallbacks.size(), size_t(0));
    }

    void engineGoneWhileFetching()
    {
        QVERIFY(makeEngine("http"));
        m_fixture.standIn->script("GET", "/config", ScriptedAnswer(200, "{\"XMPP\":\"x\"}").holdUntilReleased("config"));
        fetchCounted();
        // The request must have reached the server before the engine is destroyed, or nothing
        // would be in flight.
        QVERIFY(m_fixture.standIn->waitForRequests(1, waitMs));
        m_engine.reset();
        m_fixture.standIn->release("config");
        // An absent call cannot be polled for, so the event loop runs for a fixed 50 ms in which a
        // late answer could still raise m_fired.
        QTest::qWait(50);
        QCOMPARE(m_fired, 0);
    }
};

QTEST_GUILESS_MAIN(tst_EnvironmentFetch)
#include "tst_EnvironmentFetch.moc"
