#include "../../Xhr/TestTransferSite.h"
#include "../DataPath/StorageFixture.h"
#include "FerrixGateway.h"
#include "Networking/MTServices/MTServices.h"
#include "Networking/TransferClient/TransferClient.h"
#include "Networking/TransferClient/TransferProgress.h"
#include "S3Routes.h"
#include "ServiceStandIn.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/TransferStatus.h"
#include "Xhr/Transfers/TransfersHistory.h"
#include "Xhr/Transfers/Upload.h"
#include "shipworks.h"
#include "shipworks_impl.h"

#include <QDateTime>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <map>
#include <memory>

namespace {
// Upper bound for a wait, one minute in milliseconds. The waits poll and leave as soon as their
// condition holds, so a passing case doesn't pay for it.
const int waitMs = 60000;

// A download from a person on the service (an escaped "@" in the JID), not from a K7 account.
void nameSender(Download* download)
{
    download->setSender(QStringLiteral("peer\\40example.org@halvoren"));
}
// Does nothing, but has to exist: Recording's constructor calls nameSender(this) for either base,
// and overload resolution picks this one when the base is Upload.
void nameSender(Upload*) {}

// A transfer that keeps every verdict the site hands it.
template <class Base>
class Recording : public Base {
public:
    explicit Recording(TransferSite* site) : Base(site) { nameSender(this); }
    // Base::actionFinished() is not called, so nothing the transfer would do with a result
    // happens: a finished download stays in its partial file and no next action is started. The
    // result is stored before onResult runs, so a handler that starts another action finds the
    // list up to date.
    void actionFinished(const TransferFilePtr& file, const TransferClient::Result& result) override
    {
        results.append(qMakePair(file, result));
        if (onResult)
            onResult(file, result);
    }
    QList<QPair<TransferFilePtr, TransferClient::Result>> results;
    // The run loop's part, where a case needs it.
    std::function<void(const TransferFilePtr&, const TransferClient::Result&)> onResult;
};
using RecordingUpload = Recording<Upload>;
using RecordingDownload = Recording<Download>;

// What a Result comes down to for the test tables; verdictOf() makes one from its flags.
enum Verdict { Success, Aborted, Failed, Retry, AwaitSender };

// The flags are tested in order of weight, as more than one may be set: a result that is both
// aborted and retry counts as Aborted. Success is what remains when none of the four is set, so a
// case that expects Success also rules out the others.
Verdict verdictOf(const TransferClient::Result& result)
{
    if (result.aborted)
        return Aborted;
    if (result.failed)
        return Failed;
    if (result.awaitSender)
        return AwaitSender;
    return result.retry ? Retry : Success;
}
} // namespace

// Lets a Verdict be a column of a test table, which addColumn and QFETCH carry in a QVariant.
Q_DECLARE_METATYPE(Verdict)

class tst_TransferClient : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs these two once around the whole run, and init() and cleanup() around every data
    // row of every case.
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    // QtTest calls a slot ending in _data first to fill the table, then runs the slot of the same
    // name without the suffix once for each row.
    void s3UploadCompletes_data();
    void s3UploadCompletes();
    void shortLayoutEndsSpareActionsQuietly();
    void plainUploadPutsToSignedAddress();
    void s3FileUrlKey_data();
    void s3FileUrlKey();
    void segmentedDownload();
    void notReadySetsNotBefore();
    void notUploadedWaitsForTheSender();
    void upgradeOfferSwitchesToUdt_data();
    void upgradeOfferSwitchesToUdt();
    void gatewayDownFallsBackToHttp();
    void segmentedDownloadResumesOverUdt_data();
    void segmentedDownloadResumesOverUdt();
    void declinedOfferRecordsHttp();
    void existingTargetWaitsForChoice_data();
    void existingTargetWaitsForChoice();
    void actionEndVerdicts_data();
    void actionEndVerdicts();
    void abortDuringEachKind_data();
    void abortDuringEachKind();
    void pauseKeepsRegistration();
    void pausedWhileRegisteringGoesOnWithTheHeldRegistration();
    void middleTierVerdicts_data();
    void middleTierVerdicts();
    void batchersReportEachChangeOnce();
    void siteRoutesResults();
    void manyFilesWithRandomAborts();

private:
    // The cast holds because the engine behind the interface is a shipworks_impl. The manager
    // belongs to the engine: it may be used only between the creation of m_engine and its reset.
    QNetworkAccessManager* manager() const { return static_cast<shipworks_impl*>(m_engine.get())->networkManager(); }
    TransferFilePtr uploadFile(Transfer* transfer, const QString& name, const QByteArray& content);
    TransferFilePtr downloadFile(Transfer* transfer, const QString& name, qint64 size);
    // Serves a stored file to the download-URL request of fileId.
    void serveDownload(const QString& fileId, const QString& storedName);
    // A plain upload that the middle tier knows already, to PUT to the storage file target.
    TransferFilePtr registeredUpload(Transfer* transfer, const QString& name, const QByteArray& content,
                                     const QString& target);
    // Requests of the storage file name that ask for the switch are offered the gateway with
    // the name as token, which serves or stores gatewayPath.
    void offerGateway(const QString& name, const QString& gatewayPath,
                      FerrixGateway::Fault fault = FerrixGateway::NoFault, qint64 dropAfter = 0);
    // True if exactly count results are in the list once things have settled; too few and too many
    // both give false.
    bool waitResults(const QList<QPair<TransferFilePtr, TransferClient::Result>>& results, int count);

    // Root of the folders on disk: "storage" for what plain HTTP and the gateway serve or store,
    // "s3" for the S3 objects, "local" for the files being sent or received.
    QTemporaryDir m_folder;
    std::unique_ptr<StorageRoutes> m_storage;
    std::unique_ptr<S3Routes> m_s3;
    ServiceStandIn m_standIn;
    FerrixGateway m_gateway;
    // Data folder of the engine, which holds its config; apart from m_folder, so that nothing a
    // transfer writes lands in it.
    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<shipworks> m_engine;
    std::unique_ptr<MTServices> m_services;
    std::unique_ptr<TransfersHistory> m_history;
    std::unique_ptr<TestTransferSite> m_site;
    // Raised for each name or token that has to be new. Stored files and gateway scripts outlive a
    // data row, so a reused name could meet what an earlier row left behind.
    int m_serial = 0;
};

void tst_TransferClient::initTestCase()
{
    // Makes the type known to Qt at run time under this name, which queued calls with a Result as
    // argument need.
    qRegisterMetaType<TransferClient::Result>("TransferClient::Result");
    QVERIFY(m_folder.isValid());
    QVERIFY(QDir().mkpath(m_folder.filePath("storage")) && QDir().mkpath(m_folder.filePath("s3"))
            && QDir().mkpath(m_folder.filePath("local")));
    m_storage = std::make_unique<StorageRoutes>(m_folder.filePath("storage"));
    m_storage->install(m_standIn);
    m_s3 = std::make_unique<S3Routes>(m_folder.filePath("s3"));
    m_s3->install(m_standIn);
    QVERIFY(m_standIn.start());
    QVERIFY(m_gateway.listen());
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(m_data->isValid());
    QVERIFY(StorageFixture::writeFile(m_data->filePath("Config.cfg"),
                                      "{\"MiddleTier\": \"" + m_standIn.httpUrl().toUtf8() + "\"}"));
    // The engine is created on the folder that holds the config, so the file must be complete by
    // now.
    m_engine.reset(shipworks::create(QStringLiteral("clienttest"), m_data->path()));
    QVERIFY(m_engine);
    // Takes the manager by reference, which makes the engine a precondition here and means the
    // services have to go before it.
    m_services = std::make_unique<MTServices>(*manager());
    m_history = std::make_unique<TransfersHistory>();
    QVERIFY(m_history->openFile(m_folder.filePath("transfers")));
}

// Takes things down in the reverse order of their use: the site works with the services and the
// manager, the services with the manager, and the manager lives in the engine. The servers are
// closed after the last client of theirs is gone.
void tst_TransferClient::cleanupTestCase()
{
    m_site.reset();
    m_history.reset();
    m_services.reset();
    m_engine.reset();
    m_gateway.close();
    m_storage->shutdown();
    m_s3->shutdown();
    m_standIn.stop();
}

void tst_TransferClient::init()
{
    // Zero switches the manager's transfer timeout off, so a request held by a scripted stall
    // stays open until the case releases or aborts it. It is set for each row because the manager
    // is shared by all of them.
    manager()->setTransferTimeout(0);
    m_storage->releaseStalls();
    m_storage->clearFaults();
    m_storage->setUpgradeOffer(false);
    m_s3->reset();
    m_standIn.clearScripts();
    m_standIn.clearRequests();
    // Made without a protocol argument. Cases that want the switch to UDT replace this site by one
    // with TransferProtocolUDT before they create their transfer.
    m_site = std::make_unique<TestTransferSite>(manager(), m_services.get());
}

// Objects handed to deleteLater() while the site goes down would otherwise live on until some
// later event loop. Sending the deferred deletes now ends them before the next row builds its site
// on the same manager.
void tst_TransferClient::cleanup()
{
    m_site.reset();
    // Actions let go through the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Writes the content to the local folder and returns a file entry for it, or null if the write
// failed. The size is taken from the content and fileId stays empty, so an upload started with it
// has to register first. registerFile() is what lets the site find the transfer when a result
// comes in for this file.
TransferFilePtr tst_TransferClient::uploadFile(Transfer* transfer, const QString& name, const QByteArray& content)
{
    const QString path = QDir(m_folder.filePath("local")).filePath(name);
    if (!StorageFixture::writeFile(path, content))
        return nullptr;
    auto file = std::make_shared<TransferFile>(transfer);
    file->setFileName(path);
    file->totalBytes = content.size();
    file->bucketId = QStringLiteral("bucket-1");
    transfer->appendFile(file);
    m_site->registerFile(file, transfer);
    return file;
}

// Returns an entry for a file still to be fetched. The name doubles as the fileId, so
// serveDownload() has to be called with the same string, and size has to be that of the stored
// content.
TransferFilePtr tst_TransferClient::downloadFile(Transfer* transfer, const QString& name, qint64 size)
{
    auto file = std::make_shared<TransferFile>(transfer);
    file->setFileName(QDir(m_folder.filePath("local")).filePath(name));
    // A file left at the target by an earlier row could raise the question whether to overwrite
    // it, and the download would wait for an answer nobody gives.
    QFile::remove(file->fileName());
    file->totalBytes = size;
    file->fileId = name;
    file->bucketId = QStringLiteral("bucket-1");
    transfer->appendFile(file);
    m_site->registerFile(file, transfer);
    return file;
}

// The middle tier answers the request for a download URL with a redirect to the storage path.
// init() clears the scripts, so each row has to set this up for itself.
void tst_TransferClient::serveDownload(const QString& fileId, const QString& storedName)
{
    const QByteArray location = (m_standIn.httpUrl() + StorageRoutes::pathFor(storedName)).toUtf8();
    m_standIn.script("GET", "/v2/transfers/s3/files/" + fileId.toUtf8(), ScriptedAnswer(302).header("Location", location));
}

// Sets both things a registration would bring, the fileId and the address to PUT to, and scripts
// the answer to the closing request. For the name "stress-1" the id is "plain-stress-1". Returns
// null if the local file could not be written.
TransferFilePtr tst_TransferClient::registeredUpload(Transfer* transfer, const QString& name,
                                                     const QByteArray& content, const QString& target)
{
    const TransferFilePtr file = uploadFile(transfer, name, content);
    if (!file)
        return nullptr;
    // Has to be set before the script below, whose path contains it.
    file->fileId = QStringLiteral("plain-") + name;
    m_standIn.script("PUT", "/v2/transfers/s3/files/upload/" + file->fileId.toUtf8(), ScriptedAnswer(200, "{}"));
    file->effectiveUrl = QUrl(m_standIn.httpUrl() + StorageRoutes::pathFor(target));
    return file;
}

// The script is kept per name, but the offer is one setting for the whole storage. arg() fills in
// the port and leaves {name} as it stands, for the storage to replace with the file asked for.
// Calling this for many names therefore adds a script each time and sets the same offer again.
void tst_TransferClient::offerGateway(const QString& name, const QString& gatewayPath, FerrixGateway::Fault fault,
                                      qint64 dropAfter)
{
    FerrixGateway::Script script;
    script.path = gatewayPath;
    script.fault = fault;
    script.dropAfter = dropAfter;
    m_gateway.setScript(name, script);
    m_storage->setUpgradeOffer(true, QStringLiteral("udt://127.0.0.1:%1/{name}").arg(m_gateway.port()).toUtf8());
}

// The results arrive while qWait() runs the event loop, so the caller's list grows during the
// loop. After the count is reached it waits 100 ms more and compares for equality: with count 1, a
// second verdict 50 ms after the first makes the size 2 and the answer false.
bool tst_TransferClient::waitResults(const QList<QPair<TransferFilePtr, TransferClient::Result>>& results, int count)
{
    QDeadlineTimer deadline(waitMs);
    while (results.size() < count && !deadline.hasExpired())
        QTest::qWait(20);
    // Nothing more may come: one verdict per action asked for.
    QTest::qWait(100);
    return results.size() == count;
}

// ---- uploads ----

void tst_TransferClient::s3UploadCompletes_data()
{
    // Bytes of the file, bytes per part, and how many actions are started at once. At 4096 a part,
    // 10000 bytes need three parts (4096, 4096, 1808) and 20000 need five, more than the actions
    // asked for, so the rest depends on the handler in the test starting further ones.
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("partSize");
    QTest::addColumn<int>("actions");

    QTest::newRow("single part") << 3000 << 100000 << 1;
    QTest::newRow("multipart, one action") << 10000 << 4096 << 1;
    QTest::newRow("multipart, three actions") << 20000 << 4096 << 3;
}

void tst_TransferClient::s3UploadCompletes()
{
    QFETCH(int, size);
    QFETCH(int, partSize);
    QFETCH(int, actions);

    m_s3->setPartSize(partSize);
    auto* upload = new RecordingUpload(m_site.get());
    upload->setIsS3Transfer(true);
    const QByteArray content = StorageFixture::pattern(size, 3);
    const TransferFilePtr file = uploadFile(upload, QStringLiteral("s3-%1").arg(++m_serial), content);
    QVERIFY(file);
    // As the run loop does: a part action that ended well is followed by one for a part still
    // to send, until the last one's end completes the file.
    upload->onResult = [this](const TransferFilePtr& done, const TransferClient::Result& result) {
        // All three conditions matter. Once the last free part is taken the file is not complete
        // yet, and without the freeParts() test every action ending in that time would start
        // another with nothing to send.
        if (verdictOf(result) == Success && !done->complete() && TransferClient::freeParts(*done) > 0)
            m_site->startUpload(done);
    };
    for (int i = 0; i < actions; ++i)
        m_site->startUpload(file);

    // Waits for the file rather than for a number of results, since the handler adds actions along
    // the way. The short wait after it lets a late verdict show up before the list is checked.
    QTRY_VERIFY_WITH_TIMEOUT(file->complete(), waitMs);
    QTest::qWait(100);
    for (const auto& result : upload->results)
        QCOMPARE(verdictOf(result.second), Success);
    QCOMPARE(upload->protocol(), int(TransferProtocolHTTPS3));
    QVERIFY(m_s3->isCompleted(file->fileId));
    QCOMPARE(StorageFixture::readFile(m_s3->objectPath(file->fileId)), content);
    // One registration for all actions, one completion.
    int registrations = 0;
    int completions = 0;
    for (const RecordedRequest& request : m_standIn.requests()) {
        registrations += request.method == "POST" ? 1 : 0;
        // A PUT alone doesn't mark the completion, as data goes up by PUT too; the path under the
        // middle tier's upload address does.
        completions += request.method == "PUT" && request.path().startsWith("/v2/transfers/s3/files/upload/") ? 1 : 0;
    }
    QCOMPARE(registrations, 1);
    QCOMPARE(completions, 1);
}

void tst_TransferClient::shortLayoutEndsSpareActionsQuietly()
{
    // Two parts, four actions asked for: two are spare, end successfully, and nothing is cancelled.
    m_s3->setPartSize(4096);
    // 6000 bytes at 4096 a part make one part of 4096 and one of 1904. No onResult is set, so
    // nothing is started beyond the four actions and four verdicts are the exact number to expect.
    auto* upload = new RecordingUpload(m_site.get());
    upload->setIsS3Transfer(true);
    const QByteArray content = StorageFixture::pattern(6000, 4);
    const TransferFilePtr file = uploadFile(upload, QStringLiteral("short"), content);
    for (int i = 0; i < 4; ++i)
        m_site->startUpload(file);

    QVERIFY(waitResults(upload->results, 4));
    for (const auto& result : upload->results)
        QCOMPARE(verdictOf(result.second), Success);
    QVERIFY(file->complete());
    QCOMPARE(StorageFixture::readFile(m_s3->objectPath(file->fileId)), content);
    // A DELETE would mean that a spare action had given up the registration the other two were
    // still using.
    for (const RecordedRequest& request : m_standIn.requests())
        QVERIFY(request.method != "DELETE");
}

void tst_TransferClient::plainUploadPutsToSignedAddress()
{
    // The registration of a plain upload hands out the address to PUT to; the s3:// URL is the key.
    const QByteArray target = (m_standIn.httpUrl() + StorageRoutes::pathFor(QStringLiteral("plain-up"))).toUtf8();
    // Replaces the registration with a fixed answer that holds one address, so the test knows
    // beforehand where the bytes must land.
    m_standIn.script("POST", "/v2/transfers/s3/files/upload",
                     ScriptedAnswer(200, "{\"fileId\": \"plain-1\", \"urlList\": [{\"url\": \"" + target
                                             + "\", \"part\": 1}]}"));
    // The request that closes the upload once the bytes are there; its path ends in the fileId
    // handed out above.
    m_standIn.script("PUT", "/v2/transfers/s3/files/upload/plain-1", ScriptedAnswer(200, "{}"));
    auto* upload = new RecordingUpload(m_site.get());
    const QByteArray content = StorageFixture::pattern(70000, 5);
    const TransferFilePtr file = uploadFile(upload, QStringLiteral("plain"), content);
    m_site->startUpload(file);

    QVERIFY(waitResults(upload->results, 1));
    QCOMPARE(verdictOf(upload->results.first().second), Success);
    QCOMPARE(file->effectiveUrl, QUrl(QString::fromUtf8(target)));
    // The key is made of bucket, fileId, a fixed word, size and file name, here bucket-1, plain-1,
    // 70000 and plain. It differs from effectiveUrl, which is where the bytes went.
    QCOMPARE(file->url.toString(), QStringLiteral("s3://bucket-1/plain-1/p2p-upload/70000/plain"));
    QCOMPARE(StorageFixture::readFile(m_folder.filePath("storage/plain-up")), content);
    QVERIFY(file->complete());
    QCOMPARE(upload->protocol(), int(TransferProtocolHTTP));
}

void tst_TransferClient::s3FileUrlKey_data()
{
    QTest::addColumn<QString>("relativePath");
    QTest::addColumn<QString>("url");

    // The relative path and the file name are joined by a slash first and encoded after that: "a
    // b" and "c.txt" become "a%20b%2Fc.txt", a single segment of the key. With an empty path there
    // must be no leading "%2F".
    QTest::newRow("relative path encoded, slash too") << "a b" << "s3://b1/f9/p2p-upload/2048/a%20b%2Fc.txt";
    QTest::newRow("no relative path") << "" << "s3://b1/f9/p2p-upload/2048/c.txt";
    QTest::newRow("unreserved kept") << "x-y_z.~" << "s3://b1/f9/p2p-upload/2048/x-y_z.~%2Fc.txt";
}

void tst_TransferClient::s3FileUrlKey()
{
    QFETCH(QString, relativePath);
    QFETCH(QString, url);
    // A file without a transfer is enough, as the key is made from the file's own fields.
    TransferFile file;
    file.setFileName(QStringLiteral("/tmp/some/c.txt"));
    file.bucketId = QStringLiteral("b1");
    file.fileId = QStringLiteral("f9");
    file.totalBytes = 2048;
    QCOMPARE(TransferClient::s3FileUrl(file, relativePath), url);
}

// ---- downloads ----

void tst_TransferClient::segmentedDownload()
{
    const QByteArray content = StorageFixture::pattern(3000000, 6);
    QVERIFY(StorageFixture::writeFile(m_folder.filePath("storage/seg"), content));
    // The two names differ on purpose of the lookup: "seg-1" is the id asked of the middle tier,
    // "seg" the file the redirect leads to.
    serveDownload(QStringLiteral("seg-1"), QStringLiteral("seg"));
    auto* download = new RecordingDownload(m_site.get());
    const TransferFilePtr file = downloadFile(download, QStringLiteral("seg-1"), content.size());
    m_site->startDownload(file);

    QVERIFY(waitResults(download->results, 1));
    QCOMPARE(verdictOf(download->results.first().second), Success);
    // The flag is down again once the URL has been obtained and used; in a download that is told
    // to come back later it stays up.
    QVERIFY(!file->urlRequestPending);
    QCOMPARE(file->transferredBytes, qint64(content.size()));
    // Whole in the partial file beside the target: the download takes it to its name.
    QCOMPARE(file->writingPath(), file->fileName() + ".part");
    QCOMPARE(StorageFixture::readFile(file->writingPath()), content);
    QVERIFY(!QFileInfo::exists(file->fileName()));
}

void tst_TransferClient::notReadySetsNotBefore()
{
    // Two minutes, which the client has to turn into the 120000 ms checked below.
    m_s3->setNotReady(2);
    m_s3->createUpload(S3Routes::Layout{100, 0, 0, false}, QStringLiteral("bucket-1"), false, QStringLiteral("later"));
    auto* download = new RecordingDownload(m_site.get());
    const TransferFilePtr file = downloadFile(download, QStringLiteral("later"), 100);
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    m_site->startDownload(file);

    QVERIFY(waitResults(download->results, 1));
    QCOMPARE(verdictOf(download->results.first().second), Retry);
    // The client reads its clock somewhere between the start and now, so the two checks enclose
    // notBefore: no earlier than two minutes after the start, no later than two minutes from this
    // moment.
    QVERIFY(file->notBefore >= before + 120000);
    QVERIFY(file->notBefore <= QDateTime::currentMSecsSinceEpoch() + 120000);
    // Still set, since no URL was obtained.
    QVERIFY(file->urlRequestPending);
    QCOMPARE(download->errorString(), QStringLiteral("File not ready to download"));
}

// Storage answers "not uploaded" while the sender's multipart upload is not complete: the file
// waits for its sender, with no error of the transfer's.
void tst_TransferClient::notUploadedWaitsForTheSender()
{
    // Created but never completed, and without setNotReady(): that difference makes the answer
    // "not uploaded" rather than "come back later".
    m_s3->createUpload(S3Routes::Layout{100, 0, 0, false}, QStringLiteral("bucket-1"), false, QStringLiteral("unsent"));
    auto* download = new RecordingDownload(m_site.get());
    const TransferFilePtr file = downloadFile(download, QStringLiteral("unsent"), 100);
    m_site->startDownload(file);

    QVERIFY(waitResults(download->results, 1));
    QCOMPARE(verdictOf(download->results.first().second), AwaitSender);
    QVERIFY(download->errorString().isEmpty());
}

void tst_TransferClient::upgradeOfferSwitchesToUdt_data()
{
    QTest::addColumn<bool>("isUpload");
    QTest::newRow("download") << false;
    QTest::newRow("upload") << true;
}

void tst_TransferClient::upgradeOfferSwitchesToUdt()
{
    QFETCH(bool, isUpload);
    // New for each row, so that the connections counted under it at the end belong to this row
    // alone.
    const QString token = QStringLiteral("tok-%1").arg(++m_serial);
    const QByteArray content = StorageFixture::pattern(2500000, 7);
    const QString gatewayFile = m_folder.filePath(QStringLiteral("storage/gw-%1").arg(m_serial));
    FerrixGateway::Script script;
    script.path = gatewayFile;
    m_gateway.setScript(token, script);
    m_storage->setUpgradeOffer(true, QStringLiteral("udt://127.0.0.1:%1/%2").arg(m_gateway.port()).arg(token).toUtf8());
    // The site from init() is replaced by one that asks for UDT. This has to come before the
    // transfer is created, because the transfer is given the pointer to its site.
    m_site = std::make_unique<TestTransferSite>(manager(), m_services.get(), TransferProtocolUDT);

    if (isUpload) {
        const QByteArray target = (m_standIn.httpUrl() + StorageRoutes::pathFor(QStringLiteral("udt-up"))).toUtf8();
        m_standIn.script("POST", "/v2/transfers/s3/files/upload",
                         ScriptedAnswer(200, "{\"fileId\": \"udt-1\", \"urlList\": [{\"url\": \"" + target + "\"}]}"));
        m_standIn.script("PUT", "/v2/transfers/s3/files/upload/udt-1", ScriptedAnswer(200, "{}"));
        // The gateway's target exists and is empty from the start, so the content read back later
        // can only have come through the gateway.
        QVERIFY(StorageFixture::writeFile(gatewayFile, QByteArray()));
        auto* upload = new RecordingUpload(m_site.get());
        const TransferFilePtr file = uploadFile(upload, QStringLiteral("udt-up-local"), content);
        m_site->startUpload(file);
        QVERIFY(waitResults(upload->results, 1));
        QCOMPARE(verdictOf(upload->results.first().second), Success);
        QCOMPARE(StorageFixture::readFile(gatewayFile), content);
    } else {
        QVERIFY(StorageFixture::writeFile(gatewayFile, content));
        // The same bytes also lie in the storage, where the request that is offered the switch
        // goes.
        QVERIFY(StorageFixture::writeFile(m_folder.filePath("storage/udt-down"), content));
        serveDownload(QStringLiteral("udt-down"), QStringLiteral("udt-down"));
        auto* download = new RecordingDownload(m_site.get());
        const TransferFilePtr file = downloadFile(download, QStringLiteral("udt-down"), content.size());
        m_site->startDownload(file);
        QVERIFY(waitResults(download->results, 1));
        QCOMPARE(verdictOf(download->results.first().second), Success);
        QCOMPARE(StorageFixture::readFile(file->writingPath()), content);
    }
    // Needed above all for the download: storage and gateway hold the same content, so matching
    // bytes alone would not tell which way they came.
    QVERIFY(m_gateway.connectionCount(token) >= 1);
}

void tst_TransferClient::gatewayDownFallsBackToHttp()
{
    // An offer to a gateway that is not there: the UDT action moves no byte, HTTP takes over and
    // only its end is reported.
    QTcpServer closed;
    // Takes a port number from the system and gives it back at once, so that the offer points to a
    // port this test no longer listens on.
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    const QByteArray content = StorageFixture::pattern(400000, 8);
    QVERIFY(StorageFixture::writeFile(m_folder.filePath("storage/fallback"), content));
    serveDownload(QStringLiteral("fallback"), QStringLiteral("fallback"));
    m_storage->setUpgradeOffer(true, QStringLiteral("udt://127.0.0.1:%1/none").arg(port).toUtf8());
    m_site = std::make_unique<TestTransferSite>(manager(), m_services.get(), TransferProtocolUDT);
    auto* download = new RecordingDownload(m_site.get());
    const TransferFilePtr file = downloadFile(download, QStringLiteral("fallback"), content.size());
    m_site->startDownload(file);

    // Exactly one result: if the end of the UDT action were reported as well, the list would hold
    // two and the wait would return false.
    QVERIFY(waitResults(download->results, 1));
    QCOMPARE(verdictOf(download->results.first().second), Success);
    QCOMPARE(StorageFixture::readFile(file->writingPath()), content);
}

void tst_TransferClient::segmentedDownloadResumesOverUdt_data()
{
    QTest::addColumn<bool>("gatewayUp");
    QTest::newRow("gateway serves the rest") << true;
    QTest::newRow("gateway down, HTTP takes over") << false;
}

void tst_TransferClient::segmentedDownloadResumesOverUdt()
{
    // A download that stopped with two segments under way: bytes 0..100000 and 500000..550000
    // are on disk, the gap between holds rubbish. The switch resumes after the gap-free start,
    // and so does the fallback to HTTP when the gateway is not there. The bytes are where an
    // earlier version wrote them, under the file's own name: they go on in the partial file.
    QFETCH(bool, gatewayUp);
    const QString name = QStringLiteral("holes-%1").arg(++m_serial);
    const QByteArray content = StorageFixture::pattern(1000000, 20);
    QVERIFY(StorageFixture::writeFile(m_folder.filePath("storage/" + name), content));
    serveDownload(name, name);
    if (gatewayUp) {
        offerGateway(name, m_folder.filePath("storage/" + name));
    } else {
        // As in the case without a gateway: a port that was held for a moment and is closed again.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        m_storage->setUpgradeOffer(true, QStringLiteral("udt://127.0.0.1:%1/{name}").arg(port).toUtf8());
    }
    m_site = std::make_unique<TestTransferSite>(manager(), m_services.get(), TransferProtocolUDT);
    auto* download = new RecordingDownload(m_site.get());
    const TransferFilePtr file = downloadFile(download, name, content.size());
    // Looks like the disk after two segments stopped: 550000 bytes long, good up to 100000 and
    // from 500000 on, with 400000 bytes of 0xEE between them. If the download trusted the length
    // or the count alone, that filler would stay in the result and the comparison would fail.
    QByteArray partial = content.left(550000);
    partial.replace(100000, 400000, QByteArray(400000, '\xee'));
    QVERIFY(StorageFixture::writeFile(file->fileName(), partial));
    // Segment 1 has 100000 bytes and segment 2 has 50000, which together are the 150000 counted
    // below. The 550000 bytes on disk lie between that count and the full size, so the file is
    // taken as the download's own and no question is asked.
    file->segDownloadProgress = QVariantMap{{"1", 100000}, {"2", 50000}};
    file->transferredBytes = 150000;
    m_site->startDownload(file);

    QVERIFY(waitResults(download->results, 1));
    QCOMPARE(verdictOf(download->results.first().second), Success);
    // Resuming at 100000 fetches 900000 bytes, segment 2's 50000 among them. The count has to fall
    // back to 100000 first; going on from 150000 it would end at 1050000.
    QCOMPARE(file->transferredBytes, qint64(content.size()));
    QCOMPARE(file->writingPath(), file->fileName() + ".part");
    QVERIFY(StorageFixture::readFile(file->writingPath()) == content);
    // The old bytes were moved to the partial file, not copied: nothing may remain under the final
    // name.
    QVERIFY(!QFileInfo::exists(file->fileName()));
    // Proves where the resume started: right after the gap-free beginning, not at 150000 and not
    // at 0.
    if (gatewayUp)
        QVERIFY(m_gateway.received(name).join(' ').contains(QStringLiteral("offset=100000")));
}

void tst_TransferClient::declinedOfferRecordsHttp()
{
    // Asked for the switch, the server answers over HTTP: the transfer runs as "http".
    const QByteArray content = StorageFixture::pattern(5000, 9);
    QVERIFY(StorageFixture::writeFile(m_folder.filePath("storage/declined"), content));
    serveDownload(QStringLiteral("declined"), QStringLiteral("declined"));
    // The client asks for the switch, but init() has turned the offer off and no case step turns
    // it on, so the storage simply sends the file.
    m_site = std::make_unique<TestTransferSite>(manager(), m_services.get(), TransferProtocolUDT);
    auto* download = new RecordingDownload(m_site.get());
    const TransferFilePtr file = downloadFile(download, QStringLiteral("declined"), content.size());
    m_site->startDownload(file);
    QVERIFY(waitResults(download->results, 1));
    QCOMPARE(verdictOf(download->results.first().second), Success);
    QCOMPARE(download->protocol(), int(TransferProtocolHTTP));
}

void tst_TransferClient::existingTargetWaitsForChoice_data()
{
    QTest::addColumn<QString>("choice");
    QTest::addColumn<Verdict>("verdict");
    QTest::newRow("overwrite") << "overwrite" << Success;
    QTest::newRow("cancel") << "cancel" << Aborted;
}

void tst_TransferClient::existingTargetWaitsForChoice()
{
    // A complete file of another origin at the target: nothing is asked of the middle tier
    // until the user has answered.
    QFETCH(QString, choice);
    QFETCH(Verdict, verdict);
    const QString name = QStringLiteral("exists-%1").arg(++m_serial);
    const QByteArray content = StorageFixture::pattern(40000, 22);
    QVERIFY(StorageFixture::writeFile(m_folder.filePath("storage/" + name), content));
    serveDownload(name, name);
    auto* download = new RecordingDownload(m_site.get());
    const TransferFilePtr file = downloadFile(download, name, content.size());
    // As long as the expected file and with no progress stored for the download, so it can't pass
    // for a partial file of its own and the question has to be asked.
    QVERIFY(StorageFixture::writeFile(file->fileName(), QByteArray(int(content.size()), 'x')));
    QSignalSpy asked(download, &Transfer::fileAlreadyExists);
    m_site->startDownload(file);
    // Checked without a wait: the question is raised within startDownload() itself.
    QCOMPARE(asked.count(), 1);
    QTest::qWait(200);
    QVERIFY(m_standIn.requests().isEmpty());
    QVERIFY(download->results.isEmpty());

    // The pending question is found by the target's path, so the answer has to carry the same path
    // the question did.
    m_site->transferClient()->handleFileExistsUserChoice(file->fileName(), choice);
    QVERIFY(waitResults(download->results, 1));
    QCOMPARE(verdictOf(download->results.first().second), verdict);
    // The user's file stays while the download's own is not in place.
    QCOMPARE(StorageFixture::readFile(file->fileName()), QByteArray(int(content.size()), 'x'));
    if (verdict == Success)
        QCOMPARE(StorageFixture::readFile(file->writingPath()), content);
}

// ---- ends of actions ----

void tst_TransferClient::actionEndVerdicts_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<Verdict>("verdict");

    // Each text is matched by the test to choose its setup; one that matches none of the first
    // three ends up in the branch for the shrunk file.
    QTest::newRow("http download answered 500: retry") << "server error" << Retry;
    QTest::newRow("udt download dropped after bytes: retry") << "udt dropped" << Retry;
    QTest::newRow("udt upload refused before a byte: HTTP takes over") << "udt refused" << Success;
    QTest::newRow("s3 upload of a shrunk local file: failed") << "shrunk" << Failed;
}

void tst_TransferClient::actionEndVerdicts()
{
    QFETCH(QString, kind);
    QFETCH(Verdict, verdict);
    const QString name = QStringLiteral("end-%1").arg(++m_serial);
    const QByteArray content = StorageFixture::pattern(600000, 21);
    // All kinds run on a site that asks for UDT. Where no gateway is offered, the transfer goes
    // over HTTP all the same.
    m_site = std::make_unique<TestTransferSite>(manager(), m_services.get(), TransferProtocolUDT);
    QSignalSpy errors(m_site->transferClient(), &TransferClient::error);
    // Points into whichever transfer the chosen branch creates, so that the checks after the
    // branches are the same for uploads and downloads.
    QList<QPair<TransferFilePtr, TransferClient::Result>>* results = nullptr;
    TransferFilePtr file;
    QString storedAt;
    if (kind == QLatin1String("server error") || kind == QLatin1String("udt dropped")) {
        auto* download = new RecordingDownload(m_site.get());
        results = &download->results;
        QVERIFY(StorageFixture::writeFile(m_folder.filePath("storage/" + name), content));
        serveDownload(name, name);
        if (kind == QLatin1String("server error"))
            m_storage->addFault("GET", StorageRoutes::FaultKind::Status, 500, -1);
        else
            offerGateway(name, m_folder.filePath("storage/" + name), FerrixGateway::DropMidStream, 200000);
        file = downloadFile(download, name, content.size());
        m_site->startDownload(file);
    } else if (kind == QLatin1String("udt refused")) {
        auto* upload = new RecordingUpload(m_site.get());
        results = &upload->results;
        // The gateway would store under a name ending in "-gw". The check reads the plain name
        // instead, so it passes only if the bytes arrived over HTTP.
        offerGateway(name, m_folder.filePath("storage/" + name + "-gw"), FerrixGateway::RefuseToken);
        file = registeredUpload(upload, name, content, name);
        m_site->startUpload(file);
        storedAt = m_folder.filePath("storage/" + name);
    } else {
        auto* upload = new RecordingUpload(m_site.get());
        upload->setIsS3Transfer(true);
        results = &upload->results;
        file = uploadFile(upload, name, content);
        // The registration's answer is handled in the event loop, which doesn't run before
        // waitResults(). The file can therefore be cut from 600000 to 1000 bytes after the start
        // and before its data is read.
        m_site->startUpload(file);
        // Shorter than registered by the time the part goes out.
        QVERIFY(StorageFixture::writeFile(file->fileName(), content.left(1000)));
    }

    QVERIFY(waitResults(*results, 1));
    QCOMPARE(verdictOf(results->first().second), verdict);
    // Taken after the wait, because writingPath() moves to the partial file while the download
    // runs.
    if (storedAt.isEmpty())
        storedAt = file->writingPath(); // a download's bytes, once it has written some
    switch (verdict) {
    case Success:
        QCOMPARE(StorageFixture::readFile(storedAt), content);
        QVERIFY(file->complete());
        break;
    case Retry:
        // A retry isn't silent: the client also signals the error, with the file as the first
        // argument and the error code as the second.
        QVERIFY(errors.count() >= 1);
        QCOMPARE(errors.first().at(0).value<ClientFilePtr>(), file);
        break;
    case Failed:
        // A failed upload gives up its registration.
        QVERIFY(file->fileId.isEmpty());
        QVERIFY(errors.count() >= 1);
        QCOMPARE(errors.first().at(1).toUInt(), uint(TransferAction::FileError));
        break;
    default:
        break;
    }
    if (kind == QLatin1String("udt dropped")) {
        // What came over UDT stays counted and is on disk as sent.
        QVERIFY(file->transferredBytes > 0);
        // Compares the counted beginning and no more, since the file may hold bytes past the
        // count. The gateway drops the link after 200000 of the 600000 bytes.
        QCOMPARE(StorageFixture::readFile(storedAt).left(int(file->transferredBytes)),
                 content.left(int(file->transferredBytes)));
    }
}

// ---- abort and pause ----

void tst_TransferClient::abortDuringEachKind_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("s3 upload") << "s3";
    QTest::newRow("plain upload") << "plain";
    QTest::newRow("download") << "download";
    QTest::newRow("udt download") << "udt";
    QTest::newRow("registration pending") << "registration";
}

void tst_TransferClient::abortDuringEachKind()
{
    QFETCH(QString, kind);
    const QByteArray content = StorageFixture::pattern(300000, 10);
    Transfer* transfer = nullptr;
    QList<QPair<TransferFilePtr, TransferClient::Result>>* results = nullptr;
    TransferFilePtr file;
    if (kind == QLatin1String("s3") || kind == QLatin1String("plain") || kind == QLatin1String("registration")) {
        auto* upload = new RecordingUpload(m_site.get());
        // The "registration" kind is a plain upload too. What sets it apart is that its POST is
        // held, so the abort comes before any fileId exists.
        upload->setIsS3Transfer(kind == QLatin1String("s3"));
        transfer = upload;
        results = &upload->results;
        if (kind == QLatin1String("registration")) {
            m_standIn.script("POST", "/v2/transfers/s3/files/upload", ScriptedAnswer(200, "{}").holdUntilReleased("reg"));
        } else if (kind == QLatin1String("plain")) {
            const QByteArray target = (m_standIn.httpUrl() + StorageRoutes::pathFor(QStringLiteral("abort-up"))).toUtf8();
            m_standIn.script("POST", "/v2/transfers/s3/files/upload",
                             ScriptedAnswer(200, "{\"fileId\": \"ab-1\", \"urlList\": [{\"url\": \"" + target + "\"}]}"));
            // The PUT stalls in the middle of its body, so the abort meets an upload that is under
            // way and can't finish first.
            m_storage->addFault("PUT", StorageRoutes::FaultKind::StallBody, 1000, 5);
        } else {
            m_s3->addPartFault(S3Routes::PartFault::Stall);
        }
        file = uploadFile(upload, QStringLiteral("abort-%1").arg(++m_serial), content);
        // The status tells the client what the abort means. Canceling gives up the registration,
        // which is checked at the end; with Pausing it would be kept.
        upload->changeStatus(TransferStatus{TransferStatus::Canceling});
        m_site->startUpload(file);
    } else {
        auto* download = new RecordingDownload(m_site.get());
        transfer = download;
        results = &download->results;
        QVERIFY(StorageFixture::writeFile(m_folder.filePath("storage/abort-down"), content));
        serveDownload(QStringLiteral("abort-down"), QStringLiteral("abort-down"));
        if (kind == QLatin1String("udt")) {
            FerrixGateway::Script script;
            script.path = m_folder.filePath("storage/abort-down");
            script.fault = FerrixGateway::StallData;
            m_gateway.setScript(QStringLiteral("stall"), script);
            m_storage->setUpgradeOffer(true, QStringLiteral("udt://127.0.0.1:%1/stall").arg(m_gateway.port()).toUtf8());
            // The first download was made on the site that is replaced here. The test goes on with
            // a second one on the new site, so transfer and results both have to be pointed at it
            // before the file is added.
            m_site = std::make_unique<TestTransferSite>(manager(), m_services.get(), TransferProtocolUDT);
            auto* again = new RecordingDownload(m_site.get());
            transfer = again;
            results = &again->results;
        } else {
            m_storage->addFault("GET", StorageRoutes::FaultKind::StallBody, 1000, 20);
        }
        file = downloadFile(transfer, QStringLiteral("abort-down"), content.size());
        m_site->startDownload(file);
    }
    // Let it get under way, then stop it.
    QTest::qWait(kind == QLatin1String("udt") ? 1500 : 500);
    // True means there was something running for this file. The same call at the end has to return
    // false, once the verdict is in.
    QVERIFY(m_site->transferClient()->abort(file));
    // Let go after the abort, so that the held answers come in late. They must not lead to a
    // second verdict, which waitResults() would count. All three are called for every kind; the
    // ones with nothing held have no part in it.
    m_storage->releaseStalls();
    m_s3->releaseStalls();
    m_standIn.release("reg");

    QVERIFY(waitResults(*results, 1));
    QCOMPARE(verdictOf(results->first().second), Aborted);
    if (transfer->type() == TransferType::kUpload)
        QVERIFY(file->fileId.isEmpty()); // cancelled: the registration is given up
    QVERIFY(!m_site->transferClient()->abort(file));
}

void tst_TransferClient::pauseKeepsRegistration()
{
    // A part is larger than the 5000 bytes of the file, so there is one part, and that one stalls.
    m_s3->setPartSize(100000);
    m_s3->addPartFault(S3Routes::PartFault::Stall);
    auto* upload = new RecordingUpload(m_site.get());
    upload->setIsS3Transfer(true);
    const TransferFilePtr file = uploadFile(upload, QStringLiteral("paused"), StorageFixture::pattern(5000, 12));
    // Set before the abort: this status is what makes it a pause, after which the upload must be
    // able to go on under the same fileId.
    upload->changeStatus(TransferStatus{TransferStatus::Pausing});
    m_site->startUpload(file);
    // The id shows that the registration has been answered. Aborting before that would test a
    // pause during registration, which is another case.
    QTRY_VERIFY_WITH_TIMEOUT(!file->fileId.isEmpty(), waitMs);
    QTest::qWait(300);
    QVERIFY(m_site->transferClient()->abort(file));
    m_s3->releaseStalls();
    QVERIFY(waitResults(upload->results, 1));
    QCOMPARE(verdictOf(upload->results.first().second), Aborted);
    QVERIFY(!file->fileId.isEmpty());
    // Checks the service's side as well: the id kept in the file is worth something only if the
    // upload behind it still exists.
    QVERIFY(m_s3->hasUpload(file->fileId));
}

// The service carried out the file's registration, and the file was paused before its answer
// came: started again, the refusal of the repeat hands over the registration the service holds.
void tst_TransferClient::pausedWhileRegisteringGoesOnWithTheHeldRegistration()
{
    m_s3->setPartSize(100000);
    // The registration takes effect at the service while its answer is held back, which opens the
    // gap in which the file is paused.
    m_standIn.answerLate("POST", "/v2/transfers/s3/files/upload", 10000);
    auto* upload = new RecordingUpload(m_site.get());
    upload->setIsS3Transfer(true);
    const QByteArray content = StorageFixture::pattern(3000, 14);
    const TransferFilePtr file = uploadFile(upload, QStringLiteral("paused-registering"), content);
    upload->changeStatus(TransferStatus{TransferStatus::Pausing});
    m_site->startUpload(file);
    // Looks at the service, not at the file: the client has not been told its fileId yet, so this
    // is the only sign that the registration went through.
    QTRY_VERIFY_WITH_TIMEOUT(m_s3->uploadsOf(upload->uniqueIDText()).size() == 1, waitMs);
    QVERIFY(m_site->transferClient()->abort(file));
    QVERIFY(waitResults(upload->results, 1));
    QCOMPARE(verdictOf(upload->results.first().second), Aborted);

    // Out of Pausing before the second start, so that this run is an ordinary one.
    upload->changeStatus(TransferStatus{TransferStatus::Running});
    m_site->startUpload(file);
    QTRY_VERIFY_WITH_TIMEOUT(file->complete(), waitMs);
    // One upload in the service, and it is the file's: the second start took over the registration
    // that was there and made no new one.
    QCOMPARE(m_s3->uploadsOf(upload->uniqueIDText()), QStringList{file->fileId});
    QCOMPARE(StorageFixture::readFile(m_s3->objectPath(file->fileId)), content);
}

// ---- verdicts ----

void tst_TransferClient::middleTierVerdicts_data()
{
    // Numbers of QNetworkReply::NetworkError, such as 5 for OperationCanceledError and 203 for
    // ContentNotFoundError. Refusals that a repeat won't change are to fail, while trouble on the
    // way or in the server is to be tried again. 299 sits among the content errors yet is retried,
    // so the range alone doesn't decide.
    QTest::addColumn<int>("error");
    QTest::addColumn<Verdict>("verdict");

    QTest::newRow("cancelled") << 5 << Aborted;
    QTest::newRow("access denied") << 201 << Failed;
    QTest::newRow("not permitted") << 202 << Failed;
    QTest::newRow("not found") << 203 << Failed;
    QTest::newRow("conflict") << 206 << Failed;
    QTest::newRow("invalid operation") << 302 << Failed;
    QTest::newRow("own 299") << 299 << Retry;
    QTest::newRow("host not found") << 3 << Retry;
    QTest::newRow("server error") << 401 << Retry;
}

void tst_TransferClient::middleTierVerdicts()
{
    QFETCH(int, error);
    QFETCH(Verdict, verdict);
    auto* upload = new RecordingUpload(m_site.get());
    const TransferFilePtr file = uploadFile(upload, QStringLiteral("verdict"), "x");
    // No action is running; the error is put in directly. The result is there when the call
    // returns, which is why the size is checked without a wait.
    m_site->transferClient()->reportMTerror(file, static_cast<uint>(error), QStringLiteral("why %1").arg(error));
    QCOMPARE(upload->results.size(), 1);
    QCOMPARE(verdictOf(upload->results.first().second), verdict);
    QCOMPARE(upload->errorString(), QStringLiteral("why %1").arg(error));
}

// ---- progress batching ----

void tst_TransferClient::batchersReportEachChangeOnce()
{
    // Several listeners share the client's progress, each with a bit of its own. Every one must
    // hear of a change once, whatever the others have already picked up.
    TransferClient* client = m_site->transferClient();
    // Created and deleted again to use up one bit. The next batcher must get the following bit,
    // twice this one, and not the bit that became free.
    auto* gone = new TransferProgress(50, client);
    const int goneBit = gone->listenerBit();
    delete gone;
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    std::vector<TransferProgress*> batchers;
    for (int i = 0; i < 4; ++i) {
        batchers.push_back(new TransferProgress(50, client));
        spies.push_back(std::make_unique<QSignalSpy>(batchers.back(), &TransferProgress::progress));
    }
    // Bits are never given twice.
    QCOMPARE(batchers.front()->listenerBit(), goneBit * 2);

    QTest::qWait(200);
    for (const auto& spy : spies)
        QCOMPARE(spy->count(), 0); // no progress, no batch

    // A stalled download holds its state while its first bytes came in.
    const QByteArray content = StorageFixture::pattern(200000, 13);
    QVERIFY(StorageFixture::writeFile(m_folder.filePath("storage/batched"), content));
    serveDownload(QStringLiteral("batched"), QStringLiteral("batched"));
    // The stall keeps the download alive with its first bytes counted, so there is a change to
    // report and then none.
    m_storage->addFault("GET", StorageRoutes::FaultKind::StallBody, 1000, 20);
    auto* download = new RecordingDownload(m_site.get());
    const TransferFilePtr file = downloadFile(download, QStringLiteral("batched"), content.size());
    m_site->startDownload(file);
    for (const auto& spy : spies)
        QTRY_VERIFY_WITH_TIMEOUT(spy->count() >= 1, waitMs);
    // Once the bytes stop, no batcher reports again.
    QTest::qWait(1000);
    // The counts are taken after the bytes have stopped and compared again 300 ms later; a batcher
    // that reports the same change twice would have a higher one.
    std::vector<int> counts;
    for (const auto& spy : spies)
        counts.push_back(spy->count());
    QTest::qWait(300);
    for (std::size_t i = 0; i < spies.size(); ++i) {
        QCOMPARE(spies[i]->count(), counts[i]);
        // Each batch has to hold the file once, even if several pieces of data came in between two
        // reports.
        for (const QList<QVariant>& args : *spies[i]) {
            const auto batch = args.first().value<std::vector<ClientFilePtr>>();
            QCOMPARE(batch.size(), std::size_t(1));
            QCOMPARE(batch.front(), file);
        }
    }
    QVERIFY(file->transferredBytes > 0);
    // The stalled download is ended here, so its verdict arrives while the transfer and the spies
    // still exist.
    client->abort(file);
    m_storage->releaseStalls();
    QVERIFY(waitResults(download->results, 1));
}

// ---- site ----

void tst_TransferClient::siteRoutesResults()
{
    auto* upload = new RecordingUpload(m_site.get());
    const TransferFilePtr first = uploadFile(upload, QStringLiteral("site-a"), "a");
    const TransferFilePtr second = uploadFile(upload, QStringLiteral("site-b"), "b");
    // One entry for each file that has a transfer, in the order given and without merging: two
    // files of one upload list it twice, and the file that was never registered adds nothing.
    const QList<Transfer*> listed = m_site->transfersOfFiles({first, second, std::make_shared<TransferFile>()});
    QCOMPARE(listed, (QList<Transfer*>{upload, upload}));

    upload->setErrorString(QStringLiteral("before"));
    upload->changeStatus(TransferStatus{TransferStatus::Pausing});
    // While a transfer is pausing, the cancel is the expected end of its action and must not
    // replace the error text. The same call under Running is recorded.
    m_site->actionError(first, TransferAction::CancelledByUser, QStringLiteral("canceled"));
    QCOMPARE(upload->errorString(), QStringLiteral("before"));
    upload->changeStatus(TransferStatus{TransferStatus::Running});
    m_site->actionError(first, TransferAction::CancelledByUser, QStringLiteral("canceled"));
    QCOMPARE(upload->errorString(), QStringLiteral("canceled"));

    // A setting of 1 asks for plain HTTP; the two others tried here start with UDT.
    QCOMPARE(TransferSite::startProtocol(1), TransferProtocolHTTP);
    QCOMPARE(TransferSite::startProtocol(0), TransferProtocolUDT);
    QCOMPARE(TransferSite::startProtocol(2), TransferProtocolUDT);

    // A late result for a file of a removed transfer goes nowhere.
    delete upload;
    // The site has to forget the files of a deleted transfer. The call after it would otherwise
    // deliver the result to an object that no longer exists.
    QCOMPARE(m_site->transferForFile(first), nullptr);
    m_site->actionFinished(first, TransferClient::Result());
}

// ---- stress ----

void tst_TransferClient::manyFilesWithRandomAborts()
{
    // Fifty small files over every path at once (S3 multipart, plain HTTP upload, segmented
    // download, UDT upload and download), some stopped at random moments. Each action asked for
    // ends in exactly one verdict, every file not stopped completes, and every file that
    // completed holds the right bytes.
    enum Kind { S3Upload, PlainUpload, HttpDownload, UdtUpload, UdtDownload, KindCount };
    // Contents run from 1000 to 20999 bytes, so an S3 file has between one part and six.
    m_s3->setPartSize(4096);
    auto* s3 = new RecordingUpload(m_site.get());
    s3->setIsS3Transfer(true);
    // Set once for all S3 files, so that stopping one of them is a cancel that gives up its
    // registration, not a pause.
    s3->changeStatus(TransferStatus{TransferStatus::Canceling});
    auto* uploads = new RecordingUpload(m_site.get());
    auto* downloads = new RecordingDownload(m_site.get());
    TransferClient* client = m_site->transferClient();

    // One file and what is known about it. asked counts the actions started, each of which owes
    // one verdict. storedAt stays empty for S3 uploads, whose place depends on a fileId not known
    // yet, and for downloads, whose path is asked for at the end.
    struct Item {
        Kind kind;
        TransferFilePtr file;
        QByteArray content;
        QString storedAt;
        int asked = 0;
        bool aborted = false;
    };
    // A fixed seed makes the sizes, the pauses and the choice of files to stop the same in each
    // run; the moment an abort hits a transfer still varies with the machine.
    QRandomGenerator random(4711);
    std::vector<Item> items;
    std::map<TransferFile*, Item*> byFile;
    items.reserve(50);
    for (int i = 0; i < 50; ++i) {
        Item item;
        // Goes round the five kinds, so fifty files give ten of each; KindCount is the divisor and
        // no kind itself.
        item.kind = Kind(i % KindCount);
        item.content = StorageFixture::pattern(1000 + random.bounded(20000), 100 + i);
        const QString name = QStringLiteral("stress-%1").arg(i);
        const QString stored = m_folder.filePath("storage/" + name);
        switch (item.kind) {
        case S3Upload:
            item.file = uploadFile(s3, name, item.content);
            break;
        case PlainUpload:
            item.file = registeredUpload(uploads, name, item.content, name);
            item.storedAt = stored;
            break;
        case UdtUpload:
            item.file = registeredUpload(uploads, name, item.content, name);
            // The gateway stores under a name of its own, so the bytes checked at the end are
            // those that went over UDT.
            offerGateway(name, stored + "-gw");
            item.storedAt = stored + "-gw";
            break;
        case HttpDownload:
        case UdtDownload:
            QVERIFY(StorageFixture::writeFile(stored, item.content));
            serveDownload(name, name);
            // The offer applies to the whole storage, but the HTTP items are started with
            // TransferProtocolHTTP and don't ask for the switch.
            if (item.kind == UdtDownload)
                offerGateway(name, stored);
            item.file = downloadFile(downloads, name, item.content.size());
            break;
        default:
            break;
        }
        QVERIFY(item.file);
        items.push_back(item);
    }
    // The map holds pointers into the vector, so it is filled after the last push_back. Nothing
    // may be added to items from here on, or the pointers would dangle when the vector moves.
    for (Item& item : items)
        byFile[item.file.get()] = &item;

    // Goes to the client directly instead of through the site, because the protocol differs from
    // file to file. asked is raised before the start, so the count is right even if a verdict
    // comes back within the call.
    const auto startItem = [client](Item& item) {
        ++item.asked;
        switch (item.kind) {
        case S3Upload:
        case PlainUpload:
            client->startUpload(item.file, TransferProtocolHTTP);
            break;
        case UdtUpload:
            client->startUpload(item.file, TransferProtocolUDT);
            break;
        case HttpDownload:
            client->startDownload(item.file, TransferProtocolHTTP);
            break;
        default:
            client->startDownload(item.file, TransferProtocolUDT);
            break;
        }
    };
    // The run loop's part for S3: the next part after each one that went up.
    s3->onResult = [&](const TransferFilePtr& file, const TransferClient::Result& result) {
        // at() throws for a file that isn't in the map, where operator[] would quietly add a null
        // pointer and follow it.
        Item& item = *byFile.at(file.get());
        // A part that went up just before its file was stopped still ends in Success; the aborted
        // flag keeps it from starting a new action on a cancelled file.
        if (!item.aborted && verdictOf(result) == Success && !file->complete() && TransferClient::freeParts(*file) > 0)
            startItem(item);
    };
    for (Item& item : items) {
        startItem(item);
        // For a file of one part the second action is spare. It still owes a verdict and has to
        // end in Success.
        if (item.kind == S3Upload)
            startItem(item); // two parts at a time
    }
    // Twelve tries at random files, up to 59 ms apart. abort() returns false for a file that has
    // already ended, which then stays unmarked and must be complete like the others.
    for (int round = 0; round < 12; ++round) {
        QTest::qWait(random.bounded(60));
        Item& item = items[random.bounded(int(items.size()))];
        if (!item.aborted && client->abort(item.file))
            item.aborted = true;
    }

    // True when every file has at least as many verdicts as actions asked for. It is evaluated
    // anew on each poll, since the S3 handler goes on raising asked while parts remain.
    const auto settled = [&]() {
        for (const Item& item : items) {
            int seen = 0;
            for (const auto* list : {&s3->results, &uploads->results, &downloads->results})
                for (const auto& result : *list)
                    seen += result.first == item.file ? 1 : 0;
            if (seen < item.asked)
                return false;
        }
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(settled(), waitMs);
    // Time for a verdict too many to arrive; the exact comparison below would then fail.
    QTest::qWait(200);
    int completed = 0;
    for (const Item& item : items) {
        QList<Verdict> verdicts;
        for (const auto* list : {&s3->results, &uploads->results, &downloads->results})
            for (const auto& result : *list)
                if (result.first == item.file)
                    verdicts.append(verdictOf(result.second));
        QVERIFY2(verdicts.size() == item.asked, qPrintable(item.file->fileName()));
        // A download counts as done when its last verdict is Success and all its bytes are
        // counted, an upload when the file says it is complete.
        const bool done = item.kind == HttpDownload || item.kind == UdtDownload
                              ? verdicts.last() == Success && item.file->transferredBytes == item.content.size()
                              : item.file->complete();
        // A file nobody stopped must not have needed a second try either: a Retry or Failed among
        // its verdicts is an error even if it completed.
        if (!item.aborted)
            QVERIFY2(done && !verdicts.contains(Retry) && !verdicts.contains(Failed), qPrintable(item.file->fileName()));
        // Reached for stopped files alone, as the others have passed the check above. A file that
        // was stopped too late and completed anyway goes on to have its bytes compared.
        if (!done)
            continue;
        ++completed;
        // A download's bytes are in the file it writes until its transfer takes them to their name.
        const QString storedAt = item.storedAt.isEmpty() ? item.file->writingPath() : item.storedAt;
        // The S3 object is found by the fileId, which exists since the registration and is kept by
        // a completed file.
        const QByteArray stored = item.kind == S3Upload ? StorageFixture::readFile(m_s3->objectPath(item.file->fileId))
                                                         : StorageFixture::readFile(storedAt);
        QVERIFY2(stored == item.content, qPrintable(item.file->fileName()));
    }
    // Fifty files less at most twelve stopped ones leave 38. The bound guards against a run in
    // which the loop skipped nearly everything and compared nothing.
    QVERIFY(completed >= 38);
}

QTEST_MAIN(tst_TransferClient)
#include "tst_TransferClient.moc"
