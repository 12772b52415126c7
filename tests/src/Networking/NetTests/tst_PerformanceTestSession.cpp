#include "NetCheckLog.h"
#include "SpeedTestRig.h"

#include "Networking/NetTests/PerformanceTestSession.h"
#include "Networking/NetTests/PredeterminedTest.h"
#include "Networking/NetTests/UploadTest.h"

#include <QPointer>
#include <QtTest>

using namespace speedtest;

class tst_PerformanceTestSession : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void offlineTransferTestsFail_data();
    void offlineTransferTestsFail();
    void udtConnectAlwaysFails();
    void pausingAndRestarting_data();
    void pausingAndRestarting();
    void downloadFollowsLiveUploadTest();
    void rememberedIdentifiersComeFirst();
    void uploadBeforeBeginIsNotWatched();

private:
    // A watched or unwatched upload test that has registered its file and is held on its part.
    QPointer<NetworkTest> heldUpload(QString& fileId);
    // Starts a download test and gives the file id it asked for, or its report when it ended
    // without asking.
    QVariantMap runDownload(QStringList& askedIds);

    Rig m_rig;
    RigSession m_session;
    QPointer<PerformanceTestSession> m_tests;
};

void tst_PerformanceTestSession::initTestCase()
{
    QVERIFY(m_rig.start());
}

void tst_PerformanceTestSession::cleanupTestCase()
{
    m_rig.stop();
}

void tst_PerformanceTestSession::init()
{
    m_rig.reset();
    m_session.user.isOnline = true;
    m_session.transfers_.calls.clear();
    m_tests = new PerformanceTestSession(&m_session, m_rig.site.get());
}

void tst_PerformanceTestSession::cleanup()
{
    m_rig.s3->releaseStalls();
    delete m_tests.data();
    QTest::qWait(100);
}

void tst_PerformanceTestSession::offlineTransferTestsFail_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<QString>("name");
    QTest::newRow("upload") << true << "UPLOAD_HTTP";
    QTest::newRow("download") << false << "DOWNLOAD_HTTP";
}

// Without a user online the speed tests are a fixed failure under their own name; nothing reaches
// the network.
void tst_PerformanceTestSession::offlineTransferTestsFail()
{
    QFETCH(bool, upload);
    QFETCH(QString, name);
    m_session.user.isOnline = false;
    m_tests->beginSession(true);
    NetworkTest* test = upload ? m_tests->createUploadTest(10240) : m_tests->createDownloadTest(10240);
    QVERIFY(qobject_cast<PredeterminedTest*>(test));
    QCOMPARE(test->name(), name);
    Reports reports(test);
    test->start();
    QCOMPARE(reports.finished.size(), 0);
    QVERIFY(reports.waitFinished());
    QCOMPARE(reports.last(), (QVariantMap{{"result", "error"}}));
    QCOMPARE(m_rig.standIn.requests().size(), 0);
}

void tst_PerformanceTestSession::udtConnectAlwaysFails()
{
    m_session.user.isOnline = true;
    NetworkTest* test = m_tests->createRelayUDTConnectTest();
    QCOMPARE(test->name(), QStringLiteral("PROTOCOL_CONNECTION_UDT"));
    Reports reports(test);
    test->start();
    QVERIFY(reports.waitFinished());
    QCOMPARE(reports.last(), (QVariantMap{{"result", "error"}}));
}

void tst_PerformanceTestSession::pausingAndRestarting_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("calls");
    const QString stop = QStringLiteral("stopAllTransfers");
    const QString restart = QStringLiteral("startQueuedTransfers");
    QTest::newRow("never begun") << QStringList{} << QStringList{restart};
    QTest::newRow("begun without pausing") << QStringList{"begin", "end"} << QStringList{restart};
    QTest::newRow("paused twice") << QStringList{"pause", "pause"} << QStringList{stop, stop, restart};
    // Ending the session restarts nothing; tests can still be made after it.
    QTest::newRow("paused, ended, more tests") << QStringList{"pause", "end", "make"} << QStringList{stop, restart};
}

// Only the test session's destruction lets the queued transfers run again, whether or not it
// paused them.
void tst_PerformanceTestSession::pausingAndRestarting()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, calls);
    NetCheckLog log;
    for (const QString& step : steps) {
        if (step == "begin")
            m_tests->beginSession(false);
        else if (step == "pause")
            m_tests->beginSession(true);
        else if (step == "end")
            m_tests->endSession();
        else if (step == "make")
            delete m_tests->createRelayUDTConnectTest();
    }
    QCOMPARE(m_session.transfers_.calls, calls.mid(0, calls.size() - 1));
    m_tests->destroy();
    QVERIFY(m_tests);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!m_tests);
    QCOMPARE(m_session.transfers_.calls, calls);
    QVERIFY(log.lines().contains(QStringLiteral("session destroyed")));
    if (steps.contains("pause"))
        QVERIFY(log.lines().contains(QStringLiteral("session started, pausing transfer: true")));
}

QPointer<NetworkTest> tst_PerformanceTestSession::heldUpload(QString& fileId)
{
    m_rig.s3->addPartFault(S3Routes::PartFault::Hold, 0, 1);
    const int puts = m_rig.requestsTo("PUT", "/s3/");
    QPointer<NetworkTest> upload = m_tests->createUploadTest(10240);
    upload->start();
    if (!m_rig.waitForRequestsTo("PUT", "/s3/", puts + 1))
        return nullptr;
    fileId = static_cast<UploadTest*>(upload.data())->fileId();
    return upload;
}

QVariantMap tst_PerformanceTestSession::runDownload(QStringList& askedIds)
{
    QPointer<NetworkTest> download = m_tests->createDownloadTest(10240);
    Reports reports(download);
    const int before = m_rig.downloadedIds().size();
    download->start();
    if (reports.finished.isEmpty()) {
        QDeadlineTimer deadline(waitMs);
        while (m_rig.downloadedIds().size() == before && !deadline.hasExpired())
            QTest::qWait(10);
        download->abort();
    }
    askedIds = m_rig.downloadedIds().mid(before);
    return reports.finished.isEmpty() ? QVariantMap() : reports.last();
}

// A watched upload test that has not reported yet lends the download test what it knows so far.
void tst_PerformanceTestSession::downloadFollowsLiveUploadTest()
{
    m_tests->beginSession(false);
    QString fileId;
    QPointer<NetworkTest> upload = heldUpload(fileId);
    QVERIFY(upload);
    QVERIFY(!fileId.isEmpty());
    QStringList asked;
    runDownload(asked);
    QCOMPARE(asked, QStringList{fileId});
}

// What a finished upload test reported wins over a newer upload test that is still running.
void tst_PerformanceTestSession::rememberedIdentifiersComeFirst()
{
    m_tests->beginSession(false);
    NetworkTest* first = m_tests->createUploadTest(10240);
    Reports firstReports(first);
    first->start();
    QVERIFY(firstReports.waitFinished());
    const QString firstId = firstReports.last().value("fileId").toString();
    QVERIFY(!firstId.isEmpty());

    QString secondId;
    QVERIFY(heldUpload(secondId));
    QVERIFY(!secondId.isEmpty() && secondId != firstId);
    QStringList asked;
    runDownload(asked);
    QCOMPARE(asked, QStringList{firstId});
}

// An upload test made before the session began is neither remembered nor lent, even while alive.
void tst_PerformanceTestSession::uploadBeforeBeginIsNotWatched()
{
    QString fileId;
    QPointer<NetworkTest> upload = heldUpload(fileId);
    QVERIFY(upload);
    m_tests->beginSession(false);
    QStringList asked;
    const QVariantMap report = runDownload(asked);
    QVERIFY(asked.isEmpty());
    QCOMPARE(report.value("error").toString(), QStringLiteral("missing fileId for test download"));

    // Its report, once it comes, is not remembered either.
    Reports reports(upload);
    m_rig.s3->releaseStalls();
    QVERIFY(reports.waitFinished());
    QCOMPARE(reports.last().value("fileId").toString(), fileId);
    runDownload(asked);
    QVERIFY(asked.isEmpty());
}

QTEST_MAIN(tst_PerformanceTestSession)
#include "tst_PerformanceTestSession.moc"
