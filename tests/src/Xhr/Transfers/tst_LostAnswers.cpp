#include "AccountK7TransferRoutes.h"
#include "K7DestinationTree.h"
#include "Networking/MTServices/MTAnswerWatch.h"
#include "TransferStandIn.h"
#include "TransfersContainerFixture.h"
#include "Xhr/Store/HVDjangoModelProxy.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/RegistrationFileMaps.h"
#include "Xhr/Transfers/TransfersHistory.h"
#include "Xhr/Transfers/Upload.h"

#include <QDjango.h>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSqlDatabase>

using namespace containertest;
using transfertest::md5Of;
using transfertest::pattern;
using transfertest::readFile;
using transfertest::writeFile;

namespace {
const QString bob = userID2JabberID(QStringLiteral("bob@example.com"));
// Short, so that a late answer comes within the test's patience; the late answer comes well after.
const int limitMs = 1500;
const int lateMs = limitMs + 2000;

// A file of the upload, written at path with its content, under the relative folder.
TransferFilePtr appendFile(Upload* upload, const QString& path, const QString& relativeDir, const QByteArray& content)
{
    if (!writeFile(path, content))
        return nullptr;
    auto file = std::make_shared<TransferFile>(upload);
    file->setFileName(path);
    file->setRelativePath(relativeDir);
    file->setOriginalFileName(QFileInfo(path).fileName());
    file->totalBytes = content.size();
    upload->appendFile(file);
    return file;
}

// The reports about the transfer that the spy saw, as "to: status".
QStringList toldAbout(const QSignalSpy& reports, const QString& id)
{
    QStringList seen;
    for (const QList<QVariant>& report : reports) {
        if (report.at(1).toMap().value("uniqueID").toString() == id)
            seen << report.at(0).toString() + QStringLiteral(": ") + report.at(1).toMap().value("remoteStatus").toString();
    }
    return seen;
}

} // namespace

// A send whose requests to the middle tier are carried out by the service while their answers
// come after the engine's limit, or are lost with their connection: the engine asks again, and
// the send still completes, with everything held once by the service and one mail notice.
class tst_LostAnswers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void sendCompletesWhateverAnswerIsLost_data();
    void sendCompletesWhateverAnswerIsLost();
    void refusalOfAFirstRegistrationFailsTheSend_data();
    void refusalOfAFirstRegistrationFailsTheSend();
    void folderCreationsAnsweredLateMakeEachFolderOnce_data();
    void folderCreationsAnsweredLateMakeEachFolderOnce();
    void lostFolderCreationLeavesOlderFoldersAlone_data();
    void lostFolderCreationLeavesOlderFoldersAlone();
    void registrationOutAtARestartGoesOn_data();
    void registrationOutAtARestartGoesOn();
    void killedBeforeItsOfferWentOutIsOfferedAtTheNextStart_data();
    void killedBeforeItsOfferWentOutIsOfferedAtTheNextStart();
    void sendEndedBeforeItsOfferIsNotOfferedAtTheNextStart_data();
    void sendEndedBeforeItsOfferIsNotOfferedAtTheNextStart();
    void runningSendEndedIsToldToBobAlsoAfterAKill_data();
    void runningSendEndedIsToldToBobAlsoAfterAKill();
    void downloadEndedIsToldToItsSenderAlsoAfterAKill_data();
    void downloadEndedIsToldToItsSenderAlsoAfterAKill();
    void reportsBeforeALargeHistoryLoadsReachTheirRows_data();
    void reportsBeforeALargeHistoryLoadsReachTheirRows();

private:
    // Three files, the first of one part and the others of two, to bob; or as many small ones.
    Upload* makeUpload(const QString& name, QList<QByteArray>& contents, int fileCount = 3);
    // The program ended and started again: the history written out, the engine gone with the
    // requests it had out, and a new one that loads the stored transfers. The upload of the id
    // as loaded, running. With leftOnDisk, the program was killed: the history holds only what
    // was on disk then. The new container's offers are counted in m_offers, its reports in
    // m_reports.
    Upload* restart(const QString& id, const QByteArray& leftOnDisk = QByteArray());
    // The program ended (or was killed, as above) and a new container made, its history not
    // opened yet.
    bool reopen(const QByteArray& leftOnDisk = QByteArray());
    // The history opened and loaded, as a start with a small one does.
    bool load();
    // bob's send of one file to alice, as her download of it with his report that it completed,
    // not started yet; inStorage: storage has the file.
    Download* downloadFromBob(const QString& name, bool inStorage);
    // The history file, and its bytes: what a program killed now leaves.
    QString historyPath() const;
    QByteArray historyOnDisk() const;
    // The offers of the upload to bob that the spy saw.
    static int offersTo(const QSignalSpy& offers, const QString& id);
    // The requests the service received of the method and path (a path, or one ending in "*").
    int requestsTo(const QByteArray& method, const QString& path) const;

    QTemporaryDir m_folder;
    TransferStandIn m_service;
    K7DestinationTree m_k7;
    AccountK7TransferRoutes m_account;
    Engine m_engine;
    std::unique_ptr<Helper> m_helper;
    std::unique_ptr<TransfersContainer> m_container;
    std::unique_ptr<QSignalSpy> m_offers;
    std::unique_ptr<QSignalSpy> m_reports;
    int m_serial = 0;
    int m_blockSize = 0;
};

void tst_LostAnswers::initTestCase()
{
    qRegisterMetaType<TransferStatus>("TransferStatus");
    QVERIFY(m_folder.isValid());
    m_k7.install(m_service.standIn);
    m_account.install(m_service.standIn);
    QVERIFY(m_service.start(m_folder.filePath(QStringLiteral("service"))));
    QVERIFY(m_engine.start(m_service.engineConfig()));
    MTAnswerWatch::setLimitMs(limitMs);
    // Further files are registered one at a time.
    m_blockSize = RegistrationFileMaps::blockSize();
    RegistrationFileMaps::setBlockSize(1);
}

void tst_LostAnswers::cleanupTestCase()
{
    RegistrationFileMaps::setBlockSize(m_blockSize);
    MTAnswerWatch::setLimitMs(0);
    m_container.reset();
    m_engine.stop();
    m_service.stop();
}

void tst_LostAnswers::init()
{
    m_service.s3->reset();
    m_service.s3->setPartSize(25000);
    m_service.registration.reset();
    m_service.registration.setS3(true);
    m_service.standIn.clearScripts();
    m_service.standIn.clearRequests();
    m_k7.reset();
    m_helper = std::make_unique<Helper>();
    m_helper->mt = m_engine.services();
    m_helper->user.userName = QStringLiteral("alice%1@example.com").arg(++m_serial);
    m_helper->settings.location = m_engine.dataPath() + QStringLiteral("/downloads%1").arg(m_serial);
    m_container = std::make_unique<TransfersContainer>(m_helper.get(), m_engine.manager());
    QVERIFY(!m_container->openHistory());
}

void tst_LostAnswers::cleanup()
{
    MTAnswerWatch::setLimitMs(limitMs);
    m_service.standIn.clearScripts();
    m_offers.reset();
    m_reports.reset();
    m_container.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_helper.reset();
}

Upload* tst_LostAnswers::makeUpload(const QString& name, QList<QByteArray>& contents, int fileCount)
{
    auto* upload = new Upload(m_container.get());
    upload->setName(name);
    upload->setIsS3Transfer(true);
    upload->setRecipients({{bob, QVariantMap()}});
    QStringList files{QStringLiteral("a.bin"), QStringLiteral("x/b.bin"), QStringLiteral("x/c.bin")};
    if (fileCount != files.size()) {
        files.clear();
        for (int i = 0; i < fileCount; ++i)
            files << QStringLiteral("take%1/f%2.bin").arg(i % 4).arg(i, 3, 10, QLatin1Char('0'));
    }
    for (int i = 0; i < files.size(); ++i) {
        contents << (fileCount == 3 ? pattern(20000 + 15000 * qMin(i, 1) + 1000 * i, char(i + 3))
                                    : pattern(100 + i, char(i % 50 + 3)));
        const QString path = m_folder.filePath(QStringLiteral("send%1/%2/%3").arg(m_serial).arg(name, files.at(i)));
        const TransferFilePtr file =
            appendFile(upload, path, QFileInfo(name + QLatin1Char('/') + files.at(i)).path(), contents.last());
        if (!file)
            return nullptr;
        file->bucketId = QStringLiteral("bucket-1");
    }
    m_container->connectTransfer(upload);
    return upload;
}

bool tst_LostAnswers::reopen(const QByteArray& leftOnDisk)
{
    const QString history = historyPath();
    QSignalSpy cleared(m_container.get(), &TransfersContainer::clearFinished);
    m_container->clear();
    if (!cleared.wait())
        return false;
    m_offers.reset();
    m_reports.reset();
    m_container.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_engine.stop();
    // What the orderly end wrote never reached the disk of a killed program.
    if (!leftOnDisk.isEmpty() && !writeFile(history, leftOnDisk))
        return false;
    if (!m_engine.start(m_service.engineConfig()))
        return false;
    m_helper->mt = m_engine.services();
    m_container = std::make_unique<TransfersContainer>(m_helper.get(), m_engine.manager());
    m_offers = std::make_unique<QSignalSpy>(m_container.get(), &TransfersContainer::requestDownload);
    m_reports = std::make_unique<QSignalSpy>(m_container.get(), &TransfersContainer::reportProgress);
    return true;
}

bool tst_LostAnswers::load()
{
    if (m_container->openHistory())
        return false;
    m_container->loadTransfers(false);
    return true;
}

Upload* tst_LostAnswers::restart(const QString& id, const QByteArray& leftOnDisk)
{
    if (!reopen(leftOnDisk) || !load())
        return nullptr;
    auto* upload = qobject_cast<Upload*>(m_container->uploads().value(id));
    if (!upload || !waitFor([upload] { return upload->status().isSet(); }))
        return nullptr;
    if (!upload->status().isFinal() && upload->statusID() != TransferStatus::Running)
        upload->setStatus(TransferStatus(TransferStatus::Running));
    return upload;
}

Download* tst_LostAnswers::downloadFromBob(const QString& name, bool inStorage)
{
    auto* download = new Download(m_container.get());
    download->setSender(bob);
    download->setName(QLatin1Char('/') + name);
    download->setUniqueID(QUuid::createUuid());
    const QString stored = QStringLiteral("%1-%2").arg(name).arg(m_serial);
    const QByteArray content = pattern(60000, 17);
    if (!writeFile(m_service.storage->filePath(stored), content))
        return nullptr;
    const QByteArray location = (m_service.standIn.httpUrl() + StorageRoutes::pathFor(stored)).toUtf8();
    m_service.standIn.script("GET", "/v2/transfers/s3/files/" + stored.toUtf8(),
                             inStorage ? ScriptedAnswer(302).header("Location", location)
                                       : ScriptedAnswer(404, "{\"error\": {\"message\": \"no such file\"}}"));
    auto file = std::make_shared<TransferFile>(download);
    file->url = QUrl("s3://bucket-1/" + stored + "/p2p-upload-preauth/7/" + name);
    file->setFileName(m_folder.filePath(QStringLiteral("received%1/").arg(m_serial) + name));
    file->setOriginalFileName(name);
    file->totalBytes = content.size();
    file->fileId = stored;
    file->bucketId = QStringLiteral("bucket-1");
    download->appendFile(file);
    RemoteInfo_Data report;
    report.remoteStatus = TransferStatus(TransferStatus::Complete);
    report.uniqueID = download->uniqueID();
    report.remoteProgress.insert(file->url.toString(), file->totalBytes);
    download->setRemoteInfo(bob, report);
    m_container->connectTransfer(download);
    return download;
}

QString tst_LostAnswers::historyPath() const
{
    return QSqlDatabase::database(m_container->connectionName(), false).databaseName();
}

QByteArray tst_LostAnswers::historyOnDisk() const
{
    return readFile(historyPath());
}

int tst_LostAnswers::offersTo(const QSignalSpy& offers, const QString& id)
{
    int count = 0;
    for (const QList<QVariant>& offer : offers)
        count += offer.at(0).toString() == bob && offer.at(1).toMap().value("uniqueID").toString() == id ? 1 : 0;
    return count;
}

int tst_LostAnswers::requestsTo(const QByteArray& method, const QString& path) const
{
    // A pattern of this test ends in its one wildcard.
    const bool wildcard = path.endsWith(QLatin1Char('*'));
    const QByteArray start = path.chopped(wildcard ? 1 : 0).toUtf8();
    int count = 0;
    for (const RecordedRequest& request : m_service.standIn.requests()) {
        const QByteArray seen = request.path();
        count += request.method == method && (wildcard ? seen.startsWith(start) : seen == start) ? 1 : 0;
    }
    return count;
}

void tst_LostAnswers::sendCompletesWhateverAnswerIsLost_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<int>("count");
    // The repeat of the transfer's registration is refused with a bare 409, naming nothing.
    QTest::addColumn<bool>("bareRefusal");
    const QByteArray post("POST");
    const QByteArray put("PUT");
    const QString transfer = QStringLiteral("/v2/transfers/");
    const QString files = QStringLiteral("/v2/transfers/registerFiles");
    const QString file = QStringLiteral("/v2/transfers/s3/files/upload");
    const QString completion = QStringLiteral("/v2/transfers/s3/files/upload/*");
    QTest::newRow("the transfer's registration, answered late") << post << transfer << lateMs << 1 << false;
    QTest::newRow("the transfer's registration, connection closed") << post << transfer << -1 << 1 << false;
    QTest::newRow("the transfer's registration, then a bare refusal") << post << transfer << -1 << 1 << true;
    QTest::newRow("further files, answered late") << post << files << lateMs << 2 << false;
    QTest::newRow("further files, connection closed") << post << files << -1 << 2 << false;
    QTest::newRow("each file's registration, answered late") << post << file << lateMs << 3 << false;
    QTest::newRow("each file's registration, connection closed") << post << file << -1 << 3 << false;
    QTest::newRow("each completion, answered late") << put << completion << lateMs << 3 << false;
    QTest::newRow("each completion, connection closed") << put << completion << -1 << 3 << false;
}

void tst_LostAnswers::sendCompletesWhateverAnswerIsLost()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(int, delayMs);
    QFETCH(int, count);
    QFETCH(bool, bareRefusal);
    m_service.standIn.answerLate(method, path.toStdString(), delayMs, count);
    QList<QByteArray> contents;
    Upload* upload = makeUpload(QStringLiteral("Lost%1").arg(m_serial), contents);
    QVERIFY(upload);
    const QString id = upload->uniqueIDText();
    upload->setStatus(TransferStatus(TransferStatus::Running));
    if (bareRefusal) {
        QVERIFY(waitFor([&] { return m_service.registration.registrationRequests(id) == 1; }));
        m_service.standIn.script("POST", "/v2/transfers/",
                                 ScriptedAnswer(409, "{\"error\": {\"message\": \"transfer registered already\"}}").once());
    }

    const bool done = waitFor([upload] { return upload->status().isFinal(); });
    QVERIFY2(done && upload->statusID() == TransferStatus::Complete,
             qPrintable(upload->statusName() + QStringLiteral(": ") + upload->errorString()));
    // The armed request was asked again.
    QVERIFY(requestsTo(method, path) > count);

    // The service holds the transfer once with every file, and one completed upload per file.
    QVERIFY(upload->transferRegistered());
    QVERIFY(upload->isS3Transfer());
    QCOMPARE(m_service.registration.registeredFiles(id).size(), 3);
    QCOMPARE(m_service.s3->uploadsOf(id).size(), 3);
    for (int i = 0; i < upload->fileList().size(); ++i) {
        const TransferFilePtr& file = upload->fileList().at(i);
        QVERIFY2(file->complete(), qPrintable(file->filePath()));
        QVERIFY(m_service.s3->isCompleted(file->fileId));
        QCOMPARE(readFile(m_service.s3->objectPath(file->fileId)), contents.at(i));
    }
    // bob is told by mail once.
    QTest::qWait(500);
    QCOMPARE(requestsTo("POST", QStringLiteral("/mail/newtransfer")), 1);
}

// A 409 to a registration that was never sent before is a refusal, whatever it carries (a proxy's
// bare one, one naming this transfer, one handing over a file's registration): the send fails
// with its reason, and the refused registration is not asked again.
void tst_LostAnswers::refusalOfAFirstRegistrationFailsTheSend_data()
{
    QTest::addColumn<QString>("path");
    // %1: the transfer's uniqueID.
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("reason");
    // Of the path: the transfer's registration once, each of the three files' once.
    QTest::addColumn<int>("requests");
    const QString transfer = QStringLiteral("/v2/transfers/");
    const QString file = QStringLiteral("/v2/transfers/s3/files/upload");
    QTest::newRow("the transfer's, by a proxy")
        << transfer << QStringLiteral("{\"error\": {\"message\": \"Conflict\"}}") << QStringLiteral("Conflict") << 1;
    QTest::newRow("the transfer's, naming it")
        << transfer
        << QStringLiteral("{\"uniqueID\": \"%1\", \"isS3\": true, \"filesRegistered\": 3,"
                          " \"error\": {\"message\": \"transfer registered already\"}}")
        << QStringLiteral("transfer registered already") << 1;
    QTest::newRow("a file's, with a registration")
        << file
        << QStringLiteral("{\"fileId\": \"held-1\", \"isMultipart\": false, \"partSize\": 25000, \"parts\": 1,"
                          " \"urlList\": [{\"url\": \"http://127.0.0.1:9/s3/b/held-1/1\", \"part\": 1}],"
                          " \"error\": {\"message\": \"file registered already\"}}")
        << QStringLiteral("file registered already") << 3;
    QTest::newRow("the transfer's, with no reason of its own")
        << transfer << QString() << QStringLiteral("the service refused the request (409 Conflict)") << 1;
}

void tst_LostAnswers::refusalOfAFirstRegistrationFailsTheSend()
{
    QFETCH(QString, path);
    QFETCH(QString, answer);
    QFETCH(QString, reason);
    QFETCH(int, requests);
    QList<QByteArray> contents;
    Upload* upload = makeUpload(QStringLiteral("Refused%1").arg(m_serial), contents);
    QVERIFY(upload);
    const QString id = upload->uniqueIDText();
    m_service.standIn.script("POST", path.toUtf8(), ScriptedAnswer(409, answer.arg(id).toUtf8()).once());
    upload->setStatus(TransferStatus(TransferStatus::Running));

    const bool done = waitFor([upload] { return upload->status().isFinal(); });
    QVERIFY2(done && upload->statusID() == TransferStatus::Failed,
             qPrintable(upload->statusName() + QStringLiteral(": ") + upload->errorString()));
    QCOMPARE(upload->errorString(), reason);
    QTest::qWait(500);
    QCOMPARE(requestsTo("POST", path), requests);
    if (path == QLatin1String("/v2/transfers/")) {
        // Nothing of the send reached the storage.
        QVERIFY(!upload->transferRegistered());
        QCOMPARE(requestsTo("POST", QStringLiteral("/v2/transfers/s3/files/upload")), 0);
        QVERIFY(m_service.s3->uploadsOf(id).isEmpty());
    } else {
        QVERIFY(std::none_of(upload->fileList().cbegin(), upload->fileList().cend(),
                             [](const TransferFilePtr& file) { return file->fileId == QLatin1String("held-1"); }));
    }
}

void tst_LostAnswers::folderCreationsAnsweredLateMakeEachFolderOnce_data()
{
    QTest::addColumn<int>("delayMs");
    QTest::newRow("connection closed") << -1;
    QTest::newRow("answered late") << lateMs;
}

// A folder sent into a project folder, each folder's creation carried out by the service and its
// answer never taken: the send completes with each folder made once, its files in it.
void tst_LostAnswers::folderCreationsAnsweredLateMakeEachFolderOnce()
{
    QFETCH(int, delayMs);
    const QString destination = QStringLiteral("f-edit");
    m_service.standIn.answerLate("POST", "/v2/transfers/kelbox/folders", delayMs, 2);
    auto* upload = new Upload(m_container.get());
    upload->setName(QStringLiteral("dir1"));
    upload->setRecipients({{QStringLiteral("projects@morvanta"), QVariantMap()}});
    upload->setK7Type(QStringLiteral("projects"));
    upload->setK7UploadAgencyId(K7DestinationTree::agencyId);
    upload->setK7UploadRootFolderId(destination);
    const QString root = m_folder.filePath(QStringLiteral("send%1").arg(m_serial));
    QVariantMap folders;
    for (const QString relative : {QStringLiteral("dir1"), QStringLiteral("dir1/sub")})
        folders.insert(relative, QVariantMap{{"folderPath", root + "/" + relative}, {"relpath", relative}});
    upload->setFolders(folders);
    for (const QString relative : {QStringLiteral("dir1/sub"), QStringLiteral("dir1")}) {
        const QString path = root + "/" + relative + "/file.txt";
        QVERIFY(writeFile(path, pattern(3000, 'f')));
        auto file = std::make_shared<TransferFile>(upload);
        file->setFileName(path);
        file->setRelativePath(relative);
        file->setOriginalFileName(QStringLiteral("file.txt"));
        file->totalBytes = 3000;
        upload->appendFile(file);
    }
    m_container->connectTransfer(upload);
    upload->setStatus(TransferStatus(TransferStatus::Running));

    const bool done = waitFor([upload] { return upload->status().isFinal(); });
    QVERIFY2(done && upload->statusID() == TransferStatus::Complete,
             qPrintable(upload->statusName() + QStringLiteral(": ") + upload->errorString()));
    // Each folder is listed once under its parent, and was asked for once.
    QStringList made;
    for (const K7DestinationTree::Node& folder : m_k7.folders()) {
        if (folder.id.startsWith(QLatin1String("f-made-")))
            made << folder.name + QStringLiteral(" in ") + folder.parentId;
    }
    const QString dir = upload->folderList().value(root + "/dir1").folderID;
    const QString sub = upload->folderList().value(root + "/dir1/sub").folderID;
    QCOMPARE(made.join(QStringLiteral(", ")), QStringLiteral("dir1 in %1, sub in %2").arg(destination, dir));
    QCOMPARE(requestsTo("POST", QStringLiteral("/v2/transfers/kelbox/folders")), 2);
    // Each file went into its own folder.
    QStringList registered;
    for (const RecordedRequest& request : m_service.standIn.requests()) {
        if (request.method == "POST" && request.path() == "/v2/transfers/kelbox/files/upload") {
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            registered << body.value("path").toString() + QStringLiteral(" in ") + body.value("folderId").toString();
        }
    }
    registered.sort();
    QCOMPARE(registered.join(QStringLiteral(", ")), QStringLiteral("dir1 in %1, dir1/sub in %2").arg(dir, sub));
}

// A folder send into Rushes, files at each relative path, running until it ends; null when a
// file could not be written.
static Upload* sendIntoRushes(TransfersContainer* container, const QString& root, const QStringList& files)
{
    auto* upload = new Upload(container);
    upload->setName(files.first().section(QLatin1Char('/'), 0, 0));
    upload->setRecipients({{QStringLiteral("projects@morvanta"), QVariantMap()}});
    upload->setK7Type(QStringLiteral("projects"));
    upload->setK7UploadAgencyId(K7DestinationTree::agencyId);
    upload->setK7UploadRootFolderId(QStringLiteral("f-rushes"));
    QVariantMap folders;
    for (const QString& relative : files) {
        for (QString folder = QFileInfo(relative).path(); folder != QLatin1String(".");
             folder = QFileInfo(folder).path())
            folders.insert(folder, QVariantMap{{"folderPath", root + "/" + folder}, {"relpath", folder}});
    }
    upload->setFolders(folders);
    for (const QString& relative : files) {
        if (!appendFile(upload, root + "/" + relative, QFileInfo(relative).path(), relative.toUtf8()))
            return nullptr;
    }
    container->connectTransfer(upload);
    upload->setStatus(TransferStatus(TransferStatus::Running));
    return upload;
}

void tst_LostAnswers::lostFolderCreationLeavesOlderFoldersAlone_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<int>("lost");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<bool>("earlierSend");
    QTest::addColumn<int>("likeNamed");
    const QStringList take{QStringLiteral("Day 1/new-take.txt")};
    const QStringList nested{QStringLiteral("Day 1/slate.txt"), QStringLiteral("Day 1/Sound/room-tone.txt")};
    QTest::newRow("connection closed") << take << 1 << -1 << false << 0;
    QTest::newRow("answered late") << take << 1 << lateMs << false << 0;
    QTest::newRow("after an earlier send of that name") << take << 1 << -1 << true << 0;
    QTest::newRow("nested, both first answers lost") << nested << 2 << -1 << false << 0;
    QTest::newRow("nested, answered late") << nested << 2 << lateMs << false << 0;
    // Four cameras of five rolls of fifty clips, a note in each camera and in the day.
    QStringList many{QStringLiteral("Day 1/notes.txt")};
    for (const QString& camera : QStringList{"A", "B", "C", "D"}) {
        many << QStringLiteral("Day 1/Cam %1/notes.txt").arg(camera);
        for (int roll = 1; roll <= 5; ++roll) {
            for (int clip = 1; clip <= 50; ++clip) {
                many << QStringLiteral("Day 1/Cam %1/Roll %2/clip-%3.txt")
                            .arg(camera)
                            .arg(roll, 2, 10, QLatin1Char('0'))
                            .arg(clip, 3, 10, QLatin1Char('0'));
            }
        }
    }
    QTest::newRow("a thousand files, several lost") << many << 8 << -1 << true << 0;
    // Rushes holds thousands of folders whose names contain the one sent ("Take 0001" holds
    // "a"): its listings run to hundreds of pages, before the creation and after the lost one.
    QTest::newRow("beside 3020 like-named folders") << QStringList{QStringLiteral("a/clip.txt")} << 1 << -1 << false
                                                    << 3020;
}

// Rushes holds a folder "Day 1" from before, and maybe one of an earlier send; a folder "Day 1" is
// sent there, and the answers to the first creations are lost once the service made the folders.
// The folders that were there are left as they were: every file goes into a folder this send
// made, at its relative path, each folder made once.
void tst_LostAnswers::lostFolderCreationLeavesOlderFoldersAlone()
{
    QFETCH(QStringList, files);
    QFETCH(int, lost);
    QFETCH(int, delayMs);
    QFETCH(bool, earlierSend);
    QFETCH(int, likeNamed);
    // The files are registered with the transfer in one block, as a send's are: one at a time
    // (as this test case has it otherwise) a thousand would take long.
    RegistrationFileMaps::setBlockSize(m_blockSize);
    struct OneAtATimeAgain {
        ~OneAtATimeAgain() { RegistrationFileMaps::setBlockSize(1); }
    } oneAtATimeAgain;
    const QString root = m_folder.filePath(QStringLiteral("send%1").arg(m_serial));
    if (earlierSend) {
        Upload* earlier = sendIntoRushes(m_container.get(), root + "-earlier", {QStringLiteral("Day 1/old-take.txt")});
        QVERIFY(earlier);
        QVERIFY(waitFor([earlier] { return earlier->status().isFinal(); }));
        QCOMPARE(earlier->statusID(), int(TransferStatus::Complete));
    }
    for (int i = 1; i <= likeNamed; ++i)
        QVERIFY(!m_k7.addFolder(QStringLiteral("f-rushes"), QStringLiteral("Take %1").arg(i, 4, 10, QLatin1Char('0'))).id.isEmpty());
    QSet<QString> older;
    for (const K7DestinationTree::Node& folder : m_k7.folders())
        older.insert(folder.id);
    m_service.standIn.clearRequests();

    m_service.standIn.answerLate("POST", "/v2/transfers/kelbox/folders", delayMs, lost);
    Upload* upload = sendIntoRushes(m_container.get(), root, files);
    QVERIFY(upload);
    // Patience for each of a thousand files too.
    const bool done = waitFor([upload] { return upload->status().isFinal(); }, waitMs + 60 * files.size());
    QVERIFY2(done && upload->statusID() == TransferStatus::Complete,
             qPrintable(upload->statusName() + QStringLiteral(": ") + upload->errorString()));

    // Where the service holds each file: the folders from its registration up to the destination.
    QMap<QString, K7DestinationTree::Node> tree;
    for (const K7DestinationTree::Node& folder : m_k7.folders())
        tree.insert(folder.id, folder);
    QMap<QString, QString> placed;
    QSet<QString> folderOfPath;
    for (const RecordedRequest& request : m_service.standIn.requests()) {
        if (request.method != "POST" || request.path() != "/v2/transfers/kelbox/files/upload")
            continue;
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        QStringList chain{body.value("name").toString()};
        QString id = body.value("folderId").toString();
        for (; tree.contains(id) && id != QLatin1String("f-rushes"); id = tree.value(id).parentId) {
            // Marked where the folder is not one this send made.
            chain.prepend(tree.value(id).name + (older.contains(id) ? QStringLiteral(" (older)") : QString()));
        }
        const QString file = body.value("path").toString() + "/" + body.value("name").toString();
        placed.insert(file, (id == QLatin1String("f-rushes") ? QString() : "outside Rushes: ") + chain.join("/"));
        folderOfPath.insert(body.value("path").toString() + " " + body.value("folderId").toString());
    }
    QCOMPARE(placed.size(), files.size());
    for (const QString& file : files)
        QCOMPARE(placed.value(file), file);
    // One folder for each relative path, made once; nothing made in the older folders.
    QSet<QString> paths;
    for (const QString& file : files)
        paths.insert(QFileInfo(file).path());
    QCOMPARE(folderOfPath.size(), paths.size());
    QStringList madeIn;
    int made = 0;
    for (const K7DestinationTree::Node& folder : m_k7.folders()) {
        if (older.contains(folder.id))
            continue;
        ++made;
        if (older.contains(folder.parentId) && folder.parentId != QLatin1String("f-rushes"))
            madeIn << folder.name + " in " + tree.value(folder.parentId).name;
    }
    QCOMPARE(madeIn, QStringList());
    QCOMPARE(made, paths.size());
    QCOMPARE(requestsTo("POST", QStringLiteral("/v2/transfers/kelbox/folders")), paths.size());
}

// The program ends while a registration is out, its body gone whole to the service and the answer
// not come yet, and starts again: the service refuses the repeated registration of the transfer
// as held, naming it, and the send goes on from what it holds. One that never went out before the
// restart is refused as a first one. A file's completion out at the restart, carried out by the
// service: the file is completed again, not sent anew as another upload.
void tst_LostAnswers::registrationOutAtARestartGoesOn_data()
{
    // The request out at the restart; empty: the upload never ran before it.
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    // The transfer's registrations over both runs: asked again unless it was held whole.
    QTest::addColumn<int>("registrations");
    const QByteArray post("POST");
    QTest::newRow("the transfer's") << post << QStringLiteral("/v2/transfers/") << 2;
    QTest::newRow("a block of further files") << post << QStringLiteral("/v2/transfers/registerFiles") << 2;
    QTest::newRow("a file's") << post << QStringLiteral("/v2/transfers/s3/files/upload") << 1;
    QTest::newRow("a file's completion") << QByteArray("PUT") << QStringLiteral("/v2/transfers/s3/files/upload/*") << 1;
    QTest::newRow("none, the send never ran") << post << QString() << 1;
}

void tst_LostAnswers::registrationOutAtARestartGoesOn()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(int, registrations);
    // Answered long after the restart, and never cut meanwhile.
    MTAnswerWatch::setLimitMs(0);
    if (!path.isEmpty())
        m_service.standIn.answerLate(method, path.toStdString(), 20000);
    QList<QByteArray> contents;
    Upload* upload = makeUpload(QStringLiteral("Restarted%1").arg(m_serial), contents);
    QVERIFY(upload);
    const QString id = upload->uniqueIDText();
    upload->setStatus(TransferStatus(path.isEmpty() ? TransferStatus::Paused : TransferStatus::Running));
    if (path.isEmpty()) {
        QVERIFY(waitFor([upload] { return upload->status().isSet(); }));
        // Held by the service all the same: its answer names the transfer.
        m_service.standIn.script("POST", "/v2/transfers/",
                                 ScriptedAnswer(409, QStringLiteral("{\"uniqueID\": \"%1\", \"isS3\": true, "
                                                                    "\"filesRegistered\": 3, \"error\": {\"message\": "
                                                                    "\"transfer registered already\"}}").arg(id).toUtf8())
                                     .once());
    } else {
        QVERIFY(waitFor([&] { return requestsTo(method, path) >= 1; }));
        QTest::qWait(300);
    }

    upload = restart(id);
    QVERIFY(upload);
    const bool done = waitFor([upload] { return upload->status().isFinal(); });
    QVERIFY(done);
    if (path.isEmpty()) {
        QCOMPARE(upload->statusName() + QStringLiteral(": ") + upload->errorString(),
                 QStringLiteral("failed: transfer registered already"));
        QVERIFY(!upload->transferRegistered());
        QCOMPARE(requestsTo("POST", QStringLiteral("/v2/transfers/s3/files/upload")), 0);
        return;
    }
    QCOMPARE(upload->statusName() + QStringLiteral(": ") + upload->errorString(), QStringLiteral("complete: "));
    // The transfer is held once with every file, and each file was stored once.
    QCOMPARE(m_service.registration.registrationRequests(id), registrations);
    QCOMPARE(m_service.registration.registeredFiles(id).size(), 3);
    QVERIFY(upload->transferRegistered());
    QCOMPARE(m_service.s3->uploadsOf(id).size(), 3);
    for (int i = 0; i < upload->fileList().size(); ++i) {
        const TransferFilePtr& file = upload->fileList().at(i);
        QVERIFY(m_service.s3->isCompleted(file->fileId));
        QCOMPARE(readFile(m_service.s3->objectPath(file->fileId)), contents.at(i));
    }
}

// The program is killed (nothing written after that moment) while the send's offer to bob has not
// gone out: its registration out and unanswered, so no report has been made yet; or offered, but
// the messaging client had not written the offer to the server. Started again, the send goes on
// and bob is offered it once, with one mail notice in all. One whose offer reached the server is
// not offered again.
void tst_LostAnswers::killedBeforeItsOfferWentOutIsOfferedAtTheNextStart_data()
{
    // The registration out at the kill; empty: the transfer is registered and running.
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("fileCount");
    // The messaging client wrote the offer to the server before the kill.
    QTest::addColumn<bool>("written");
    // Files registered in each block after the first. Each block is a request of its own, made
    // one after the other: a send of hundreds of files in blocks of one would take the test's
    // patience on a busy machine before its last file was registered.
    QTest::addColumn<int>("block");
    QTest::newRow("the transfer's registration out") << QStringLiteral("/v2/transfers/") << 3 << false << 1;
    QTest::newRow("a file's registration out") << QStringLiteral("/v2/transfers/s3/files/upload") << 3 << false << 1;
    QTest::newRow("a block of 250 files out") << QStringLiteral("/v2/transfers/registerFiles") << 250 << false << 100;
    QTest::newRow("offered, not written to the server") << QString() << 3 << false << 1;
    QTest::newRow("offered and written to the server") << QString() << 3 << true << 1;
}

void tst_LostAnswers::killedBeforeItsOfferWentOutIsOfferedAtTheNextStart()
{
    QFETCH(QString, path);
    QFETCH(int, fileCount);
    QFETCH(bool, written);
    QFETCH(int, block);
    MTAnswerWatch::setLimitMs(0);
    RegistrationFileMaps::setBlockSize(block);
    const auto oneByOne = qScopeGuard([] { RegistrationFileMaps::setBlockSize(1); });
    if (!path.isEmpty())
        m_service.standIn.answerLate("POST", path.toStdString(), 20000);
    QSignalSpy offers(m_container.get(), &TransfersContainer::requestDownload);
    QList<QByteArray> contents;
    Upload* upload = makeUpload(QStringLiteral("Killed%1").arg(m_serial), contents, fileCount);
    QVERIFY(upload);
    const QString id = upload->uniqueIDText();
    upload->setStatus(TransferStatus(TransferStatus::Running));
    if (path.isEmpty()) {
        QVERIFY(waitFor([upload] { return upload->status().isFinal(); }));
        QCOMPARE(offersTo(offers, id), 1);
        // The kill comes after the mail reached the service: on a busy machine its request may
        // still wait for a connection when the upload ends, and a kill then would take it along.
        QVERIFY(waitFor([&] { return requestsTo("POST", QStringLiteral("/mail/newtransfer")) >= 1; }));
        if (written)
            m_container->offerSent(bob, id);
    } else {
        QVERIFY(waitFor([&] { return requestsTo("POST", path) >= 1; }));
        QTest::qWait(300);
        QCOMPARE(offersTo(offers, id), 0);
    }
    const QByteArray leftOnDisk = historyOnDisk();
    QVERIFY(!leftOnDisk.isEmpty());

    upload = restart(id, leftOnDisk);
    QVERIFY(upload);
    QVERIFY(waitFor([upload] { return upload->status().isFinal(); }));
    QCOMPARE(upload->statusName() + QStringLiteral(": ") + upload->errorString(), QStringLiteral("complete: "));
    if (!written)
        QVERIFY(waitFor([&] { return offersTo(*m_offers, id) > 0; }));
    QTest::qWait(300);
    QCOMPARE(offersTo(*m_offers, id), written ? 0 : 1);
    QCOMPARE(requestsTo("POST", QStringLiteral("/mail/newtransfer")), 1);
    QCOMPARE(m_service.registration.registeredFiles(id).size(), fileCount);
    QCOMPARE(upload->offersUnsent(), written ? QStringList() : QStringList{bob});
    // Once the client writes it, a later start offers it no more.
    m_container->offerSent(bob, id);
    QVERIFY(upload->offersUnsent().isEmpty());
    upload = restart(id, historyOnDisk());
    QVERIFY(upload);
    QTest::qWait(500);
    QCOMPARE(offersTo(*m_offers, id), 0);
}

void tst_LostAnswers::sendEndedBeforeItsOfferIsNotOfferedAtTheNextStart_data()
{
    // How the send ends: "cancelled" or "deleted" while its registration's answer is late,
    // "refused" (its registration), "failed" (storage refuses its parts).
    QTest::addColumn<QString>("end");
    // For a failed send: the server had taken its offer before the failure.
    QTest::addColumn<bool>("taken");
    QTest::newRow("cancelled while its registration is out") << "cancelled" << false;
    QTest::newRow("deleted while its registration is out") << "deleted" << false;
    QTest::newRow("its registration refused") << "refused" << false;
    QTest::newRow("failed, its offer not taken") << "failed" << false;
    QTest::newRow("failed, its offer taken") << "failed" << true;
}

// A send that ends before bob has its offer is never offered to him nor mailed about, neither
// then nor at the next start (the program killed: the history as it was on disk). A failed send
// whose offer went out before the failure is offered no more, and the next start tells bob of
// the failure again (he may never have heard of it), whether the offer reached him or not.
void tst_LostAnswers::sendEndedBeforeItsOfferIsNotOfferedAtTheNextStart()
{
    QFETCH(QString, end);
    QFETCH(bool, taken);
    MTAnswerWatch::setLimitMs(0);
    QSignalSpy offers(m_container.get(), &TransfersContainer::requestDownload);
    const bool failed = end == QLatin1String("failed");
    if (end == QLatin1String("cancelled") || end == QLatin1String("deleted"))
        m_service.standIn.answerLate("POST", "/v2/transfers/", 20000);
    else if (end == QLatin1String("refused"))
        m_service.standIn.script("POST", "/v2/transfers/", ScriptedAnswer(409, "{\"error\": {\"message\": \"Conflict\"}}").once());
    else
        m_service.s3->addPartFault(S3Routes::PartFault::Status, 403, -1);
    QList<QByteArray> contents;
    Upload* upload = makeUpload(QStringLiteral("Ended%1").arg(m_serial), contents);
    QVERIFY(upload);
    const QString id = upload->uniqueIDText();
    if (failed) {
        // Offered with its first report, the start after a pause, before storage refuses it.
        upload->setStatus(TransferStatus(TransferStatus::Paused));
        QVERIFY(waitFor([upload] { return upload->status().isSet(); }));
    }
    upload->setStatus(TransferStatus(TransferStatus::Running));
    if (failed || end == QLatin1String("refused")) {
        QVERIFY(waitFor([upload] { return upload->status().isFinal(); }));
        QCOMPARE(upload->statusName(), QStringLiteral("failed"));
        if (taken)
            m_container->offerSent(bob, id);
    } else {
        QVERIFY(waitFor([&] { return requestsTo("POST", QStringLiteral("/v2/transfers/")) >= 1; }));
        QTest::qWait(300);
        if (end == QLatin1String("deleted"))
            upload->destroy();
        else
            upload->setStatus(TransferStatus(TransferStatus::Canceled));
        QVERIFY(waitFor([&] { return !m_container->uploads().value(id) || m_container->uploads().value(id)->status().isFinal(); }));
    }
    QTest::qWait(300);
    // The failed send's one offer in all.
    QCOMPARE(offersTo(offers, id), failed ? 1 : 0);
    QCOMPARE(requestsTo("POST", QStringLiteral("/mail/newtransfer")), failed ? 1 : 0);

    const QByteArray leftOnDisk = historyOnDisk();
    QVERIFY(!leftOnDisk.isEmpty());
    upload = restart(id, leftOnDisk);
    QVERIFY(m_offers && m_reports);
    QCOMPARE(upload == nullptr, end == QLatin1String("deleted"));
    QTest::qWait(500);
    QCOMPARE(offersTo(*m_offers, id), 0);
    QCOMPARE(requestsTo("POST", QStringLiteral("/mail/newtransfer")), failed ? 1 : 0);
    QStringList told;
    for (const QList<QVariant>& report : qAsConst(*m_reports)) {
        if (report.at(1).toMap().value("uniqueID").toString() == id)
            told << report.at(0).toString() + QStringLiteral(": ") + report.at(1).toMap().value("remoteStatus").toString();
    }
    QCOMPARE(told, failed ? QStringList{bob + QStringLiteral(": failed")} : QStringList());
}

void tst_LostAnswers::runningSendEndedIsToldToBobAlsoAfterAKill_data()
{
    QTest::addColumn<bool>("deleted");
    QTest::newRow("cancelled") << false;
    QTest::newRow("deleted") << true;
}

// ann's send runs and bob's download of it runs. She cancels it or deletes it from her list, and
// her program is killed at once: nothing deferred is written, and the messaging server never took
// the report of the end. At her next start the send stays ended (a deleted one stays gone), and
// bob is told that it ended. A deleted send, whose row is gone, tells him at every start until
// the server takes that report; an earlier report taken late does not count.
void tst_LostAnswers::runningSendEndedIsToldToBobAlsoAfterAKill()
{
    QFETCH(bool, deleted);
    MTAnswerWatch::setLimitMs(0);
    // Running for the whole test: its registration is answered long after.
    m_service.standIn.answerLate("POST", "/v2/transfers/", 20000);
    QSignalSpy offers(m_container.get(), &TransfersContainer::requestDownload);
    QList<QByteArray> contents;
    Upload* upload = makeUpload(QStringLiteral("Ending%1").arg(m_serial), contents);
    QVERIFY(upload);
    const QString id = upload->uniqueIDText();
    // Offered with its first report, the start after a pause.
    upload->setStatus(TransferStatus(TransferStatus::Paused));
    QVERIFY(waitFor([upload] { return upload->status().isSet(); }));
    upload->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY(waitFor([&] { return offersTo(offers, id) == 1; }));
    QVERIFY(waitFor([upload] { return upload->statusID() == TransferStatus::Running; }));
    m_container->offerSent(bob, id);
    m_container->downloadConfirmationAvailable(id, bob, 0);
    RemoteInfo_Data bobSide;
    QVERIFY(upload->getRemoteInfo(bob, bobSide));
    QCOMPARE(bobSide.remoteStatus.id, int(TransferStatus::Running));
    // Nothing deferred from before the end is left to write.
    QVERIFY(HVDjangoModelProxy::saveAll());

    QSignalSpy reports(m_container.get(), &TransfersContainer::reportProgress);
    const auto told = [&id](const QSignalSpy& spy) {
        QStringList seen;
        for (const QList<QVariant>& report : spy) {
            if (report.at(1).toMap().value("uniqueID").toString() == id)
                seen << report.at(0).toString() + QStringLiteral(": ") + report.at(1).toMap().value("remoteStatus").toString();
        }
        return seen;
    };
    const QString ended = bob + QStringLiteral(": canceled");
    if (deleted) {
        m_container->deleteUploadReadyCallbacks.append([](int, QVariantMap, bool) {});
        m_container->deleteUpload(3, {}, {QString::number(upload->rowId())}, {});
    } else {
        upload->setStatus(TransferStatus(TransferStatus::Canceled));
        QVERIFY(waitFor([upload] { return upload->status().endsUncompleted(); }));
    }
    // Killed now.
    const QByteArray leftOnDisk = historyOnDisk();

    QVERIFY(waitFor([&] { return told(reports).contains(ended); }));

    upload = restart(id, leftOnDisk);
    QVERIFY(m_offers && m_reports);
    if (deleted) {
        QVERIFY2(!upload, qPrintable(QStringLiteral("the deleted send is back: ") + (upload ? upload->statusName() : QString())));
    } else {
        QVERIFY(upload);
        QCOMPARE(upload->statusName(), QStringLiteral("canceled"));
    }
    QVERIFY2(waitFor([&] { return told(*m_reports).contains(ended); }), qPrintable(told(*m_reports).join(", ")));
    QTest::qWait(300);
    QCOMPARE(told(*m_reports), QStringList{ended});
    QCOMPARE(offersTo(*m_offers, id), 0);
    if (!deleted)
        return;

    // A report of the running send that the server took only now is not the end.
    QVERIFY(QMetaObject::invokeMethod(m_container.get(), "reportTaken", Q_ARG(QString, bob), Q_ARG(QString, id),
                                      Q_ARG(QString, QStringLiteral("running"))));
    QVERIFY(!restart(id, historyOnDisk()));
    QVERIFY(waitFor([&] { return told(*m_reports).contains(ended); }));
    // The server took the end: it is owed no more.
    QVERIFY(QMetaObject::invokeMethod(m_container.get(), "reportTaken", Q_ARG(QString, bob), Q_ARG(QString, id),
                                      Q_ARG(QString, QStringLiteral("canceled"))));
    QVERIFY(!restart(id, historyOnDisk()));
    QTest::qWait(500);
    QCOMPARE(told(*m_reports), QStringList());
}

void tst_LostAnswers::downloadEndedIsToldToItsSenderAlsoAfterAKill_data()
{
    // How alice's download ends: "cancelled" or "deleted" while its file's address is asked for,
    // "deleted while paused", "failed" (storage does not hold the file bob sent), "rejected":
    // bob cancelled his send, and alice deletes her row, or "restarted": cancelled, then
    // restarted by alice, and received whole.
    QTest::addColumn<QString>("end");
    // The status bob is owed; empty: nothing.
    QTest::addColumn<QString>("owed");
    QTest::newRow("cancelled while running") << "cancelled" << "canceled";
    QTest::newRow("deleted while running") << "deleted" << "canceled";
    QTest::newRow("deleted while paused") << "deleted while paused" << "canceled";
    QTest::newRow("failed") << "failed" << "failed";
    QTest::newRow("rejected by its sender, then deleted") << "rejected" << "";
    QTest::newRow("cancelled, then restarted and received") << "restarted" << "";
}

// bob's send reached alice, and her download of it ends on her side while the messaging server
// takes nothing: she cancels it, deletes it or it fails, and her program is killed at once. At
// every start bob is told of the end again, with the status it ended with, until the server
// takes that report; an earlier report taken late does not count. A download that bob ended
// owes him nothing, nor one that alice restarted after its end.
void tst_LostAnswers::downloadEndedIsToldToItsSenderAlsoAfterAKill()
{
    QFETCH(QString, end);
    QFETCH(QString, owed);
    MTAnswerWatch::setLimitMs(0);
    const bool restarted = end == QLatin1String("restarted");
    const bool running = end == QLatin1String("cancelled") || end == QLatin1String("deleted") || restarted;
    // Running until it ends: the address of its file is answered long after.
    if (running)
        m_service.standIn.answerLate("GET", "/v2/transfers/s3/files/*", 20000);
    Download* download = downloadFromBob(QStringLiteral("kept.bin"), end != QLatin1String("failed"));
    QVERIFY(download);
    const QString id = download->uniqueIDText();
    download->setStatus(TransferStatus(end == QLatin1String("deleted while paused") ? TransferStatus::Paused
                                                                                    : TransferStatus::Running));
    if (running) {
        QVERIFY(waitFor([&] { return requestsTo("GET", QStringLiteral("/v2/transfers/s3/files/*")) >= 1; }));
        QVERIFY(download->hasRunningActions());
    } else if (end == QLatin1String("failed")) {
        QVERIFY(waitFor([download] { return download->status().isFinal(); }));
        QCOMPARE(download->statusName(), QStringLiteral("failed"));
    } else if (end == QLatin1String("rejected")) {
        QVERIFY(waitFor([download] { return download->status().isSet(); }));
        m_container->progressReportAvailable(bob, QVariantMap{{"uniqueID", id},
                                                               {"transferType", "download"},
                                                               {"remoteStatus", "canceled"}});
        QVERIFY(waitFor([download] { return download->statusID() == TransferStatus::Rejected; }));
    } else {
        QVERIFY(waitFor([download] { return download->status().isSet(); }));
    }
    QVERIFY(HVDjangoModelProxy::saveAll());

    QSignalSpy reports(m_container.get(), &TransfersContainer::reportProgress);
    m_container->deleteDownloadReadyCallbacks.append([](int, QVariantMap, bool) {});
    if (end == QLatin1String("cancelled") || restarted) {
        download->setStatus(TransferStatus(TransferStatus::Canceled));
        QVERIFY(waitFor([download] { return download->status().endsUncompleted(); }));
    } else if (end != QLatin1String("failed"))
        m_container->deleteDownload(3, {}, {QString::number(download->rowId())}, {});
    if (restarted) {
        QVERIFY(waitFor([download] { return download->statusID() == TransferStatus::Canceled; }));
        QVERIFY(download->removeLocalFiles());
        download->setStatus(TransferStatus(TransferStatus::Running));
        QVERIFY(waitFor([download] { return download->status().isFinal(); }));
        QCOMPARE(download->statusName(), QStringLiteral("complete"));
        QVERIFY(HVDjangoModelProxy::saveAll());
    }
    // Killed now: a running one is on its way to its end.
    const QByteArray leftOnDisk = historyOnDisk();
    if (running)
        QVERIFY(waitFor([&] { return toldAbout(reports, id).contains(bob + QStringLiteral(": canceled")); }));

    QVERIFY(reopen(leftOnDisk));
    QVERIFY(load());
    const bool kept = end == QLatin1String("cancelled") || end == QLatin1String("failed") || restarted;
    QPointer<Transfer> loaded = m_container->downloads().value(id);
    QCOMPARE(!loaded.isNull(), kept);
    if (kept) {
        QVERIFY(waitFor([&] { return loaded->status().isSet(); }));
        QCOMPARE(loaded->statusName(), end == QLatin1String("failed") ? QStringLiteral("failed")
                                       : restarted                ? QStringLiteral("complete")
                                                                  : QStringLiteral("canceled"));
    }
    const QString ended = bob + QStringLiteral(": ") + owed;
    if (owed.isEmpty()) {
        QTest::qWait(500);
        QCOMPARE(toldAbout(*m_reports, id), QStringList());
        return;
    }
    QVERIFY2(waitFor([&] { return toldAbout(*m_reports, id).contains(ended); }),
             qPrintable(QStringLiteral("told: ") + toldAbout(*m_reports, id).join(", ")));
    QTest::qWait(300);
    QCOMPARE(toldAbout(*m_reports, id), QStringList{ended});

    // A report of the running download that the server took only now is not the end.
    QVERIFY(QMetaObject::invokeMethod(m_container.get(), "reportTaken", Q_ARG(QString, bob), Q_ARG(QString, id),
                                      Q_ARG(QString, QStringLiteral("running"))));
    QVERIFY(reopen(historyOnDisk()));
    QVERIFY(load());
    QVERIFY(waitFor([&] { return toldAbout(*m_reports, id).contains(ended); }));
    // The server took the end: it is owed no more.
    QVERIFY(QMetaObject::invokeMethod(m_container.get(), "reportTaken", Q_ARG(QString, bob), Q_ARG(QString, id),
                                      Q_ARG(QString, owed)));
    QVERIFY(reopen(historyOnDisk()));
    QVERIFY(load());
    QTest::qWait(500);
    QCOMPARE(toldAbout(*m_reports, id), QStringList());
}

void tst_LostAnswers::reportsBeforeALargeHistoryLoadsReachTheirRows_data()
{
    // What bob's report says: his download has every byte and waits for the digests, or it has
    // completed.
    QTest::addColumn<QString>("bobStatus");
    QTest::newRow("waits for the digests") << "running";
    QTest::newRow("completed") << "complete";
}

// alice's send completes before its digests, and her program is killed. At her next start her
// history is large: its transfers load only once she has answered. bob's report comes meanwhile:
// she does not tell him that no digest will come (she will compute them), and once her history
// is loaded his report reaches her row, and a download that waits for the digests gets them.
void tst_LostAnswers::reportsBeforeALargeHistoryLoadsReachTheirRows()
{
    QFETCH(QString, bobStatus);
    QList<QByteArray> contents;
    Upload* upload = makeUpload(QStringLiteral("Large%1").arg(m_serial), contents);
    QVERIFY(upload);
    const QString id = upload->uniqueIDText();
    upload->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY(waitFor([upload] { return upload->status().isFinal(); }));
    QCOMPARE(upload->statusName(), QStringLiteral("complete"));
    QVERIFY(upload->owesDigests());
    // bob's download of it, by his files' keys: halfway, or with every byte.
    QVariantMap half;
    QVariantMap whole;
    for (const TransferFilePtr& file : upload->fileList()) {
        half.insert(transferFileKey(*file), file->totalBytes / 2);
        whole.insert(transferFileKey(*file), file->totalBytes);
    }
    const qlonglong total = upload->totalBytes();
    const auto bobReport = [&](const QString& status, const QVariantMap& progress) {
        return QVariantMap{{"uniqueID", id},
                           {"transferType", "upload"},
                           {"remoteStatus", status},
                           {"remoteProgress", progress},
                           {"totalBytes", total}};
    };
    m_container->progressReportAvailable(bob, bobReport(QStringLiteral("running"), half));
    QVERIFY(HVDjangoModelProxy::saveAll());
    QVERIFY(storeFinishedDownloads(TransfersHistory::LargeHistoryRows + 1, bob));
    QStringList digests;
    for (const QByteArray& content : qAsConst(contents))
        digests << md5Of(content);
    digests.sort();

    // Killed; started again, alice is asked about her large history.
    QVERIFY(reopen(historyOnDisk()));
    QVERIFY(m_container->openHistory());
    m_container->progressReportAvailable(bob, bobReport(bobStatus, whole));
    QTest::qWait(500);
    QCOMPARE(toldAbout(*m_reports, id), QStringList());

    // "Later": the whole history loads.
    m_container->loadTransfers(false);
    upload = qobject_cast<Upload*>(m_container->uploads().value(id));
    QVERIFY(upload);
    QVERIFY2(waitFor([&] {
                 RemoteInfo_Data bobSide;
                 return upload->getRemoteInfo(bob, bobSide) && bobSide.remoteStatus.name() == bobStatus
                        && bobSide.remoteProgress == whole;
             }),
             "bob's report did not reach alice's row");
    if (bobStatus != QLatin1String("running"))
        return;
    // He gets her digests, and never hears that none will come: each report names every file.
    QStringList named;
    const auto lastDigests = [&] {
        QStringList given;
        named.clear();
        for (const QList<QVariant>& report : qAsConst(*m_reports)) {
            const QVariantMap map = report.at(1).toMap();
            if (report.at(0).toString() != bob || map.value("uniqueID").toString() != id)
                continue;
            named << QString::number(map.value("remoteMD5Update").toMap().size());
            given.clear();
            for (const QVariant& digest : map.value("remoteMD5Update").toMap())
                given << digest.toString();
        }
        given.sort();
        return given;
    };
    QVERIFY2(waitFor([&] { return lastDigests() == digests; }), qPrintable(lastDigests().join(", ")));
    QCOMPARE(QSet<QString>(named.cbegin(), named.cend()).values(), QStringList{QString::number(contents.size())});
}

QTEST_MAIN(tst_LostAnswers)
#include "tst_LostAnswers.moc"
