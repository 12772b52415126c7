#include "Networking/MTServices/MiddleTierFixture.h"

#include "Networking/MTServices/SharedCookieJar.h"
#include "Pinger.h"

#include <QNetworkCookie>
#include <QNetworkReply>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace mtfixture;

namespace {
template <typename T>
QList<T> times(int count, T value)
{
    QList<T> list;
    for (int i = 0; i < count; ++i)
        list << value;
    return list;
}

// Receives the pinger's verdicts in the test's thread: a spy on the pinger itself would be
// appended to in the pinger's thread while the test reads it.
class StatusRelay : public QObject {
    Q_OBJECT
signals:
    void status(int i_error, QString i_errorString);
};
} // namespace

// The pinger runs in a thread of its own against a stand-in whose HEAD /info moves the
// pinger's clock by the time each answer is to take, so slow replies need no real waiting.
class tst_Pinger : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<ServiceStandIn> m_standIn;
    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<shipworks> m_engine;
    std::unique_ptr<LogCapture> m_log;
    QThread m_thread;
    Pinger* m_pinger = nullptr;
    SharedCookieJar* m_jar = nullptr;
    StatusRelay m_relay;

    // Set by the test, read by the stand-in's thread.
    std::mutex m_mutex;
    std::condition_variable m_released;
    QList<qint64> m_elapsed; // per request, in order
    QList<int> m_status;
    bool m_hold = false;
    bool m_release = false;
    std::atomic<qint64> m_now{1000000};
    std::atomic<int> m_served{0};

    void makeEngine(const QByteArray& extra = QByteArray())
    {
        m_data = std::make_unique<QTemporaryDir>();
        QVERIFY(m_data->isValid());
        QVERIFY(writeFile(m_data->filePath("Config.cfg"),
                          "{\"MiddleTier\": \"" + m_standIn->httpUrl().toUtf8() + "\"" + extra + "}"));
        m_engine.reset(shipworks::create(QStringLiteral("live"), m_data->path()));
    }

    void startPinger(int period)
    {
        m_pinger = new Pinger();
        m_pinger->setPingPeriod(period);
        m_pinger->setClock([this] { return m_now.load(); });
        m_pinger->moveToThread(&m_thread);
        connect(&m_thread, &QThread::started, m_pinger, &Pinger::init);
        connect(&m_thread, &QThread::finished, m_pinger, &QObject::deleteLater);
        connect(m_pinger, &Pinger::pingStatus, &m_relay, &StatusRelay::status, Qt::QueuedConnection);
        m_thread.start();
        QMetaObject::invokeMethod(m_pinger, "start", Qt::QueuedConnection,
                                  Q_ARG(QNetworkCookieJar*, m_jar));
    }

    int responses() const { return m_log->matching(" _pingRequest response received").size(); }

    // One ping, run to its reply and its verdict, if any, delivered here.
    void pingOnce()
    {
        const int before = responses();
        QMetaObject::invokeMethod(m_pinger, "ping", Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(responses() > before, waitMs);
        // The reply's handler has ended once the pinger's thread runs what is queued after it.
        QMetaObject::invokeMethod(m_pinger, [] {}, Qt::BlockingQueuedConnection);
        QCoreApplication::processEvents();
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setApplicationName(QStringLiteral("Halvoren"));
        m_standIn = std::make_unique<ServiceStandIn>();
        QVERIFY(m_standIn->start());
        m_standIn->addRoute("HEAD", "/info", [this](const httplib::Request&, httplib::Response& response) {
            std::unique_lock<std::mutex> lock(m_mutex);
            const int index = m_served++;
            m_now += m_elapsed.value(index, 0);
            response.status = m_status.value(index, 200);
            if (m_hold)
                m_released.wait_for(lock, std::chrono::seconds(30), [this] { return m_release; });
        });
    }
    void cleanupTestCase()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_release = true;
        }
        m_released.notify_all();
        m_standIn->stop();
    }
    void init()
    {
        m_log = std::make_unique<LogCapture>();
        m_standIn->clearRequests();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_elapsed.clear();
        m_status.clear();
        m_hold = false;
        m_release = false;
        m_served = 0;
        m_jar = new SharedCookieJar(this);
    }
    void cleanup()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_release = true;
        }
        m_released.notify_all();
        m_thread.quit();
        m_thread.wait();
        m_pinger = nullptr;
        delete m_jar;
        m_jar = nullptr;
        m_engine.reset();
        m_log.reset();
    }

    // Reply times and statuses per ping, and the verdicts expected from them.
    void slowReplies_data()
    {
        QTest::addColumn<QList<qint64>>("elapsed");
        QTest::addColumn<QList<int>>("status");
        QTest::addColumn<QList<int>>("reported");

        const QList<qint64> nineSlow = times<qint64>(9, 24001);
        QTest::newRow("fast reply at 80% of 30 s") << QList<qint64>{24000} << QList<int>{200} << QList<int>{0};
        QTest::newRow("slow reply just above") << QList<qint64>{24001} << QList<int>{200} << QList<int>{};
        QTest::newRow("fast failure is reported with its code")
            << QList<qint64>{10} << QList<int>{503} << QList<int>{int(QNetworkReply::ServiceUnavailableError)};
        QTest::newRow("server error keeps its code")
            << QList<qint64>{10} << QList<int>{500} << QList<int>{int(QNetworkReply::InternalServerError)};
        QTest::newRow("nine slow swallowed, the tenth reported")
            << nineSlow + QList<qint64>{30000} << times<int>(9, 200) + QList<int>{503}
            << QList<int>{int(QNetworkReply::ServiceUnavailableError)};
        QTest::newRow("the count starts again after a report")
            << times<qint64>(19, 24001) << times<int>(19, 200) << QList<int>{0};
        QTest::newRow("a fast reply between slow ones resets the count")
            << times<qint64>(8, 24001) + QList<qint64>{5} + nineSlow + QList<qint64>{24001}
            << times<int>(19, 200) << QList<int>{0, 0};
    }
    void slowReplies()
    {
        QFETCH(QList<qint64>, elapsed);
        QFETCH(QList<int>, status);
        QFETCH(QList<int>, reported);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_elapsed = elapsed;
            m_status = status;
        }
        makeEngine();
        // No ping of its own during the test: every ping is triggered.
        startPinger(3600000);
        QSignalSpy spy(&m_relay, &StatusRelay::status);
        for (int i = 0; i < elapsed.size(); ++i) {
            pingOnce();
            if (QTest::currentTestFailed())
                return;
        }
        QList<int> codes;
        for (const QList<QVariant>& arguments : spy)
            codes << arguments.at(0).toInt();
        QCOMPARE(codes, reported);
        for (const QList<QVariant>& arguments : spy)
            QCOMPARE(arguments.at(1).toString().isEmpty(), arguments.at(0).toInt() == 0);
    }

    void abortedRequestCountsAsSlow()
    {
        makeEngine(", \"mtPingInterval\": 300");
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_elapsed = times<qint64>(9, 241) + QList<qint64>{400};
        }
        startPinger(3600000);
        QSignalSpy spy(&m_relay, &StatusRelay::status);
        for (int i = 0; i < 9; ++i)
            pingOnce();
        QCOMPARE(spy.count(), 0);
        // The tenth hangs until the request timeout aborts it.
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_hold = true;
        }
        QMetaObject::invokeMethod(m_pinger, "ping", Qt::QueuedConnection);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, waitMs);
        QCOMPARE(spy.first().at(0).toInt(), int(QNetworkReply::OperationCanceledError));
        QVERIFY(!m_log->matching(" _pingRequestTimer(30sec) timeout _pingRequest still active now aborted ").isEmpty());
    }

    void pingsFollowThePeriodWithTheSessionCookie()
    {
        makeEngine();
        QVERIFY(m_jar->setCookiesFromUrl({QNetworkCookie("sid", "session-42")}, QUrl(m_standIn->httpUrl() + "/")));
        startPinger(30);
        QVERIFY(m_standIn->waitForRequests(3, waitMs));
        for (const RecordedRequest& request : m_standIn->takeRequests()) {
            QCOMPARE(request.method, QByteArray("HEAD"));
            QCOMPARE(request.path(), QByteArray("/info"));
            QVERIFY(request.header("Cookie").contains("sid=session-42"));
        }
        // The jar stays with its owner.
        QCOMPARE(m_jar->parent(), this);
        // Muted: no request log lines.
        QVERIFY(m_log->matching("PingRequest execute").isEmpty());

        QMetaObject::invokeMethod(m_pinger, "stop", Qt::BlockingQueuedConnection);
        m_standIn->clearRequests();
        QVERIFY(!m_standIn->waitForRequests(1, 300));
    }

    // As when the session goes with a ping in flight: the pinger's thread ends and the pinger is
    // deleted by it. The request goes with it, without a verdict.
    void destroyedDuringAPing()
    {
        makeEngine();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_hold = true;
        }
        startPinger(3600000);
        QSignalSpy spy(&m_relay, &StatusRelay::status);
        QSignalSpy destroyed(m_pinger, &QObject::destroyed);
        QMetaObject::invokeMethod(m_pinger, "ping", Qt::QueuedConnection);
        QVERIFY(m_standIn->waitForRequests(1, waitMs));
        m_thread.quit();
        QVERIFY(m_thread.wait(waitMs));
        QCOMPARE(destroyed.count(), 1);
        m_pinger = nullptr;
        QCoreApplication::processEvents();
        QCOMPARE(spy.count(), 0);
    }
};

QTEST_MAIN(tst_Pinger)
#include "tst_Pinger.moc"
