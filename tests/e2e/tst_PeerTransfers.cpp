#include "../src/Networking/XMPP/XmppRig.h"
#include "AccountK7TransferRoutes.h"
#include "CheckingBuild.h"
#include "FerrixGateway.h"
#include "MiddleTierRoutes.h"
#include "PeerProcess.h"
#include "S3Routes.h"
#include "SentFolder.h"
#include "ServiceStandIn.h"
#include "SignInRoutes.h"
#include "StorageRoutes.h"
#include "TransferRegistrationRoutes.h"
#include "Xhr/Store/MapColumn.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>

using namespace xmpprig;

namespace {
const bool privateTrustStore = PrivateTrustStore::enter();

// Each data path moves over 100 MB through two engines and the stand-in.
const int transferWaitMs = checkingbuild::scaledMs(60000);
const QString alicePw = QStringLiteral("alice-pw");
const QString bobPw = QStringLiteral("bob-pw");
const QString carol = QStringLiteral("carol@example.com");
const QString carolPassword = QStringLiteral("tok-carol-0b9e");

// The folder that alice sends: a file over 100 MB, an empty one, one two levels down.
using sentfolder::md5OfFile;
using sentfolder::SentFile;
using sentfolder::writePattern;
const QList<SentFile>& sentFolder = sentfolder::files();

QString statusOf(const QVariantMap& transfer)
{
    return transfer.value("status").toString();
}

bool isFinal(const QVariantMap& transfer)
{
    return QStringList{"complete", "failed", "canceled", "rejected"}.contains(statusOf(transfer));
}

QVariantMap recipientOf(const QVariantMap& upload, const QString& jid)
{
    return upload.value("recipients").toMap().value(jid).toMap();
}

} // namespace

// Two users, each with an engine of its own in its own process, signed in through the
// stand-in's middle tier and a real prosody: alice sends a folder to bob, once for each way the
// bytes can reach bob.
class tst_PeerTransfers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void folderReachesTheOtherUser_data();
    void folderReachesTheOtherUser();
    void hostileOffersNeitherPassNorBlock();
    void earlyRecipientWaitsForTheStoredFile();
    void senderRestartedMidUploadDelivers();
    void failedUploadKeepsItsCountsAcrossARestart();
    void restartedRecipientResumesItsPartialFile_data();
    void restartedRecipientResumesItsPartialFile();
    void recipientResumesAfterItsLastSegmentEnded_data();
    void recipientResumesAfterItsLastSegmentEnded();
    void uploadOutlastsStorageFaults_data();
    void uploadOutlastsStorageFaults();
    void transfersGoOnWhenTheMessagingServerReturns();

private:
    // A user's engine in a process of its own, signed in; started again, it keeps its folders.
    bool startPeer(PeerProcess& peer, const QString& login, const QString& password, int protocol,
                   bool autoAccept = false);
    // Alice's folder to bob, whose engine takes the offer at once: the page keys of both sides.
    void sendToAcceptingBob(QString& uploadKey, QString& downloadKey);
    // Alice's folder to bob through S3, stored whole and offered to him, his download not
    // started: its id and bob's page key.
    void sendStoredSetToBob(QString& uniqueId, QString& downloadKey);
    // Neither side has shown the transfer failed or rejected, nor alice's row a failed download.
    void verifyNothingEndedBadly(const QString& uploadKey, const QString& downloadKey);
    // Byte for byte where the folder says.
    void verifyReceived();
    QVariantMap postFolder(const QString& name);
    // Bob's download of the upload, once it is offered: its page key.
    QString offeredDownload(const QString& uniqueId, int from);
    // Bob's page key of the download of that id.
    QString bobsDownload(const QString& uniqueId);
    // Bob's download of that page key as his list has it.
    QVariantMap bobsListed(const QString& downloadKey);
    QVariantMap put(PeerProcess& peer, const QString& key, const QVariantMap& map, const QString& status);
    // Outside storage, the middle tier registers each file at a storage address of its own
    // (and the gateway keeps it in the same place).
    void registerAtStorage(int count);
    // The middle tier's answer to the download address of every file of the upload: where it is
    // stored, or "not ready yet" for an hour.
    void answerDownloads(const QVariantMap& upload, bool ready);
    // The bytes of the big file that bob's history holds as written, segment by segment.
    qint64 bobsSavedSegmentBytes();
    // Carol's offer of files that she never sends; bob is asked, and the download's page key.
    QString carolOffers(Peer& mallory, const QString& uniqueId, const QVariantMap& files);

    Server m_server;
    QTemporaryDir m_folder;
    ServiceStandIn m_standIn;
    SignInRoutes m_signIn;
    std::unique_ptr<S3Routes> m_s3;
    std::unique_ptr<StorageRoutes> m_storage;
    TransferRegistrationRoutes m_registration;
    MiddleTierRoutes m_middleTier;
    AccountK7TransferRoutes m_account;
    FerrixGateway m_gateway;
    QString m_aliceJid;
    QString m_bobJid;
    std::unique_ptr<QTemporaryDir> m_run;
    PeerProcess m_alice;
    PeerProcess m_bob;
    QString m_bobDownloads;
    QStringList m_paths;
    // Settings of the engines' configuration beyond the services (",\"key\": value" each).
    QByteArray m_moreConfig;
    // More options of hvpeer-run.
    QStringList m_moreArguments;
};

void tst_PeerTransfers::initTestCase()
{
    QVERIFY2(privateTrustStore, "needs root: a private mount namespace for the test CA");
    QCoreApplication::setApplicationName(QStringLiteral("Halvoren"));
    QVERIFY(m_folder.isValid());
    QVERIFY(m_server.start());
    QVERIFY(trust({&m_server}));
    QVERIFY(m_server.prosody.registerUser(QStringLiteral("carol\\40example.com"), carolPassword));

    QVERIFY(QDir().mkpath(m_folder.filePath("s3")) && QDir().mkpath(m_folder.filePath("storage")));
    m_s3 = std::make_unique<S3Routes>(m_folder.filePath("s3"));
    m_s3->install(m_standIn);
    m_storage = std::make_unique<StorageRoutes>(m_folder.filePath("storage"));
    m_storage->install(m_standIn);
    m_registration.install(m_standIn);
    m_s3->setTransfersHeld([this](const QString& id) { return m_registration.isRegistered(id); });
    m_account.install(m_standIn);
    m_middleTier.install(m_standIn);
    m_signIn.install(m_standIn);
    // Every token the middle tier hands out becomes the user's messaging password.
    ProsodyServer* prosody = &m_server.prosody;
    m_signIn.setTokenListener([prosody](const QString& userId, const QByteArray& token) {
        if (!prosody->registerUser(escapedUserPart(userId), QString::fromUtf8(token)))
            qWarning() << "the messaging account was not registered";
    });
    m_signIn.addAccount(alice, alicePw, alice);
    m_signIn.addAccount(bob, bobPw, bob);
    QVERIFY(m_standIn.start());
    m_storage->setKeepRequestLog(false);
    m_s3->setKeepRequestLog(false);
    QVERIFY(m_gateway.listen());
    m_aliceJid = jidOf(alice);
    m_bobJid = jidOf(bob);

    for (int i = 0; i < sentFolder.size(); ++i) {
        m_paths << m_folder.filePath("send/" + sentFolder.at(i).relpath);
        QVERIFY(writePattern(m_paths.last(), sentFolder.at(i).size, char(i * 7 + 1)));
    }
}

void tst_PeerTransfers::cleanupTestCase()
{
    m_gateway.close();
    m_signIn.shutdown();
    m_s3->shutdown();
    m_storage->shutdown();
    m_standIn.stop();
}

void tst_PeerTransfers::init()
{
    // Each row registers its files under the same storage names: what an earlier row stored
    // there would be taken for this row's bytes.
    QDir storage(m_folder.filePath("storage"));
    QVERIFY(storage.removeRecursively() && QDir().mkpath(storage.path()));
    m_s3->reset();
    m_registration.reset();
    m_storage->clearFaults();
    m_storage->setUpgradeOffer(false);
    m_standIn.clearScripts();
    m_run = std::make_unique<QTemporaryDir>();
    QVERIFY(m_run->isValid());
    m_moreConfig.clear();
    m_moreArguments.clear();
}

void tst_PeerTransfers::cleanup()
{
    m_s3->releaseStalls();
    m_storage->releaseStalls();
    // A test that ended while the messaging server was away leaves it to the next one running.
    if (!m_server.prosody.isRunning())
        QVERIFY(m_server.prosody.start());
    m_alice.stop();
    m_bob.stop();
    if (QTest::currentTestFailed()) {
        qWarning().noquote() << "alice's engine:\n" << m_alice.errors().right(20000);
        qWarning().noquote() << "bob's engine:\n" << m_bob.errors().right(20000);
    }
}

bool tst_PeerTransfers::startPeer(PeerProcess& peer, const QString& login, const QString& password, int protocol,
                                  bool autoAccept)
{
    const QString data = m_run->filePath(login + "-data");
    const QString downloads = m_run->filePath(login + "-downloads");
    QDir().mkpath(data);
    QDir().mkpath(downloads);
    const QByteArray config = "{\"MiddleTier\": \"" + m_standIn.httpUrl().toUtf8() + "\", \"XMPP\": \"127.0.0.1\", "
        "\"XmppBosh\": \"localhost\", \"XmppDefaultPort\": " + QByteArray::number(m_server.prosody.clientPort())
        + ", \"XmppFallbackPort\": " + QByteArray::number(m_server.prosody.httpsPort())
        + ", \"useMD5Validation\": true"
        + ", \"buckets\": {\"buckets\": [{\"name\": \"b1\", \"_id\": \"bucket-1\"}], \"autoBucket\": {\"_id\": \"bucket-1\"}}"
        + m_moreConfig + "}";
    QFile file(QDir(data).filePath("Config.cfg"));
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size())
        return false;
    file.close();
    if (login == bob)
        m_bobDownloads = downloads;
    if (!peer.start({data, login, password, downloads, protocol, autoAccept, m_moreArguments}))
        return false;
    const QVariantMap online = peer.waitFor([](const QVariantMap& e) { return e.value("event") == "online"; }, transferWaitMs);
    return online.value("online").toBool();
}

QVariantMap tst_PeerTransfers::postFolder(const QString& name)
{
    QVariantMap files;
    for (int i = 0; i < sentFolder.size(); ++i) {
        files.insert(QStringLiteral("f%1").arg(i), QVariantMap{{"fileName", m_paths.at(i)},
                                                               {"totalBytes", sentFolder.at(i).size},
                                                               {"relpath", sentFolder.at(i).relpath}});
    }
    files.insert("d1", QVariantMap{{"fileName", m_folder.filePath("send/Set/x")}, {"relpath", "Set/x"}});
    const QVariantMap upload{{"name", name},
                             {"description", "three files"},
                             {"recipients", QVariantMap{{m_bobJid, QVariantMap()}}},
                             {"files", files},
                             {"status", "running"}};
    const QVariantMap reply = m_alice.route("postUploads", {}, QVariantMap{{"uploads", QVariantMap{{"@1", upload}}}});
    const QVariantMap uploads = reply.value("uploads").toMap();
    for (auto it = uploads.constBegin(); it != uploads.constEnd(); ++it) {
        if (it.key() != "_")
            return QVariantMap{{"key", "uploads/" + it.key()}, {"map", it.value()}};
    }
    return QVariantMap();
}

QString tst_PeerTransfers::offeredDownload(const QString& uniqueId, int from)
{
    const QVariantMap offer = m_bob.waitFor(
        [](const QVariantMap& e) { return e.value("event") == "awaitingAcceptance"; }, transferWaitMs, from);
    if (offer.value("sender").toString() != m_aliceJid)
        return QString();
    return bobsDownload(uniqueId);
}

QVariantMap tst_PeerTransfers::bobsListed(const QString& downloadKey)
{
    return m_bob.route("getDownloads").value("downloads").toMap().value(downloadKey.section('/', 1)).toMap();
}

QString tst_PeerTransfers::bobsDownload(const QString& uniqueId)
{
    // Bob is asked as the offer arrives; the download is listed once its first status is applied.
    QDeadlineTimer deadline(transferWaitMs);
    do {
        const QVariantMap downloads = m_bob.route("getDownloads").value("downloads").toMap();
        for (auto it = downloads.constBegin(); it != downloads.constEnd(); ++it) {
            if (it.value().toMap().value("uniqueID").toString() == uniqueId)
                return "downloads/" + it.key();
        }
        QTest::qWait(100);
    } while (!deadline.hasExpired());
    return QString();
}

QVariantMap tst_PeerTransfers::put(PeerProcess& peer, const QString& key, const QVariantMap& map, const QString& status)
{
    const QString number = key.section('/', 1);
    const QString route = key.startsWith("uploads") ? QStringLiteral("putUpload") : QStringLiteral("putDownload");
    QVariantMap current = map;
    // The transfer may have changed since the page saw it (a peer's report): asked again with the
    // map of the collision answer, as the page does.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const QVariantMap update{{"_", QVariantMap{{"version", current.value("_").toMap().value("version")}}},
                                 {"status", status}};
        bool conflict = false;
        const QVariantMap reply = peer.route(route, {number}, QVariantMap{{key, update}}, 30000, &conflict);
        if (!conflict)
            return reply.value(key).toMap();
        current = reply.value(key).toMap();
    }
    return QVariantMap();
}

void tst_PeerTransfers::registerAtStorage(int count)
{
    for (int i = 1; i <= count; ++i) {
        const QString name = QStringLiteral("plain-%1").arg(i);
        const QByteArray target = (m_standIn.httpUrl() + StorageRoutes::pathFor(name)).toUtf8();
        m_standIn.script("POST", "/v2/transfers/s3/files/upload",
                         ScriptedAnswer(200, "{\"fileId\": \"" + name.toUtf8() + "\", \"urlList\": [{\"url\": \"" + target + "\"}]}")
                             .once());
        m_standIn.script("PUT", "/v2/transfers/s3/files/upload/" + name.toUtf8(), ScriptedAnswer(200, "{}"));
        FerrixGateway::Script script;
        script.path = m_storage->filePath(name);
        m_gateway.setScript(name, script);
    }
}

void tst_PeerTransfers::answerDownloads(const QVariantMap& upload, bool ready)
{
    for (const QVariant& value : upload.value("files").toMap()) {
        const QByteArray fileId = value.toMap().value("fileId").toString().toUtf8();
        QVERIFY(!fileId.isEmpty());
        if (!ready) {
            m_standIn.script("GET", "/v2/transfers/s3/files/" + fileId,
                             ScriptedAnswer(202, "{\"status\":\"processing\"}").header("X-K7-Retry-In", "60"));
        } else if (fileId.startsWith("plain-")) {
            const QByteArray location = (m_standIn.httpUrl() + StorageRoutes::pathFor(QString::fromUtf8(fileId))).toUtf8();
            m_standIn.script("GET", "/v2/transfers/s3/files/" + fileId, ScriptedAnswer(302).header("Location", location));
        }
    }
}

void tst_PeerTransfers::folderReachesTheOtherUser_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("S3 multipart") << "s3";
    QTest::newRow("chunked HTTP") << "http";
    QTest::newRow("UDT") << "udt";
}

void tst_PeerTransfers::folderReachesTheOtherUser()
{
    QFETCH(QString, path);
    // The middle tier decides whether a transfer goes through S3; the user's setting whether
    // bytes move over UDT.
    m_registration.setS3(path == "s3");
    m_s3->setHttps3Protocol(path == "s3");
    if (path != "s3")
        registerAtStorage(2 * sentFolder.size());
    if (path == "udt")
        m_storage->setUpgradeOffer(true, QStringLiteral("udt://127.0.0.1:%1/{name}").arg(m_gateway.port()).toUtf8());
    const int protocol = path == "udt" ? 0 : 1;
    QVERIFY2(startPeer(m_alice, alice, alicePw, protocol), qPrintable(m_alice.errors().right(5000)));
    QVERIFY2(startPeer(m_bob, bob, bobPw, protocol), qPrintable(m_bob.errors().right(5000)));

    // 1. Offered, accepted, received byte for byte where the folder says.
    int bobFrom = m_bob.eventCount();
    const QVariantMap posted = postFolder("Set");
    const QString uploadKey = posted.value("key").toString();
    QVERIFY2(!uploadKey.isEmpty(), qPrintable(m_alice.errors().right(5000)));
    const QString uniqueId = posted.value("map").toMap().value("uniqueID").toString();
    const QString downloadKey = offeredDownload(uniqueId, bobFrom);
    QVERIFY2(!downloadKey.isEmpty(), "bob was not offered the upload");

    QVariantMap upload = m_alice.waitForTransfer(uploadKey, isFinal, 4 * transferWaitMs);
    QVERIFY2(statusOf(upload) == "complete", qPrintable(statusOf(upload) + " " + upload.value("errorString").toString()));
    QCOMPARE(upload.value("isS3Transfer").toBool(), path == "s3");
    const QString usedProtocol = path == "s3" ? QStringLiteral("https3") : path;
    QCOMPARE(upload.value("protocol").toString(), usedProtocol);
    answerDownloads(upload, true);
    const QVariantMap offered = bobsListed(downloadKey);
    QCOMPARE(offered.value("files").toMap().keys(), (QStringList{"Set/big.bin", "Set/empty.bin", "Set/x/y/c.txt"}));
    bobFrom = m_bob.eventCount();
    const int aliceFrom = m_alice.eventCount();
    put(m_bob, downloadKey, offered, "running");
    const QVariantMap received = m_bob.waitForTransfer(downloadKey, isFinal, 4 * transferWaitMs, bobFrom);
    QVERIFY2(statusOf(received) == "complete", qPrintable(statusOf(received) + " " + received.value("errorString").toString()));
    QCOMPARE(received.value("protocol").toString(), usedProtocol);
    verifyReceived();
    if (QTest::currentTestFailed())
        return;

    // 2. Alice follows bob's side: running, then complete with every byte.
    const QVariantMap running = m_alice.waitForTransfer(
        uploadKey, [this](const QVariantMap& u) { return recipientOf(u, m_bobJid).value("remoteStatus") == "running"; },
        transferWaitMs, aliceFrom);
    QVERIFY2(!running.isEmpty(), "alice never saw bob's download run");
    upload = m_alice.waitForTransfer(
        uploadKey, [this](const QVariantMap& u) { return recipientOf(u, m_bobJid).value("remoteStatus") == "complete"; },
        transferWaitMs, aliceFrom);
    QVERIFY2(!upload.isEmpty(), "alice never saw bob's download complete");
    const QVariantMap progress = recipientOf(upload, m_bobJid).value("remoteProgress").toMap();
    for (const SentFile& file : sentFolder)
        QCOMPARE(progress.value(file.relpath).toLongLong(), file.size);

    // 3. Reports from a third user about either side change nothing.
    {
        Peer mallory(carol, carolPassword, m_server.prosody.clientPort());
        QVERIFY(mallory.connect());
        const QByteArray forUpload = QtJson::serialize(QVariantMap{
            {"uniqueID", uniqueId}, {"transferType", "upload"}, {"remoteStatus", "canceled"}, {"remoteProgress", QVariantMap()}});
        const QByteArray forDownload = QtJson::serialize(QVariantMap{
            {"uniqueID", QString(uniqueId).remove('{').remove('}')}, {"transferType", "download"},
            {"remoteStatus", "failed"}, {"remoteErrorString", "forged"}});
        mallory.send(gloox::Message(gloox::Message::Chat, gloox::JID(m_aliceJid.toStdString()), forUpload.toStdString(),
                                    "progressReport"));
        mallory.send(gloox::Message(gloox::Message::Chat, gloox::JID(m_bobJid.toStdString()), forDownload.toStdString(),
                                    "progressReport"));
        mallory.send(gloox::Message(gloox::Message::Chat, gloox::JID(m_aliceJid.toStdString()),
                                    QtJson::serialize(QVariantMap{{"uniqueId", uniqueId}}).toStdString(),
                                    "downloadConfirmation"));
        QTRY_VERIFY_WITH_TIMEOUT(m_alice.errors().count("not from its peer") >= 2, transferWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(m_bob.errors().contains("not from its peer"), transferWaitMs);
        mallory.disconnect();
    }
    const QVariantMap afterForgery = m_alice.route("getUploads").value("uploads").toMap().value(uploadKey.section('/', 1)).toMap();
    QCOMPARE(afterForgery.value("recipients").toMap().keys(), QStringList{m_bobJid});
    QCOMPARE(recipientOf(afterForgery, m_bobJid).value("remoteStatus").toString(), QStringLiteral("complete"));
    QCOMPARE(statusOf(afterForgery), QStringLiteral("complete"));
    const QVariantMap bobAfter = bobsListed(downloadKey);
    QCOMPARE(statusOf(bobAfter), QStringLiteral("complete"));
    QCOMPARE(bobAfter.value("remoteInfo").toMap().value("remoteStatus").toString(), QStringLiteral("complete"));

    // 4. A second run: alice pauses and resumes, bob sees both; bob cancels, alice sees it.
    QVERIFY(QDir(m_bobDownloads + "/Set").removeRecursively());
    if (path == "s3")
        m_s3->addPartFault(S3Routes::PartFault::Hold, 0, 1);
    else
        m_storage->addFault("PUT", StorageRoutes::FaultKind::HoldAnswer);
    bobFrom = m_bob.eventCount();
    const QVariantMap second = postFolder("Set");
    const QString secondKey = second.value("key").toString();
    const QString secondId = second.value("map").toMap().value("uniqueID").toString();
    QVERIFY(!secondKey.isEmpty());
    // Held in storage, the upload moves no byte: its first report, and the offer with it, comes
    // with the pause.
    QVariantMap sending = m_alice.waitForTransfer(
        secondKey, [](const QVariantMap& u) { return statusOf(u) == "running"; }, transferWaitMs);
    QVERIFY(!sending.isEmpty());
    put(m_alice, secondKey, sending, "paused");
    QVariantMap paused = m_alice.waitForTransfer(secondKey, [](const QVariantMap& u) { return statusOf(u) == "paused"; }, transferWaitMs);
    QVERIFY2(!paused.isEmpty(), "alice's upload did not pause");
    const QString secondDownload = offeredDownload(secondId, bobFrom);
    QVERIFY2(!secondDownload.isEmpty(), "bob was not offered the second upload");
    QVERIFY2(!m_bob.waitForTransfer(
                   secondDownload,
                   [](const QVariantMap& d) { return d.value("remoteInfo").toMap().value("remoteStatus") == "paused"; },
                   transferWaitMs, bobFrom)
                  .isEmpty(),
             "bob did not see the pause");
    m_s3->releaseStalls();
    m_storage->releaseStalls();
    bobFrom = m_bob.eventCount();
    put(m_alice, secondKey, paused, "running");
    QVERIFY2(!m_bob.waitForTransfer(
                   secondDownload,
                   [](const QVariantMap& d) { return d.value("remoteInfo").toMap().value("remoteStatus") == "complete"; },
                   4 * transferWaitMs, bobFrom)
                  .isEmpty(),
             "bob did not see the resumed upload complete");

    // Bob's side runs but waits for storage: canceled while it runs.
    const QVariantMap sent = m_alice.route("getUploads").value("uploads").toMap().value(secondKey.section('/', 1)).toMap();
    answerDownloads(sent, false);
    const QVariantMap pending = bobsListed(secondDownload);
    bobFrom = m_bob.eventCount();
    int aliceMark = m_alice.eventCount();
    put(m_bob, secondDownload, pending, "running");
    const QVariantMap bobRunning = m_bob.waitForTransfer(
        secondDownload, [](const QVariantMap& d) { return statusOf(d) == "running"; }, transferWaitMs, bobFrom);
    QVERIFY(!bobRunning.isEmpty());
    put(m_bob, secondDownload, bobRunning, "canceled");
    QVERIFY(!m_bob.waitForTransfer(secondDownload, [](const QVariantMap& d) { return statusOf(d) == "canceled"; }, transferWaitMs,
                                   bobFrom)
                 .isEmpty());
    QVERIFY2(!m_alice.waitForTransfer(
                   secondKey, [this](const QVariantMap& u) { return recipientOf(u, m_bobJid).value("remoteStatus") == "canceled"; },
                   transferWaitMs, aliceMark)
                  .isEmpty(),
             "alice did not see bob cancel");
}

QString tst_PeerTransfers::carolOffers(Peer& mallory, const QString& uniqueId, const QVariantMap& files)
{
    const QString carolJid = jidOf(carol);
    const int from = m_bob.eventCount();
    const QVariantMap offer{{"sender", carolJid},
                            {"status", "pending"},
                            {"name", "gift"},
                            {"uniqueID", uniqueId},
                            {"isS3Transfer", false},
                            {"remoteInfo", QVariantMap{{"uniqueID", uniqueId}, {"remoteStatus", "running"}}},
                            {"files", files}};
    mallory.send(gloox::Message(gloox::Message::Chat, gloox::JID(m_bobJid.toStdString()),
                                QtJson::serialize(offer).toStdString(), "downloadRequest"));
    const QVariantMap asked = m_bob.waitFor(
        [](const QVariantMap& e) { return e.value("event") == "awaitingAcceptance"; }, transferWaitMs, from);
    if (asked.value("sender").toString() != carolJid)
        return QString();
    return bobsDownload(uniqueId);
}

// A third user offers bob files of her own, as a hostile client may: an empty file whose name
// the file system refuses fails its download with the reason; a file whose bytes never come
// does not keep alice's folder, accepted after it, from reaching bob.
void tst_PeerTransfers::hostileOffersNeitherPassNorBlock()
{
    m_registration.setS3(true);
    m_s3->setHttps3Protocol(true);
    QVERIFY2(startPeer(m_alice, alice, alicePw, 1), qPrintable(m_alice.errors().right(5000)));
    QVERIFY2(startPeer(m_bob, bob, bobPw, 1), qPrintable(m_bob.errors().right(5000)));
    Peer mallory(carol, carolPassword, m_server.prosody.clientPort());
    QVERIFY(mallory.connect());
    const auto fileOffer = [](const QString& name, qlonglong size, const QString& fileId) {
        return QVariantMap{{name, QVariantMap{{"fileName", name},
                                              {"totalBytes", size},
                                              {"url", "s3://dummyurl_updaterequired/nons3build/p2p-upload/0/update.required"},
                                              {"fileId", fileId},
                                              {"bucketId", "bucket-1"}}}};
    };

    // 1. An empty file with a name of 5,000 characters.
    const QString longName = QString(4996, QLatin1Char('n')) + ".txt";
    const QString emptyKey = carolOffers(mallory, QUuid::createUuid().toString(), fileOffer(longName, 0, "carol-empty"));
    QVERIFY2(!emptyKey.isEmpty(), "bob was not offered carol's empty file");
    int bobFrom = m_bob.eventCount();
    put(m_bob, emptyKey, bobsListed(emptyKey),
        "running");
    const QVariantMap refused = m_bob.waitForTransfer(emptyKey, isFinal, transferWaitMs, bobFrom);
    QCOMPARE(statusOf(refused), QStringLiteral("failed"));
    QVERIFY2(refused.value("errorString").toString().contains("File name too long"),
             qPrintable(refused.value("errorString").toString()));
    QVERIFY(QDir(m_bobDownloads).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty());

    // 2. A file whose bytes never come, accepted first; then alice's folder.
    const QString stuckKey = carolOffers(mallory, QUuid::createUuid().toString(), fileOffer("never.bin", 1000, "carol-never"));
    QVERIFY2(!stuckKey.isEmpty(), "bob was not offered carol's second file");
    bobFrom = m_bob.eventCount();
    put(m_bob, stuckKey, bobsListed(stuckKey),
        "running");
    QVERIFY(!m_bob.waitForTransfer(stuckKey, [](const QVariantMap& d) { return statusOf(d) == "running"; },
                                   transferWaitMs, bobFrom)
                 .isEmpty());
    mallory.disconnect();

    bobFrom = m_bob.eventCount();
    const QVariantMap posted = postFolder("Set");
    const QString uploadKey = posted.value("key").toString();
    QVERIFY(!uploadKey.isEmpty());
    const QString downloadKey = offeredDownload(posted.value("map").toMap().value("uniqueID").toString(), bobFrom);
    QVERIFY2(!downloadKey.isEmpty(), "bob was not offered alice's upload");
    const QVariantMap upload = m_alice.waitForTransfer(uploadKey, isFinal, 4 * transferWaitMs);
    QCOMPARE(statusOf(upload), QStringLiteral("complete"));
    answerDownloads(upload, true);
    const QVariantMap offered = bobsListed(downloadKey);
    bobFrom = m_bob.eventCount();
    const QVariantMap asked = put(m_bob, downloadKey, offered, "running");
    QCOMPARE(statusOf(asked), QStringLiteral("queued"));
    const QVariantMap received = m_bob.waitForTransfer(downloadKey, isFinal, 2 * transferWaitMs, bobFrom);
    QVERIFY2(statusOf(received) == "complete", qPrintable(statusOf(received) + " " + received.value("errorString").toString()));
    for (int i = 0; i < sentFolder.size(); ++i)
        QCOMPARE(md5OfFile(m_bobDownloads + "/" + sentFolder.at(i).relpath), md5OfFile(m_paths.at(i)));
    const QVariantMap stuck = bobsListed(stuckKey);
    QCOMPARE(statusOf(stuck), QStringLiteral("queued"));
    QVERIFY(!QFileInfo::exists(m_bobDownloads + "/never.bin"));
}

void tst_PeerTransfers::sendToAcceptingBob(QString& uploadKey, QString& downloadKey)
{
    QVERIFY2(startPeer(m_alice, alice, alicePw, 1), qPrintable(m_alice.errors().right(5000)));
    QVERIFY2(startPeer(m_bob, bob, bobPw, 1, true), qPrintable(m_bob.errors().right(5000)));

    const QVariantMap posted = postFolder("Set");
    uploadKey = posted.value("key").toString();
    QVERIFY2(!uploadKey.isEmpty(), qPrintable(m_alice.errors().right(5000)));
    downloadKey = bobsDownload(posted.value("map").toMap().value("uniqueID").toString());
    QVERIFY2(!downloadKey.isEmpty(), "bob's engine did not take the offer");
}

void tst_PeerTransfers::sendStoredSetToBob(QString& uniqueId, QString& downloadKey)
{
    m_registration.setS3(true);
    m_s3->setHttps3Protocol(true);
    QVERIFY2(startPeer(m_alice, alice, alicePw, 1), qPrintable(m_alice.errors().right(5000)));
    QVERIFY2(startPeer(m_bob, bob, bobPw, 1), qPrintable(m_bob.errors().right(5000)));
    const int bobFrom = m_bob.eventCount();
    const QVariantMap posted = postFolder("Set");
    const QString uploadKey = posted.value("key").toString();
    QVERIFY(!uploadKey.isEmpty());
    uniqueId = posted.value("map").toMap().value("uniqueID").toString();
    downloadKey = offeredDownload(uniqueId, bobFrom);
    QVERIFY2(!downloadKey.isEmpty(), "bob was not offered the upload");
    const QVariantMap upload = m_alice.waitForTransfer(uploadKey, isFinal, 4 * transferWaitMs);
    QCOMPARE(statusOf(upload), QStringLiteral("complete"));
}

void tst_PeerTransfers::verifyNothingEndedBadly(const QString& uploadKey, const QString& downloadKey)
{
    const auto ended = [](const QVariantMap& t) { return statusOf(t) == "failed" || statusOf(t) == "rejected"; };
    const QVariantMap upload = m_alice.waitForTransfer(uploadKey, ended, 0);
    QVERIFY2(upload.isEmpty(), qPrintable("alice's upload went " + statusOf(upload) + " " + upload.value("errorString").toString()));
    const QVariantMap download = m_bob.waitForTransfer(downloadKey, ended, 0);
    QVERIFY2(download.isEmpty(),
             qPrintable("bob's download went " + statusOf(download) + " " + download.value("errorString").toString()));
    const QVariantMap seen = m_alice.waitForTransfer(
        uploadKey, [this](const QVariantMap& u) { return recipientOf(u, m_bobJid).value("remoteStatus") == "failed"; }, 0);
    QVERIFY2(seen.isEmpty(), "alice was told of a failed download");
}

void tst_PeerTransfers::verifyReceived()
{
    for (int i = 0; i < sentFolder.size(); ++i) {
        const QString target = m_bobDownloads + "/" + sentFolder.at(i).relpath;
        QVERIFY2(QFileInfo(target).isFile(), qPrintable(target));
        QCOMPARE(QFileInfo(target).size(), sentFolder.at(i).size);
        QCOMPARE(md5OfFile(target), md5OfFile(m_paths.at(i)));
    }
    QStringList partials;
    for (QDirIterator it(m_bobDownloads, {"*.part"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        partials << it.next();
    QVERIFY2(partials.isEmpty(), qPrintable("partial files are left: " + partials.join(", ")));
}

// Bob takes alice's offer at once, while her parts are still on their way: his engine does not
// ask storage for a file before alice reports it stored, and alice's pause and resume bring the
// folder to bob whole.
void tst_PeerTransfers::earlyRecipientWaitsForTheStoredFile()
{
    m_registration.setS3(true);
    m_s3->setHttps3Protocol(true);
    // Storage takes every part of the first round (the empty file is a part too) and keeps the
    // answers back: alice has sent every byte, none is stored.
    m_s3->addPartFault(S3Routes::PartFault::Hold, 0, 5);
    QString uploadKey;
    QString downloadKey;
    sendToAcceptingBob(uploadKey, downloadKey);
    if (QTest::currentTestFailed())
        return;

    const qlonglong big = sentFolder.first().size;
    QVariantMap sending = m_alice.waitForTransfer(
        uploadKey,
        [big](const QVariantMap& u) {
            return u.value("files").toMap().value("Set/big.bin").toMap().value("transferredBytes").toLongLong() == big;
        },
        transferWaitMs);
    QVERIFY2(!sending.isEmpty(), "alice never handed over all of her bytes");
    // Two of alice's reports later bob has heard of every byte she sent.
    QTest::qWait(7000);
    verifyNothingEndedBadly(uploadKey, downloadKey);
    const QVariantMap waiting = bobsListed(downloadKey);
    QVERIFY2(QStringList({"running", "queued"}).contains(statusOf(waiting)), qPrintable(statusOf(waiting)));
    const QVariantMap heard = m_bob.waitForTransfer(
        downloadKey,
        [](const QVariantMap& d) {
            const QVariantMap progress = d.value("remoteInfo").toMap().value("remoteProgress").toMap();
            for (const QVariant& bytes : progress) {
                if (bytes.toLongLong() > 0)
                    return true;
            }
            return false;
        },
        0);
    QVERIFY2(heard.isEmpty(), "alice reported bytes that storage does not hold");

    // Paused and resumed over slow storage.
    sending = m_alice.route("getUploads").value("uploads").toMap().value(uploadKey.section('/', 1)).toMap();
    put(m_alice, uploadKey, sending, "paused");
    const QVariantMap paused =
        m_alice.waitForTransfer(uploadKey, [](const QVariantMap& u) { return statusOf(u) == "paused"; }, transferWaitMs);
    QVERIFY2(!paused.isEmpty(), "alice's upload did not pause");
    m_s3->addPartFault(S3Routes::PartFault::Slow, 25000000, std::numeric_limits<int>::max());
    m_s3->releaseStalls();
    put(m_alice, uploadKey, paused, "running");

    const QVariantMap sent = m_alice.waitForTransfer(uploadKey, isFinal, 4 * transferWaitMs);
    QVERIFY2(statusOf(sent) == "complete", qPrintable(statusOf(sent) + " " + sent.value("errorString").toString()));
    const QVariantMap received = m_bob.waitForTransfer(downloadKey, isFinal, 4 * transferWaitMs);
    QVERIFY2(statusOf(received) == "complete",
             qPrintable(statusOf(received) + " " + received.value("errorString").toString()));
    verifyReceived();
    QVERIFY2(!m_alice.waitForTransfer(
                   uploadKey, [this](const QVariantMap& u) { return recipientOf(u, m_bobJid).value("remoteStatus") == "complete"; },
                   transferWaitMs)
                  .isEmpty(),
             "alice never saw bob's download complete");
    verifyNothingEndedBadly(uploadKey, downloadKey);
}

// Alice's engine is killed while parts are on their way and started again with her folders: the
// upload goes on from the parts storage holds, what alice reports never runs ahead of them, and
// the folder reaches bob without a word of rejection.
void tst_PeerTransfers::senderRestartedMidUploadDelivers()
{
    m_registration.setS3(true);
    m_s3->setHttps3Protocol(true);
    m_s3->addPartFault(S3Routes::PartFault::Slow, 4000000, std::numeric_limits<int>::max());
    QString uploadKey;
    QString downloadKey;
    sendToAcceptingBob(uploadKey, downloadKey);
    if (QTest::currentTestFailed())
        return;

    // The short last part is stored, the two long ones are half sent.
    const QVariantMap halfway = m_alice.waitForTransfer(
        uploadKey,
        [this](const QVariantMap& u) {
            const QVariantMap file = u.value("files").toMap().value("Set/big.bin").toMap();
            return m_s3->storedParts(file.value("fileId").toString()).size() == 1
                && file.value("transferredBytes").toLongLong() > 60000000;
        },
        transferWaitMs);
    QVERIFY2(!halfway.isEmpty(), "alice's upload never got halfway");
    const QString fileId = halfway.value("files").toMap().value("Set/big.bin").toMap().value("fileId").toString();
    QVERIFY(!fileId.isEmpty());
    // The history has the bytes in flight.
    QTest::qWait(2500);
    m_alice.kill();

    const qlonglong big = sentFolder.first().size;
    const auto storedBytes = [this, fileId, big]() {
        qlonglong bytes = 0;
        for (int part : m_s3->storedParts(fileId).keys())
            bytes += part == 3 ? big - 2 * S3Routes::DefaultPartSize : S3Routes::DefaultPartSize;
        return bytes;
    };
    const int bobFrom = m_bob.eventCount();
    QVERIFY2(startPeer(m_alice, alice, alicePw, 1), qPrintable(m_alice.errors().right(5000)));
    // Every report bob hears is checked against storage as it comes.
    int checked = bobFrom;
    QDeadlineTimer deadline(4 * transferWaitMs);
    QVariantMap received;
    while (!deadline.hasExpired()) {
        for (; checked < m_bob.eventCount(); ++checked) {
            const QVariantMap body = m_bob.events().at(checked).value("body").toMap();
            QVariantMap map = body.value(downloadKey).toMap();
            if (map.isEmpty())
                map = body.value("downloads").toMap().value(downloadKey.section('/', 1)).toMap();
            if (map.isEmpty())
                continue;
            const qlonglong reported =
                map.value("remoteInfo").toMap().value("remoteProgress").toMap().value("Set/big.bin").toLongLong();
            const qlonglong stored = m_s3->isCompleted(fileId) ? big : storedBytes();
            QVERIFY2(reported <= stored, qPrintable(QStringLiteral("bob heard of %1 bytes, storage holds %2").arg(reported).arg(stored)));
            if (isFinal(map))
                received = map;
        }
        if (!received.isEmpty())
            break;
        QTest::qWait(20);
    }
    QVERIFY2(statusOf(received) == "complete",
             qPrintable(statusOf(received) + " " + received.value("errorString").toString()));
    verifyReceived();
    const QVariantMap sent = m_alice.waitForTransfer(
        uploadKey, [this](const QVariantMap& u) { return recipientOf(u, m_bobJid).value("remoteStatus") == "complete"; },
        transferWaitMs);
    QVERIFY2(statusOf(sent) == "complete", qPrintable(statusOf(sent) + " " + sent.value("errorString").toString()));
    QVERIFY2(sent.value("errorString").toString().isEmpty(), qPrintable(sent.value("errorString").toString()));
    verifyNothingEndedBadly(uploadKey, downloadKey);
    // After the restart alice's own count starts from the parts stored, not from the bytes that
    // were in flight when she was killed.
    const QVariantMap resumed = m_alice.waitForTransfer(
        uploadKey, [](const QVariantMap& u) { return u.value("files").toMap().contains("Set/big.bin"); }, 0);
    const QVariantMap resumedFile = resumed.value("files").toMap().value("Set/big.bin").toMap();
    QVERIFY2(resumedFile.value("transferredBytes").toLongLong() <= big - 2 * S3Routes::DefaultPartSize + 1000000 ||
                 statusOf(resumed) == "complete",
             qPrintable(QString::number(resumedFile.value("transferredBytes").toLongLong())));
}

// Alice's upload fails while parts are on their way: what her list shows of it then is what her
// history shows after a restart, and it is no more than storage took.
void tst_PeerTransfers::failedUploadKeepsItsCountsAcrossARestart()
{
    m_registration.setS3(true);
    m_s3->setHttps3Protocol(true);
    m_moreConfig = ", \"maxNumOfRetries\": 0";
    // The first part is refused once the others have been on their way for a while.
    m_s3->addPartFault(S3Routes::PartFault::Hold, 500, 1);
    m_s3->addPartFault(S3Routes::PartFault::Slow, 3000000, std::numeric_limits<int>::max());
    QVERIFY2(startPeer(m_alice, alice, alicePw, 1), qPrintable(m_alice.errors().right(5000)));
    const QVariantMap posted = postFolder("Set");
    const QString uploadKey = posted.value("key").toString();
    QVERIFY2(!uploadKey.isEmpty(), qPrintable(m_alice.errors().right(5000)));
    QVERIFY(!m_alice.waitForTransfer(
                       uploadKey,
                       [](const QVariantMap& u) {
                           return u.value("files").toMap().value("Set/big.bin").toMap().value("transferredBytes").toLongLong()
                               > 60000000;
                       },
                       transferWaitMs)
                 .isEmpty());
    // The history has had the bytes in flight.
    QTest::qWait(2500);
    m_s3->releaseStalls();
    const QVariantMap failed = m_alice.waitForTransfer(uploadKey, isFinal, transferWaitMs);
    QCOMPARE(statusOf(failed), QStringLiteral("failed"));
    // The push that showed it failed, or a later one.
    QTest::qWait(1500);
    const QVariantMap shown = m_alice.route("getUploads").value("uploads").toMap().value(uploadKey.section('/', 1)).toMap();
    m_alice.stop();

    QVERIFY2(startPeer(m_alice, alice, alicePw, 1), qPrintable(m_alice.errors().right(5000)));
    const QVariantMap loaded = m_alice.route("getUploads").value("uploads").toMap().value(uploadKey.section('/', 1)).toMap();
    QCOMPARE(statusOf(loaded), QStringLiteral("failed"));
    for (const SentFile& file : sentFolder) {
        const qlonglong before = shown.value("files").toMap().value(file.relpath).toMap().value("transferredBytes").toLongLong();
        const qlonglong after = loaded.value("files").toMap().value(file.relpath).toMap().value("transferredBytes").toLongLong();
        QVERIFY2(before == after, qPrintable(QStringLiteral("%1: %2 bytes shown, %3 after the restart").arg(file.relpath).arg(before).arg(after)));
    }
}

void tst_PeerTransfers::restartedRecipientResumesItsPartialFile_data()
{
    QTest::addColumn<bool>("progressStored");
    // Killed within a moment of its first bytes: the history has no progress of it yet.
    QTest::newRow("killed at once") << false;
    QTest::newRow("killed a third of the way") << true;
}

// Bob's program is killed while it downloads and started again with its folders: it goes on from
// the partial file it wrote itself, without asking about it, and the file arrives whole.
void tst_PeerTransfers::restartedRecipientResumesItsPartialFile()
{
    QFETCH(bool, progressStored);
    QString uniqueId, downloadKey;
    sendStoredSetToBob(uniqueId, downloadKey);
    if (QTest::currentTestFailed())
        return;

    const QString big = m_bobDownloads + "/" + sentFolder.first().relpath;
    // Its bytes until it is whole and checked.
    const QString partial = big + ".part";
    const qint64 bigSize = sentFolder.first().size;
    m_s3->setObjectRate(3 * 1000 * 1000);
    const QVariantMap offered = bobsListed(downloadKey);
    put(m_bob, downloadKey, offered, "running");
    if (progressStored) {
        QTRY_VERIFY_WITH_TIMEOUT(m_s3->objectBytesSent() > bigSize / 3, transferWaitMs);
        // Time for its progress to reach the history.
        QTest::qWait(1500);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(partial).size() > bigSize / 2, transferWaitMs);
    }
    m_bob.kill();
    const qint64 onDisk = QFileInfo(partial).size();
    QVERIFY2(onDisk > 0 && onDisk < bigSize, qPrintable(QString::number(onDisk)));
    QVERIFY2(!QFileInfo::exists(big), "a file stands under its own name before it is whole");
    const qint64 sentBefore = m_s3->objectBytesSent();

    m_s3->setObjectRate(0);
    QVERIFY2(startPeer(m_bob, bob, bobPw, 1), qPrintable(m_bob.errors().right(5000)));
    const QString again = bobsDownload(uniqueId);
    QVERIFY(!again.isEmpty());
    const QVariantMap received = m_bob.waitForTransfer(again, isFinal, 2 * transferWaitMs);
    const QVariantMap asked = m_bob.waitFor([](const QVariantMap& e) { return e.value("event") == "fileAlreadyExists"; }, 0);
    QVERIFY2(asked.isEmpty(), qPrintable("bob was asked about his own partial file: " + QtJson::serialize(asked)));
    QVERIFY2(statusOf(received) == "complete", qPrintable(statusOf(received) + " " + received.value("errorString").toString()));
    verifyReceived();
    if (QTest::currentTestFailed())
        return;
    // Resumed where the history says, not from the start.
    const qint64 sentAfter = m_s3->objectBytesSent() - sentBefore;
    if (progressStored)
        QVERIFY2(sentAfter <= bigSize - bigSize / 4, qPrintable(QStringLiteral("%1 of %2 bytes fetched again").arg(sentAfter).arg(bigSize)));
}

qint64 tst_PeerTransfers::bobsSavedSegmentBytes()
{
    QDirIterator found(m_run->filePath(bob + "-data"), {"transfers"}, QDir::Files, QDirIterator::Subdirectories);
    if (!found.hasNext())
        return -1;
    const QString path = found.next();
    qint64 saved = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "bobs-history");
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery query(db);
            query.prepare("SELECT segDownloadProgress FROM transferfile WHERE totalBytes = ?");
            query.addBindValue(sentFolder.first().size);
            if (query.exec() && query.next()) {
                saved = 0;
                for (const QVariant& bytes : MapColumn::decode(query.value(0).toByteArray()))
                    saved += bytes.toLongLong();
            }
        }
    }
    QSqlDatabase::removeDatabase("bobs-history");
    return saved;
}

void tst_PeerTransfers::recipientResumesAfterItsLastSegmentEnded_data()
{
    QTest::addColumn<bool>("killed"); // else paused and resumed
    QTest::newRow("killed and started again") << true;
    QTest::newRow("paused and resumed") << false;
}

// Storage answers the big file's last segment whole and holds back the others once half the
// file is out: bob's file has its full size while much of it is still to come, and his download
// cannot end before it is stopped there (his program killed, or his pause). Then his download
// goes on from its saved segments without asking about the file, fetches again at most what came
// after the last save, and the file arrives whole.
void tst_PeerTransfers::recipientResumesAfterItsLastSegmentEnded()
{
    QFETCH(bool, killed);
    QString uniqueId, downloadKey;
    sendStoredSetToBob(uniqueId, downloadKey);
    if (QTest::currentTestFailed())
        return;

    const QString big = m_bobDownloads + "/" + sentFolder.first().relpath;
    // Its bytes until it is whole and checked.
    const QString partial = big + ".part";
    const qint64 bigSize = sentFolder.first().size;
    m_s3->holdObjectsAfter(bigSize / 2);
    const QVariantMap offered = bobsListed(downloadKey);
    put(m_bob, downloadKey, offered, "running");
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(partial).size() == bigSize && m_s3->objectBytesSent() >= bigSize / 2, transferWaitMs);
    const auto listedBytes = [this, &downloadKey]() {
        return bobsListed(downloadKey).value("files").toMap().value(sentFolder.first().relpath).toMap().value("transferredBytes").toLongLong();
    };

    qint64 kept = 0; // the bytes the resumed download may keep
    int from = 0;
    if (killed) {
        // What bob keeps is what his history holds when he is killed.
        QTRY_VERIFY_WITH_TIMEOUT(bobsSavedSegmentBytes() > bigSize / 3, transferWaitMs);
        m_bob.kill();
        kept = bobsSavedSegmentBytes();
        QVERIFY2(kept > bigSize / 3, qPrintable(QStringLiteral("the history holds %1 bytes of the file").arg(kept)));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(listedBytes() > bigSize / 3, transferWaitMs);
        const QVariantMap running = bobsListed(downloadKey);
        put(m_bob, downloadKey, running, "paused");
        const QVariantMap paused =
            m_bob.waitForTransfer(downloadKey, [](const QVariantMap& d) { return statusOf(d) == "paused"; }, transferWaitMs);
        QVERIFY2(!paused.isEmpty(), "bob's download did not pause");
        kept = listedBytes();
        QVERIFY2(kept > bigSize / 3, qPrintable(QStringLiteral("bob's list shows %1 bytes of the file").arg(kept)));
    }
    // The stretch this is about: the partial file is whole-sized, its download is not, and
    // nothing stands under the file's own name.
    QCOMPARE(QFileInfo(partial).size(), bigSize);
    QVERIFY2(!QFileInfo::exists(big), "a file stands under its own name before it is whole");
    QVERIFY2(kept < bigSize, qPrintable(QString::number(kept)));
    // The held answers go on into connections that are gone; storage counts what it sent into
    // them until it sees that.
    m_s3->releaseStalls();
    qint64 sentBefore = -1;
    for (int settled = 0; settled < 100 && sentBefore != m_s3->objectBytesSent(); ++settled) {
        sentBefore = m_s3->objectBytesSent();
        QTest::qWait(300);
    }

    QString again = downloadKey;
    if (killed) {
        QVERIFY2(startPeer(m_bob, bob, bobPw, 1), qPrintable(m_bob.errors().right(5000)));
        again = bobsDownload(uniqueId);
        QVERIFY(!again.isEmpty());
    } else {
        from = m_bob.eventCount();
        const QVariantMap paused = bobsListed(downloadKey);
        put(m_bob, downloadKey, paused, "running");
    }
    // Either its end, or a question that would hold it running for ever.
    const QVariantMap ended = m_bob.waitFor(
        [again](const QVariantMap& e) {
            if (e.value("event") == "fileAlreadyExists")
                return true;
            const QVariantMap body = e.value("body").toMap();
            QVariantMap map = body.value(again).toMap();
            if (map.isEmpty())
                map = body.value("downloads").toMap().value(again.section('/', 1)).toMap();
            return !map.isEmpty() && isFinal(map);
        },
        2 * transferWaitMs, from);
    QVERIFY2(ended.value("event") != "fileAlreadyExists",
             qPrintable("bob was asked about his own file: " + QtJson::serialize(ended)));
    const QVariantMap received = m_bob.waitForTransfer(again, isFinal, 0, from);
    QVERIFY2(statusOf(received) == "complete", qPrintable(statusOf(received) + " " + received.value("errorString").toString()));
    verifyReceived();
    if (QTest::currentTestFailed())
        return;
    // What it fetched again: no more than the rest of the file beyond what it kept, the small
    // file (which may have been under way) and a size probe per file.
    const qint64 sentAfter = m_s3->objectBytesSent() - sentBefore;
    const qint64 slack = sentFolder.last().size + 16;
    qInfo("%lld bytes fetched after the stop; %lld of %lld were kept", sentAfter, kept, bigSize);
    QVERIFY2(sentAfter <= bigSize - kept + slack,
             qPrintable(QStringLiteral("%1 bytes fetched after the stop, %2 of %3 were kept").arg(sentAfter).arg(kept).arg(bigSize)));
}

void tst_PeerTransfers::uploadOutlastsStorageFaults_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("count"); // -1: every part, for ever
    QTest::addColumn<QString>("ends");
    // Twelve: the network layer sends a part again once by itself when its connection is reset.
    QTest::newRow("every part's connection reset") << int(S3Routes::PartFault::Reset) << 0 << 12 << "complete";
    QTest::newRow("every part answered 503") << int(S3Routes::PartFault::Status) << 503 << 12 << "complete";
    QTest::newRow("connections reset for ever") << int(S3Routes::PartFault::Reset) << 0 << -1 << "failed";
}

// Storage fails all the parts in flight at once, the way a network fault does: the upload tries
// the file again within the retry limit and completes, or fails beyond it with nothing left running.
void tst_PeerTransfers::uploadOutlastsStorageFaults()
{
    QFETCH(int, fault);
    QFETCH(int, value);
    QFETCH(int, count);
    QFETCH(QString, ends);
    m_registration.setS3(true);
    m_s3->setHttps3Protocol(true);
    // The big file in eleven parts, six of them in flight at once.
    m_s3->setPartSize(10 * 1024 * 1024);
    QVERIFY2(startPeer(m_alice, alice, alicePw, 1), qPrintable(m_alice.errors().right(5000)));
    m_s3->addPartFault(static_cast<S3Routes::PartFault>(fault), value, count);
    const QVariantMap posted = postFolder("Set");
    const QString uploadKey = posted.value("key").toString();
    QVERIFY(!uploadKey.isEmpty());
    const QVariantMap upload = m_alice.waitForTransfer(uploadKey, isFinal, 4 * transferWaitMs);
    QVERIFY2(statusOf(upload) == ends, qPrintable(statusOf(upload) + " " + upload.value("errorString").toString()));
    if (ends == "failed") {
        // The reason is storage's, not the stop of the parts the failure ended.
        const QString reason = upload.value("errorString").toString();
        QVERIFY2(!reason.isEmpty() && reason != "Cancelled by the user", qPrintable(reason));
        // Nothing goes on behind the failed upload.
        m_s3->setKeepRequestLog(true);
        m_standIn.clearRequests();
        QTest::qWait(4000);
        const QList<RecordedRequest> later = m_standIn.requests();
        m_s3->setKeepRequestLog(false);
        for (const RecordedRequest& request : later)
            QVERIFY2(!request.path().startsWith("/s3/"), request.path().constData());
        return;
    }
    for (int i = 0; i < sentFolder.size(); ++i) {
        const QString fileId = upload.value("files").toMap().value(sentFolder.at(i).relpath).toMap().value("fileId").toString();
        if (sentFolder.at(i).size > 0)
            QCOMPARE(md5OfFile(m_s3->objectPath(fileId)), md5OfFile(m_paths.at(i)));
    }
}

// The messaging server goes away for 20 s while alice's upload and bob's download run: both
// engines queue their transfers, come back through the keep-alive once the server is back, and
// finish them without a restart; what the queueing stopped is not logged as the user's cancel.
void tst_PeerTransfers::transfersGoOnWhenTheMessagingServerReturns()
{
    m_registration.setS3(true);
    m_s3->setHttps3Protocol(true);
    // The middle tier's keep-alive on, every few seconds.
    m_moreConfig = ", \"mtPingInterval\": 30000";
    m_moreArguments = QStringList{"--ping-period", "3000"};
    QVERIFY2(startPeer(m_alice, alice, alicePw, 1), qPrintable(m_alice.errors().right(5000)));
    QVERIFY2(startPeer(m_bob, bob, bobPw, 1), qPrintable(m_bob.errors().right(5000)));

    // 1. A first folder reaches storage; bob's download of it runs, waiting for storage.
    int bobFrom = m_bob.eventCount();
    const QVariantMap first = postFolder("Set");
    const QString firstKey = first.value("key").toString();
    QVERIFY(!firstKey.isEmpty());
    const QString firstDownload = offeredDownload(first.value("map").toMap().value("uniqueID").toString(), bobFrom);
    QVERIFY2(!firstDownload.isEmpty(), "bob was not offered the first folder");
    QCOMPARE(statusOf(m_alice.waitForTransfer(firstKey, isFinal, 4 * transferWaitMs)), QStringLiteral("complete"));
    m_s3->setNotReady(1);
    bobFrom = m_bob.eventCount();
    put(m_bob, firstDownload,
        bobsListed(firstDownload), "running");
    QVERIFY(!m_bob.waitForTransfer(firstDownload, [](const QVariantMap& d) { return statusOf(d) == "running"; },
                                   transferWaitMs, bobFrom)
                 .isEmpty());

    // 2. A second folder is being sent, slowly: every part of its first go takes half a minute.
    m_s3->addPartFault(S3Routes::PartFault::Slow, 2000000, 6);
    const QVariantMap second = postFolder("Set");
    const QString secondKey = second.value("key").toString();
    const QString secondId = second.value("map").toMap().value("uniqueID").toString();
    QVERIFY(!secondKey.isEmpty());
    QVERIFY(!m_alice.waitForTransfer(secondKey, [](const QVariantMap& u) { return statusOf(u) == "running"; }, transferWaitMs)
                 .isEmpty());
    QTest::qWait(3000);

    // 3. The server is killed: both engines go offline and queue what ran.
    int aliceFrom = m_alice.eventCount();
    bobFrom = m_bob.eventCount();
    m_server.prosody.stop(false);
    const auto onlineIs = [](bool online) {
        return [online](const QVariantMap& e) { return e.value("event") == "online" && e.value("online").toBool() == online; };
    };
    QVERIFY(!m_alice.waitFor(onlineIs(false), transferWaitMs, aliceFrom).isEmpty());
    QVERIFY(!m_bob.waitFor(onlineIs(false), transferWaitMs, bobFrom).isEmpty());
    QVERIFY2(!m_alice.waitForTransfer(secondKey, [](const QVariantMap& u) { return statusOf(u) == "queued"; },
                                      transferWaitMs, aliceFrom)
                  .isEmpty(),
             "alice's upload was not queued");
    QVERIFY2(!m_bob.waitForTransfer(firstDownload, [](const QVariantMap& d) { return statusOf(d) == "queued"; },
                                    transferWaitMs, bobFrom)
                  .isEmpty(),
             "bob's download was not queued");
    QTest::qWait(20000);
    m_s3->setNotReady(-1);
    aliceFrom = m_alice.eventCount();
    bobFrom = m_bob.eventCount();
    QVERIFY(m_server.prosody.start());

    // 4. Both come back by themselves and finish what was queued.
    QVERIFY2(!m_alice.waitFor(onlineIs(true), 2 * transferWaitMs, aliceFrom).isEmpty(), "alice did not reconnect");
    QVERIFY2(!m_bob.waitFor(onlineIs(true), 2 * transferWaitMs, bobFrom).isEmpty(), "bob did not reconnect");
    const QVariantMap sent = m_alice.waitForTransfer(secondKey, isFinal, 4 * transferWaitMs, aliceFrom);
    QVERIFY2(statusOf(sent) == "complete", qPrintable(statusOf(sent) + " " + sent.value("errorString").toString()));
    const QVariantMap received = m_bob.waitForTransfer(firstDownload, isFinal, 4 * transferWaitMs, bobFrom);
    QVERIFY2(statusOf(received) == "complete", qPrintable(statusOf(received) + " " + received.value("errorString").toString()));
    for (int i = 0; i < sentFolder.size(); ++i)
        QCOMPARE(md5OfFile(m_bobDownloads + "/" + sentFolder.at(i).relpath), md5OfFile(m_paths.at(i)));

    // 5. The signalling works again: bob is offered the second folder and gets it.
    const QString secondDownload = bobsDownload(secondId);
    QVERIFY2(!secondDownload.isEmpty(), "bob was not offered the second folder");
    QVERIFY(QDir(m_bobDownloads + "/Set").removeRecursively());
    bobFrom = m_bob.eventCount();
    put(m_bob, secondDownload,
        bobsListed(secondDownload), "running");
    const QVariantMap again = m_bob.waitForTransfer(secondDownload, isFinal, 4 * transferWaitMs, bobFrom);
    QVERIFY2(statusOf(again) == "complete", qPrintable(statusOf(again) + " " + again.value("errorString").toString()));
    for (int i = 0; i < sentFolder.size(); ++i)
        QCOMPARE(md5OfFile(m_bobDownloads + "/" + sentFolder.at(i).relpath), md5OfFile(m_paths.at(i)));

    // Nobody cancelled anything.
    QVERIFY2(!m_alice.errors().contains("Cancelled by the user"), "alice's queueing was logged as the user's cancel");
    QVERIFY2(!m_bob.errors().contains("Cancelled by the user"), "bob's queueing was logged as the user's cancel");
}

QTEST_MAIN(tst_PeerTransfers)
#include "tst_PeerTransfers.moc"
