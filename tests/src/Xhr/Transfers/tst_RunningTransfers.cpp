#include "AccountK7TransferRoutes.h"
#include "FakeLoggedInUser.h"
#include "FerrixGateway.h"
#include "Networking/MTServices/MTServices.h"
#include "Networking/TransferClient/TransferProgress.h"
#include "S3Routes.h"
#include "S3Utils.h"
#include "ServiceStandIn.h"
#include "SessionlessSite.h"
#include "StorageRoutes.h"
#include "TransferRegistrationRoutes.h"
#include "TransferTestFiles.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/RegistrationFileMaps.h"
#include "Xhr/Store/HVDjangoModelProxy.h"
#include "Xhr/Transfers/TransferSite.h"
#include "Xhr/Transfers/TransferStatus.h"
#include "Xhr/Transfers/TransfersHistory.h"
#include "Xhr/Transfers/Upload.h"
#include "shipworks.h"
#include "shipworks_env.h"
#include "shipworks_impl.h"
#include "Networking/XMPP/JabberID.h"
#include "utils/WorkPool.h"

#include <QCryptographicHash>
#include <QDjango.h>
#include <QSqlQuery>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <memory>

using namespace transfertest;

namespace {

const int waitMs = 60000;
const QString bob = userID2JabberID(QStringLiteral("bob@example.com"));

using Config = SessionlessConfig;
using Site = SessionlessSite;

// A folder of three files at three depths, as relative path and name.
const QList<QPair<QString, QString>> folderLayout{
    {"Set", "a.bin"}, {"Set/x", "b.bin"}, {"Set/x/y", "c.bin"}};

QString zerosMd5(qint64 size)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    const QByteArray block(1 << 20, '\0');
    for (qint64 done = 0; done < size; done += block.size())
        hash.addData(block.constData(), int(qMin<qint64>(block.size(), size - done)));
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

class tst_RunningTransfers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void uploadFolderInBlocksRetriesAndCompletes_data();
    void uploadFolderInBlocksRetriesAndCompletes();
    void downloadLandsAtItsLayout_data();
    void downloadLandsAtItsLayout();
    void statusChangesAbortRunningActions_data();
    void statusChangesAbortRunningActions();
    void failedFileFailsTheUpload();
    void pauseWhileRegistrationAnswerIsOnItsWay_data();
    void pauseWhileRegistrationAnswerIsOnItsWay();
    void duplicateKeysRefuseTheUpload();
    void hostileTargetFailsTheDownload();
    void restartRemovesOnlyWhatWasWritten();
    void existingTargetWaitsForTheChoice_data();
    void existingTargetWaitsForTheChoice();
    void stoppedDownloadDropsItsQuestion_data();
    void stoppedDownloadDropsItsQuestion();
    void targetStaysAsItWasUntilTheFileIsWhole_data();
    void targetStaysAsItWasUntilTheFileIsWhole();
    void partialNamesTakeNoOtherFile_data();
    void partialNamesTakeNoOtherFile();
    void fileAtTheTargetMeanwhileIsKept_data();
    void fileAtTheTargetMeanwhileIsKept();
    void twoDownloadsOfOneNameKeepBoth();
    void placedFilesOutliveAFailedPlacement();
    void usersFileUnderAnEarlierDownloadsNameIsAsked_data();
    void usersFileUnderAnEarlierDownloadsNameIsAsked();
    void downloadBegunByAnEarlierVersionResumes_data();
    void downloadBegunByAnEarlierVersionResumes();
    void downloadDroppedOverUDTResumesItsPartialFile();
    void restartWaitsForTheEndOfItsActions_data();
    void restartWaitsForTheEndOfItsActions();
    void finishedFileKeepsItsCountInTheHistory();
    void emptyFileThatCannotBeMadeFailsTheDownload_data();
    void emptyFileThatCannotBeMadeFailsTheDownload();
    void retriesUpToTheLimit();
    void faultsCountOnlyInARow_data();
    void faultsCountOnlyInARow();
    void downloadFaultsCountOnlyInARow();
    void notEnoughSpacePauses();
    void pausedUploadKeepsItsCount_data();
    void pausedUploadKeepsItsCount();
    void destroyEndsTheTransfer();
    void checkOfALargeFileLeavesTheEventLoopFree_data();
    void checkOfALargeFileLeavesTheEventLoopFree();
    void stopDuringTheCheck_data();
    void stopDuringTheCheck();
    void k7FolderChainInOrder();
    void creditReservation();

private:
    QNetworkAccessManager* manager() const { return static_cast<shipworks_impl*>(m_engine.get())->networkManager(); }
    Upload* folderUpload(const QString& root, QList<QByteArray>& contents);
    Download* storageDownload(const QString& name, const QList<QByteArray>& contents, bool rightDigests,
                              bool keyedByUrl = true, const QList<QPair<QString, QString>>& layout = folderLayout);
    Download* downloadAfterLargeFile(const QString& name, qint64 size, const QString& digest);
    // From now on the storage offers the gateway, which serves the download's stored files.
    void serveThroughTheGateway(const Download& download, FerrixGateway::Fault fault = FerrixGateway::NoFault,
                                qint64 dropAfter = 0);
    bool waitStatus(Transfer* transfer, int status);

    QTemporaryDir m_folder;
    ServiceStandIn m_standIn;
    std::unique_ptr<StorageRoutes> m_storage;
    std::unique_ptr<S3Routes> m_s3;
    TransferRegistrationRoutes m_registration;
    AccountK7TransferRoutes m_account;
    FerrixGateway m_gateway;
    std::unique_ptr<shipworks> m_engine;
    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<MTServices> m_services;
    std::unique_ptr<TransfersHistory> m_history;
    Config m_config;
    FakeLoggedInUser m_user;
    std::unique_ptr<Site> m_site;
    int m_serial = 0;
};

void tst_RunningTransfers::initTestCase()
{
    qRegisterMetaType<TransferStatus>("TransferStatus");
    QVERIFY(m_folder.isValid());
    m_storage = std::make_unique<StorageRoutes>(m_folder.filePath("storage"));
    m_storage->install(m_standIn);
    m_s3 = std::make_unique<S3Routes>(m_folder.filePath("s3"));
    m_s3->install(m_standIn);
    m_registration.install(m_standIn);
    m_s3->setTransfersHeld([this](const QString& id) { return m_registration.isRegistered(id); });
    m_account.install(m_standIn);
    QVERIFY(QDir().mkpath(m_folder.filePath("storage")) && QDir().mkpath(m_folder.filePath("s3")));
    QVERIFY(m_standIn.start());
    QVERIFY(m_gateway.listen());
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(writeFile(m_data->filePath("Config.cfg"), "{\"MiddleTier\": \"" + m_standIn.httpUrl().toUtf8() + "\"}"));
    m_engine.reset(shipworks::create(QStringLiteral("runtest"), m_data->path()));
    QVERIFY(m_engine);
    m_services = std::make_unique<MTServices>(*manager());
    m_history = std::make_unique<TransfersHistory>();
    QVERIFY(m_history->openFile(m_folder.filePath("transfers")));
    m_user.userName = QStringLiteral("alice@example.com");
}

void tst_RunningTransfers::cleanupTestCase()
{
    m_site.reset();
    m_history.reset();
    m_services.reset();
    m_engine.reset();
    m_storage->shutdown();
    m_s3->shutdown();
    m_standIn.stop();
    m_gateway.close();
}

void tst_RunningTransfers::init()
{
    m_storage->releaseStalls();
    m_storage->clearFaults();
    m_storage->clearServed();
    m_storage->setUpgradeOffer(false);
    m_s3->reset();
    m_registration.reset();
    m_account.reset();
    m_standIn.clearScripts();
    m_standIn.clearRequests();
    m_config.location = m_folder.filePath(QStringLiteral("downloads%1").arg(++m_serial));
    m_config.removeFiles = true;
    m_config.protocol = 1;
    m_site = std::make_unique<Site>(manager(), m_services.get(), &m_config, &m_user);
}

void tst_RunningTransfers::cleanup()
{
    m_storage->releaseStalls();
    m_s3->releaseStalls();
    m_site.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

Upload* tst_RunningTransfers::folderUpload(const QString& root, QList<QByteArray>& contents)
{
    auto* upload = new Upload(m_site.get());
    upload->setName(QStringLiteral("Set"));
    upload->setRecipients({{bob, QVariantMap()}});
    for (int i = 0; i < folderLayout.size(); ++i) {
        contents << pattern(20000 + 7000 * i, char(i + 1));
        const QString path = root + "/" + folderLayout.at(i).first + "/" + folderLayout.at(i).second;
        if (!writeFile(path, contents.last()))
            return nullptr;
        auto file = std::make_shared<TransferFile>(upload);
        file->setFileName(path);
        file->setRelativePath(folderLayout.at(i).first);
        file->setOriginalFileName(folderLayout.at(i).second);
        file->totalBytes = contents.last().size();
        file->bucketId = QStringLiteral("bucket-1");
        upload->appendFile(file);
    }
    return upload;
}

// A download from bob of the folder layout, served from the storage routes. Keyed by URL, the
// URLs' paths carry the sender's relative folders and the sender's maps name the files by URL;
// otherwise the files carry the placeholder URL and their offered folders, and the maps name
// them by folder and name.
Download* tst_RunningTransfers::storageDownload(const QString& name, const QList<QByteArray>& contents,
                                                bool rightDigests, bool keyedByUrl,
                                                const QList<QPair<QString, QString>>& layout)
{
    auto* download = new Download(m_site.get());
    download->setSender(bob);
    download->setName(name);
    download->setUniqueID(QUuid::createUuid());
    RemoteInfo_Data report;
    report.remoteStatus = TransferStatus(TransferStatus::Complete);
    for (int i = 0; i < layout.size(); ++i) {
        const QString stored = QStringLiteral("%1-%2").arg(name).arg(i);
        if (!writeFile(m_storage->filePath(stored), contents.at(i)))
            return nullptr;
        const QByteArray location = (m_standIn.httpUrl() + StorageRoutes::pathFor(stored)).toUtf8();
        m_standIn.script("GET", "/v2/transfers/s3/files/" + stored.toUtf8(), ScriptedAnswer(302).header("Location", location));
        auto file = std::make_shared<TransferFile>(download);
        const QString relative = layout.at(i).first;
        if (keyedByUrl) {
            file->url = QUrl("s3://bucket-1/" + stored + "/p2p-upload-preauth/7/" + relative + "/" + layout.at(i).second);
        } else {
            file->url = QUrl("s3://dummyurl_updaterequired/nons3build/p2p-upload/0/update.required");
            file->setRelativePath(relative);
        }
        // The sender's own path: never a place this side writes to or deletes.
        file->setFileName(m_folder.filePath("outside/" + layout.at(i).second));
        file->setOriginalFileName(layout.at(i).second);
        file->totalBytes = contents.at(i).size();
        file->fileId = stored;
        file->bucketId = QStringLiteral("bucket-1");
        download->appendFile(file);
        const QString key = keyedByUrl ? file->url.toString() : relative + "/" + layout.at(i).second;
        report.remoteProgress.insert(key, file->totalBytes);
        report.remoteMD5Update.insert(key, rightDigests ? md5Of(contents.at(i)) : md5Of("other"));
    }
    download->setRemoteInfo(bob, report);
    return download;
}

// A download whose first file, size bytes of zeros with the sender's digest given, arrived
// before (sparse, so that its size costs no disk); the last of the two others to arrive ends
// the run.
Download* tst_RunningTransfers::downloadAfterLargeFile(const QString& name, qint64 size, const QString& digest)
{
    const QList<QByteArray> contents{pattern(1000, 1), pattern(3000, 2), pattern(4000, 3)};
    Download* download = storageDownload(name, contents, true);
    if (!download)
        return nullptr;
    download->resolveFiles();
    const TransferFilePtr arrived = download->fileList().first();
    QDir().mkpath(QFileInfo(arrived->filePath()).path());
    QFile file(arrived->filePath());
    if (!download->filesResolved() || !file.open(QIODevice::WriteOnly) || !file.resize(size))
        return nullptr;
    arrived->totalBytes = size;
    arrived->transferredBytes = size;
    arrived->setMd5Checksum(digest);
    return download;
}

void tst_RunningTransfers::serveThroughTheGateway(const Download& download, FerrixGateway::Fault fault, qint64 dropAfter)
{
    for (const TransferFilePtr& file : download.fileList()) {
        FerrixGateway::Script script;
        script.path = m_storage->filePath(file->fileId);
        script.fault = fault;
        script.dropAfter = dropAfter;
        m_gateway.setScript(file->fileId, script);
    }
    m_storage->setUpgradeOffer(true, QStringLiteral("udt://127.0.0.1:%1/{name}").arg(m_gateway.port()).toUtf8());
    m_config.protocol = 0;
}

bool tst_RunningTransfers::waitStatus(Transfer* transfer, int status)
{
    QDeadlineTimer deadline(waitMs);
    while (transfer->statusID() != status && !deadline.hasExpired())
        QTest::qWait(20);
    return transfer->statusID() == status;
}

void tst_RunningTransfers::uploadFolderInBlocksRetriesAndCompletes_data()
{
    QTest::addColumn<bool>("partRefused");
    QTest::newRow("file registration refused once") << false;
    QTest::newRow("part refused once") << true;
}

// Registered in blocks of one; one file fails once, waits its pause, and the upload completes
// with every file stored as sent.
void tst_RunningTransfers::uploadFolderInBlocksRetriesAndCompletes()
{
    QFETCH(bool, partRefused);
    const int savedBlock = RegistrationFileMaps::blockSize();
    RegistrationFileMaps::setBlockSize(1);
    m_registration.setS3(true);
    if (partRefused)
        m_s3->addPartFault(S3Routes::PartFault::Status, 500, 1);
    else
        m_standIn.script("POST", "/v2/transfers/s3/files/upload", ScriptedAnswer(503, "{}").once());
    QList<QByteArray> contents;
    Upload* upload = folderUpload(m_folder.filePath("send"), contents);
    QVERIFY(upload);
    QSignalSpy changes(upload, &Transfer::statusChanged);

    upload->setStatus(TransferStatus(TransferStatus::Running));
    const bool done = waitStatus(upload, TransferStatus::Complete);
    RegistrationFileMaps::setBlockSize(savedBlock);
    QVERIFY2(done, qPrintable(upload->statusName() + " " + upload->errorString()));

    QVERIFY(upload->transferRegistered());
    QVERIFY(upload->isS3Transfer());
    QCOMPARE(m_registration.registeredFiles(upload->uniqueIDText()).size(), 3);
    int blocks = 0;
    for (const RecordedRequest& request : m_standIn.requests())
        blocks += request.path() == "/v2/transfers/registerFiles" ? 1 : 0;
    QCOMPARE(blocks, 2);
    int retries = 0;
    for (int i = 0; i < upload->fileList().size(); ++i) {
        const TransferFilePtr& file = upload->fileList().at(i);
        retries += file->retryCount;
        QVERIFY(file->complete());
        QCOMPARE(readFile(m_s3->objectPath(file->fileId)), contents.at(i));
    }
    QCOMPARE(retries, 1);
    // The file that failed was registered again only after its pause.
    QList<qint64> registrations;
    for (const RecordedRequest& request : m_standIn.requests()) {
        if (request.path() == "/v2/transfers/s3/files/upload")
            registrations << request.receivedMSecs;
    }
    // A single-part file is registered anew for its retry.
    QCOMPARE(registrations.size(), 4);
    QList<qint64> parts;
    for (const RecordedRequest& request : m_standIn.requests()) {
        if (request.method == "PUT" && request.path().startsWith("/s3/"))
            parts << request.receivedMSecs;
    }
    QCOMPARE(parts.size(), partRefused ? 4 : 3);
    QVERIFY(qMax(registrations.last(), parts.last()) - qMin(registrations.first(), parts.first()) >= 2900);
    QCOMPARE(upload->threadsInUse(), quint64(0));
    QVERIFY(!upload->hasRunningActions());
    QCOMPARE(changes.first().at(1).value<TransferStatus>().id, int(TransferStatus::Running));
}

void tst_RunningTransfers::downloadLandsAtItsLayout_data()
{
    QTest::addColumn<bool>("rightDigests");
    QTest::addColumn<bool>("keyedByUrl");
    QTest::addColumn<int>("status");
    QTest::newRow("digests match") << true << true << int(TransferStatus::Complete);
    QTest::newRow("digests differ") << false << true << int(TransferStatus::Failed);
    // Senders outside storage offer one placeholder URL for every file.
    QTest::newRow("placeholder URLs, offered folders") << true << false << int(TransferStatus::Complete);
    QTest::newRow("placeholder URLs, digests differ") << false << false << int(TransferStatus::Failed);
}

// One file at a time into the download folder by the sender's folders; verified against the
// sender's digests: a mismatch fails the transfer, never reported complete.
void tst_RunningTransfers::downloadLandsAtItsLayout()
{
    QFETCH(bool, rightDigests);
    QFETCH(bool, keyedByUrl);
    QFETCH(int, status);
    const QList<QByteArray> contents{pattern(30000, 4), pattern(40000, 5), pattern(2500000, 6)};
    Download* download = storageDownload(QStringLiteral("Holiday"), contents, rightDigests, keyedByUrl);
    QVERIFY(download);
    QSignalSpy changes(download, &Transfer::statusChanged);
    download->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY(waitStatus(download, status));
    QVERIFY(download->filesResolved());
    QCOMPARE(download->downloadLocation(), m_config.location);
    for (int i = 0; i < folderLayout.size(); ++i) {
        const QString expected = m_config.location + "/" + folderLayout.at(i).first + "/" + folderLayout.at(i).second;
        QCOMPARE(download->fileList().at(i)->filePath(), expected);
        QCOMPARE(download->fileList().at(i)->relativePath(), folderLayout.at(i).first);
        // A failed download removes what it wrote, and the folders it made.
        QCOMPARE(readFile(expected), rightDigests ? contents.at(i) : QByteArray("<missing>"));
    }
    QCOMPARE(QFileInfo::exists(m_config.location + "/Set"), rightDigests);
    QVERIFY(!QFileInfo::exists(m_folder.filePath("outside")));
    if (!rightDigests)
        QCOMPARE(download->statusReason(), QStringLiteral("checksum failed"));
    for (const QList<QVariant>& change : changes)
        QVERIFY(change.at(1).value<TransferStatus>().id != TransferStatus::Complete || rightDigests);
}

void tst_RunningTransfers::statusChangesAbortRunningActions_data()
{
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("between");
    QTest::addColumn<int>("ended");
    QTest::addColumn<bool>("filesKept");
    QTest::newRow("pause") << int(TransferStatus::Paused) << int(TransferStatus::Pausing)
                           << int(TransferStatus::Paused) << true;
    QTest::newRow("queue") << int(TransferStatus::Queued) << int(TransferStatus::Queuing)
                           << int(TransferStatus::Queued) << true;
    QTest::newRow("cancel") << int(TransferStatus::Canceled) << int(TransferStatus::Canceling)
                            << int(TransferStatus::Canceled) << false;
}

// A download stalled in the middle of a file: the change goes through its transitional status
// until the aborted action has ended. Its bytes are in the partial file meanwhile; a canceled
// one leaves no file and no folder it made.
void tst_RunningTransfers::statusChangesAbortRunningActions()
{
    QFETCH(int, requested);
    QFETCH(int, between);
    QFETCH(int, ended);
    QFETCH(bool, filesKept);
    QVERIFY(QDir().mkpath(m_config.location + "/Set"));
    QVERIFY(writeFile(m_config.location + "/Set/mine.txt", "the user's own"));
    const QStringList before = snapshot(m_folder.filePath("storage"));
    m_storage->addFault("GET", StorageRoutes::FaultKind::StallBody, 10000, 100);
    const QList<QByteArray> contents{pattern(30000, 7), pattern(30000, 8), pattern(30000, 9)};
    Download* download = storageDownload(QStringLiteral("Stalled%1").arg(requested), contents, true);
    QVERIFY(download);
    QSignalSpy changes(download, &Transfer::statusChanged);
    download->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY(waitStatus(download, TransferStatus::Running));
    const TransferFilePtr first = download->fileList().first();
    QVERIFY(first->filePath().startsWith(m_config.location));
    QTRY_VERIFY_WITH_TIMEOUT(!m_storage->served().isEmpty(), waitMs);
    QVERIFY(download->hasRunningActions());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(first->writingPath()).size() > 0, waitMs);
    const QString partial = first->writingPath();
    QCOMPARE(partial, first->filePath() + ".part");

    download->setStatus(TransferStatus(requested));
    QVERIFY(waitStatus(download, ended));
    QVERIFY(!download->hasRunningActions());
    QCOMPARE(download->threadsInUse(), quint64(0));
    QList<int> seen;
    for (const QList<QVariant>& change : changes)
        seen << change.at(1).value<TransferStatus>().id;
    QCOMPARE(seen.mid(seen.size() - 2), (QList<int>{between, ended}));
    QCOMPARE(QFileInfo::exists(partial), filesKept);
    QVERIFY2(!QFileInfo::exists(first->filePath()), "a file stands under its own name before it is whole");
    QCOMPARE(QFileInfo::exists(m_config.location + "/Set/x"), false);
    QCOMPARE(readFile(m_config.location + "/Set/mine.txt"), QByteArray("the user's own"));
    QCOMPARE(snapshot(m_folder.filePath("storage")).size() >= before.size(), true);
}

// Storage refuses one file's part while the other files' parts are on their way: the upload
// fails and the running parts are aborted, none left behind.
void tst_RunningTransfers::failedFileFailsTheUpload()
{
    m_registration.setS3(true);
    m_s3->addPartFault(S3Routes::PartFault::Stall, 0, 2);
    m_s3->addPartFault(S3Routes::PartFault::Status, 403, 1);
    QList<QByteArray> contents;
    Upload* upload = folderUpload(m_folder.filePath("send-fail"), contents);
    QVERIFY(upload);
    QSignalSpy changes(upload, &Transfer::statusChanged);
    upload->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY2(waitStatus(upload, TransferStatus::Failed), qPrintable(upload->statusName()));
    QVERIFY(!upload->hasRunningActions());
    QCOMPARE(upload->threadsInUse(), quint64(0));
    QList<int> seen;
    for (const QList<QVariant>& change : changes)
        seen << change.at(1).value<TransferStatus>().id;
    QVERIFY(seen.contains(TransferStatus::Failing));
    QVERIFY(!upload->errorString().isEmpty());
}

void tst_RunningTransfers::pauseWhileRegistrationAnswerIsOnItsWay_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("the transfer's") << "/v2/transfers/";
    QTest::newRow("a file's") << "/v2/transfers/s3/files/upload";
}

// Paused in the moment between a registration answer (the transfer's or a file's) and its
// handling: the answer starts nothing, and the upload ends paused.
void tst_RunningTransfers::pauseWhileRegistrationAnswerIsOnItsWay()
{
    QFETCH(QString, answer);
    m_registration.setS3(true);
    QList<QByteArray> contents;
    Upload* upload = folderUpload(m_folder.filePath("send-pause"), contents);
    QVERIFY(upload);
    bool paused = false;
    const QMetaObject::Connection watch =
        connect(manager(), &QNetworkAccessManager::finished, upload, [&](QNetworkReply* reply) {
            if (!paused && reply->url().path() == answer) {
                paused = true;
                upload->internalSetStatus(TransferStatus(TransferStatus::Paused));
            }
        });
    upload->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY(waitStatus(upload, TransferStatus::Paused));
    disconnect(watch);
    QVERIFY(paused);
    QVERIFY(!upload->hasRunningActions());
    QTest::qWait(300);
    QCOMPARE(upload->statusID(), int(TransferStatus::Paused));
    for (const RecordedRequest& request : m_standIn.requests())
        QVERIFY(!request.path().startsWith("/s3/"));
}

// The middle tier keys files by relative path and name: two files of one key are refused
// before anything is registered.
void tst_RunningTransfers::duplicateKeysRefuseTheUpload()
{
    auto* upload = new Upload(m_site.get());
    upload->setRecipients({{bob, QVariantMap()}});
    for (const QString& root : {QStringLiteral("r1"), QStringLiteral("r2")}) {
        const QString path = m_folder.filePath(root + "/x/same.txt");
        QVERIFY(writeFile(path, "x"));
        auto file = std::make_shared<TransferFile>(upload);
        file->setFileName(path);
        file->setRelativePath("x");
        file->totalBytes = 1;
        upload->appendFile(file);
    }
    upload->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY(waitStatus(upload, TransferStatus::Failed));
    QVERIFY(upload->errorString().contains("x/same.txt"));
    for (const RecordedRequest& request : m_standIn.requests())
        QVERIFY(!request.path().startsWith("/v2/transfers"));
}

// A target that would leave the download folder through a link fails the download with the
// reason, before anything is fetched.
void tst_RunningTransfers::hostileTargetFailsTheDownload()
{
    QVERIFY(QDir().mkpath(m_config.location));
    QVERIFY(QDir().mkpath(m_folder.filePath("elsewhere")));
    QVERIFY(QFile::link(m_folder.filePath("elsewhere"), m_config.location + "/Set"));
    const QList<QByteArray> contents{pattern(100, 1), pattern(100, 2), pattern(100, 3)};
    Download* download = storageDownload(QStringLiteral("Linked"), contents, true);
    QVERIFY(download);
    download->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY(waitStatus(download, TransferStatus::Failed));
    QVERIFY(download->statusReason().contains("outside the download folder"));
    QVERIFY(QDir(m_folder.filePath("elsewhere")).isEmpty());
    QCOMPARE(m_storage->served().size(), 0);
}

// A restart deletes the files this download wrote at its resolved targets and starts over as
// pending, quietly; before its targets are resolved the paths are the sender's and stay.
void tst_RunningTransfers::restartRemovesOnlyWhatWasWritten()
{
    QVERIFY(writeFile(m_folder.filePath("outside/a.bin"), "not ours"));
    const QList<QByteArray> contents{pattern(1000, 1), pattern(2000, 2), pattern(3000, 3)};
    Download* unresolved = storageDownload(QStringLiteral("Early"), contents, true);
    QVERIFY(unresolved);
    unresolved->fileList().first()->transferredBytes = 500;
    unresolved->removeLocalFiles();
    QCOMPARE(readFile(m_folder.filePath("outside/a.bin")), QByteArray("not ours"));

    Download* download = storageDownload(QStringLiteral("Again"), contents, true);
    download->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY(waitStatus(download, TransferStatus::Complete));
    QVERIFY(writeFile(m_config.location + "/Set/x/theirs.txt", "another program's"));
    QSignalSpy changes(download, &Transfer::statusChanged);
    download->removeLocalFiles();
    QCOMPARE(changes.size(), 0);
    QCOMPARE(download->statusID(), int(TransferStatus::Pending));
    QVERIFY(!download->filesResolved());
    // Files that took their own names are the user's now: a restart asks about them again.
    for (int i = 0; i < contents.size(); ++i) {
        const TransferFilePtr& file = download->fileList().at(i);
        QCOMPARE(readFile(file->filePath()), contents.at(i));
        QCOMPARE(file->transferredBytes, qint64(0));
        QVERIFY(file->segDownloadProgress.isEmpty());
    }
    QCOMPARE(readFile(m_config.location + "/Set/x/theirs.txt"), QByteArray("another program's"));
    QCOMPARE(readFile(m_folder.filePath("outside/a.bin")), QByteArray("not ours"));
}

void tst_RunningTransfers::existingTargetWaitsForTheChoice_data()
{
    QTest::addColumn<QString>("choice");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("overwrite") << "overwrite" << int(TransferStatus::Complete) << true;
    QTest::newRow("cancel") << "cancel" << int(TransferStatus::Canceled) << false;
    QTest::newRow("unknown answer") << "keep both" << int(TransferStatus::Canceled) << false;
}

// A file of the same name at a target holds the download until the user's answer reaches the
// client; the file is replaced only when the user said so.
void tst_RunningTransfers::existingTargetWaitsForTheChoice()
{
    QFETCH(QString, choice);
    QFETCH(int, status);
    QFETCH(bool, replaced);
    const QString target = m_config.location + "/Set/a.bin";
    QVERIFY(writeFile(target, "the user's older a.bin"));
    const QList<QByteArray> contents{pattern(1000, 4), pattern(2000, 5), pattern(3000, 6)};
    Download* download = storageDownload(QStringLiteral("Exists"), contents, true);
    QSignalSpy asked(download, &Transfer::fileAlreadyExists);
    download->setStatus(TransferStatus(TransferStatus::Running));
    QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, waitMs);
    QCOMPARE(asked.first().at(1).toString(), target);
    QCOMPARE(download->statusID(), int(TransferStatus::Running));

    m_site->transferClient()->handleFileExistsUserChoice(target, choice);
    QVERIFY(waitStatus(download, status));
    QCOMPARE(readFile(target), replaced ? contents.first() : QByteArray("the user's older a.bin"));
}

void tst_RunningTransfers::stoppedDownloadDropsItsQuestion_data()
{
    QTest::addColumn<QString>("stop");
    QTest::addColumn<int>("status"); // -1: the transfer is gone
    QTest::newRow("pause") << "pause" << int(TransferStatus::Paused);
    QTest::newRow("cancel") << "cancel" << int(TransferStatus::Canceled);
    QTest::newRow("destroy") << "destroy" << -1;
    // Sign-out deletes the transfers without a status change.
    QTest::newRow("deleted at sign-out") << "delete" << -1;
}

// A download stopped while it waits for the user's answer about an existing file: the question
// goes with it, so a late "overwrite" neither deletes the user's file nor fetches anything.
void tst_RunningTransfers::stoppedDownloadDropsItsQuestion()
{
    QFETCH(QString, stop);
    QFETCH(int, status);
    const QString target = m_config.location + "/Set/a.bin";
    QVERIFY(writeFile(target, "the user's own a.bin"));
    const QList<QByteArray> contents{pattern(200000, 4), pattern(2000, 5), pattern(3000, 6)};
    QPointer<Download> download = storageDownload(QStringLiteral("Asked"), contents, true);
    QSignalSpy asked(download.data(), &Transfer::fileAlreadyExists);
    download->setStatus(TransferStatus(TransferStatus::Running));
    QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, waitMs);

    if (stop == QLatin1String("pause")) {
        download->setStatus(TransferStatus(TransferStatus::Paused));
    } else if (stop == QLatin1String("cancel")) {
        download->setStatus(TransferStatus(TransferStatus::Canceled));
    } else if (stop == QLatin1String("destroy")) {
        download->destroy();
    } else {
        delete download.data();
    }
    if (status >= 0) {
        QVERIFY(waitStatus(download, status));
        QVERIFY(!download->hasRunningActions());
        QCOMPARE(download->threadsInUse(), quint64(0));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(download.isNull(), waitMs);
    }

    m_standIn.clearRequests();
    m_site->transferClient()->handleFileExistsUserChoice(target, QStringLiteral("overwrite"));
    QTest::qWait(500);
    QCOMPARE(readFile(target), QByteArray("the user's own a.bin"));
    QCOMPARE(m_standIn.requests().size(), 0);
    QCOMPARE(m_storage->served().size(), 0);
    if (download)
        QCOMPARE(download->statusID(), status);
}

void tst_RunningTransfers::targetStaysAsItWasUntilTheFileIsWhole_data()
{
    QTest::addColumn<bool>("usersFile"); // her own a.bin stands at the target, and she chose Overwrite
    QTest::addColumn<QString>("end");
    QTest::addColumn<bool>("removeFiles"); // "Remove files when transfer is cancelled"
    QTest::newRow("overwrite, received") << true << "received" << true;
    QTest::newRow("overwrite, digests differ") << true << "mismatch" << false;
    QTest::newRow("overwrite, canceled") << true << "cancel" << true;
    QTest::newRow("overwrite, canceled, files kept") << true << "cancel" << false;
    QTest::newRow("overwrite, deleted, files kept") << true << "delete" << false;
    // Sign-out deletes the transfers without a status change: the next sign-in goes on from the
    // partial file its history names, whatever the setting.
    QTest::newRow("overwrite, signed out") << true << "sign-out" << true;
    QTest::newRow("received") << false << "received" << false;
    QTest::newRow("canceled, files kept") << false << "cancel" << false;
    QTest::newRow("canceled, files removed") << false << "cancel" << true;
    QTest::newRow("deleted, files removed") << false << "delete" << true;
    QTest::newRow("overwrite, the sender cancels, files kept") << true << "sender" << false;
    // It cannot take its name: the download fails with the reason.
    QTest::newRow("a folder made at the target meanwhile") << false << "folder" << false;
}

// The first file is held a quarter of the way. Until it has arrived whole and matched its digest,
// its target holds what stood there before (the user's own file, which she chose to replace, or
// nothing): its bytes are in the partial file beside it, which a download that ends otherwise
// keeps or removes as the setting says. Received, the file takes its name in one step.
void tst_RunningTransfers::targetStaysAsItWasUntilTheFileIsWhole()
{
    QFETCH(bool, usersFile);
    QFETCH(QString, end);
    QFETCH(bool, removeFiles);
    m_config.removeFiles = removeFiles;
    const QString target = m_config.location + "/Set/a.bin";
    const QString partial = target + ".part";
    const QByteArray own("the user's own a.bin");
    if (usersFile)
        QVERIFY(writeFile(target, own));
    const QByteArray before = usersFile ? own : QByteArray("<missing>");
    const qint64 held = 15000;
    m_storage->addFault("GET", StorageRoutes::FaultKind::StallBody, held, 100);
    const QList<QByteArray> contents{pattern(60000, 4), pattern(2000, 5), pattern(3000, 6)};
    QPointer<Download> download = storageDownload(QStringLiteral("Replacing"), contents, end != QLatin1String("mismatch"));
    QVERIFY(download);
    QSignalSpy asked(download.data(), &Transfer::fileAlreadyExists);
    download->setStatus(TransferStatus(TransferStatus::Running));
    if (usersFile) {
        QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, waitMs);
        m_site->transferClient()->handleFileExistsUserChoice(target, QStringLiteral("overwrite"));
    }
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(partial).size() >= held || QFileInfo(target).size() >= held, waitMs);
    QVERIFY2(readFile(target) == before, "the target changed before the file was whole");
    QCOMPARE(readFile(partial), contents.first().left(int(held)));

    const qlonglong row = download->fileList().first()->rowId();
    int ended = TransferStatus::Canceled;
    if (end == QLatin1String("cancel")) {
        download->setStatus(TransferStatus(TransferStatus::Canceled));
    } else if (end == QLatin1String("delete")) {
        download->destroy();
    } else if (end == QLatin1String("sign-out")) {
        delete download.data();
    } else if (end == QLatin1String("sender")) {
        RemoteInfo_Data report;
        report.remoteStatus = TransferStatus(TransferStatus::Canceled);
        download->setRemoteInfo(bob, report);
        ended = TransferStatus::Rejected;
    } else {
        ended = end == QLatin1String("received") ? TransferStatus::Complete : TransferStatus::Failed;
        if (end == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(target));
        m_storage->clearFaults();
        m_storage->releaseStalls();
    }
    if (end == QLatin1String("delete") || end == QLatin1String("sign-out"))
        QTRY_VERIFY_WITH_TIMEOUT(download.isNull(), waitMs);
    else
        QVERIFY2(waitStatus(download, ended), qPrintable(download->statusName() + " " + download->errorString()));
    if (end == QLatin1String("received")) {
        QCOMPARE(readFile(target), contents.first());
        QVERIFY2(!QFileInfo::exists(partial), "a partial file is left beside the received one");
        return;
    }
    QVERIFY2(readFile(target) == before, "the target is not as it was");
    if (end == QLatin1String("folder")) {
        QVERIFY(QFileInfo(target).isDir());
        QVERIFY2(download->errorString().startsWith(QStringLiteral("cannot put \"a.bin\" in place: ")),
                 qPrintable(download->errorString()));
    }
    if (end == QLatin1String("sign-out")) {
        QTest::qWait(200); // the aborted action's end
        QCOMPARE(readFile(partial), contents.first().left(int(held)));
        QSqlQuery stored(QDjango::database());
        QVERIFY(stored.exec(QStringLiteral("SELECT partialPath FROM transferfile WHERE id = %1").arg(row)));
        QVERIFY(stored.next());
        QCOMPARE(stored.value(0).toString(), partial);
        return;
    }
    if (removeFiles) {
        QVERIFY2(!QFileInfo::exists(partial), "the partial file was kept");
    } else {
        // Named as partial, whatever it holds.
        const bool whole = end == QLatin1String("mismatch") || end == QLatin1String("folder");
        const QByteArray kept = whole ? contents.first() : contents.first().left(int(held));
        QCOMPARE(readFile(partial), kept);
    }
    const QStringList left = QDir(m_config.location + "/Set").entryList(QDir::Files);
    QCOMPARE(left, QStringList() << (usersFile ? QStringList{"a.bin"} : QStringList())
                                 << (removeFiles ? QStringList() : QStringList{"a.bin.part"}));
}

void tst_RunningTransfers::partialNamesTakeNoOtherFile_data()
{
    QTest::addColumn<QStringList>("names"); // of the three files, all in the folder Set
    QTest::addColumn<QString>("theirs");    // a file of the user's there, or none
    QTest::addColumn<QString>("partial");   // the first file's partial file
    const QString longName = QString(251, QLatin1Char('n')) + ".bin";
    QTest::newRow("the user's file and another target take the first names")
        << QStringList{"a.bin", "a.bin.1.part", "c.bin"} << "a.bin.part" << "a.bin.2.part";
    QTest::newRow("a name as long as a file's may be") << QStringList{longName, "b.bin", "c.bin"} << QString()
                                                       << longName.left(250) + ".part";
}

// The partial file of a download is named where nothing stands and where no other file of the
// download goes: the user's own files and the download's other files stay as they are, also
// with a name as long as the file system takes.
void tst_RunningTransfers::partialNamesTakeNoOtherFile()
{
    QFETCH(QStringList, names);
    QFETCH(QString, theirs);
    QFETCH(QString, partial);
    const QString folder = m_config.location + "/Set";
    if (!theirs.isEmpty())
        QVERIFY(writeFile(folder + "/" + theirs, "the user's own"));
    const qint64 held = 15000;
    m_storage->addFault("GET", StorageRoutes::FaultKind::StallBody, held, 100);
    const QList<QByteArray> contents{pattern(40000, 7), pattern(2000, 8), pattern(3000, 9)};
    QList<QPair<QString, QString>> layout;
    for (const QString& name : names)
        layout.append({QStringLiteral("Set"), name});
    Download* download = storageDownload(QStringLiteral("Names"), contents, true, true, layout);
    QVERIFY(download);
    download->setStatus(TransferStatus(TransferStatus::Running));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(folder + "/" + partial).size() >= held, waitMs);
    m_storage->clearFaults();
    m_storage->releaseStalls();
    QVERIFY2(waitStatus(download, TransferStatus::Complete), qPrintable(download->statusName() + " " + download->errorString()));
    QStringList expected = names;
    if (!theirs.isEmpty())
        expected << theirs;
    expected.sort();
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name), expected);
    for (int i = 0; i < names.size(); ++i)
        QCOMPARE(readFile(folder + "/" + names.at(i)), contents.at(i));
    if (!theirs.isEmpty())
        QCOMPARE(readFile(folder + "/" + theirs), QByteArray("the user's own"));
}

void tst_RunningTransfers::fileAtTheTargetMeanwhileIsKept_data()
{
    QTest::addColumn<bool>("usersFile"); // her own a.bin stood there at the start, and she chose Overwrite
    QTest::addColumn<QString>("meanwhile"); // what she writes under the name while the download runs
    QTest::addColumn<QString>("placed");    // the name the received file takes
    QTest::newRow("nothing stood there, a file is saved under the name")
        << false << "saved meanwhile" << "a (1).bin";
    QTest::newRow("overwrite, her file is rewritten") << true << "her file, rewritten" << "a (1).bin";
    QTest::newRow("overwrite, her file as it was") << true << QString() << "a.bin";
}

// What the download replaces at its end is only what the user decided about when it began: her
// file as it stood when she chose Overwrite, or nothing. Any other file found there then stays,
// and the received one takes a free name beside it, which its row names.
void tst_RunningTransfers::fileAtTheTargetMeanwhileIsKept()
{
    QFETCH(bool, usersFile);
    QFETCH(QString, meanwhile);
    QFETCH(QString, placed);
    const QString folder = m_config.location + "/Set";
    const QString target = folder + "/a.bin";
    const QByteArray own("the user's own a.bin");
    if (usersFile)
        QVERIFY(writeFile(target, own));
    const qint64 held = 15000;
    m_storage->addFault("GET", StorageRoutes::FaultKind::StallBody, held, 100);
    const QList<QByteArray> contents{pattern(60000, 4), pattern(2000, 5), pattern(3000, 6)};
    Download* download = storageDownload(QStringLiteral("Meanwhile"), contents, true);
    QVERIFY(download);
    QSignalSpy asked(download, &Transfer::fileAlreadyExists);
    download->setStatus(TransferStatus(TransferStatus::Running));
    if (usersFile) {
        QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, waitMs);
        m_site->transferClient()->handleFileExistsUserChoice(target, QStringLiteral("overwrite"));
        // Stored at once: after a restart the answer is about the same file.
        QSqlQuery stored(QDjango::database());
        QVERIFY(stored.exec(QStringLiteral("SELECT targetStamp FROM transferfile WHERE id = %1")
                                .arg(download->fileList().first()->rowId())));
        QVERIFY(stored.next());
        QVERIFY(stored.value(0).toString().startsWith(QString::number(own.size()) + ":"));
    }
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(target + ".part").size() >= held, waitMs);
    if (!meanwhile.isEmpty())
        QVERIFY(writeFile(target, meanwhile.toUtf8()));
    m_storage->clearFaults();
    m_storage->releaseStalls();
    QVERIFY2(waitStatus(download, TransferStatus::Complete), qPrintable(download->statusName() + " " + download->errorString()));
    QCOMPARE(asked.size(), usersFile ? 1 : 0);
    QCOMPARE(readFile(folder + "/" + placed), contents.first());
    QCOMPARE(download->fileList().first()->filePath(), folder + "/" + placed);
    QStringList expected{placed};
    if (!meanwhile.isEmpty()) {
        QCOMPARE(readFile(target), meanwhile.toUtf8());
        expected << "a.bin";
        QVERIFY2(download->property("savedAs").toString().contains(placed), qPrintable(download->property("savedAs").toString()));
    } else {
        QCOMPARE(download->property("savedAs").toString(), QString());
    }
    expected.sort();
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name), expected);
}

// Two sends of one name: the first is paused with its bytes in its partial file while the second
// is received; the first then ends too. Neither replaces the other, and a restart of the second
// removes nothing of the first.
void tst_RunningTransfers::twoDownloadsOfOneNameKeepBoth()
{
    const QString folder = m_config.location + "/Set";
    const QList<QPair<QString, QString>> layout{{"Set", "same.bin"}};
    const qint64 held = 15000;
    m_storage->addFault("GET", StorageRoutes::FaultKind::StallBody, held, 100);
    const QList<QByteArray> first{pattern(60000, 1)};
    const QList<QByteArray> second{pattern(5000, 2)};
    Download* earlier = storageDownload(QStringLiteral("First"), first, true, true, layout);
    QVERIFY(earlier);
    QSignalSpy askedFirst(earlier, &Transfer::fileAlreadyExists);
    earlier->setStatus(TransferStatus(TransferStatus::Running));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(folder + "/same.bin.part").size() >= held, waitMs);
    earlier->setStatus(TransferStatus(TransferStatus::Paused));
    QVERIFY(waitStatus(earlier, TransferStatus::Paused));
    m_storage->clearFaults();
    m_storage->releaseStalls();

    Download* later = storageDownload(QStringLiteral("Second"), second, true, true, layout);
    QVERIFY(later);
    QSignalSpy askedSecond(later, &Transfer::fileAlreadyExists);
    later->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY2(waitStatus(later, TransferStatus::Complete), qPrintable(later->statusName() + " " + later->errorString()));
    earlier->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY2(waitStatus(earlier, TransferStatus::Complete), qPrintable(earlier->statusName() + " " + earlier->errorString()));
    QCOMPARE(askedFirst.size() + askedSecond.size(), 0);

    const QString firstPath = earlier->fileList().first()->filePath();
    const QString secondPath = later->fileList().first()->filePath();
    QVERIFY2(firstPath != secondPath, qPrintable(firstPath));
    QCOMPARE(readFile(firstPath), first.first());
    QCOMPARE(readFile(secondPath), second.first());
    QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 2);

    // Restart: what the second download put in place is no longer its own to remove.
    QVERIFY(later->removeLocalFiles());
    QCOMPARE(readFile(firstPath), first.first());
    QCOMPARE(readFile(secondPath), second.first());
}

// A folder's files are put in place one by one. When one cannot take its name (a folder stands
// there), those already in place stay, "Remove files when transfer is cancelled" or not: her
// file, which she chose to replace, is the new one, never gone. The row names which are in
// place and which are not.
void tst_RunningTransfers::placedFilesOutliveAFailedPlacement()
{
    m_config.removeFiles = true;
    const QString folder = m_config.location + "/Pair";
    QVERIFY(writeFile(folder + "/a-own.txt", "the user's own a-own.txt"));
    const QList<QPair<QString, QString>> layout{{"Pair", "a-own.txt"}, {"Pair", "b-blocked.bin"}};
    const QList<QByteArray> contents{pattern(2000, 3), pattern(60000, 4)};
    const qint64 held = 15000;
    m_storage->addFault("GET", StorageRoutes::FaultKind::StallBody, held, 100);
    Download* download = storageDownload(QStringLiteral("Pair"), contents, true, true, layout);
    QVERIFY(download);
    QSignalSpy asked(download, &Transfer::fileAlreadyExists);
    download->setStatus(TransferStatus(TransferStatus::Running));
    QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, waitMs);
    m_site->transferClient()->handleFileExistsUserChoice(folder + "/a-own.txt", QStringLiteral("overwrite"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(folder + "/b-blocked.bin.part").size() >= held, waitMs);
    QVERIFY(QDir().mkpath(folder + "/b-blocked.bin"));
    m_storage->clearFaults();
    m_storage->releaseStalls();
    QVERIFY(waitStatus(download, TransferStatus::Failed));
    const QString error = download->errorString();
    QVERIFY2(error.startsWith(QStringLiteral("cannot put \"b-blocked.bin\" in place: ")), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("; in place: Pair/a-own.txt")), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("; not in place: Pair/b-blocked.bin")), qPrintable(error));
    QCOMPARE(readFile(folder + "/a-own.txt"), contents.first());
    QVERIFY(QFileInfo(folder + "/b-blocked.bin").isDir());
    // Restart: still not the download's to remove.
    QVERIFY(download->removeLocalFiles());
    QCOMPARE(readFile(folder + "/a-own.txt"), contents.first());
}

void tst_RunningTransfers::usersFileUnderAnEarlierDownloadsNameIsAsked_data()
{
    QTest::addColumn<int>("size");  // of the user's file under the name
    QTest::addColumn<bool>("plan"); // the earlier version stored a segment plan
    QTest::newRow("shorter than the count") << 1000 << false;
    QTest::newRow("shorter than the count, planned") << 1000 << true;
    QTest::newRow("longer than the file, planned") << 70000 << true;
    QTest::newRow("empty, planned") << 0 << true;
}

// An earlier version wrote a download's bytes under the file's own name; those bytes are gone
// and the user put a file of his own there. A size that the download could not have left shows
// it is not the download's: it is asked about, and stays as it is.
void tst_RunningTransfers::usersFileUnderAnEarlierDownloadsNameIsAsked()
{
    QFETCH(int, size);
    QFETCH(bool, plan);
    const QList<QByteArray> contents{pattern(60000, 1), pattern(2000, 2), pattern(3000, 3)};
    Download* download = storageDownload(QStringLiteral("Earlier"), contents, true);
    QVERIFY(download);
    download->resolveFiles();
    QVERIFY(download->filesResolved());
    const TransferFilePtr file = download->fileList().first();
    const QByteArray own = pattern(size, 9);
    QVERIFY(writeFile(file->filePath(), own));
    if (plan)
        file->segDownloadProgress = QVariantMap{{"1", 10000}, {"2", 30000}};
    file->transferredBytes = 40000;
    QSignalSpy asked(download, &Transfer::fileAlreadyExists);
    download->setStatus(TransferStatus(TransferStatus::Running));
    QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, waitMs);
    QCOMPARE(readFile(file->filePath()), own);
    m_site->transferClient()->handleFileExistsUserChoice(file->filePath(), QStringLiteral("cancel"));
    QVERIFY(waitStatus(download, TransferStatus::Canceled));
    QCOMPARE(readFile(file->filePath()), own);
}

void tst_RunningTransfers::downloadBegunByAnEarlierVersionResumes_data()
{
    QTest::addColumn<bool>("udt");
    QTest::newRow("segmented HTTP") << false;
    // The stream goes on from the gap-free start of the file: after the first 10000 bytes.
    QTest::newRow("UDT") << true;
}

// A download that an earlier version began wrote its bytes under the file's own name, with its
// segment plan in the history: it goes on from them without asking, fetches only what is
// missing, and ends whole under its name with no partial file left.
void tst_RunningTransfers::downloadBegunByAnEarlierVersionResumes()
{
    QFETCH(bool, udt);
    const QList<QByteArray> contents{pattern(60000, 1), pattern(2000, 2), pattern(3000, 3)};
    Download* download = storageDownload(QStringLiteral("Earlier"), contents, true);
    QVERIFY(download);
    if (udt)
        serveThroughTheGateway(*download);
    download->resolveFiles();
    QVERIFY(download->filesResolved());
    const TransferFilePtr file = download->fileList().first();
    // Two segments: the first has 10000 of its 30000 bytes, the second all of its own.
    QByteArray written = contents.first();
    written.replace(10000, 20000, QByteArray(20000, '\0'));
    QVERIFY(writeFile(file->filePath(), written));
    file->segDownloadProgress = QVariantMap{{"1", 10000}, {"2", 30000}};
    file->transferredBytes = 40000;
    QSignalSpy asked(download, &Transfer::fileAlreadyExists);
    download->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY2(waitStatus(download, TransferStatus::Complete), qPrintable(download->statusName() + " " + download->errorString()));
    QCOMPARE(asked.size(), 0);
    for (int i = 0; i < contents.size(); ++i)
        QCOMPARE(readFile(download->fileList().at(i)->filePath()), contents.at(i));
    QCOMPARE(QDir(m_config.location + "/Set").entryList(QDir::Files), QStringList{"a.bin"});
    if (udt) {
        QCOMPARE(m_gateway.received(file->fileId).filter("Download offset").join(' '), QStringLiteral("Download offset=10000"));
        return;
    }
    qint64 fetched = 0;
    for (const StorageRoutes::Served& served : m_storage->served())
        fetched += served.sentBytes;
    // The missing 20000 bytes, the other files, and a byte of each size probe.
    QCOMPARE(fetched, qint64(20000 + contents.at(1).size() + contents.at(2).size() + 3));
}

// The gateway breaks the stream off after 15000 bytes of a file whose target holds the user's
// own file, which she chose to replace: the download goes on from its partial file without
// asking her again, and her file is replaced only by the whole one.
void tst_RunningTransfers::downloadDroppedOverUDTResumesItsPartialFile()
{
    const QString target = m_config.location + "/Set/a.bin";
    const QByteArray own("the user's own a.bin");
    QVERIFY(writeFile(target, own));
    const QList<QByteArray> contents{pattern(60000, 1), pattern(2000, 2), pattern(3000, 3)};
    Download* download = storageDownload(QStringLiteral("Dropped"), contents, true);
    QVERIFY(download);
    const QString token = download->fileList().first()->fileId;
    serveThroughTheGateway(*download, FerrixGateway::DropMidStream, 15000);
    QSignalSpy asked(download, &Transfer::fileAlreadyExists);
    download->setStatus(TransferStatus(TransferStatus::Running));
    QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, waitMs);
    m_site->transferClient()->handleFileExistsUserChoice(target, QStringLiteral("overwrite"));
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(target + ".part").size(), qint64(15000), waitMs);
    QCOMPARE(readFile(target), own);
    // Its retry comes a few seconds later: the rest of the stream then comes whole.
    serveThroughTheGateway(*download);
    QVERIFY2(waitStatus(download, TransferStatus::Complete), qPrintable(download->statusName() + " " + download->errorString()));
    QCOMPARE(asked.size(), 1);
    QCOMPARE(m_gateway.received(token).filter("Download offset").join(' '),
             QStringLiteral("Download offset=0 Download offset=15000"));
    QCOMPARE(readFile(target), contents.first());
    QCOMPARE(QDir(m_config.location + "/Set").entryList(QDir::Files), QStringList{"a.bin"});
}

void tst_RunningTransfers::restartWaitsForTheEndOfItsActions_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("restarts");
    QTest::newRow("running, an action on its way") << int(TransferStatus::Running) << false;
    QTest::newRow("pausing") << int(TransferStatus::Pausing) << false;
    QTest::newRow("paused") << int(TransferStatus::Paused) << true;
}

// A restart never forgets files under an action that still writes into them: refused while the
// download runs or winds down, done once it has stopped; a pending download holds no action.
void tst_RunningTransfers::restartWaitsForTheEndOfItsActions()
{
    QFETCH(int, status);
    QFETCH(bool, restarts);
    m_storage->addFault("GET", StorageRoutes::FaultKind::StallBody, 10000, 100);
    const QList<QByteArray> contents{pattern(60000, 1), pattern(60000, 2), pattern(60000, 3)};
    Download* download = storageDownload(QStringLiteral("Restarted"), contents, true);
    download->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY(waitStatus(download, TransferStatus::Running));
    const TransferFilePtr first = download->fileList().first();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(first->writingPath()).size() > 0, waitMs);
    const QString written = first->writingPath();
    if (status == TransferStatus::Pausing) {
        download->internalSetStatus(TransferStatus(TransferStatus::Paused));
        QCOMPARE(download->statusID(), int(TransferStatus::Pausing));
    } else if (status == TransferStatus::Paused) {
        download->setStatus(TransferStatus(TransferStatus::Paused));
        QVERIFY(waitStatus(download, TransferStatus::Paused));
    }
    QCOMPARE(download->removeLocalFiles(), restarts);
    QCOMPARE(download->statusID(), restarts ? int(TransferStatus::Pending) : status);
    QCOMPARE(QFileInfo::exists(written), !restarts);
    QCOMPARE(download->filesResolved(), !restarts);
    QVERIFY(download->statusID() != TransferStatus::Pending || !download->hasRunningActions());

    // Refused while it ran: the action goes on to the end of the file.
    m_storage->releaseStalls();
    m_storage->clearFaults();
    if (status == TransferStatus::Running) {
        QVERIFY(waitStatus(download, TransferStatus::Complete));
        QCOMPARE(readFile(first->filePath()), contents.first());
        QVERIFY(!QFileInfo::exists(written));
        return;
    }
    // Once stopped, it starts over and receives every byte again.
    if (status == TransferStatus::Pausing) {
        QVERIFY(waitStatus(download, TransferStatus::Paused));
        QVERIFY(download->removeLocalFiles());
        QVERIFY(!QFileInfo::exists(written));
    }
    QCOMPARE(download->statusID(), int(TransferStatus::Pending));
    download->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY(waitStatus(download, TransferStatus::Complete));
    for (int i = 0; i < contents.size(); ++i)
        QCOMPARE(readFile(download->fileList().at(i)->filePath()), contents.at(i));
}

// The last progress of a file is saved when its action ends, whatever the batchers saw: the
// history holds every byte of a finished download.
void tst_RunningTransfers::finishedFileKeepsItsCountInTheHistory()
{
    const QList<QByteArray> contents{pattern(70000, 1), pattern(80000, 2), pattern(90000, 3)};
    Download* download = storageDownload(QStringLiteral("Counted"), contents, true);
    download->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY(waitStatus(download, TransferStatus::Complete));
    // What is on its way to the history is dropped: only what was written counts.
    for (const TransferFilePtr& file : download->fileList())
        HVDjangoModelProxy::cancelSaveLater(file.get());
    for (int i = 0; i < download->fileList().size(); ++i) {
        QSqlQuery query(QDjango::database());
        QVERIFY(query.exec(QStringLiteral("SELECT transferredBytes FROM transferfile WHERE id = %1")
                               .arg(download->fileList().at(i)->rowId())));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toLongLong(), qint64(contents.at(i).size()));
    }
}

void tst_RunningTransfers::emptyFileThatCannotBeMadeFailsTheDownload_data()
{
    QTest::addColumn<int>("nameLength");
    QTest::addColumn<int>("status");
    QTest::newRow("a name the file system takes") << 40 << int(TransferStatus::Complete);
    QTest::newRow("a name too long for it") << 5000 << int(TransferStatus::Failed);
}

// An offered empty file is written as it is; when the file system refuses its name, the download
// fails with the reason, as it does for a file with bytes.
void tst_RunningTransfers::emptyFileThatCannotBeMadeFailsTheDownload()
{
    QFETCH(int, nameLength);
    QFETCH(int, status);
    const QList<QByteArray> contents{pattern(1000, 1), pattern(2000, 2), pattern(3000, 3)};
    Download* download = storageDownload(QStringLiteral("Empty"), contents, true);
    auto empty = std::make_shared<TransferFile>(download);
    const QString name = QString(nameLength - 4, QLatin1Char('e')) + ".txt";
    empty->url = QUrl("s3://bucket-1/empty/p2p-upload-preauth/7/Set/" + name);
    empty->setFileName(m_folder.filePath("outside/" + name.left(40)));
    empty->setOriginalFileName(name);
    empty->fileId = QStringLiteral("empty");
    empty->bucketId = QStringLiteral("bucket-1");
    download->appendFile(empty);
    download->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY(waitStatus(download, status));
    if (status == TransferStatus::Failed) {
        QVERIFY2(download->errorString().contains("File name too long"), qPrintable(download->errorString()));
        QVERIFY(download->errorString().size() < 300);
    } else {
        QVERIFY(QFileInfo(empty->filePath()).isFile());
        QCOMPARE(QFileInfo(empty->filePath()).size(), qint64(0));
    }
}

// With the default limit of four, the fifth retry of one file fails the transfer; the verdicts of
// parts that fail before the file is tried again are one retry; a verdict while paused is counted
// but schedules nothing.
void tst_RunningTransfers::retriesUpToTheLimit()
{
    QCOMPARE(m_engine->env()->maxNumOfRetries(), 4);
    auto* upload = new Upload(m_site.get());
    auto file = std::make_shared<TransferFile>(upload);
    file->setFileName(m_folder.filePath("retry.bin"));
    upload->appendFile(file);
    upload->changeStatus(TransferStatus(TransferStatus::Paused));
    TransferClient::Result retry;
    retry.retry = true;
    upload->actionFinished(file, retry);
    QCOMPARE(file->retryCount, 1);
    QVERIFY(!upload->isRetryPending());
    upload->changeStatus(TransferStatus(TransferStatus::Running));
    for (int verdict = 2; verdict <= 4; ++verdict) {
        // The run loop tried the file again; then several of its parts fail.
        file->retryPending = false;
        for (int part = 0; part < 6; ++part)
            upload->actionFinished(file, retry);
        QCOMPARE(file->retryCount, verdict);
        QCOMPARE(upload->statusID(), int(TransferStatus::Running));
        QVERIFY(upload->isRetryPending());
    }
    file->retryPending = false;
    upload->actionFinished(file, retry);
    QCOMPARE(upload->statusID(), int(TransferStatus::Failed));
    QVERIFY(!upload->isRetryPending());
}

void tst_RunningTransfers::faultsCountOnlyInARow_data()
{
    QTest::addColumn<bool>("movesOn");
    QTest::newRow("a part stored between faults") << true;
    QTest::newRow("nothing stored") << false;
}

// One file of an upload meets more faults than the retry limit (four) allows. When it stores
// parts between them it goes on and arrives whole; when it never moves it fails at the limit.
void tst_RunningTransfers::faultsCountOnlyInARow()
{
    QFETCH(bool, movesOn);
    const int limit = m_engine->env()->maxNumOfRetries();
    QCOMPARE(limit, 4);
    // Seven parts: the first alone, then rounds of six, five ... two parts in parallel, in each of
    // which one part is stored before the others are refused; the last part goes through.
    const int parts = 7;
    m_registration.setS3(true);
    m_s3->setPartSize(100000);
    if (movesOn) {
        m_s3->addPartFault(S3Routes::PartFault::Pass, 0, 2);
        m_s3->addPartFault(S3Routes::PartFault::Hold, 500, parts - 2);
    } else {
        m_s3->addPartFault(S3Routes::PartFault::Status, 500, -1);
    }
    auto* upload = new Upload(m_site.get());
    upload->setName(QStringLiteral("Long"));
    upload->setRecipients({{bob, QVariantMap()}});
    const QByteArray sent = pattern(650000, 3);
    const QString path = m_folder.filePath("send-faults/long.bin");
    QVERIFY(writeFile(path, sent));
    auto file = std::make_shared<TransferFile>(upload);
    file->setFileName(path);
    file->setOriginalFileName(QStringLiteral("long.bin"));
    file->totalBytes = sent.size();
    file->bucketId = QStringLiteral("bucket-1");
    upload->appendFile(file);
    upload->setStatus(TransferStatus(TransferStatus::Running));

    int faults = 0;
    if (movesOn) {
        // The refused parts of a round answer once its stored part is in.
        for (int stored = 2; stored < parts; ++stored, ++faults) {
            QDeadlineTimer deadline(waitMs);
            while (!deadline.hasExpired() && !upload->status().isFinal()
                   && (file->fileId.isEmpty() || m_s3->storedParts(file->fileId).size() < stored))
                QTest::qWait(20);
            if (upload->status().isFinal())
                break;
            QCOMPARE(m_s3->storedParts(file->fileId).size(), stored);
            m_s3->releaseStalls();
            const int next = parts - stored;
            if (next > 1) {
                m_s3->addPartFault(S3Routes::PartFault::Pass, 0, 1);
                m_s3->addPartFault(S3Routes::PartFault::Hold, 500, next - 1);
            }
        }
    }
    const int ended = movesOn ? TransferStatus::Complete : TransferStatus::Failed;
    QVERIFY2(waitStatus(upload, ended), qPrintable(upload->statusName() + " " + upload->errorString() + ", retries "
                                                   + QString::number(file->retryCount)));
    if (!movesOn) {
        QCOMPARE(file->retryCount, limit);
        QCOMPARE(m_s3->storedParts(file->fileId).size(), 0);
        return;
    }
    QVERIFY(faults > limit);
    QCOMPARE(m_s3->storedParts(file->fileId).size(), parts);
    QCOMPARE(readFile(m_s3->objectPath(file->fileId)), sent);
    QCOMPARE(file->retryCount, 1);
}

// A download counts its faults on the same file record: bytes written since the last retry make
// it start counting again; bytes that went (a restarted file) do not.
void tst_RunningTransfers::downloadFaultsCountOnlyInARow()
{
    const QList<QByteArray> contents{pattern(10, 1), pattern(10, 2), pattern(10, 3)};
    Download* download = storageDownload(QStringLiteral("Counted"), contents, true);
    const TransferFilePtr file = download->fileList().first();
    file->totalBytes = 1000000;
    download->changeStatus(TransferStatus(TransferStatus::Running));
    TransferClient::Result retry;
    retry.retry = true;
    const int limit = m_engine->env()->maxNumOfRetries();
    for (int fault = 1; fault <= 2 * limit; ++fault) {
        file->transferredBytes += 1000;
        download->actionFinished(file, retry);
        QCOMPARE(download->statusID(), int(TransferStatus::Running));
        QCOMPARE(file->retryCount, 1);
        file->retryPending = false;
    }
    // Started over from its first byte: the faults go on counting from the last one.
    file->transferredBytes = 0;
    for (int fault = 2; fault <= limit; ++fault) {
        download->actionFinished(file, retry);
        file->retryPending = false;
    }
    QCOMPARE(file->retryCount, limit);
    QCOMPARE(download->statusID(), int(TransferStatus::Running));
    download->actionFinished(file, retry);
    QCOMPARE(download->statusID(), int(TransferStatus::Failed));
}

// More bytes to come than the download folder's volume holds: running is refused as paused,
// before anything is asked of the middle tier.
void tst_RunningTransfers::notEnoughSpacePauses()
{
    const QList<QByteArray> contents{pattern(10, 1), pattern(10, 2), pattern(10, 3)};
    Download* download = storageDownload(QStringLiteral("Huge"), contents, true);
    download->fileList().last()->totalBytes = qint64(1) << 60;
    QSignalSpy short_(download, &Transfer::notEnoughDiskSpace);
    download->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY(waitStatus(download, TransferStatus::Paused));
    QCOMPARE(download->statusReason(), QStringLiteral("not enough space"));
    QVERIFY(!short_.isEmpty());
    QVERIFY(short_.first().at(0).toLongLong() > (qint64(1) << 59));
    QVERIFY(QFileInfo(m_config.location).isDir());
    QCOMPARE(m_standIn.requests().size(), 0);
}

// Destroyed while running: canceled through canceling once its action has ended, its files
// removed and the object deleted; a second call does nothing.
void tst_RunningTransfers::destroyEndsTheTransfer()
{
    m_storage->addFault("GET", StorageRoutes::FaultKind::StallBody, 10000, 100);
    const QList<QByteArray> contents{pattern(30000, 1), pattern(30000, 2), pattern(30000, 3)};
    Download* download = storageDownload(QStringLiteral("Gone"), contents, true);
    const QPointer<Download> alive(download);
    QSignalSpy changes(download, &Transfer::statusChanged);
    download->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY(waitStatus(download, TransferStatus::Running));
    const TransferFilePtr first = download->fileList().first();
    QVERIFY(first->filePath().startsWith(m_config.location));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(first->writingPath()).size() > 0, waitMs);
    const QString written = first->writingPath();
    QVERIFY(written.startsWith(m_config.location));
    download->destroy();
    download->destroy();
    QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), waitMs);
    QList<int> seen;
    for (const QList<QVariant>& change : changes)
        seen << change.at(1).value<TransferStatus>().id;
    QCOMPARE(seen.mid(seen.size() - 2), (QList<int>{TransferStatus::Canceling, TransferStatus::Canceled}));
    QVERIFY(!QFileInfo::exists(written));
    QVERIFY(!QFileInfo::exists(m_config.location + "/Set"));
}

void tst_RunningTransfers::checkOfALargeFileLeavesTheEventLoopFree_data()
{
    QTest::addColumn<bool>("rightDigest");
    QTest::addColumn<int>("status");
    QTest::newRow("digests match") << true << int(TransferStatus::Complete);
    QTest::newRow("digests differ") << false << int(TransferStatus::Failed);
}

// The digest of a file of hundreds of MB is taken off this thread: the event loop turns again and
// again while the check has not ended, and the verdict sets the status when it arrives.
void tst_RunningTransfers::checkOfALargeFileLeavesTheEventLoopFree()
{
    QFETCH(bool, rightDigest);
    QFETCH(int, status);
    const qint64 size = qint64(384) << 20;
    Download* download = downloadAfterLargeFile(QStringLiteral("Large%1").arg(status), size,
                                                rightDigest ? zerosMd5(size) : md5Of("other"));
    QVERIFY(download);
    QSignalSpy changes(download, &Transfer::statusChanged);
    // A check read on this thread would let an overdue timer fire once after it, never again
    // before its verdict.
    int turnsWhileChecking = 0;
    QTimer ticks;
    ticks.setInterval(1);
    connect(&ticks, &QTimer::timeout, [&]() {
        if (download->fileCheck() == Transfer::FileCheck::Checking)
            ++turnsWhileChecking;
    });
    ticks.start();
    download->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY2(waitStatus(download, status), qPrintable(download->statusName()));
    ticks.stop();
    QVERIFY2(turnsWhileChecking >= 3,
             qPrintable(QStringLiteral("the event loop turned %1 times while the files were checked").arg(turnsWhileChecking)));
    QCOMPARE(download->statusReason(), rightDigest ? QString() : QStringLiteral("checksum failed"));
    for (const QList<QVariant>& change : changes)
        QVERIFY(change.at(1).value<TransferStatus>().id != TransferStatus::Complete || rightDigest);
}

void tst_RunningTransfers::stopDuringTheCheck_data()
{
    QTest::addColumn<QString>("stop");
    QTest::newRow("cancel") << "cancel";
    QTest::newRow("pause, then run again") << "pause";
    QTest::newRow("destroy") << "destroy";
    QTest::newRow("program ends") << "quit";
}

// Until the check of the files ends the download runs; whatever stops it meanwhile stops the
// reading at once, and no verdict of that check arrives afterwards. Run again, the files are
// checked anew.
void tst_RunningTransfers::stopDuringTheCheck()
{
    QFETCH(QString, stop);
    // A file removed before the task opened it would end the reading by itself.
    m_config.removeFiles = false;
    // Reading it takes seconds.
    const qint64 size = qint64(2) << 30;
    Download* download = downloadAfterLargeFile("Stopped " + stop, size, md5Of("other"));
    QVERIFY(download);
    const QPointer<Download> alive(download);
    QSignalSpy changes(download, &Transfer::statusChanged);
    download->setStatus(TransferStatus(TransferStatus::Running));
    const TransferFilePtr last = download->fileList().last();
    QTRY_VERIFY_WITH_TIMEOUT(last->isComplete() && !download->hasRunningActions(), waitMs);
    QCOMPARE(download->statusID(), int(TransferStatus::Running));
    QThreadPool* pool = WorkPool::instance();
    QVERIFY(pool->activeThreadCount() > 0);

    if (stop == "cancel") {
        download->setStatus(TransferStatus(TransferStatus::Canceled));
        QVERIFY(waitStatus(download, TransferStatus::Canceled));
    } else if (stop == "pause") {
        download->setStatus(TransferStatus(TransferStatus::Paused));
        QVERIFY(waitStatus(download, TransferStatus::Paused));
    } else if (stop == "destroy") {
        download->destroy();
        QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), waitMs);
    } else {
        m_site.reset();
        QVERIFY(alive.isNull());
    }
    QVERIFY(pool->waitForDone(1000));
    QTest::qWait(100);
    for (const QList<QVariant>& change : changes) {
        const int id = change.at(1).value<TransferStatus>().id;
        QVERIFY(id != TransferStatus::Complete && id != TransferStatus::Failed);
    }
    if (stop == "cancel")
        QCOMPARE(download->statusID(), int(TransferStatus::Canceled));
    if (stop != "pause")
        return;
    QCOMPARE(download->statusID(), int(TransferStatus::Paused));
    download->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY(waitStatus(download, TransferStatus::Failed));
    QCOMPARE(download->statusReason(), QStringLiteral("checksum failed"));
}

// An upload into K7 project folders with nothing left but its empty folders: each is created
// under its parent's new id, one at a time, and the upload completes.
void tst_RunningTransfers::k7FolderChainInOrder()
{
    auto* upload = new Upload(m_site.get());
    upload->setRecipients({{QStringLiteral("projects@morvanta"), QVariantMap()}});
    upload->setK7Type(QStringLiteral("projects"));
    upload->setK7UploadRootFolderId(QStringLiteral("root-1"));
    upload->setK7UploadAgencyId(QStringLiteral("agency-1"));
    QVariantMap folders;
    for (const QString& relative : {QStringLiteral("A"), QStringLiteral("A/B"), QStringLiteral("A/B/C"), QStringLiteral("D")})
        folders.insert(relative, QVariantMap{{"folderPath", "/send/Tree/" + relative}, {"relpath", relative}});
    upload->setFolders(folders);
    QSignalSpy progress(upload, &Transfer::folderProgress);
    upload->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY2(waitStatus(upload, TransferStatus::Complete), qPrintable(upload->statusName()));

    QStringList sent;
    for (const RecordedRequest& request : m_standIn.requests()) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        sent << body.value("name").toString() + "<" + body.value("parentId").toString();
    }
    const auto& list = upload->folderList();
    QCOMPARE(sent, (QStringList{"A<root-1", "B<" + list.value("/send/Tree/A").folderID,
                                "C<" + list.value("/send/Tree/A/B").folderID, "D<root-1"}));
    for (const Transfer::FolderEntry& entry : list)
        QVERIFY(!entry.folderID.isEmpty());
    QCOMPARE(progress.size(), 1);
}

// With billing on, running asks for credit first; a queued upload leaves the queue for it. An
// answer is applied only while the upload still prepares.
void tst_RunningTransfers::creditReservation()
{
    m_engine->env()->loadEnvironment(QJsonObject{{"billing", true}});
    m_registration.setS3(true);
    QList<QByteArray> contents;
    Upload* upload = folderUpload(m_folder.filePath("send-credit"), contents);
    QVERIFY(upload);
    upload->setStatus(TransferStatus(TransferStatus::Queued));
    QVERIFY(waitStatus(upload, TransferStatus::Queued));
    QSignalSpy changes(upload, &Transfer::statusChanged);
    upload->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY(waitStatus(upload, TransferStatus::Complete));
    QCOMPARE(changes.first().at(1).value<TransferStatus>().id, int(TransferStatus::Preparing));
    QVERIFY(upload->hasValidCreditReservation());

    // Refused: paused with the reason, and the message reaches the container.
    m_account.setCredit(10);
    QList<QByteArray> more;
    Upload* second = folderUpload(m_folder.filePath("send-credit2"), more);
    QSignalSpy refused(second, &Transfer::creditReservationError);
    second->setStatus(TransferStatus(TransferStatus::Paused));
    QVERIFY(waitStatus(second, TransferStatus::Paused));
    second->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY(waitStatus(second, TransferStatus::Preparing));
    QTRY_COMPARE_WITH_TIMEOUT(refused.size(), 1, waitMs);
    QVERIFY(waitStatus(second, TransferStatus::Paused));
    QCOMPARE(second->statusReason(), QStringLiteral("not enough credits"));

    // A late answer after the user moved on changes nothing.
    m_account.setCredit(AccountK7TransferRoutes::defaultCredit);
    second->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY(waitStatus(second, TransferStatus::Preparing));
    second->internalSetStatus(TransferStatus(TransferStatus::Paused));
    QCOMPARE(second->statusID(), int(TransferStatus::Paused));
    QTest::qWait(500);
    QCOMPARE(second->statusID(), int(TransferStatus::Paused));
    QVERIFY(!second->hasValidCreditReservation());
}

void tst_RunningTransfers::pausedUploadKeepsItsCount_data()
{
    QTest::addColumn<qint64>("partSize");
    QTest::newRow("one part") << qint64(0);
    QTest::newRow("parts") << qint64(1000000);
}

// An upload to storage paused while parts are on their way: its count (what the page shows) is
// what went before the pause, never less; resumed, it counts from its stored parts and arrives
// whole.
void tst_RunningTransfers::pausedUploadKeepsItsCount()
{
    QFETCH(qint64, partSize);
    m_registration.setS3(true);
    if (partSize > 0)
        m_s3->setPartSize(partSize);
    m_s3->addPartFault(S3Routes::PartFault::Slow, 1000000, -1);
    auto* upload = new Upload(m_site.get());
    upload->setName(QStringLiteral("Paused"));
    upload->setRecipients({{bob, QVariantMap()}});
    const QByteArray sent = pattern(8000000, 5);
    const QString path = m_folder.filePath(QStringLiteral("send-paused%1/clip.bin").arg(partSize));
    QVERIFY(writeFile(path, sent));
    auto file = std::make_shared<TransferFile>(upload);
    file->setFileName(path);
    file->setOriginalFileName(QStringLiteral("clip.bin"));
    file->totalBytes = sent.size();
    file->bucketId = QStringLiteral("bucket-1");
    upload->appendFile(file);
    // The count as the container keeps it for the page: from the progress batches.
    TransferProgress batches(100, m_site->transferClient());

    upload->setStatus(TransferStatus(TransferStatus::Running));
    QTRY_VERIFY_WITH_TIMEOUT(file->transferredBytes > 2500000, waitMs);
    const qint64 before = file->transferredBytes;
    const qint64 storedBefore = S3Utils::convertPartsToBytes(file);
    upload->setStatus(TransferStatus(TransferStatus::Paused));
    QVERIFY(waitStatus(upload, TransferStatus::Paused));
    QVERIFY2(storedBefore < before, "no part was on its way at the pause");
    QVERIFY2(file->transferredBytes >= before,
             qPrintable(QStringLiteral("paused at %1 bytes after %2 went").arg(file->transferredBytes).arg(before)));
    const QVariantMap shown = transferToXhrMap(upload).value(QStringLiteral("files")).toMap().value(QStringLiteral("clip.bin")).toMap();
    QCOMPARE(shown.value(QStringLiteral("transferredBytes")).toLongLong(), file->transferredBytes);

    upload->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY2(waitStatus(upload, TransferStatus::Complete), qPrintable(upload->statusName() + " " + upload->errorString()));
    QCOMPARE(file->transferredBytes, qint64(sent.size()));
    QCOMPARE(readFile(m_s3->objectPath(file->fileId)), sent);
}

QTEST_GUILESS_MAIN(tst_RunningTransfers)
#include "tst_RunningTransfers.moc"
