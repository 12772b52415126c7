/*
 * Runs the demo's services in a temporary folder, signs two users in as separate processes and
 * sends a folder from one to the other through them. The private trust store is entered first,
 * then the services start, then their CA is trusted, and only after that do users start. The first
 * test function leaves both users running, and the keep-alive check reads their logs afterwards.
 * The last one starts the script again on the same run folder while the services still hold it.
 * Requests to a user go through PeerProcess::route, and their effects are found among the events
 * it has collected.
 */
#include "DemoServices.h"
#include "PeerProcess.h"
#include "PrivateTrustStore.h"
#include "SentFolder.h"
#include "Networking/XMPP/JabberID.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
// Initialised before main, so the store is entered before QTEST_MAIN builds the application and
// before a service or user process is started. The result is kept because a failure can only be
// reported once initTestCase runs.
const bool privateTrustStore = PrivateTrustStore::enter();
const int waitMs = 60000;
const QString ann = QStringLiteral("ann@example.com");
const QString bob = QStringLiteral("bob@example.com");

QString statusOf(const QVariantMap& transfer)
{
    return transfer.value(QStringLiteral("status")).toString();
}

bool isFinal(const QVariantMap& transfer)
{
    // Failures count as final too, so a wait ends as soon as a transfer fails and its error can be
    // shown. A map without a status gives an empty string and is not final.
    return QStringList{"complete", "failed", "canceled", "rejected"}.contains(statusOf(transfer));
}
} // namespace

// The demo's services as scripts/run starts them (its --services mode), and the demo users
// signed in through them with the data folder the script gives a user: the first demo user sends
// a folder to the second, who accepts it and gets every byte.
class tst_DemoSend : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void firstDemoUserSendsAFolderToTheSecond();
    // Needs the users that the function above signed in; Qt Test runs the slots in the order of
    // declaration, so keep this one after it.
    void demoSessionsAreKeptAlive();
    void aSecondRunWithTheSameFolderIsRefused();

private:
    bool startUser(PeerProcess& peer, const QString& login, const QString& password);

    // Declared first and so destroyed last: the folder outlives the services and users that work
    // in it.
    QTemporaryDir m_run;
    DemoServices m_services;
    PeerProcess m_ann;
    PeerProcess m_bob;
    QString m_bobDownloads;
};

void tst_DemoSend::initTestCase()
{
    QVERIFY2(privateTrustStore, "needs root: a private mount namespace for the demo's CA");
    QVERIFY(m_run.isValid());
    QVERIFY2(m_services.start(m_run.path()), qPrintable(m_services.errorString()));
    // A healthy start says nothing beyond its one line.
    const QString said = m_services.output();
    QVERIFY2(!said.contains(QStringLiteral("error"), Qt::CaseInsensitive), qPrintable(said));

    QString error;
    // Must come before the first startUser, whose processes are children of this one and share its
    // private mount namespace.
    QVERIFY2(PrivateTrustStore::trust({m_services.caPem()}, &error), qPrintable(error));
}

void tst_DemoSend::cleanupTestCase()
{
    // Users go before the services, since stop() lets a user sign out and that needs the servers
    // still up. For a user that was never started it returns at once.
    m_ann.stop();
    m_bob.stop();
    m_services.stop();
}

void tst_DemoSend::cleanup()
{
    // Only the ends of the logs are printed, and only after a failure.
    if (QTest::currentTestFailed()) {
        qWarning().noquote() << "ann's engine:\n" << m_ann.errors().right(20000);
        qWarning().noquote() << "bob's engine:\n" << m_bob.errors().right(20000);
        qWarning().noquote() << "the services:\n" << m_services.output().right(5000);
    }
    m_services.failIfStandInEnded();
}

bool tst_DemoSend::startUser(PeerProcess& peer, const QString& login, const QString& password)
{
    const QString data = m_run.filePath(login + QStringLiteral("/data"));
    const QString downloads = m_run.filePath(login + QStringLiteral("/Downloads"));
    QDir().mkpath(data);
    QDir().mkpath(downloads);
    // The developer environment file exactly as scripts/run hands it to a user.
    if (!QFile::copy(m_services.configFile(), QDir(data).filePath(QStringLiteral("Config.cfg"))))
        return false;
    if (login == bob)
        m_bobDownloads = downloads;
    // The keep-alive comes sooner than in the program, so that a test sees it answered.
    if (!peer.start({data, login, password, downloads, 1, false, {QStringLiteral("--ping-period"), QStringLiteral("2000")}}))
        return false;
    // A time-out or an early end of the process gives an empty map, which reads as false just like
    // an "online" event that carries false.
    return peer.waitFor([](const QVariantMap& e) { return e.value("event") == "online"; }, waitMs).value("online").toBool();
}

void tst_DemoSend::firstDemoUserSendsAFolderToTheSecond()
{
    QVERIFY2(startUser(m_ann, ann, QStringLiteral("ann-demo-password")), qPrintable(m_ann.errors().right(5000)));
    QVERIFY2(startUser(m_bob, bob, QStringLiteral("bob-demo-password")), qPrintable(m_bob.errors().right(5000)));

    const QStringList paths = sentfolder::write(m_run.filePath(QStringLiteral("send")));
    QVERIFY(!paths.isEmpty());
    QVariantMap files;
    for (int i = 0; i < paths.size(); ++i) {
        // The local path is the key, while size and relative path come from the same index; that
        // works because write() returns its paths in the order of files().
        files.insert(paths.at(i), QVariantMap{{"fileName", paths.at(i)},
                                              {"totalBytes", sentfolder::files().at(i).size},
                                              {"relpath", sentfolder::files().at(i).relpath}});
    }
    const QString bobJid = userID2JabberID(bob);
    const QVariantMap upload{{"name", "Set"},
                             {"description", "from the demo"},
                             {"recipients", QVariantMap{{bobJid, QVariantMap{{"remoteStatus", "pending"}}}}},
                             {"files", files},
                             {"status", "running"}};
    // Counted before the upload is posted: the offer may reach bob while the test is still waiting
    // for ann, and the later search from this index finds it then.
    const int bobFrom = m_bob.eventCount();
    // "@1" is only a provisional key; the transfer's real one is taken from the reply. No reply in
    // time gives an empty map, and the check on uploadKey then fails with ann's log.
    const QVariantMap uploads =
        m_ann.route(QStringLiteral("postUploads"), {}, QVariantMap{{"uploads", QVariantMap{{"@1", upload}}}}).value("uploads").toMap();
    QString uploadKey;
    QString uniqueId;
    for (auto it = uploads.constBegin(); it != uploads.constEnd(); ++it) {
        // The "_" entry sits beside the transfers without being one. A key "7" becomes
        // "uploads/7", the form that waitForTransfer splits at the slash.
        if (it.key() != QLatin1String("_")) {
            uploadKey = QStringLiteral("uploads/") + it.key();
            uniqueId = it.value().toMap().value("uniqueID").toString();
        }
    }
    QVERIFY2(!uploadKey.isEmpty(), qPrintable(m_ann.errors().right(5000)));
    // Ann's upload has to complete before bob has answered, because his acceptance is sent further
    // down. The search starts at her first event, so a push that came before the reply counts as
    // well.
    const QVariantMap sent = m_ann.waitForTransfer(uploadKey, isFinal, 4 * waitMs);
    QVERIFY2(statusOf(sent) == QLatin1String("complete"), qPrintable(statusOf(sent) + " " + sent.value("errorString").toString()));

    const QVariantMap offer =
        m_bob.waitFor([](const QVariantMap& e) { return e.value("event") == "awaitingAcceptance"; }, waitMs, bobFrom);
    QCOMPARE(offer.value("sender").toString(), userID2JabberID(ann));
    QString downloadKey;
    QVariantMap offered;
    const QVariantMap downloads = m_bob.route(QStringLiteral("getDownloads")).value("downloads").toMap();
    for (auto it = downloads.constBegin(); it != downloads.constEnd(); ++it) {
        // The two sides are matched by uniqueID, not by the number in ann's key.
        if (it.value().toMap().value("uniqueID").toString() == uniqueId) {
            downloadKey = QStringLiteral("downloads/") + it.key();
            offered = it.value().toMap();
        }
    }
    QVERIFY2(!downloadKey.isEmpty(), "bob was not offered ann's folder");
    // Taken before the answer, so that a final state pushed ahead of the answer's own reply is
    // still seen.
    const int from = m_bob.eventCount();
    // The offer may change between the listing and the answer (its files' report arrives): the
    // answer is given again on the version the collision reply carries, as the page does.
    QVariantMap current = offered;
    bool conflict = true;
    // If the listing had version 3 and the offer is now at 4, the first answer collides, its reply
    // brings 4, and the second answer carries that. A reply that never comes leaves conflict false
    // and ends the loop; the wait for the download then shows the failure.
    for (int attempt = 0; attempt < 5 && conflict; ++attempt) {
        const QVariantMap accept{{"_", QVariantMap{{"version", current.value("_").toMap().value("version")}}},
                                 {"status", "running"}};
        const QVariantMap reply = m_bob.route(QStringLiteral("putDownload"), {downloadKey.section('/', 1)},
                                              QVariantMap{{downloadKey, accept}}, 30000, &conflict);
        current = reply.value(downloadKey).toMap();
    }
    QVERIFY2(!conflict, "bob's answer kept colliding with newer versions of the offer");
    const QVariantMap received = m_bob.waitForTransfer(downloadKey, isFinal, 4 * waitMs, from);
    QVERIFY2(statusOf(received) == QLatin1String("complete"),
             qPrintable(statusOf(received) + " " + received.value("errorString").toString()));
    // Compares the files on disk by MD5, as a "complete" status alone does not prove the bytes;
    // the text names those missing or different.
    const QString differences = sentfolder::differences(paths, m_bobDownloads);
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
}

// The demo's middle tier leaves the keep-alive on and answers it: a session that lost its
// messaging server comes back through it.
void tst_DemoSend::demoSessionsAreKeptAlive()
{
    // errors() holds the log since the user's start, so a ping answered during the transfer counts
    // too. With a period of 2000 ms, 20 seconds leave room for about ten.
    for (PeerProcess* user : {&m_ann, &m_bob})
        QTRY_VERIFY_WITH_TIMEOUT(user->errors().contains("handlePingStatus status: Online error: 0"), 20000);
}

void tst_DemoSend::aSecondRunWithTheSameFolderIsRefused()
{
    QProcess second;
    // The same run folder as the running services is what provokes the refusal.
    second.setProcessEnvironment(DemoServices::environmentFor(m_run.path()));
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QStringLiteral("bash"), {DemoServices::scriptPath(), QStringLiteral("--services")});
    // The second run has to end by itself; one that started serving would time out here.
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitCode(), 1);
    QVERIFY2(second.readAll().contains("another scripts/run"), "no clear refusal");
    // The running services kept their folder.
    QVERIFY(QFile::exists(m_run.filePath(QStringLiteral("services/service.info"))));
}

QTEST_MAIN(tst_DemoSend)
#include "tst_DemoSend.moc"
