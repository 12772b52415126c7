#include "AccountK7TransferRoutes.h"
#include "TransferStandIn.h"
#include "TransfersContainerFixture.h"
#include "Xhr/PageMaps/XhrMap.h"
#include "Xhr/Store/HVDjangoModelProxy.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/PeerMaps.h"
#include "Xhr/Transfers/Upload.h"

#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>

using namespace containertest;
using transfertest::md5Of;
using transfertest::pattern;
using transfertest::readFile;
using transfertest::writeFile;

namespace {
const QString bob = userID2JabberID(QStringLiteral("bob@example.com"));

// What the page reads of a download's check: "checking", "awaitingSender" or nothing.
QString fileCheckOf(Transfer* transfer)
{
    return transferToXhrMap(transfer).value(QStringLiteral("fileCheck")).toString();
}

// The reports the spy saw that went to bob, as maps.
QList<QVariantMap> reportsToBob(const QSignalSpy& reports)
{
    QList<QVariantMap> found;
    for (const QList<QVariant>& report : reports) {
        if (report.at(0).toString() == bob)
            found << report.at(1).toMap();
    }
    return found;
}
} // namespace

// The sender computes its files' digests while it uploads, and they may come after the
// recipient's last byte: the recipient waits for them, and its download reads received only
// once its files match them, whatever happens to either side meanwhile. The sender sees to it
// that they come: after its upload completed, after its restart, and when the recipient asks.
class tst_LateDigests : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void downloadWaitsForTheDigestsThenChecks_data();
    void downloadWaitsForTheDigestsThenChecks();
    void everyPathThroughTheWait_data();
    void everyPathThroughTheWait();
    void senderGivesDigestsThatCameLate_data();
    void senderGivesDigestsThatCameLate();
    void completedUploadAnswersARecipientThatWaits();
    void withoutValidationNothingWaits();

private:
    // bob's download of one file of content, that storage holds whole; his report names the
    // file's digest with the text given (empty: not computed yet). Registered and running.
    Download* runningDownload(const QString& name, const QByteArray& content, const QString& digest);
    // Waits until every byte of the download is written and no action runs.
    static bool allArrived(Download* download);
    // A report of bob's upload about the download: complete, every byte stored, with the digest.
    QVariantMap senderReport(Download* download, const QString& digest) const;
    // An upload of one file to bob, completed through the stand-in, its checksums not computed.
    Upload* completedUpload(const QString& name, const QByteArray& content);
    // The program ended and started again: the history written out and read by a new container.
    void restart();

    QTemporaryDir m_folder;
    TransferStandIn m_service;
    AccountK7TransferRoutes m_account;
    Engine m_engine;
    std::unique_ptr<Helper> m_helper;
    std::unique_ptr<TransfersContainer> m_container;
    std::unique_ptr<QSignalSpy> m_reports;
    int m_serial = 0;
};

void tst_LateDigests::initTestCase()
{
    qRegisterMetaType<TransferStatus>("TransferStatus");
    QVERIFY(m_folder.isValid());
    m_account.install(m_service.standIn);
    QVERIFY(m_service.start(m_folder.filePath(QStringLiteral("service"))));
    QVERIFY(m_engine.start(m_service.engineConfig()));
}

void tst_LateDigests::cleanupTestCase()
{
    m_reports.reset();
    m_container.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_engine.stop();
    m_service.stop();
}

void tst_LateDigests::init()
{
    m_service.s3->reset();
    m_service.registration.reset();
    m_service.registration.setS3(true);
    m_helper = std::make_unique<Helper>();
    m_helper->mt = m_engine.services();
    m_helper->user.userName = QStringLiteral("alice%1@example.com").arg(++m_serial);
    m_helper->user.isOnline = true;
    m_helper->settings.location = m_folder.filePath(QStringLiteral("downloads%1").arg(m_serial));
    m_container = std::make_unique<TransfersContainer>(m_helper.get(), m_engine.manager());
    m_reports = std::make_unique<QSignalSpy>(m_container.get(), &TransfersContainer::reportProgress);
    QVERIFY(!m_container->openHistory());
    m_container->loadTransfers(false);
}

void tst_LateDigests::cleanup()
{
    m_reports.reset();
    m_container.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_helper.reset();
}

Download* tst_LateDigests::runningDownload(const QString& name, const QByteArray& content, const QString& digest)
{
    auto* download = new Download(m_container.get());
    download->setSender(bob);
    download->setName(QLatin1Char('/') + name);
    download->setUniqueID(QUuid::createUuid());
    const QString stored = QStringLiteral("%1-%2").arg(name).arg(m_serial);
    if (!writeFile(m_service.storage->filePath(stored), content))
        return nullptr;
    const QByteArray location = (m_service.standIn.httpUrl() + StorageRoutes::pathFor(stored)).toUtf8();
    m_service.standIn.script("GET", "/v2/transfers/s3/files/" + stored.toUtf8(),
                             ScriptedAnswer(302).header("Location", location));
    auto file = std::make_shared<TransferFile>(download);
    file->url = QUrl("s3://bucket-1/" + stored + "/p2p-upload-preauth/7/" + name);
    file->setFileName(m_folder.filePath("outside/" + name));
    file->setOriginalFileName(name);
    file->totalBytes = content.size();
    file->fileId = stored;
    file->bucketId = QStringLiteral("bucket-1");
    download->appendFile(file);
    RemoteInfo_Data report;
    report.remoteStatus = TransferStatus(TransferStatus::Complete);
    report.uniqueID = download->uniqueID();
    report.remoteProgress.insert(file->url.toString(), file->totalBytes);
    report.remoteMD5Update.insert(file->url.toString(), digest);
    download->setRemoteInfo(bob, report);
    m_container->connectTransfer(download);
    download->setStatus(TransferStatus(TransferStatus::Running));
    return download;
}

bool tst_LateDigests::allArrived(Download* download)
{
    return waitFor([download] {
        const TransferFilePtr file = download->fileList().first();
        return download->status().isSet() && file->transferredBytes == file->totalBytes
               && !download->hasRunningActions();
    });
}

QVariantMap tst_LateDigests::senderReport(Download* download, const QString& digest) const
{
    const QString key = download->fileList().first()->url.toString();
    return QVariantMap{{"uniqueID", download->uniqueIDText()},
                       {"transferType", "download"},
                       {"remoteStatus", "complete"},
                       {"remoteProgress", QVariantMap{{key, download->fileList().first()->totalBytes}}},
                       {"remoteMD5Update", QVariantMap{{key, digest}}}};
}

Upload* tst_LateDigests::completedUpload(const QString& name, const QByteArray& content)
{
    auto* upload = new Upload(m_container.get());
    upload->setName(name);
    upload->setIsS3Transfer(true);
    upload->setRecipients({{bob, QVariantMap()}});
    const QString path = m_folder.filePath(QStringLiteral("send%1/%2").arg(m_serial).arg(name));
    if (!writeFile(path, content))
        return nullptr;
    auto file = std::make_shared<TransferFile>(upload);
    file->setFileName(path);
    file->setOriginalFileName(name);
    file->totalBytes = content.size();
    file->bucketId = QStringLiteral("bucket-1");
    upload->appendFile(file);
    m_container->connectTransfer(upload);
    upload->setStatus(TransferStatus(TransferStatus::Running));
    if (!waitFor([upload] { return upload->statusID() == TransferStatus::Complete; }))
        return nullptr;
    return upload;
}

void tst_LateDigests::restart()
{
    QSignalSpy cleared(m_container.get(), &TransfersContainer::clearFinished);
    m_container->clear();
    QVERIFY(cleared.wait());
    m_reports.reset();
    m_container.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_container = std::make_unique<TransfersContainer>(m_helper.get(), m_engine.manager());
    m_reports = std::make_unique<QSignalSpy>(m_container.get(), &TransfersContainer::reportProgress);
    QVERIFY(!m_container->openHistory());
    m_container->loadTransfers(false);
}

void tst_LateDigests::downloadWaitsForTheDigestsThenChecks_data()
{
    QTest::addColumn<bool>("rightDigest");
    QTest::addColumn<bool>("corruptedMeanwhile");
    QTest::addColumn<int>("status");
    QTest::newRow("digest matches") << true << false << int(TransferStatus::Complete);
    QTest::newRow("digest differs") << false << false << int(TransferStatus::Failed);
    QTest::newRow("file corrupted while it waits") << true << true << int(TransferStatus::Failed);
}

// The last byte comes before the sender's digest: the download runs on, says that it waits for
// the sender, and asks the sender for it; the digest decides when it comes.
void tst_LateDigests::downloadWaitsForTheDigestsThenChecks()
{
    QFETCH(bool, rightDigest);
    QFETCH(bool, corruptedMeanwhile);
    QFETCH(int, status);
    const QByteArray content = pattern(180000, 31);
    Download* download = runningDownload(QStringLiteral("take.bin"), content, QString());
    QVERIFY(download);
    QSignalSpy changes(download, &Transfer::statusChanged);
    QVERIFY(allArrived(download));
    QTest::qWait(200);
    QCOMPARE(download->statusName(), TransferStatus(TransferStatus::Running).name());
    QCOMPARE(fileCheckOf(download), QStringLiteral("awaitingSender"));
    // Its sender hears that it runs with every byte.
    QVERIFY(waitFor([this] { return !reportsToBob(*m_reports).isEmpty(); }));
    const QVariantMap asked = reportsToBob(*m_reports).last();
    QCOMPARE(asked.value("remoteStatus").toString(), QStringLiteral("running"));
    QCOMPARE(asked.value("remoteProgress").toMap().first().toLongLong(), qlonglong(content.size()));

    // The bytes wait in the file's partial file; its own name comes only with a passed check.
    const QString received = download->fileList().first()->filePath();
    const QString waiting = download->fileList().first()->receivedPath();
    QVERIFY(!QFileInfo::exists(received));
    if (corruptedMeanwhile) {
        QByteArray changed = content;
        changed[1000] = char(changed[1000] + 1);
        QVERIFY(writeFile(waiting, changed));
    }
    m_container->progressReportAvailable(bob, senderReport(download, md5Of(rightDigest ? content : "other")));
    QVERIFY2(waitFor([download] { return download->status().isFinal(); }), qPrintable(download->statusName()));
    QCOMPARE(download->statusID(), status);
    QCOMPARE(download->fileList().first()->md5Checksum(), md5Of(rightDigest ? content : "other"));
    QVERIFY(fileCheckOf(download).isEmpty());
    if (status == TransferStatus::Failed) {
        QCOMPARE(download->statusReason(), QStringLiteral("checksum failed"));
        // The page's row and the sender's side tell why.
        QCOMPARE(download->errorString(), QStringLiteral("checksum failed"));
        QVERIFY(!QFileInfo::exists(received));
    } else
        QCOMPARE(readFile(received), content);
    for (const QList<QVariant>& change : changes)
        QVERIFY(change.at(1).value<TransferStatus>().id != TransferStatus::Complete || status == TransferStatus::Complete);
}

void tst_LateDigests::everyPathThroughTheWait_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("fileKept");
    // Ends the wait: it waits again when it runs again, and the digest decides.
    QTest::newRow("restart") << "restart" << int(TransferStatus::Complete) << true;
    QTest::newRow("pause, then run again") << "pause" << int(TransferStatus::Complete) << true;
    QTest::newRow("sender back online") << "online" << int(TransferStatus::Complete) << true;
    // Ends the download.
    QTest::newRow("cancel") << "cancel" << int(TransferStatus::Canceled) << false;
    QTest::newRow("sender fails") << "senderFails" << int(TransferStatus::Rejected) << false;
    QTest::newRow("delete") << "delete" << -1 << false;
}

// Whatever ends or interrupts the wait, the download reads received only after its check: a
// restart or a pause waits again and asks its sender again, a sender that comes back online is
// asked again, and a cancel, a delete or the sender's failure end it with nothing checked.
void tst_LateDigests::everyPathThroughTheWait()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(bool, fileKept);
    const QByteArray content = pattern(150000, 41);
    QPointer<Download> download = runningDownload(QStringLiteral("path.bin"), content, QString());
    QVERIFY(download);
    QVERIFY(allArrived(download));
    QVERIFY(waitFor([this] { return !reportsToBob(*m_reports).isEmpty(); }));
    const QString id = download->uniqueIDText();
    const QString received = download->fileList().first()->filePath();
    m_reports->clear();

    if (path == "restart") {
        restart();
        download = qobject_cast<Download*>(m_container->downloads().value(id));
        QVERIFY(download);
    } else if (path == "pause") {
        download->setStatus(TransferStatus(TransferStatus::Paused));
        QVERIFY(waitFor([&] { return download->statusID() == TransferStatus::Paused; }));
        QVERIFY(fileCheckOf(download).isEmpty());
        download->setStatus(TransferStatus(TransferStatus::Running));
    } else if (path == "online") {
        m_container->userOnlineStatus(bob, false);
        m_container->userOnlineStatus(bob, true);
    } else if (path == "cancel") {
        download->setStatus(TransferStatus(TransferStatus::Canceled));
    } else if (path == "senderFails") {
        QVariantMap failed = senderReport(download, QString());
        failed.insert("remoteStatus", "failed");
        m_container->progressReportAvailable(bob, failed);
    } else {
        download->destroy();
    }

    if (status == TransferStatus::Complete) {
        QVERIFY(waitFor([&] { return fileCheckOf(download) == QLatin1String("awaitingSender"); }));
        QCOMPARE(download->statusID(), int(TransferStatus::Running));
        QVERIFY(waitFor([this] { return !reportsToBob(*m_reports).isEmpty(); }));
        QCOMPARE(reportsToBob(*m_reports).last().value("remoteStatus").toString(), QStringLiteral("running"));
        m_container->progressReportAvailable(bob, senderReport(download, md5Of(content)));
    }
    if (status < 0) {
        QVERIFY(waitFor([&] { return download.isNull(); }));
    } else {
        QVERIFY2(waitFor([&] { return download->statusID() == status; }), qPrintable(download->statusName()));
        // Nothing that ended it meanwhile lets a check run afterwards.
        QTest::qWait(200);
        QCOMPARE(download->statusID(), status);
    }
    QCOMPARE(QFileInfo::exists(received), fileKept);
}

void tst_LateDigests::senderGivesDigestsThatCameLate_data()
{
    QTest::addColumn<QString>("when");
    QTest::addColumn<bool>("digestGiven");
    QTest::newRow("job ends after the upload completed") << "afterCompletion" << true;
    QTest::newRow("program ended before the job did") << "restart" << true;
    QTest::newRow("file changed before the restart") << "changed" << false;
}

// An upload completed before its checksums: when they come it reports them, and keeps them for
// its next start; a restart computes those an earlier run did not finish, and a file that has
// changed since it was sent is named as one without a digest, so that nobody waits for it.
void tst_LateDigests::senderGivesDigestsThatCameLate()
{
    QFETCH(QString, when);
    QFETCH(bool, digestGiven);
    const QByteArray content = pattern(120000, 51);
    Upload* upload = completedUpload(QStringLiteral("late.bin"), content);
    QVERIFY(upload);
    const QString id = upload->uniqueIDText();
    const QString key = QStringLiteral("late.bin");
    QVERIFY(upload->fileList().first()->md5Checksum().isEmpty());
    QCOMPARE(reportsToBob(*m_reports).last().value("remoteMD5Update").toMap().value(key), QVariant(QString()));
    m_reports->clear();

    if (when == "afterCompletion") {
        upload->startChecksums();
    } else {
        if (when == "changed")
            QVERIFY(writeFile(upload->fileList().first()->filePath(), content + "more"));
        restart();
        upload = qobject_cast<Upload*>(m_container->uploads().value(id));
        QVERIFY(upload);
    }
    QVERIFY(waitFor([this] { return !reportsToBob(*m_reports).isEmpty(); }));
    const QVariantMap digests = reportsToBob(*m_reports).last().value("remoteMD5Update").toMap();
    if (!digestGiven) {
        QVERIFY2(!digests.contains(key), qPrintable(QStringList(digests.keys()).join(',')));
        return;
    }
    QCOMPARE(digests.value(key).toString(), md5Of(content));
    // Kept for the next start.
    HVDjangoModelProxy::saveAll();
    restart();
    upload = qobject_cast<Upload*>(m_container->uploads().value(id));
    QVERIFY(upload);
    QCOMPARE(upload->fileList().first()->md5Checksum(), md5Of(content));
}

// A recipient that has every byte and has not ended is answered with the digests; one that
// reports complete, or is still receiving, is not.
void tst_LateDigests::completedUploadAnswersARecipientThatWaits()
{
    const QByteArray content = pattern(90000, 61);
    Upload* upload = completedUpload(QStringLiteral("asked.bin"), content);
    QVERIFY(upload);
    upload->startChecksums();
    QVERIFY(waitFor([upload] { return !upload->fileList().first()->md5Checksum().isEmpty(); }));
    QVERIFY(waitFor([upload] { return !upload->checksumsRunning(); }));
    QTest::qWait(50);
    const auto recipientReport = [&](const QString& status, qlonglong bytes) {
        return QVariantMap{{"uniqueID", upload->uniqueIDText()},
                           {"transferType", "upload"},
                           {"remoteStatus", status},
                           {"remoteProgress", QVariantMap{{"asked.bin", bytes}}}};
    };
    m_reports->clear();
    m_container->progressReportAvailable(bob, recipientReport("running", content.size() / 2));
    QCOMPARE(reportsToBob(*m_reports).size(), 0);
    // Waiting, it may run, or have given its turn to another transfer.
    m_container->progressReportAvailable(bob, recipientReport("running", content.size()));
    m_container->progressReportAvailable(bob, recipientReport("queued", content.size()));
    QCOMPARE(reportsToBob(*m_reports).size(), 2);
    for (const QVariantMap& reply : reportsToBob(*m_reports))
        QCOMPARE(reply.value("remoteMD5Update").toMap().value("asked.bin").toString(), md5Of(content));
    m_container->progressReportAvailable(bob, recipientReport("complete", content.size()));
    QTest::qWait(50);
    QCOMPARE(reportsToBob(*m_reports).size(), 2);
}

// Without validation the sender names no digest that it would owe, and a download checks
// nothing and waits for nothing.
void tst_LateDigests::withoutValidationNothingWaits()
{
    cleanup();
    m_engine.stop();
    QVERIFY(m_engine.start("{\"MiddleTier\": \"" + m_service.standIn.httpUrl().toUtf8()
                           + "\", \"useMD5Validation\": false}"));
    const auto restoreEngine = qScopeGuard([this] {
        cleanup();
        m_engine.stop();
        m_engine.start(m_service.engineConfig());
    });
    init();

    auto* upload = new Upload(m_container.get());
    upload->setName(QStringLiteral("plain"));
    upload->setRecipients({{bob, QVariantMap()}});
    auto file = std::make_shared<TransferFile>(upload);
    file->setFileName(m_folder.filePath("plain.bin"));
    file->totalBytes = 10;
    upload->appendFile(file);
    upload->startChecksums();
    QVERIFY(!upload->checksumsRunning());
    const QVariantMap remote = PeerMaps::remoteInfo(upload);
    QCOMPARE(remote.value("remoteProgress").toMap().keys(), QStringList{"plain.bin"});
    QVERIFY(remote.value("remoteMD5Update").toMap().isEmpty());
    delete upload;

    const QByteArray content = pattern(40000, 71);
    Download* download = runningDownload(QStringLiteral("plain.bin"), content, QString());
    QVERIFY(download);
    QVERIFY2(waitFor([download] { return download->status().isFinal(); }), qPrintable(download->statusName()));
    QCOMPARE(download->statusID(), int(TransferStatus::Complete));
}

QTEST_MAIN(tst_LateDigests)
#include "tst_LateDigests.moc"
