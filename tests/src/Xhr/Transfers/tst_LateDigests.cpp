#include "AccountK7TransferRoutes.h"
#include "PoolHeld.h"
#include "TransferStandIn.h"
#include "TransfersContainerFixture.h"
#include "Xhr/PageMaps/XhrMap.h"
#include "Xhr/Store/HVDjangoModelProxy.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/PeerMaps.h"
#include "Xhr/Transfers/SenderDigestsWait.h"
#include "Xhr/Transfers/Upload.h"

#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>

using namespace containertest;
using transfertest::md5Of;
using transfertest::pattern;
using transfertest::PoolHeld;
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
    void lateDigestOfAChangedSourceIsNotGiven_data();
    void lateDigestOfAChangedSourceIsNotGiven();
    void waitForDigestsThatWillNotComeEnds_data();
    void waitForDigestsThatWillNotComeEnds();
    void waitForAnAbsentSenderEnds_data();
    void waitForAnAbsentSenderEnds();
    void lateDigestChecksTheReceivedFile_data();
    void lateDigestChecksTheReceivedFile();

private:
    // bob's download of one file of content, that storage holds whole; his report names the
    // file's digest with the text given (empty: not computed yet). Registered and running.
    Download* runningDownload(const QString& name, const QByteArray& content, const QString& digest);
    // Waits until every byte of the download is written and no action runs.
    static bool allArrived(Download* download);
    // bob's download of ann's upload: the same transfer id, so that with the mirror on each side's
    // reports reach the other. Waits until every byte has arrived.
    Download* downloadOf(Upload* upload, const QByteArray& content);
    // Every report the container makes reaches the container as the peer's, from the event loop,
    // but those that lose says are lost.
    void mirror();
    // A report of bob's upload about the download: complete, every byte stored, with the digest.
    QVariantMap senderReport(Download* download, const QString& digest) const;
    // An upload of one file to bob, completed through the stand-in, its checksums not computed;
    // with checksumsFirst, they were started as the send began.
    Upload* completedUpload(const QString& name, const QByteArray& content, bool checksumsFirst = false);
    // The program ended and started again: the history written out and read by a new container.
    void restart();

    QTemporaryDir m_folder;
    TransferStandIn m_service;
    AccountK7TransferRoutes m_account;
    Engine m_engine;
    std::unique_ptr<Helper> m_helper;
    std::unique_ptr<TransfersContainer> m_container;
    std::unique_ptr<QSignalSpy> m_reports;
    std::function<bool(const QString& to, const QVariantMap& report)> m_lose;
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
    SenderDigestsWait::setAnswerLimitMs(0);
    SenderDigestsWait::setAbsenceLimitMs(0);
    m_lose = nullptr;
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

Upload* tst_LateDigests::completedUpload(const QString& name, const QByteArray& content, bool checksumsFirst)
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
    if (checksumsFirst)
        upload->startChecksums();
    upload->setStatus(TransferStatus(TransferStatus::Running));
    if (!waitFor([upload] { return upload->statusID() == TransferStatus::Complete; }))
        return nullptr;
    return upload;
}

Download* tst_LateDigests::downloadOf(Upload* upload, const QByteArray& content)
{
    const TransferFilePtr sent = upload->fileList().first();
    auto* download = new Download(m_container.get());
    download->setSender(bob);
    download->setName(QLatin1Char('/') + upload->name());
    download->setUniqueID(upload->uniqueID());
    const QString stored = QStringLiteral("%1-%2").arg(upload->name()).arg(m_serial);
    if (!writeFile(m_service.storage->filePath(stored), content))
        return nullptr;
    const QByteArray location = (m_service.standIn.httpUrl() + StorageRoutes::pathFor(stored)).toUtf8();
    m_service.standIn.script("GET", "/v2/transfers/s3/files/" + stored.toUtf8(),
                             ScriptedAnswer(302).header("Location", location));
    auto file = std::make_shared<TransferFile>(download);
    file->url = QUrl("s3://bucket-1/" + stored + "/p2p-upload-preauth/7/" + upload->name());
    file->setFileName(m_folder.filePath(QStringLiteral("received%1/").arg(m_serial) + upload->name()));
    file->setOriginalFileName(upload->name());
    file->totalBytes = content.size();
    file->fileId = stored;
    file->bucketId = QStringLiteral("bucket-1");
    download->appendFile(file);
    // What ann's completed upload reported before her digest was there.
    download->setRemoteInfo(bob, PeerMaps::readReport(PeerMaps::progressReport(upload)));
    if (!download->awaitsSenderDigests())
        return nullptr;
    m_container->connectTransfer(download);
    download->setStatus(TransferStatus(TransferStatus::Running));
    if (!allArrived(download))
        return nullptr;
    return download;
}

void tst_LateDigests::mirror()
{
    connect(m_container.get(), &TransfersContainer::reportProgress, m_container.get(),
            [this](const QString& to, const QVariantMap& report) {
                if (m_lose && m_lose(to, report))
                    return;
                QMetaObject::invokeMethod(
                    m_container.get(), [this, to, report] { m_container->progressReportAvailable(to, report); },
                    Qt::QueuedConnection);
            });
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

void tst_LateDigests::lateDigestOfAChangedSourceIsNotGiven_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("source unchanged") << "none";
    QTest::newRow("source deleted") << "deleted";
    QTest::newRow("source rewritten, same size, new time") << "rewritten";
    QTest::newRow("source resized") << "resized";
}

// ann's send completes before its digest, which waits for a thread; meanwhile its source changes.
// The digest of what stands there now would fail bob's correct copy: the file is named without a
// digest, and bob's copy ends received, under its own name, and says that it was not checked.
void tst_LateDigests::lateDigestOfAChangedSourceIsNotGiven()
{
    QFETCH(QString, change);
    const QByteArray content = pattern(140000, 81);
    auto pool = std::make_unique<PoolHeld>();
    Upload* upload = completedUpload(QStringLiteral("source.bin"), content, true);
    QVERIFY(upload);
    QVERIFY(upload->checksumsRunning());
    Download* download = downloadOf(upload, content);
    QVERIFY(download);
    QCOMPARE(fileCheckOf(download), QStringLiteral("awaitingSender"));
    const QString source = upload->fileList().first()->filePath();
    const QString received = download->fileList().first()->filePath();
    const QDateTime sentAt = QFileInfo(source).lastModified();
    if (change == "deleted") {
        QVERIFY(QFile::remove(source));
    } else if (change == "rewritten") {
        QVERIFY(writeFile(source, pattern(content.size(), 82)));
        QFile rewritten(source);
        QVERIFY(rewritten.open(QIODevice::ReadWrite)
                && rewritten.setFileTime(sentAt.addSecs(30), QFileDevice::FileModificationTime));
    } else if (change == "resized") {
        QVERIFY(writeFile(source, content + "more"));
    }
    mirror();
    m_reports->clear();
    pool.reset();

    QVERIFY2(waitFor([download] { return download->status().isFinal(); }), qPrintable(download->statusName()));
    QCOMPARE(download->statusName(), QStringLiteral("complete"));
    QCOMPARE(readFile(received), content);
    QCOMPARE(fileCheckOf(download), change == "none" ? QString() : QStringLiteral("unchecked"));
    // ann's last word to bob: her reports and her answers to his.
    QVariantMap digests;
    for (const QVariantMap& report : reportsToBob(*m_reports)) {
        if (report.value("transferType") == "download")
            digests = report.value("remoteMD5Update").toMap();
    }
    if (change == "none")
        QCOMPARE(digests.value("source.bin").toString(), md5Of(content));
    else
        QVERIFY2(!digests.contains("source.bin"), qPrintable(digests.value("source.bin").toString()));
}

void tst_LateDigests::waitForDigestsThatWillNotComeEnds_data()
{
    QTest::addColumn<QString>("sender");
    // ann deletes her completed send, and bob hears of it.
    QTest::newRow("sender deletes the completed send") << "deletes";
    // Her report of it is lost; bob asks again when she comes back, and she has no such send.
    QTest::newRow("deletion's report lost, bob asks a sender without the send") << "deletesLost";
    // A sender that never sends a digest after its upload completed answers nothing.
    QTest::newRow("older sender, silent after its upload completed") << "silent";
    // A sender computing its digests answers that they will come: bob waits on, then checks.
    QTest::newRow("sender still computing") << "computing";
}

// A download whose sender will not give the digests it named ends received, its whole file under
// its own name and its row saying that it was not checked; a sender that is computing them keeps
// it waiting. No report of ann's ever says that her completed send was cancelled or failed.
void tst_LateDigests::waitForDigestsThatWillNotComeEnds()
{
    QFETCH(QString, sender);
    SenderDigestsWait::setAnswerLimitMs(sender == "deletesLost" ? 600000 : 1000);
    const QByteArray content = pattern(160000, 91);
    auto pool = std::make_unique<PoolHeld>();
    QPointer<Upload> upload = completedUpload(QStringLiteral("kept.bin"), content, true);
    QVERIFY(upload);
    const QString id = upload->uniqueIDText();
    Download* download = downloadOf(upload, content);
    QVERIFY(download);
    const QString received = download->fileList().first()->filePath();
    QCOMPARE(fileCheckOf(download), QStringLiteral("awaitingSender"));
    if (sender != "silent")
        mirror();
    // ann is online for bob.
    m_container->userOnlineStatus(bob, true);

    if (sender == "deletes" || sender == "deletesLost") {
        if (sender == "deletesLost")
            m_lose = [](const QString&, const QVariantMap& report) { return report.value("transferType") == "download"; };
        upload->destroy();
        QVERIFY(waitFor([&] { return upload.isNull(); }));
        if (sender == "deletesLost") {
            QTest::qWait(200);
            QCOMPARE(download->statusName(), QStringLiteral("running"));
            QCOMPARE(fileCheckOf(download), QStringLiteral("awaitingSender"));
            m_lose = nullptr;
            // ann comes back: bob asks her.
            m_container->userOnlineStatus(bob, false);
            m_container->userOnlineStatus(bob, true);
        }
    } else if (sender == "computing") {
        QTest::qWait(3500);
        QCOMPARE(fileCheckOf(download), QStringLiteral("awaitingSender"));
        pool.reset();
    }

    QVERIFY2(waitFor([download] { return download->status().isFinal(); }, 20000), qPrintable(download->statusName()));
    QCOMPARE(download->statusName(), QStringLiteral("complete"));
    QCOMPARE(readFile(received), content);
    QCOMPARE(fileCheckOf(download), sender == "computing" ? QString() : QStringLiteral("unchecked"));
    for (const QList<QVariant>& report : qAsConst(*m_reports)) {
        const QVariantMap map = report.at(1).toMap();
        if (report.at(0).toString() == bob && map.value("transferType") == "download")
            QCOMPARE(map.value("remoteStatus").toString(), QStringLiteral("complete"));
    }
    pool.reset();
}

void tst_LateDigests::waitForAnAbsentSenderEnds_data()
{
    QTest::addColumn<QString>("when");
    // ann quit before bob's last byte, and stays away.
    QTest::newRow("sender away before the last byte") << "before";
    // ann was online, then quits while bob waits for her digests.
    QTest::newRow("sender leaves while it waits") << "leaves";
    // bob's program ended while it waited; it starts again, and ann is still away.
    QTest::newRow("loaded at a restart, sender away") << "restart";
    // bob is offline himself for a while: ann may have come back meanwhile, unheard of.
    QTest::newRow("user offline for longer than the limit") << "userOffline";
}

// ann's digests are owed and she stays away: bob's download that has every byte waits a bounded
// time, then ends received, its whole file under its own name and its row saying that it was not
// checked; a digest that comes after that checks the file before the row reads received.
void tst_LateDigests::waitForAnAbsentSenderEnds()
{
    QFETCH(QString, when);
    SenderDigestsWait::setAbsenceLimitMs(when == "restart" ? 600000 : 1000);
    const QByteArray content = pattern(130000, 95);
    auto pool = std::make_unique<PoolHeld>();
    Upload* upload = completedUpload(QStringLiteral("away.bin"), content, true);
    QVERIFY(upload);
    if (when == "leaves")
        m_container->userOnlineStatus(bob, true);
    QPointer<Download> download = downloadOf(upload, content);
    QVERIFY(download);
    const QString id = download->uniqueIDText();
    const QString received = download->fileList().first()->filePath();
    QCOMPARE(fileCheckOf(download), QStringLiteral("awaitingSender"));
    QVERIFY(!QFileInfo::exists(received));
    if (when == "leaves") {
        QTest::qWait(200);
        m_container->userOnlineStatus(bob, false);
    } else if (when == "restart") {
        SenderDigestsWait::setAbsenceLimitMs(1000);
        restart();
        download = qobject_cast<Download*>(m_container->downloads().value(id));
        QVERIFY(download);
    } else if (when == "userOffline") {
        m_helper->user.isOnline = false;
        QTest::qWait(2500);
        QCOMPARE(download->statusName(), QStringLiteral("running"));
        QCOMPARE(fileCheckOf(download), QStringLiteral("awaitingSender"));
        m_helper->user.isOnline = true;
    }

    QVERIFY2(waitFor([&] { return download->status().isFinal(); }, 20000), qPrintable(download->statusName()));
    QCOMPARE(download->statusName(), QStringLiteral("complete"));
    QCOMPARE(readFile(received), content);
    QCOMPARE(download->fileList().first()->receivedPath(), received);
    QCOMPARE(fileCheckOf(download), QStringLiteral("unchecked"));

    // ann comes back with her digest: it is the file's once the file was read.
    pool.reset();
    m_container->progressReportAvailable(bob, senderReport(download, md5Of(content)));
    QVERIFY(waitFor([&] { return fileCheckOf(download).isEmpty(); }));
    QCOMPARE(download->fileList().first()->md5Checksum(), md5Of(content));
    QCOMPARE(download->statusName(), QStringLiteral("complete"));
}

void tst_LateDigests::lateDigestChecksTheReceivedFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("restartWhen");
    QTest::addColumn<QString>("verdict");
    QTest::newRow("file as received") << "kept" << "" << "";
    QTest::newRow("file changed since") << "changed" << "" << "mismatch";
    QTest::newRow("file gone") << "gone" << "" << "unchecked";
    QTest::newRow("restart before the check") << "kept" << "pending" << "";
    QTest::newRow("restart before the check of a changed file") << "changed" << "pending" << "mismatch";
    QTest::newRow("restart after a mismatch") << "changed" << "verdict" << "mismatch";
}

// bob's download ended received without ann's digest, which comes later: it is not taken for a
// check. Only a read of the file where it stands decides; a file that does not match is named,
// and stays as it is, the user's; what was decided, or is still to check, outlasts a restart.
void tst_LateDigests::lateDigestChecksTheReceivedFile()
{
    QFETCH(QString, file);
    QFETCH(QString, restartWhen);
    QFETCH(QString, verdict);
    SenderDigestsWait::setAnswerLimitMs(1000);
    const QByteArray content = pattern(170000, 97);
    // Held until the verdict is wanted: no check can run before.
    auto pool = std::make_unique<PoolHeld>();
    Upload* upload = completedUpload(QStringLiteral("late check.bin"), content, true);
    QVERIFY(upload);
    QPointer<Download> download = downloadOf(upload, content);
    QVERIFY(download);
    const QString id = download->uniqueIDText();
    // ann is online, and her program says nothing.
    m_container->userOnlineStatus(bob, true);
    QVERIFY2(waitFor([&] { return download->status().isFinal(); }, 20000), qPrintable(download->statusName()));
    QCOMPARE(download->statusName(), QStringLiteral("complete"));
    QCOMPARE(fileCheckOf(download), QStringLiteral("unchecked"));
    const QString received = download->fileList().first()->filePath();
    QByteArray changed = content;
    if (file == "changed") {
        for (int i = 0; i < 16; ++i)
            changed[5000 + i] = char(~changed[5000 + i]);
        QVERIFY(writeFile(received, changed));
    } else if (file == "gone") {
        QVERIFY(QFile::remove(received));
    }

    m_container->progressReportAvailable(bob, senderReport(download, md5Of(content)));
    QTest::qWait(100);
    QCOMPARE(fileCheckOf(download), QStringLiteral("unchecked"));
    QVERIFY(download->fileList().first()->md5Checksum().isEmpty());
    if (restartWhen == "pending") {
        restart();
        download = qobject_cast<Download*>(m_container->downloads().value(id));
        QVERIFY(download);
        QTest::qWait(100);
        QCOMPARE(fileCheckOf(download), QStringLiteral("unchecked"));
    }
    pool.reset();
    QVERIFY(waitFor([&] { return download->status().isSet() && !download->checksLateDigests(); }));
    if (restartWhen == "verdict") {
        restart();
        download = qobject_cast<Download*>(m_container->downloads().value(id));
        QVERIFY(download);
        QVERIFY(waitFor([&] { return download->status().isSet() && !download->checksLateDigests(); }));
    }
    QCOMPARE(download->statusName(), QStringLiteral("complete"));
    QCOMPARE(fileCheckOf(download), verdict);
    const QVariantMap page = transferToXhrMap(download);
    if (verdict.isEmpty()) {
        QCOMPARE(download->fileList().first()->md5Checksum(), md5Of(content));
        QCOMPARE(readFile(received), content);
    } else {
        QVERIFY(download->fileList().first()->md5Checksum().isEmpty());
    }
    if (verdict == "mismatch") {
        QVERIFY2(page.value("checksumMismatch").toString().contains(QStringLiteral("\"late check.bin\"")),
                 qPrintable(page.value("checksumMismatch").toString()));
        // The user's now: kept where it stands, as it is.
        QCOMPARE(readFile(received), changed);
    } else {
        QCOMPARE(page.value("checksumMismatch").toString(), QString());
    }
    // ann says it again: nothing changes.
    m_container->progressReportAvailable(bob, senderReport(download, md5Of(content)));
    QTest::qWait(200);
    QCOMPARE(fileCheckOf(download), verdict);
}

QTEST_MAIN(tst_LateDigests)
#include "tst_LateDigests.moc"
