#include "SpeedTestRig.h"

#include "Networking/NetTests/DownloadTest.h"
#include "Networking/NetTests/PerformanceTestSession.h"
#include "Networking/NetTests/UploadTest.h"
#include "Networking/TransferClient/TransferClient.h"

#include "shipworks_env.h"

#include <QPointer>
#include <QTimer>
#include <QtTest>

using namespace speedtest;

class tst_TransferTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void uploadThenDownloadThroughSession_data();
    void uploadThenDownloadThroughSession();
    void downloadWithoutFileIdEndsInStart();
    void timeLimitEndsWithOk();
    void abortReportsThroughActions();
    void uploadErrorStopsEveryPart();
    void slowPartsTakeOneActionEach();

private:
    Rig m_rig;
    RigSession m_session;
    std::unique_ptr<PerformanceTestSession> m_tests;
};

void tst_TransferTest::initTestCase()
{
    // Megabyte parts in the engine's own layout too: an upload test of a few megabytes starts
    // several actions at once, as a large one does with the service's parts.
    const QJsonObject smallParts{{"maxSinglepartSize", 1000000}, {"defaultPartSize", 1000000}};
    QVERIFY(m_rig.start(QJsonObject{{"s3Config", smallParts}}));
}

void tst_TransferTest::cleanupTestCase()
{
    m_rig.stop();
}

void tst_TransferTest::init()
{
    m_rig.reset();
    m_session.user.isOnline = true;
    m_tests = std::make_unique<PerformanceTestSession>(&m_session, m_rig.site.get());
    m_tests->beginSession(false);
}

void tst_TransferTest::cleanup()
{
    m_rig.s3->releaseStalls();
    m_tests.reset();
    // Let aborted actions end before the next test function.
    QTest::qWait(100);
}

void tst_TransferTest::uploadThenDownloadThroughSession_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("partSize");
    QTest::addColumn<bool>("slowPart");
    QTest::newRow("one part") << qint64(10240) << qint64(S3Routes::DefaultPartSize) << false;
    // One part held back for over two seconds: the test samples while the others are done.
    QTest::newRow("nine parts, one slow") << qint64(8500000) << qint64(1000000) << true;
}

// The download finds what the upload left through the test session, after the upload test has
// gone; both move every byte and report "ok" with their figures.
void tst_TransferTest::uploadThenDownloadThroughSession()
{
    QFETCH(qint64, size);
    QFETCH(qint64, partSize);
    QFETCH(bool, slowPart);
    m_rig.s3->setPartSize(partSize);
    if (slowPart) {
        m_rig.s3->addPartFault(S3Routes::PartFault::Hold, 0, 1);
        QTimer::singleShot(2300, this, [this] { m_rig.s3->releaseStalls(); });
    }

    QPointer<NetworkTest> upload = m_tests->createUploadTest(size);
    QVERIFY(qobject_cast<UploadTest*>(upload.data()));
    QCOMPARE(upload->name(), QStringLiteral("UPLOAD_HTTP"));
    Reports up(upload);
    upload->start();
    QVERIFY(up.waitFinished());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!upload);

    const QVariantMap upReport = up.last();
    QCOMPARE(upReport.value("result").toString(), QStringLiteral("ok"));
    const QString fileId = upReport.value("fileId").toString();
    QVERIFY(!fileId.isEmpty());
    QCOMPARE(upReport.value("bucketId").toString(), siteBucket);
    QCOMPARE(m_rig.s3->registration(fileId).value("bucketId").toString(), siteBucket);
    QCOMPARE(upReport.value("sendRate").toDouble(), 0.0); // HTTP carries no connection figures
    QVERIFY(upReport.contains("recvRate"));
    QVERIFY(!upReport.contains("timeout"));
    const QVariantMap upFigures = upReport.value("report").toMap();
    QCOMPARE(upFigures.value("transferredBytes").toLongLong(), size);
    QCOMPARE(upFigures.value("totalBytes").toLongLong(), size);
    QCOMPARE(m_rig.s3->storedParts(fileId).size(), int((size + partSize - 1) / partSize));
    // Also a transfer that ends before the first tick has its figures.
    QVERIFY(upFigures.value("avg").toLongLong() > 0);
    QVERIFY(upFigures.value("peak").toLongLong() > 0);
    if (slowPart) {
        QVERIFY(up.progress.size() >= 2);
        for (const QList<QVariant>& progress : up.progress)
            QCOMPARE(progress.at(0).toString(), QStringLiteral("UPLOAD_HTTP"));
        QCOMPARE(upFigures.value("speeds").toList().size(), 21);
    }

    QPointer<NetworkTest> download = m_tests->createDownloadTest(size);
    QVERIFY(qobject_cast<DownloadTest*>(download.data()));
    QCOMPARE(download->name(), QStringLiteral("DOWNLOAD_HTTP"));
    Reports down(download);
    download->start();
    QVERIFY(down.waitFinished());
    const QVariantMap downReport = down.last();
    QCOMPARE(downReport.value("result").toString(), QStringLiteral("ok"));
    QVERIFY(downReport.contains("sendRate") && downReport.contains("recvRate"));
    QVERIFY(!downReport.contains("fileId"));
    const QVariantMap downFigures = downReport.value("report").toMap();
    QCOMPARE(downFigures.value("transferredBytes").toLongLong(), size);
    QVERIFY(downFigures.value("avg").toLongLong() > 0);
    QVERIFY(downFigures.value("peak").toLongLong() > 0);
    QCOMPARE(m_rig.downloadedIds(), QStringList{fileId});
}

// Nothing to fetch: the client's refusal ends the test before start returns.
void tst_TransferTest::downloadWithoutFileIdEndsInStart()
{
    QPointer<NetworkTest> download = m_tests->createDownloadTest(10240);
    Reports down(download);
    download->start();
    QCOMPARE(down.finished.size(), 1);
    const QVariantMap report = down.last();
    QCOMPARE(report.value("result").toString(), QStringLiteral("error"));
    QCOMPARE(report.value("error").toString(), QStringLiteral("missing fileId for test download"));
    QCOMPARE(report.value("code").toUInt(), 10003u);
    // The refused part takes its bytes back; the parts it stopped keep what they sent.
    const qlonglong transferred = report.value("report").toMap().value("transferredBytes").toLongLong();
    QVERIFY2(transferred >= 0
                 && transferred <= (shipworks::instance()->env()->numOfConcurrentHTTPReqs() - 1) * 1000000LL,
             qPrintable(QString::number(transferred)));
    download->start();
    QCOMPARE(down.finished.size(), 1);
    QCOMPARE(m_rig.requestsTo("GET", "/"), 0);
}

// Past its limit a test ends "ok" with what it has measured, and the client stops its actions:
// their ends add no second report.
void tst_TransferTest::timeLimitEndsWithOk()
{
    m_rig.s3->addPartFault(S3Routes::PartFault::Hold, 0, 1);
    QPointer<NetworkTest> upload = m_tests->createUploadTest(10240);
    static_cast<TransferTest*>(upload.data())->setTimeLimit(300);
    Reports up(upload);
    upload->start();
    QVERIFY(m_rig.waitForRequestsTo("PUT", "/s3/", 1));
    QVERIFY(up.waitFinished());
    const QVariantMap report = up.last();
    QCOMPARE(report.value("result").toString(), QStringLiteral("ok"));
    QCOMPARE(report.value("timeout").toBool(), true);
    QCOMPARE(report.value("report").toMap(), up.progress.last().at(1).toMap());
    QVERIFY(!report.contains("fileId"));

    m_rig.s3->releaseStalls();
    QTest::qWait(300);
    QCOMPARE(up.finished.size(), 1);
    QVERIFY(!upload);
}

// An abort says nothing itself; the aborted actions bring the report.
void tst_TransferTest::abortReportsThroughActions()
{
    m_rig.s3->setPartSize(1000000);
    m_rig.s3->addPartFault(S3Routes::PartFault::Hold, 0, 3);
    QPointer<NetworkTest> upload = m_tests->createUploadTest(3000000);
    Reports up(upload);
    upload->start();
    QVERIFY(m_rig.waitForRequestsTo("PUT", "/s3/", 1));
    upload->abort();
    QCOMPARE(up.finished.size(), 0);
    QVERIFY(up.waitFinished());
    const QVariantMap report = up.last();
    QCOMPARE(report.value("result").toString(), QStringLiteral("error"));
    QCOMPARE(report.value("code").toUInt(), 10000u);
    // The registration had answered: the report names the stored file.
    QVERIFY(!report.value("fileId").toString().isEmpty());
    QCOMPARE(report.value("bucketId").toString(), siteBucket);
    QCOMPARE(up.finished.size(), 1);
}

// One refused part stops the whole upload test at once; the report names that refusal, not the
// cancellation of the parts it stopped.
void tst_TransferTest::uploadErrorStopsEveryPart()
{
    m_rig.s3->setPartSize(1000000);
    m_rig.s3->addPartFault(S3Routes::PartFault::Status, 403, 1);
    m_rig.s3->addPartFault(S3Routes::PartFault::Hold, 0, 8);
    QPointer<NetworkTest> upload = m_tests->createUploadTest(9000000);
    Reports up(upload);
    upload->start();
    QVERIFY(up.waitFinished());
    const QVariantMap report = up.last();
    QCOMPARE(report.value("result").toString(), QStringLiteral("error"));
    QVERIFY2(report.value("code").toUInt() != 0 && report.value("code").toUInt() != 10000,
             qPrintable(report.value("error").toString()));
    QVERIFY(!report.value("error").toString().isEmpty());
    // The refused part takes its bytes back; the parts it stopped keep what they sent.
    const qlonglong transferred = report.value("report").toMap().value("transferredBytes").toLongLong();
    QVERIFY2(transferred >= 0
                 && transferred <= (shipworks::instance()->env()->numOfConcurrentHTTPReqs() - 1) * 1000000LL,
             qPrintable(QString::number(transferred)));
    QVERIFY(m_rig.requestsTo("PUT", "/s3/") <= shipworks::instance()->env()->numOfConcurrentHTTPReqs());
    QCOMPARE(up.finished.size(), 1);
}

// Slowed storage keeps the last parts on the wire while the first actions end: an ending action
// is followed by another only while some part is neither stored nor under way, so the test runs
// one action per part.
void tst_TransferTest::slowPartsTakeOneActionEach()
{
    const int parts = 9;
    m_rig.s3->setPartSize(1000000);
    m_rig.s3->addPartFault(S3Routes::PartFault::Slow, 2000000, -1);
    QSignalSpy actionsEnded(m_rig.site->transferClient(), &TransferClient::testActionFinished);
    QPointer<NetworkTest> upload = m_tests->createUploadTest(parts * 1000000);
    Reports up(upload);
    upload->start();
    QVERIFY(up.waitFinished());

    const QVariantMap report = up.last();
    QCOMPARE(report.value("result").toString(), QStringLiteral("ok"));
    QCOMPARE(m_rig.s3->storedParts(report.value("fileId").toString()).size(), parts);
    QCOMPARE(m_rig.requestsTo("PUT", "/s3/"), parts);
    // Every action ends once, and the test reports only after the last one.
    QCOMPARE(actionsEnded.size(), parts);
}

QTEST_MAIN(tst_TransferTest)
#include "tst_TransferTest.moc"
