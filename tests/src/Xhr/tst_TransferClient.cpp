/*
 * Runs uploads and downloads through a TransferClient against local servers: an HTTP service with
 * storage and S3 routes, and a gateway for UDT. The servers, the engine and its services are built
 * once, while init() clears faults, scripts and recorded requests and makes a new site for each
 * test; files on disk and m_serial carry over. A typical test scripts the service, registers a
 * file of a recording transfer with the site, starts actions, waits for one verdict per action and
 * then compares the bytes. The waits run the event loop, without which no action would get on.
 */
#include "../Networking/StorageFixture.h"
#include "Download.h"
#include "FerrixGateway.h"
#include "MTServices.h"
#include "S3Routes.h"
#include "ServiceStandIn.h"
#include "TestTransferSite.h"
#include "TransferClient.h"
#include "TransferProgress.h"
#include "TransferStatus.h"
#include "TransfersHistory.h"
#include "Upload.h"
#include "shipworks.h"
#include "shipworks_impl.h"

#include <QDateTime>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
// An upper bound and not an expected time: the waiting loops return as soon as their condition
// holds.
const int waitMs = 60000;

// A transfer that keeps every verdict the site hands it.
// A download from a peer of the service, not from K7.
void nameSender(Download* download)
{
    download->setSender(QStringLiteral("peer@example.org"));
}
// Uploads need no sender. The empty overload lets the constructor of Recording call
// nameSender(this) for both bases, with the pointer type choosing the overload.
void nameSender(Upload*) {}

template <class Base>
class Recording : public Base {
public:
    explicit Recording(TransferSite* site) : Base(site) { nameSender(this); }
    // The result is kept and not passed on to the base class, so a test sees the bare verdict and
    // nothing the base would do in answer to it.
    void actionFinished(const TransferFilePtr& file, const TransferClient::Result& result) override
    {
        // The file is stored with its result so that a test with many files can tell whose verdict
        // it is. The shared pointer also keeps the file alive as long as the entry.
        results.append(qMakePair(file, result));
    }
    QList<QPair<TransferFilePtr, TransferClient::Result>> results;
};
using RecordingUpload = Recording<Upload>;
using RecordingDownload = Recording<Download>;

enum Verdict { Success, Aborted, Failed, Retry };

// The order matters when more than one flag is set: aborted wins over failed, and failed over
// retry. A result with both aborted and retry set reads as Aborted; one with no flag set reads as
// Success.
Verdict verdictOf(const TransferClient::Result& result)
{
    if (result.aborted)
        return Aborted;
    if (result.failed)
        return Failed;
    return result.retry ? Retry : Success;
}
} // namespace

// Lets a Verdict travel in a QVariant, as the data column of middleTierVerdicts needs. The macro
// has to stand at global scope, hence after the unnamed namespace is closed.
Q_DECLARE_METATYPE(Verdict)

class tst_TransferClient : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void s3UploadCompletes_data();
    void s3UploadCompletes();
    void shortLayoutEndsSpareActionsQuietly();
    void plainUploadPutsToSignedAddress();
    void s3FileUrlKey_data();
    void s3FileUrlKey();
    void segmentedDownload();
    void notReadySetsNotBefore();
    void upgradeOfferSwitchesToUdt_data();
    void upgradeOfferSwitchesToUdt();
    void gatewayDownFallsBackToHttp();
    void declinedOfferRecordsHttp();
    void abortDuringEachKind_data();
    void abortDuringEachKind();
    void pauseKeepsRegistration();
    void middleTierVerdicts_data();
    void middleTierVerdicts();
    void batchersReportEachChangeOnce();
    void siteRoutesResults();
    void manyFilesWithRandomAborts();

private:
    // The cast is unchecked and needs a live engine, so this can be used from the point in
    // initTestCase() where m_engine is set until cleanupTestCase() resets it.
    QNetworkAccessManager* manager() const { return static_cast<shipworks_impl*>(m_engine.get())->networkManager(); }
    TransferFilePtr uploadFile(Transfer* transfer, const QString& name, const QByteArray& content);
    TransferFilePtr downloadFile(Transfer* transfer, const QString& name, qint64 size);
    // Serves a stored file to the download-URL request of fileId.
    void serveDownload(const QString& fileId, const QString& storedName);
    bool waitResults(const QList<QPair<TransferFilePtr, TransferClient::Result>>& results, int count);

    // Holds three folders: storage for the HTTP routes, s3 for the objects, and local for the
    // files on the client's side. As the first member it is destroyed last, after everything that
    // works in it.
    QTemporaryDir m_folder;
    std::unique_ptr<StorageRoutes> m_storage;
    std::unique_ptr<S3Routes> m_s3;
    ServiceStandIn m_standIn;
    FerrixGateway m_gateway;
    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<shipworks> m_engine;
    std::unique_ptr<MTServices> m_services;
    std::unique_ptr<TransfersHistory> m_history;
    // Made anew by init(). Tests that want UDT replace it once more, which has to happen before
    // files are made, because uploadFile() and downloadFile() register with the site of the
    // moment.
    std::unique_ptr<TestTransferSite> m_site;
    // Raised before each use, so names and tokens built from it differ between the rows of a test.
    // In a full run the three rows of s3UploadCompletes take 1 to 3 and those of
    // upgradeOfferSwitchesToUdt take 4 and 5.
    int m_serial = 0;
};

void tst_TransferClient::initTestCase()
{
    // Queued connections look argument types up by name, so the type is registered before any
    // action runs.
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
    // The engine learns the address of the local service from its config. That fixes the order:
    // the server must be started for httpUrl() to be known, and the file must be written before
    // create() gets the folder.
    QVERIFY(StorageFixture::writeFile(m_data->filePath("Config.cfg"),
                                      "{\"MiddleTier\": \"" + m_standIn.httpUrl().toUtf8() + "\"}"));
    m_engine.reset(shipworks::create(QStringLiteral("clienttest"), m_data->path()));
    QVERIFY(m_engine);
    // Takes the engine's network manager by reference, so it can be built only once the engine
    // exists.
    m_services = std::make_unique<MTServices>(*manager());
    m_history = std::make_unique<TransfersHistory>();
    QVERIFY(m_history->openFile(m_folder.filePath("transfers")));
}

// Takes things down against the order they were built in. The site holds the manager and the
// services, and the services hold the engine's manager, so each goes before what it rests on. The
// servers stop last, when no client is left to talk to them.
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
    // Zero switches the manager's transfer timeout off, so a stalled body stays stalled until a
    // test releases or aborts it.
    manager()->setTransferTimeout(0);
    // A failing check returns from a test at once and skips the release at its end, so answers may
    // still be held here.
    m_storage->releaseStalls();
    m_storage->clearFaults();
    // The tests that switch the offer on leave it on. Without this line a later test would be
    // offered the gateway too.
    m_storage->setUpgradeOffer(false);
    m_s3->reset();
    m_standIn.clearScripts();
    // s3UploadCompletes counts POST requests and shortLayoutEndsSpareActionsQuietly looks for
    // DELETE ones, so requests of earlier tests must be gone.
    m_standIn.clearRequests();
    m_site = std::make_unique<TestTransferSite>(manager(), m_services.get());
}

void tst_TransferClient::cleanup()
{
    // The site goes first, so that deletions it leaves posted are carried out by the call below
    // and not in the middle of the next test.
    m_site.reset();
    // Actions let go through the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Returns null if the local file can't be written, so callers check the pointer or rely on the
// content being there. The new file has no fileId yet: it comes with the answer to the
// registration, which is why tests read it only after an action has run.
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

// The name serves twice, as the local file name and as the id asked for at the service, so it has
// to be the id given to serveDownload(). size is taken as the expected length and not checked
// against the stored file.
TransferFilePtr tst_TransferClient::downloadFile(Transfer* transfer, const QString& name, qint64 size)
{
    auto file = std::make_shared<TransferFile>(transfer);
    file->setFileName(QDir(m_folder.filePath("local")).filePath(name));
    // A copy from an earlier test would make the later comparison of bytes meaningless.
    QFile::remove(file->fileName());
    file->totalBytes = size;
    file->fileId = name;
    file->bucketId = QStringLiteral("bucket-1");
    transfer->appendFile(file);
    m_site->registerFile(file, transfer);
    return file;
}

void tst_TransferClient::serveDownload(const QString& fileId, const QString& storedName)
{
    // The request for a file's address is answered with a redirect to the storage route, from
    // where the bytes are read. Id and stored name may differ: segmentedDownload asks for seg-1
    // and is sent to seg.
    const QByteArray location = (m_standIn.httpUrl() + StorageRoutes::pathFor(storedName)).toUtf8();
    m_standIn.script("GET", "/v2/transfers/s3/files/" + fileId.toUtf8(), ScriptedAnswer(302).header("Location", location));
}

bool tst_TransferClient::waitResults(const QList<QPair<TransferFilePtr, TransferClient::Result>>& results, int count)
{
    // results refers to the transfer's own list, which grows while qWait runs the event loop. The
    // final test is for equality, so with count 4 a fifth verdict arriving in the extra 100 ms
    // fails just as a missing one does after the deadline.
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
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("partSize");
    QTest::addColumn<int>("actions");

    // Size and part size give the layout. 3000 bytes fit in one part of 100000; 10000 bytes make
    // three parts of 4096, 4096 and 1808; 20000 bytes make five, the last of 3616, for three
    // actions to share.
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
    // Chooses the S3 path. An upload without it goes the way shown in
    // plainUploadPutsToSignedAddress.
    upload->setIsS3Transfer(true);
    const QByteArray content = StorageFixture::pattern(size, 3);
    const TransferFilePtr file = uploadFile(upload, QStringLiteral("s3-%1").arg(++m_serial), content);
    QVERIFY(file);
    // Each call asks for one more action on the same file, so as many verdicts are due as there
    // were calls, even though there is only one object to store.
    for (int i = 0; i < actions; ++i)
        m_site->startUpload(file);

    QVERIFY(waitResults(upload->results, actions));
    for (const auto& result : upload->results)
        QCOMPARE(verdictOf(result.second), Success);
    QVERIFY(file->complete());
    QCOMPARE(upload->protocol(), int(TransferProtocolHTTPS3));
    QVERIFY(m_s3->isCompleted(file->fileId));
    // The whole object is compared, so a part that is missing, doubled or out of place shows up,
    // which the Success verdicts alone would not tell.
    QCOMPARE(StorageFixture::readFile(m_s3->objectPath(file->fileId)), content);
    // One registration for all actions.
    int registrations = 0;
    for (const RecordedRequest& request : m_standIn.requests())
        registrations += request.method == "POST" ? 1 : 0;
    QCOMPARE(registrations, 1);
}

void tst_TransferClient::shortLayoutEndsSpareActionsQuietly()
{
    // Two parts, four actions asked for: two are spare, end successfully, and nothing is cancelled.
    m_s3->setPartSize(4096);
    auto* upload = new RecordingUpload(m_site.get());
    upload->setIsS3Transfer(true);
    // 6000 bytes in parts of 4096 make one full part and one of 1904.
    const QByteArray content = StorageFixture::pattern(6000, 4);
    const TransferFilePtr file = uploadFile(upload, QStringLiteral("short"), content);
    for (int i = 0; i < 4; ++i)
        m_site->startUpload(file);

    QVERIFY(waitResults(upload->results, 4));
    for (const auto& result : upload->results)
        QCOMPARE(verdictOf(result.second), Success);
    QVERIFY(file->complete());
    QCOMPARE(StorageFixture::readFile(m_s3->objectPath(file->fileId)), content);
    // A DELETE would mean that the upload was given up. A spare action that cleaned up after
    // itself would do so under the actions still sending.
    for (const RecordedRequest& request : m_standIn.requests())
        QVERIFY(request.method != "DELETE");
}

void tst_TransferClient::plainUploadPutsToSignedAddress()
{
    // The registration of a plain upload hands out the address to PUT to; the s3:// URL is the key.
    const QByteArray target = (m_standIn.httpUrl() + StorageRoutes::pathFor(QStringLiteral("plain-up"))).toUtf8();
    m_standIn.script("POST", "/v2/transfers/s3/files/upload",
                     ScriptedAnswer(200, "{\"fileId\": \"plain-1\", \"urlList\": [{\"url\": \"" + target
                                             + "\", \"part\": 1}]}"));
    // A second call to the service, under the id the registration gave out. The bytes themselves
    // go to target, on the storage route.
    m_standIn.script("PUT", "/v2/transfers/s3/files/upload/plain-1", ScriptedAnswer(200, "{}"));
    auto* upload = new RecordingUpload(m_site.get());
    const QByteArray content = StorageFixture::pattern(70000, 5);
    const TransferFilePtr file = uploadFile(upload, QStringLiteral("plain"), content);
    m_site->startUpload(file);

    QVERIFY(waitResults(upload->results, 1));
    QCOMPARE(verdictOf(upload->results.first().second), Success);
    // The two addresses have different uses and must not be mixed up: effectiveUrl is where the
    // bytes went, while url is made of bucket, file id, a fixed word, size and name.
    QCOMPARE(file->effectiveUrl, QUrl(QString::fromUtf8(target)));
    QCOMPARE(file->url.toString(), QStringLiteral("s3://bucket-1/plain-1/p2p-upload/70000/plain"));
    QCOMPARE(StorageFixture::readFile(m_folder.filePath("storage/plain-up")), content);
    QVERIFY(file->complete());
    QCOMPARE(upload->protocol(), int(TransferProtocolHTTP));
}

void tst_TransferClient::s3FileUrlKey_data()
{
    QTest::addColumn<QString>("relativePath");
    QTest::addColumn<QString>("url");

    // Path and name are joined with a slash and then encoded as one piece, so that slash turns
    // into %2F and can't be taken for one that divides the key. From "a b" and c.txt comes
    // a%20b%2Fc.txt.
    QTest::newRow("relative path encoded, slash too") << "a b" << "s3://b1/f9/p2p-upload/2048/a%20b%2Fc.txt";
    // With an empty path the joining slash is dropped as well, so the key ends in the bare name.
    QTest::newRow("no relative path") << "" << "s3://b1/f9/p2p-upload/2048/c.txt";
    QTest::newRow("unreserved kept") << "x-y_z.~" << "s3://b1/f9/p2p-upload/2048/x-y_z.~%2Fc.txt";
}

void tst_TransferClient::s3FileUrlKey()
{
    QFETCH(QString, relativePath);
    QFETCH(QString, url);
    TransferFile file;
    // Only the last piece of the local path enters the key: c.txt does, /tmp/some does not. The
    // key needs no transfer or site, just the fields set here.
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
    serveDownload(QStringLiteral("seg-1"), QStringLiteral("seg"));
    auto* download = new RecordingDownload(m_site.get());
    const TransferFilePtr file = downloadFile(download, QStringLiteral("seg-1"), content.size());
    // Started once, so one verdict is due however many requests the action makes.
    m_site->startDownload(file);

    QVERIFY(waitResults(download->results, 1));
    QCOMPARE(verdictOf(download->results.first().second), Success);
    QVERIFY(!file->urlRequestPending);
    // The count alone would also be right if bytes had been written to the wrong place, so the
    // content is compared next.
    QCOMPARE(file->transferredBytes, qint64(content.size()));
    QCOMPARE(StorageFixture::readFile(file->fileName()), content);
}

void tst_TransferClient::notReadySetsNotBefore()
{
    m_s3->setNotReady(2);
    m_s3->createUpload(S3Routes::Layout{100, 0, 0, false}, QStringLiteral("bucket-1"), false, QStringLiteral("later"));
    auto* download = new RecordingDownload(m_site.get());
    const TransferFilePtr file = downloadFile(download, QStringLiteral("later"), 100);
    // The clock is read before the start and again after the verdict, because the exact moment of
    // the answer is unknown. If the readings were 1000000 and 1000300, notBefore would have to lie
    // between 1120000 and 1120300.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    m_site->startDownload(file);

    QVERIFY(waitResults(download->results, 1));
    QCOMPARE(verdictOf(download->results.first().second), Retry);
    QVERIFY(file->notBefore >= before + 120000);
    QVERIFY(file->notBefore <= QDateTime::currentMSecsSinceEpoch() + 120000);
    // Still set, as no address was obtained and the retry has to ask again. After the successful
    // segmentedDownload the flag is down.
    QVERIFY(file->urlRequestPending);
    QCOMPARE(download->errorString(), QStringLiteral("File not ready to download"));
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
    const QString token = QStringLiteral("tok-%1").arg(++m_serial);
    const QByteArray content = StorageFixture::pattern(2500000, 7);
    const QString gatewayFile = m_folder.filePath(QStringLiteral("storage/gw-%1").arg(m_serial));
    FerrixGateway::Script script;
    script.path = gatewayFile;
    m_gateway.setScript(token, script);
    m_storage->setUpgradeOffer(true, QStringLiteral("udt://127.0.0.1:%1/%2").arg(m_gateway.port()).arg(token).toUtf8());
    // Replaces the site of init() before any file is registered, so that the action starts by
    // asking for the switch to UDT.
    m_site = std::make_unique<TestTransferSite>(manager(), m_services.get(), TransferProtocolUDT);

    if (isUpload) {
        const QByteArray target = (m_standIn.httpUrl() + StorageRoutes::pathFor(QStringLiteral("udt-up"))).toUtf8();
        m_standIn.script("POST", "/v2/transfers/s3/files/upload",
                         ScriptedAnswer(200, "{\"fileId\": \"udt-1\", \"urlList\": [{\"url\": \"" + target + "\"}]}"));
        m_standIn.script("PUT", "/v2/transfers/s3/files/upload/udt-1", ScriptedAnswer(200, "{}"));
        // The target starts out empty, so the bytes compared below must have come from this
        // upload.
        QVERIFY(StorageFixture::writeFile(gatewayFile, QByteArray()));
        auto* upload = new RecordingUpload(m_site.get());
        const TransferFilePtr file = uploadFile(upload, QStringLiteral("udt-up-local"), content);
        m_site->startUpload(file);
        QVERIFY(waitResults(upload->results, 1));
        QCOMPARE(verdictOf(upload->results.first().second), Success);
        QCOMPARE(StorageFixture::readFile(gatewayFile), content);
    } else {
        QVERIFY(StorageFixture::writeFile(gatewayFile, content));
        // The redirect leads to the storage route, which makes the offer, so the file is placed
        // there as well as behind the gateway.
        QVERIFY(StorageFixture::writeFile(m_folder.filePath("storage/udt-down"), content));
        serveDownload(QStringLiteral("udt-down"), QStringLiteral("udt-down"));
        auto* download = new RecordingDownload(m_site.get());
        const TransferFilePtr file = downloadFile(download, QStringLiteral("udt-down"), content.size());
        m_site->startDownload(file);
        QVERIFY(waitResults(download->results, 1));
        QCOMPARE(verdictOf(download->results.first().second), Success);
        QCOMPARE(StorageFixture::readFile(file->fileName()), content);
    }
    // Success and the right bytes could also be had over HTTP, as gatewayDownFallsBackToHttp
    // shows. The connection count tells that the gateway was really used.
    QVERIFY(m_gateway.connectionCount(token) >= 1);
}

void tst_TransferClient::gatewayDownFallsBackToHttp()
{
    // An offer to a gateway that is not there: the UDT action moves no byte, HTTP takes over and
    // only its end is reported.
    QTcpServer closed;
    // Listening for a moment and closing again yields a port number on which nothing answers,
    // without a fixed number in the test.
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

    // Two actions run, first UDT and then HTTP, but only one verdict may come. A report from the
    // failed UDT action would raise the count to two and fail here.
    QVERIFY(waitResults(download->results, 1));
    QCOMPARE(verdictOf(download->results.first().second), Success);
    QCOMPARE(StorageFixture::readFile(file->fileName()), content);
}

void tst_TransferClient::declinedOfferRecordsHttp()
{
    // Asked for the switch, the server answers over HTTP: the transfer runs as "http".
    const QByteArray content = StorageFixture::pattern(5000, 9);
    QVERIFY(StorageFixture::writeFile(m_folder.filePath("storage/declined"), content));
    serveDownload(QStringLiteral("declined"), QStringLiteral("declined"));
    // The site asks for UDT while the offer is off, as init() left it, so the server just sends
    // the file.
    m_site = std::make_unique<TestTransferSite>(manager(), m_services.get(), TransferProtocolUDT);
    auto* download = new RecordingDownload(m_site.get());
    const TransferFilePtr file = downloadFile(download, QStringLiteral("declined"), content.size());
    m_site->startDownload(file);
    QVERIFY(waitResults(download->results, 1));
    QCOMPARE(verdictOf(download->results.first().second), Success);
    // protocol() tells what the transfer really ran over and not what the site was set to start
    // with.
    QCOMPARE(download->protocol(), int(TransferProtocolHTTP));
}

// ---- abort and pause ----

void tst_TransferClient::abortDuringEachKind_data()
{
    // The kind decides where the action is held when the abort comes: at an S3 part, in a body
    // going up or down, in the gateway's data, or before the registration is answered.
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
    // Both pointers are aimed at whichever recording transfer a branch creates, so the checks at
    // the end serve all kinds.
    Transfer* transfer = nullptr;
    QList<QPair<TransferFilePtr, TransferClient::Result>>* results = nullptr;
    TransferFilePtr file;
    if (kind == QLatin1String("s3") || kind == QLatin1String("plain") || kind == QLatin1String("registration")) {
        auto* upload = new RecordingUpload(m_site.get());
        upload->setIsS3Transfer(kind == QLatin1String("s3"));
        transfer = upload;
        results = &upload->results;
        if (kind == QLatin1String("registration")) {
            // The answer is held until release("reg") below, so the abort meets a file that has no
            // id yet.
            m_standIn.script("POST", "/v2/transfers/s3/files/upload", ScriptedAnswer(200, "{}").holdUntilReleased("reg"));
        } else if (kind == QLatin1String("plain")) {
            const QByteArray target = (m_standIn.httpUrl() + StorageRoutes::pathFor(QStringLiteral("abort-up"))).toUtf8();
            m_standIn.script("POST", "/v2/transfers/s3/files/upload",
                             ScriptedAnswer(200, "{\"fileId\": \"ab-1\", \"urlList\": [{\"url\": \"" + target + "\"}]}"));
            // The stall keeps the transfer in flight until releaseStalls(), so the abort finds it
            // running however fast the machine is.
            m_storage->addFault("PUT", StorageRoutes::FaultKind::StallBody, 1000, 5);
        } else {
            m_s3->addPartFault(S3Routes::PartFault::Stall);
        }
        file = uploadFile(upload, QStringLiteral("abort-%1").arg(++m_serial), content);
        // The status tells the client what an abort means. Under Canceling the registration is
        // given up and fileId ends up empty; under Pausing, as in pauseKeepsRegistration, both are
        // kept.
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
            // The new site needs a transfer of its own, so a second recording download is made.
            // transfer and results must follow it, or the test would wait on a download that is
            // never started.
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
    // True means that an action was found to stop. The stalls are let go only afterwards, since
    // otherwise the transfer could finish before the abort. All of them are released whatever the
    // kind, though at most one holds anything.
    QVERIFY(m_site->transferClient()->abort(file));
    m_storage->releaseStalls();
    m_s3->releaseStalls();
    m_standIn.release("reg");

    QVERIFY(waitResults(*results, 1));
    QCOMPARE(verdictOf(results->first().second), Aborted);
    if (transfer->type() == TransferType::kUpload)
        QVERIFY(file->fileId.isEmpty()); // cancelled: the registration is given up
    // With its verdict delivered the action is gone, so a second abort finds nothing and says so.
    QVERIFY(!m_site->transferClient()->abort(file));
}

void tst_TransferClient::pauseKeepsRegistration()
{
    m_s3->setPartSize(100000);
    m_s3->addPartFault(S3Routes::PartFault::Stall);
    auto* upload = new RecordingUpload(m_site.get());
    upload->setIsS3Transfer(true);
    const TransferFilePtr file = uploadFile(upload, QStringLiteral("paused"), StorageFixture::pattern(5000, 12));
    // Set before the start, so that the abort below counts as a pause.
    upload->changeStatus(TransferStatus{TransferStatus::Pausing});
    m_site->startUpload(file);
    // The id appears once the registration has been answered. The short wait after it gives the
    // part time to reach the server and stall there.
    QTRY_VERIFY_WITH_TIMEOUT(!file->fileId.isEmpty(), waitMs);
    QTest::qWait(300);
    QVERIFY(m_site->transferClient()->abort(file));
    m_s3->releaseStalls();
    QVERIFY(waitResults(upload->results, 1));
    QCOMPARE(verdictOf(upload->results.first().second), Aborted);
    // Both sides must still know the upload, the client by its id and the S3 routes by their
    // record, or a paused transfer could not go on where it stopped.
    QVERIFY(!file->fileId.isEmpty());
    QVERIFY(m_s3->hasUpload(file->fileId));
}

// ---- verdicts ----

void tst_TransferClient::middleTierVerdicts_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<Verdict>("verdict");

    // The codes fall into three groups: 5 is a cancellation, 201 to 203, 206 and 302 end the
    // transfer, and 299, 3 and 401 leave it to be tried again.
    QTest::newRow("cancelled") << 5 << Aborted;
    QTest::newRow("access denied") << 201 << Failed;
    QTest::newRow("not permitted") << 202 << Failed;
    QTest::newRow("not found") << 203 << Failed;
    QTest::newRow("conflict") << 206 << Failed;
    QTest::newRow("invalid operation") << 302 << Failed;
    // Lies in the same hundred as four failing codes and yet must give Retry, so the verdict can't
    // be taken from the hundred alone.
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
    // The error goes straight to the client with no action started, and the verdict arrives within
    // the call. That is why the size is checked at once, without waitResults().
    m_site->transferClient()->reportMTerror(file, static_cast<uint>(error), QStringLiteral("why %1").arg(error));
    QCOMPARE(upload->results.size(), 1);
    QCOMPARE(verdictOf(upload->results.first().second), verdict);
    // The text reaches the transfer whatever the verdict: "why 5" is set for the cancelled row
    // just as "why 401" is for a retry.
    QCOMPARE(upload->errorString(), QStringLiteral("why %1").arg(error));
}

// ---- progress batching ----

void tst_TransferClient::batchersReportEachChangeOnce()
{
    TransferClient* client = m_site->transferClient();
    // Made and deleted at once, just to use up a listener bit.
    auto* gone = new TransferProgress(50, client);
    const int goneBit = gone->listenerBit();
    delete gone;
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    std::vector<TransferProgress*> batchers;
    // Four batchers listen to the same client. Each has to report the change for itself, so one
    // that has sent its batch must not use the change up for the others.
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
    m_storage->addFault("GET", StorageRoutes::FaultKind::StallBody, 1000, 20);
    auto* download = new RecordingDownload(m_site.get());
    const TransferFilePtr file = downloadFile(download, QStringLiteral("batched"), content.size());
    m_site->startDownload(file);
    for (const auto& spy : spies)
        QTRY_VERIFY_WITH_TIMEOUT(spy->count() >= 1, waitMs);
    // Once the bytes stop, no batcher reports again.
    QTest::qWait(1000);
    // How many batches came while bytes flowed depends on timing, so the counts are noted and not
    // compared with a fixed number. If they are the same 300 ms later, idle batchers stay silent.
    std::vector<int> counts;
    for (const auto& spy : spies)
        counts.push_back(spy->count());
    QTest::qWait(300);
    for (std::size_t i = 0; i < spies.size(); ++i) {
        QCOMPARE(spies[i]->count(), counts[i]);
        // Only one file is moving, so each batch must hold it exactly once, however often it
        // progressed between two reports.
        for (const QList<QVariant>& args : *spies[i]) {
            const auto batch = args.first().value<std::vector<TransferFilePtr>>();
            QCOMPARE(batch.size(), std::size_t(1));
            QCOMPARE(batch.front(), file);
        }
    }
    QVERIFY(file->transferredBytes > 0);
    // Aborted before the stall is released, so the rest of the body isn't fetched. Waiting for the
    // verdict lets the action end before the site is taken down.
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
    // The list has one entry per file and does not merge them: the upload is named twice for its
    // two files. The third file belongs to no transfer and is left out.
    const QList<Transfer*> listed = m_site->transfersOfFiles({first, second, std::make_shared<TransferFile>()});
    QCOMPARE(listed, (QList<Transfer*>{upload, upload}));

    upload->setErrorString(QStringLiteral("before"));
    // While the transfer is pausing, a cancelled action is part of the pause and must not replace
    // the error text. The same call under Running does replace it, so the status makes the
    // difference.
    upload->changeStatus(TransferStatus{TransferStatus::Pausing});
    m_site->actionError(first, TransferAction::CancelledByUser, QStringLiteral("canceled"));
    QCOMPARE(upload->errorString(), QStringLiteral("before"));
    upload->changeStatus(TransferStatus{TransferStatus::Running});
    m_site->actionError(first, TransferAction::CancelledByUser, QStringLiteral("canceled"));
    QCOMPARE(upload->errorString(), QStringLiteral("canceled"));

    // Of the three settings tried only 1 starts with HTTP; 0 and 2 both start with UDT.
    QCOMPARE(TransferSite::startProtocol(1), TransferProtocolHTTP);
    QCOMPARE(TransferSite::startProtocol(0), TransferProtocolUDT);
    QCOMPARE(TransferSite::startProtocol(2), TransferProtocolUDT);

    // A late result for a file of a removed transfer goes nowhere.
    delete upload;
    // The shared pointer keeps the file alive although its upload is deleted, so the site must
    // have dropped the link between them and find nothing.
    QCOMPARE(m_site->transferForFile(first), nullptr);
    // Nothing is compared afterwards. The test passes if the call returns without reaching for the
    // deleted upload.
    m_site->actionFinished(first, TransferClient::Result());
}

// ---- stress ----

void tst_TransferClient::manyFilesWithRandomAborts()
{
    // Fifty small files over every path at once; some are stopped at random moments. Each action
    // ends in exactly one verdict and every file that completed holds the right bytes.
    m_s3->setPartSize(4096);
    const QString token = QStringLiteral("stress");
    m_site = std::make_unique<TestTransferSite>(manager(), m_services.get(), TransferProtocolUDT);
    auto* s3 = new RecordingUpload(m_site.get());
    s3->setIsS3Transfer(true);
    s3->changeStatus(TransferStatus{TransferStatus::Canceling});
    auto* plain = new RecordingDownload(m_site.get());
    auto* udt = new RecordingDownload(m_site.get());

    // The fixed seed repeats sizes, waits and picks from run to run. What an abort hits still
    // depends on how far the transfers have got.
    QRandomGenerator random(4711);
    struct Item {
        TransferFilePtr file;
        QByteArray content;
        bool aborted = false;
    };
    // The gateway serves one file per token: the UDT files share their content.
    const QByteArray shared = StorageFixture::pattern(30000, 99);
    const QString sharedPath = m_folder.filePath(QStringLiteral("storage/stress-shared"));
    QVERIFY(StorageFixture::writeFile(sharedPath, shared));
    FerrixGateway::Script script;
    script.path = sharedPath;
    m_gateway.setScript(token, script);
    m_storage->setUpgradeOffer(true, QStringLiteral("udt://127.0.0.1:%1/%2").arg(m_gateway.port()).arg(token).toUtf8());

    std::vector<Item> items;
    int s3Count = 0;
    int plainCount = 0;
    int udtCount = 0;
    for (int i = 0; i < 50; ++i) {
        const QString name = QStringLiteral("stress-%1").arg(i);
        Item item;
        // The remainder of i by 3 picks the path: 0 for S3, 1 for HTTP, 2 for UDT, which makes 17,
        // 17 and 16 files. The first two kinds get 1000 to 20999 bytes, so at 4096 per part an S3
        // file has one to six parts.
        item.content = i % 3 == 2 ? shared : StorageFixture::pattern(1000 + random.bounded(20000), 100 + i);
        if (i % 3 == 0) {
            item.file = uploadFile(s3, name, item.content);
            ++s3Count;
        } else {
            QVERIFY(StorageFixture::writeFile(m_folder.filePath("storage/" + name), item.content));
            serveDownload(name, name);
            item.file = downloadFile(i % 3 == 1 ? plain : udt, name, item.content.size());
            ++(i % 3 == 1 ? plainCount : udtCount);
        }
        items.push_back(item);
    }
    TransferClient* client = m_site->transferClient();
    // Starts go to the client directly, since each call names its own protocol and one site has to
    // serve both. All files are set up before the first start, so they really compete.
    for (int i = 0; i < 50; ++i) {
        if (i % 3 == 0)
            client->startUpload(items[i].file, TransferProtocolHTTP);
        else
            client->startDownload(items[i].file, i % 3 == 1 ? TransferProtocolHTTP : TransferProtocolUDT);
    }
    for (int round = 0; round < 10; ++round) {
        QTest::qWait(random.bounded(50));
        // The pick may be a file that is already finished. abort() then returns false and the mark
        // stays off, so at most ten files are marked.
        Item& item = items[random.bounded(50)];
        if (!item.aborted && m_site->transferClient()->abort(item.file))
            item.aborted = true;
    }

    // Aborted files are included in these counts, as an abort ends in a verdict like any other
    // outcome.
    QVERIFY(waitResults(s3->results, s3Count));
    QVERIFY(waitResults(plain->results, plainCount));
    QVERIFY(waitResults(udt->results, udtCount));
    for (const Item& item : items) {
        QList<QPair<TransferFilePtr, TransferClient::Result>> all = s3->results + plain->results + udt->results;
        int seen = 0;
        for (const auto& result : all) {
            if (result.first != item.file)
                continue;
            // Counted before the verdict is looked at, so aborted and failed files count too; only
            // the comparison of bytes is left to successful ones.
            ++seen;
            if (verdictOf(result.second) != Success)
                continue;
            // Read from the side the transfer wrote to: the stored object for an S3 upload, the
            // local file for a download.
            const QByteArray stored = item.file->transfer() == s3
                                          ? StorageFixture::readFile(m_s3->objectPath(item.file->fileId))
                                          : StorageFixture::readFile(item.file->fileName());
            QCOMPARE(stored, item.content);
        }
        // The totals above would also fit if one file had two verdicts and another none, so each
        // file is counted by itself.
        QCOMPARE(seen, 1);
        if (!item.aborted)
            QVERIFY(!all.isEmpty());
    }
}

// Supplies main() and the application object whose event loop the waits depend on. The moc output
// is included after it because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_MAIN(tst_TransferClient)
#include "tst_TransferClient.moc"
