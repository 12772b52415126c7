#include "FerrixGateway.h"
#include "TransferStandIn.h"
#include "TransfersContainerFixture.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/SenderDigestsWait.h"
#include "Xhr/Transfers/Upload.h"

#include <QScopeGuard>
#include <QSignalSpy>

using namespace containertest;
using namespace transfertest;

// Transfers of the container moving real bytes through the stand-in, one at a time.
class tst_TransfersContainerQueue : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void secondUploadWaitsQueuedThenRuns();
    void protocolSettingLetsTheGatewayServe();
    void downloadWaitingForItsSenderGivesItsTurn();
    void downloadWaitingForTheSendersDigestsGivesItsTurn();
    void downloadAsideForASilentSenderEndsUnchecked_data();
    void downloadAsideForASilentSenderEndsUnchecked();

private:
    Upload* upload(const QString& name, const QByteArray& content);
    // A download from bob, not yet connected to the container.
    Download* download(const QString& name);
    // A file of the download that storage serves under the stored name.
    TransferFilePtr storedFile(Download* download, const QString& stored, const QByteArray& content);

    // Members are destroyed in reverse order, so the container, which is handed the address of the
    // helper and the engine's manager, has to stay declared after both.
    QTemporaryDir m_folder;
    TransferStandIn m_standIn;
    FerrixGateway m_gateway;
    Engine m_engine;
    Helper m_helper;
    std::unique_ptr<TransfersContainer> m_container;
};

void tst_TransfersContainerQueue::initTestCase()
{
    // Registering the type by name lets Qt copy it as a signal argument, which queued connections
    // need for statusChanged.
    qRegisterMetaType<TransferStatus>("TransferStatus");
    QVERIFY(m_folder.isValid());
    QVERIFY(m_standIn.start(m_folder.path()));
    QVERIFY(m_gateway.listen());
    QVERIFY(m_engine.start(m_standIn.engineConfig()));
    m_helper.mt = m_engine.services();
    // The user is filled in before the container is built, so the container finds a signed-in,
    // online user from its first look at the helper.
    m_helper.user.userName = QStringLiteral("alice@example.com");
    m_helper.user.isOnline = true;
    m_container = std::make_unique<TransfersContainer>(&m_helper, m_engine.manager());
    QVERIFY(!m_container->openHistory());
    m_container->loadTransfers(false);
}

void tst_TransfersContainerQueue::cleanupTestCase()
{
    // A test that fails before its own release would leave an upload part held, so holds are
    // lifted before anything is torn down.
    m_standIn.s3->releaseStalls();
    m_container.reset();
    // Objects marked with deleteLater are normally deleted by the event loop. Sending those events
    // here destroys them while the engine is still running, not after it has stopped.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_engine.stop();
    m_gateway.close();
    m_standIn.stop();
}

// Builds an upload to bob with one file of the given content and hands it to the container. The
// name is also the name of the source file, so uploads need distinct names to keep distinct
// sources. Returns null when the source cannot be written, which callers check before using the
// pointer.
Upload* tst_TransfersContainerQueue::upload(const QString& name, const QByteArray& content)
{
    auto* made = new Upload(m_container.get());
    made->setName(name);
    made->setUniqueID(QUuid::createUuid());
    made->setRecipients({{userID2JabberID(QStringLiteral("bob@example.com")), QVariantMap()}});
    const QString path = m_folder.filePath("send/" + name + ".bin");
    if (!writeFile(path, content))
        return nullptr;
    auto file = std::make_shared<TransferFile>(made);
    file->setFileName(path);
    file->setOriginalFileName(name + ".bin");
    file->totalBytes = content.size();
    file->bucketId = QStringLiteral("bucket-1");
    made->appendFile(file);
    // Recipients, file and size are in place before the transfer is connected, and the status
    // comes last because it is what sets the transfer going.
    m_container->connectTransfer(made);
    // As a new upload starts: queued while another transfer is busy.
    made->setStatus(TransferStatus(m_container->hasActiveTransfers() ? TransferStatus::Queued : TransferStatus::Running));
    return made;
}

Download* tst_TransfersContainerQueue::download(const QString& name)
{
    auto* made = new Download(m_container.get());
    made->setSender(userID2JabberID(QStringLiteral("bob@example.com")));
    made->setName(name);
    made->setUniqueID(QUuid::createUuid());
    return made;
}

// Prepares both ends of one file: the bytes in storage with the service's answer that leads to
// them, and the file entry appended to the download. Returns null if the bytes cannot be written.
// It has to run before the tests build their reports, since these use the returned file's URL as
// key.
TransferFilePtr tst_TransfersContainerQueue::storedFile(Download* download, const QString& stored,
                                                        const QByteArray& content)
{
    if (!writeFile(m_standIn.storage->filePath(stored), content))
        return nullptr;
    const QByteArray location = (m_standIn.standIn.httpUrl() + StorageRoutes::pathFor(stored)).toUtf8();
    // The service answers a request for the file with a redirect to storage. For the stored name
    // late-0, a GET of /v2/transfers/s3/files/late-0 gets a 302 whose Location is the storage
    // address of late-0.
    m_standIn.standIn.script("GET", "/v2/transfers/s3/files/" + stored.toUtf8(),
                             ScriptedAnswer(302).header("Location", location));
    auto file = std::make_shared<TransferFile>(download);
    file->url = QUrl("s3://bucket-1/" + stored + "/p2p-upload-preauth/7/" + stored + ".bin");
    file->setFileName(m_folder.filePath("outside/" + stored + ".bin"));
    file->setOriginalFileName(stored + ".bin");
    file->totalBytes = content.size();
    // The id has to equal the last part of the path scripted above, or the request would not meet
    // the redirect.
    file->fileId = stored;
    file->bucketId = QStringLiteral("bucket-1");
    download->appendFile(file);
    return file;
}

void tst_TransfersContainerQueue::secondUploadWaitsQueuedThenRuns()
{
    // The first upload's part waits at the service until released.
    m_standIn.s3->addPartFault(S3Routes::PartFault::Hold, 200, 1);
    QStringList events;
    Upload* first = upload(QStringLiteral("first"), pattern(300000, 1));
    QVERIFY(first);
    // Connecting after upload() has already set the status still catches the first change, as the
    // expected list below shows: statusChanged arrives later, from the event loop. Waiting before
    // this line could lose the event.
    connect(first, &Transfer::statusChanged, this,
            [&events](TransferStatus, TransferStatus now) { events << "first " + now.name(); });
    // The first upload must be busy before the second is made, because upload() chooses between
    // Queued and Running by asking the container for active transfers at that moment.
    QVERIFY(waitFor([first] { return first->statusID() == TransferStatus::Running && first->hasRunningActions(); }));

    Upload* second = upload(QStringLiteral("second"), pattern(200000, 2));
    QVERIFY(second);
    connect(second, &Transfer::statusChanged, this,
            [&events](TransferStatus, TransferStatus now) { events << "second " + now.name(); });
    // The status takes effect only once events run, so the test waits until one is set before
    // comparing it.
    QVERIFY(waitFor([second] { return second->status().isSet(); }));
    QCOMPARE(second->statusID(), int(TransferStatus::Queued));
    // Coming online again changes nothing while one runs.
    m_container->startQueuedTransfers();
    // Events keep running during this pause, so a second upload started by mistake would show up
    // in the checks that follow.
    QTest::qWait(100);
    QCOMPARE(first->statusID(), int(TransferStatus::Running));
    QCOMPARE(second->statusID(), int(TransferStatus::Queued));

    m_standIn.s3->releaseStalls();
    QVERIFY2(waitFor([second] { return second->statusID() == TransferStatus::Complete; }),
             qPrintable(events.join(", ") + " / " + second->errorString()));
    QCOMPARE(first->statusID(), int(TransferStatus::Complete));
    // The exact order matters: "first complete" before "second running" shows that the two never
    // overlapped.
    QCOMPARE(events, (QStringList{"first running", "second queued", "first complete", "second running", "second complete"}));
    // The object is looked up by the file's id, which upload() leaves unset, so it is read only
    // after the transfer has completed.
    QCOMPARE(readFile(m_standIn.s3->objectPath(second->fileList().first()->fileId)), pattern(200000, 2));
}

// With the protocol setting other than plain HTTP, the container starts files so that they take
// the gateway's offer; the gateway's threads then feed the container's batchers.
void tst_TransfersContainerQueue::protocolSettingLetsTheGatewayServe()
{
    m_helper.settings.protocol = 0;
    m_helper.settings.location = m_folder.filePath("received");
    const QString bob = userID2JabberID(QStringLiteral("bob@example.com"));
    Download* download = this->download(QStringLiteral("Rushes"));
    RemoteInfo_Data report;
    report.remoteStatus = TransferStatus(TransferStatus::Complete);
    QList<QByteArray> contents;
    // The two files differ in size, 3000000 and 3001000 bytes, and in pattern argument, 10 and 11,
    // so swapped or mixed contents would fail the comparison at the end.
    for (int i = 0; i < 2; ++i) {
        const QString stored = QStringLiteral("rushes-%1").arg(i);
        contents << pattern(3000000 + 1000 * i, char(10 + i));
        const QString gatewayFile = m_folder.filePath("gateway/" + stored);
        QVERIFY(writeFile(gatewayFile, contents.last()));
        FerrixGateway::Script script;
        script.path = gatewayFile;
        // The script is registered under the stored name, the same name by which connectionCount()
        // is asked below.
        m_gateway.setScript(stored, script);
        const TransferFilePtr file = storedFile(download, stored, contents.last());
        QVERIFY(file);
        // Full size and digest are reported for each file up front, so this download has nothing
        // to wait for from its sender.
        report.remoteProgress.insert(file->url.toString(), file->totalBytes);
        report.remoteMD5Update.insert(file->url.toString(), md5Of(contents.last()));
    }
    download->setRemoteInfo(bob, report);
    // Only %1 is replaced here, by the gateway's port; {name} stays in the offer as written.
    m_standIn.storage->setUpgradeOffer(true, QStringLiteral("udt://127.0.0.1:%1/{name}").arg(m_gateway.port()).toUtf8());
    m_container->connectTransfer(download);
    download->setStatus(TransferStatus(TransferStatus::Running));

    QVERIFY2(waitFor([download] { return download->status().isFinal(); }),
             qPrintable(download->statusName() + " " + download->errorString()));
    // Storage and helper are shared with the other tests, so the offer and the protocol are put
    // back before the comparisons, which leave the function when they fail.
    m_standIn.storage->setUpgradeOffer(false);
    m_helper.settings.protocol = 1;
    QCOMPARE(download->statusID(), int(TransferStatus::Complete));
    // Storage holds the same bytes as the gateway, so equal contents alone would not show which of
    // them served the file. The connection count does.
    QVERIFY(m_gateway.connectionCount(QStringLiteral("rushes-0")) >= 1);
    for (int i = 0; i < 2; ++i)
        QCOMPARE(readFile(download->fileList().at(i)->fileName()), contents.at(i));
}

// A download whose sender has not sent its file holds nobody up: a transfer queued behind it
// runs, and the download takes its turn again once its sender reports the whole file.
void tst_TransfersContainerQueue::downloadWaitingForItsSenderGivesItsTurn()
{
    m_helper.settings.protocol = 1;
    m_helper.settings.location = m_folder.filePath("aside");
    const QString bob = userID2JabberID(QStringLiteral("bob@example.com"));
    Download* download = this->download(QStringLiteral("Late"));
    const QByteArray content = pattern(150000, 21);
    const TransferFilePtr file = storedFile(download, QStringLiteral("late-0"), content);
    QVERIFY(file);
    RemoteInfo_Data report;
    report.remoteStatus = TransferStatus(TransferStatus::Running);
    // Zero bytes under the file's key, with a sender still running, is what makes this download
    // wait, although storage could already serve the file.
    report.remoteProgress.insert(file->url.toString(), 0);
    download->setRemoteInfo(bob, report);
    m_container->connectTransfer(download);
    QStringList events;
    connect(download, &Transfer::statusChanged, this,
            [&events](TransferStatus, TransferStatus now) { events << "download " + now.name(); });
    download->setStatus(TransferStatus(TransferStatus::Running));
    // The download must hold the turn before the upload is created, otherwise upload() would set
    // Running instead of Queued and nothing would have to step aside.
    QVERIFY(waitFor([download] { return download->statusID() == TransferStatus::Running; }));

    Upload* behind = upload(QStringLiteral("behind"), pattern(120000, 22));
    QVERIFY(behind);
    connect(behind, &Transfer::statusChanged, this,
            [&events](TransferStatus, TransferStatus now) { events << "upload " + now.name(); });
    // The upload can complete only if the download gives way, since nothing has yet been reported
    // that would let the download finish.
    QVERIFY2(waitFor([behind] { return behind->statusID() == TransferStatus::Complete; }),
             qPrintable(events.join(", ")));
    QCOMPARE(download->statusID(), int(TransferStatus::Queued));
    // Only the first five events are compared. "download queued" has to come before "upload
    // running", so the turn is given up before it is taken.
    QCOMPARE(events.mid(0, 5), (QStringList{"download running", "upload queued", "download queued", "upload running",
                                            "upload complete"}));
    // Nobody else wants the turn, and still the sender has sent nothing: it waits aside.
    m_container->startQueuedTransfers();
    QTest::qWait(200);
    QCOMPARE(download->statusID(), int(TransferStatus::Queued));
    // Waiting aside must not leave a file under the final name, where it could be taken for a
    // received one.
    QVERIFY(!QFileInfo::exists(download->fileList().first()->filePath()));

    // A report that still lacks bytes changes nothing; the whole file starts it.
    QVariantMap sent{{"uniqueID", download->uniqueIDText()},
                     {"transferType", "download"},
                     {"remoteStatus", "running"},
                     {"remoteProgress", QVariantMap{{file->url.toString(), 1000}}}};
    // 1000 of 150000 bytes are reported, so the download has to stay queued.
    m_container->progressReportAvailable(bob, sent);
    QTest::qWait(200);
    QCOMPARE(download->statusID(), int(TransferStatus::Queued));
    sent.insert("remoteStatus", "complete");
    // insert() replaces the earlier values, so the second report carries the same id and key with
    // status complete and all 150000 bytes.
    sent.insert("remoteProgress", QVariantMap{{file->url.toString(), content.size()}});
    m_container->progressReportAvailable(bob, sent);
    QVERIFY2(waitFor([download] { return download->status().isFinal(); }),
             qPrintable(download->statusName() + " " + download->errorString()));
    QCOMPARE(download->statusID(), int(TransferStatus::Complete));
    QCOMPARE(readFile(download->fileList().first()->filePath()), content);
}

// A download with every byte whose sender has not given its digests yet holds nobody up either:
// it steps aside for a queued upload, and the digests bring it back to its check.
void tst_TransfersContainerQueue::downloadWaitingForTheSendersDigestsGivesItsTurn()
{
    m_helper.settings.protocol = 1;
    m_helper.settings.location = m_folder.filePath("unchecked");
    const QString bob = userID2JabberID(QStringLiteral("bob@example.com"));
    Download* download = this->download(QStringLiteral("Unchecked"));
    const QByteArray content = pattern(160000, 23);
    const TransferFilePtr file = storedFile(download, QStringLiteral("unchecked-0"), content);
    QVERIFY(file);
    const QString key = file->url.toString();
    RemoteInfo_Data report;
    report.remoteStatus = TransferStatus(TransferStatus::Complete);
    report.remoteProgress.insert(key, file->totalBytes);
    report.remoteMD5Update.insert(key, QString());
    download->setRemoteInfo(bob, report);
    m_container->connectTransfer(download);
    QStringList events;
    connect(download, &Transfer::statusChanged, this,
            [&events](TransferStatus, TransferStatus now) { events << "download " + now.name(); });
    download->setStatus(TransferStatus(TransferStatus::Running));
    // Waits until every byte is here and no action runs, so that only the check against the
    // sender's digests is left when the upload is queued.
    QVERIFY(waitFor([download, file] { return file->isComplete() && !download->hasRunningActions(); }));

    Upload* behind = upload(QStringLiteral("behind the check"), pattern(110000, 24));
    QVERIFY(behind);
    connect(behind, &Transfer::statusChanged, this,
            [&events](TransferStatus, TransferStatus now) { events << "upload " + now.name(); });
    QVERIFY2(waitFor([behind] { return behind->statusID() == TransferStatus::Complete; }),
             qPrintable(events.join(", ")));
    QCOMPARE(events.mid(0, 5), (QStringList{"download running", "upload queued", "download queued", "upload running",
                                            "upload complete"}));
    QCOMPARE(download->statusID(), int(TransferStatus::Queued));
    // Its sender, back online, hears that it waits aside with every byte.
    QSignalSpy reports(m_container.get(), &TransfersContainer::reportProgress);
    m_container->userOnlineStatus(bob, true);
    // The count is read without running events in between, so the report has to be emitted within
    // userOnlineStatus() itself, and exactly once.
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.first().at(0).toString(), bob);
    QCOMPARE(reports.first().at(1).toMap().value("remoteStatus").toString(), QStringLiteral("queued"));
    // Reports to the sender use the bare file name as key, unlike the sender's reports, which use
    // the URL. section('/', -1) keeps what follows the last slash, so a path ending in /a/b.bin
    // gives b.bin.
    QCOMPARE(reports.first().at(1).toMap().value("remoteProgress").toMap().value(file->fileName().section('/', -1)),
             QVariant(qlonglong(content.size())));

    // The digest is filed under the same URL key as the progress. It is computed from the original
    // content, so the check that now runs can succeed.
    const QVariantMap checked{{"uniqueID", download->uniqueIDText()},
                              {"transferType", "download"},
                              {"remoteStatus", "complete"},
                              {"remoteProgress", QVariantMap{{key, content.size()}}},
                              {"remoteMD5Update", QVariantMap{{key, md5Of(content)}}}};
    m_container->progressReportAvailable(bob, checked);
    QVERIFY2(waitFor([download] { return download->status().isFinal(); }),
             qPrintable(download->statusName() + " " + download->errorString()));
    QCOMPARE(download->statusID(), int(TransferStatus::Complete));
    QCOMPARE(events.last(), QStringLiteral("download complete"));
    QCOMPARE(readFile(download->fileList().first()->filePath()), content);
}

void tst_TransfersContainerQueue::downloadAsideForASilentSenderEndsUnchecked_data()
{
    QTest::addColumn<bool>("senderComesBack");
    // Away meanwhile, its sender comes online and is asked; it answers nothing.
    QTest::newRow("sender online, silent") << true;
    // Online meanwhile, its sender leaves and never comes back.
    QTest::newRow("sender away for good") << false;
}

// A download that waits aside for digests that its sender never gives (a program that sends
// none after its upload completed, or one that is away and stays so) says what it waits for,
// then takes its turn again and ends received, its file under its own name, not checked.
void tst_TransfersContainerQueue::downloadAsideForASilentSenderEndsUnchecked()
{
    QFETCH(bool, senderComesBack);
    // Only the limit under test is short. In the silent row an answer is awaited for 1 second; in
    // the other row both limits start at 600 seconds, far beyond the 15 second wait below, so the
    // wrong limit cannot end the download.
    SenderDigestsWait::setAnswerLimitMs(senderComesBack ? 1000 : 600000);
    SenderDigestsWait::setAbsenceLimitMs(600000);
    // The limits are set through static functions and outlive this test, so the guard resets them
    // on every way out, including a failed check.
    const auto restoreLimit = qScopeGuard([] {
        SenderDigestsWait::setAnswerLimitMs(0);
        SenderDigestsWait::setAbsenceLimitMs(0);
    });
    m_helper.settings.protocol = 1;
    m_helper.settings.location = m_folder.filePath(senderComesBack ? "silent" : "away");
    const QString bob = userID2JabberID(QStringLiteral("bob@example.com"));
    // Bob starts in the opposite state to the one the row ends with: offline in the silent row,
    // online in the other. The later call is then a real change of presence.
    m_container->userOnlineStatus(bob, !senderComesBack);
    Download* download = this->download(QStringLiteral("Silent"));
    const QByteArray content = pattern(150000, 25);
    // Each row has its own stored name and target folder, so the second does not meet files left
    // by the first.
    const TransferFilePtr file = storedFile(download, senderComesBack ? QStringLiteral("silent-0") : QStringLiteral("away-0"), content);
    QVERIFY(file);
    const QString key = file->url.toString();
    RemoteInfo_Data report;
    report.remoteStatus = TransferStatus(TransferStatus::Complete);
    report.remoteProgress.insert(key, file->totalBytes);
    report.remoteMD5Update.insert(key, QString());
    download->setRemoteInfo(bob, report);
    m_container->connectTransfer(download);
    download->setStatus(TransferStatus(TransferStatus::Running));
    QVERIFY(waitFor([download, file] { return file->isComplete() && !download->hasRunningActions(); }));
    Upload* behind = upload(senderComesBack ? QStringLiteral("behind the silent one") : QStringLiteral("behind the away one"),
                            pattern(100000, 26));
    QVERIFY(behind);
    QVERIFY(waitFor([download] { return download->isAside() && download->statusID() == TransferStatus::Queued; }));
    // Its row says what it waits for.
    QCOMPARE(transferToXhrMap(download).value("fileCheck").toString(), QStringLiteral("awaitingSender"));
    if (senderComesBack) {
        // The upload finishes first, so the turn is free and the download is still queued only
        // because of its sender.
        QVERIFY(waitFor([behind] { return behind->statusID() == TransferStatus::Complete; }));
        QCOMPARE(download->statusID(), int(TransferStatus::Queued));
        m_container->userOnlineStatus(bob, true);
    } else {
        // The absence limit is cut to 1 second just before bob leaves, so the new value is in
        // force when his absence begins.
        SenderDigestsWait::setAbsenceLimitMs(1000);
        m_container->userOnlineStatus(bob, false);
    }
    // The limit of 1 second has to pass and the download has to take its turn again, so this wait
    // is given 15 seconds.
    QVERIFY2(waitFor([download] { return download->status().isFinal(); }, 15000),
             qPrintable(download->statusName() + " " + download->errorString()));
    QCOMPARE(download->statusID(), int(TransferStatus::Complete));
    // The status alone does not tell a checked file from an unchecked one, since both end
    // Complete. The row's fileCheck does, having moved from awaitingSender to unchecked.
    QCOMPARE(transferToXhrMap(download).value("fileCheck").toString(), QStringLiteral("unchecked"));
    QCOMPARE(readFile(file->filePath()), content);
}

// Supplies main() with an application object and runs the private slots in the order they are
// declared, with initTestCase first and cleanupTestCase last. The moc output is included below
// because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(tst_TransfersContainerQueue)
#include "tst_TransfersContainerQueue.moc"
