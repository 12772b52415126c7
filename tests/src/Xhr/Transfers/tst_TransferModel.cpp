/*
 * Exercises the transfer records themselves: their keys and folder maps, status changes, the
 * reports that sender and recipient exchange, and the way a received file reaches its final name.
 * Most tests build an Upload or Download on one shared site, set its fields by hand and read the
 * result back through another method; those about a single file use a bare TransferFile. Paths
 * such as /src/a/x.txt are mere names, and the tests that do touch target files keep them in a
 * folder per data row. Tests that save a transfer also remove it, since the history is open for
 * the whole run.
 */
#include "TestTransferSite.h"
#include "TransferTestFiles.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/RemoteInfo.h"
#include "Xhr/Store/HVDjangoModelProxy.h"
#include "Xhr/Transfers/TransferSite.h"
#include "Xhr/Transfers/TransfersHistory.h"
#include "Xhr/Transfers/Upload.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

// QtTest runs the private slots in the order declared here, with initTestCase() first and
// cleanupTestCase() last. A slot whose name ends in _data supplies the rows for the slot of the
// same name without that ending, which then runs once for each row.
class tst_TransferModel : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void serialsCount();
    void fileKeys();
    void filesWriteIgnoredOnceStored();
    void foldersAndK7Files();
    void k7FolderIdForLocalFolder();
    void transferSpeedOnlyWhileRunning();
    void elapsedGrowsWhileRunning();
    void statusRequestsCoalesce();
    void loadedTransitionalStatusEnds_data();
    void loadedTransitionalStatusEnds();
    void remoteInfoTexts_data();
    void remoteInfoTexts();
    void remoteInfoSnapshot();
    void uploadRecipients();
    void reportedBytesAreStoredBytes_data();
    void reportedBytesAreStoredBytes();
    void onlyRecipientsDecisionsEndTheUpload_data();
    void onlyRecipientsDecisionsEndTheUpload();
    void openForWriting_data();
    void openForWriting();
    void moveToFinalName_data();
    void moveToFinalName();
    void isComplete_data();
    void isComplete();
    void fileStatistics();
    void statisticsFromADataPathThread();

private:
    QTemporaryDir m_dir;
    // Owned by the test together with the site: both are created in initTestCase() and deleted in
    // cleanupTestCase(). Starting as null makes the deletes harmless if the setup stops early.
    TransfersHistory* m_history = nullptr;
    TransferSite* m_site = nullptr;
};

// The history is opened before the site is made, and cleanup goes the other way round, so the site
// exists only while there is a history.
void tst_TransferModel::initTestCase()
{
    m_history = new TransfersHistory;
    QVERIFY(m_history->openFile(m_dir.filePath(QStringLiteral("transfers"))));
    m_site = new TestTransferSite(nullptr);
}

void tst_TransferModel::cleanupTestCase()
{
    delete m_site;
    delete m_history;
}

// Attaches a record without touching the disk. relativePath becomes the front of the file's key:
// "a" with /src/a/x.txt gives "a/x.txt", while an empty one leaves just the name. The default size
// of 100 keeps sums easy to follow, such as 200 for two files.
static TransferFilePtr addFile(Transfer* transfer, const QString& path, const QString& relativePath, qint64 size = 100)
{
    auto file = std::make_shared<TransferFile>(transfer);
    file->setFileName(path);
    file->setRelativePath(relativePath);
    file->totalBytes = size;
    transfer->appendFile(file);
    return file;
}

// Uploads and downloads draw their serials from one count, so the two must be made directly after
// each other for the +1 to hold. A new upload already has a unique id, while that of a new
// download is still null.
void tst_TransferModel::serialsCount()
{
    Upload first(m_site);
    Download second(m_site);
    QCOMPARE(second.serial(), first.serial() + 1);
    QVERIFY(first.serial() >= 1);
    QVERIFY(first.uniqueID() != QUuid());
    QVERIFY(second.uniqueID().isNull());
    QCOMPARE(first.statusID(), int(TransferStatus::NoStatus));
    QCOMPARE(first.protocolText(), QString());
}

// Files are keyed by relative path and name. The two x.txt stay apart through their folders, but
// the two y.txt have no relative path and share one key, so four records give three entries.
void tst_TransferModel::fileKeys()
{
    Upload upload(m_site);
    addFile(&upload, QStringLiteral("/src/a/x.txt"), QStringLiteral("a"));
    addFile(&upload, QStringLiteral("/src/b/x.txt"), QStringLiteral("b"));
    addFile(&upload, QStringLiteral("/one/y.txt"), QString());
    addFile(&upload, QStringLiteral("/two/y.txt"), QString());
    const QVariantMap files = upload.files();
    // A QVariantMap keeps its keys sorted, so the expected order does not depend on the order of
    // adding.
    QCOMPARE(files.keys(), QStringList({"a/x.txt", "b/x.txt", "y.txt"}));
    const QVariantMap entry = files.value(QStringLiteral("a/x.txt")).toMap();
    QCOMPARE(entry.value(QStringLiteral("fileName")).toString(), QStringLiteral("/src/a/x.txt"));
    // Fields that must not show up in the map. The metadata is there under its plain name, while
    // its column form is hidden; the name of an offending field becomes the failure message.
    for (const char* hidden : {"pk", "uploadedParts", "isMultiPart", "partsCount", "partSize", "segDownloadProgress",
                               "objectName", "uploadedPartsColumn", "fileMetadataColumn", "partialPath", "targetStamp"})
        QVERIFY2(!entry.contains(QLatin1String(hidden)), hidden);
    QVERIFY(entry.contains(QStringLiteral("fileMetadata")));
}

// setFiles() fills a transfer that has not been stored yet and is ignored after a save, so the
// same map gives one file on the first download and none on the second.
void tst_TransferModel::filesWriteIgnoredOnceStored()
{
    // The outer key "k" is arbitrary. uploadedPartsColumn carries junk on purpose: it must not be
    // taken from such a map, so uploadedParts has to stay empty.
    const QVariantMap files{{"k", QVariantMap{{"fileName", "/p/q.bin"}, {"totalBytes", 12}, {"elementId", "el"},
                                              {"agencyId", "ag"}, {"uploadedPartsColumn", QByteArray("junk")}}}};
    Download fresh(m_site);
    fresh.setFiles(files);
    QCOMPARE(fresh.fileList().size(), 1);
    QCOMPARE(fresh.fileList()[0]->totalBytes, 12);
    QCOMPARE(fresh.fileList()[0]->k7elementId(), QStringLiteral("el"));
    QCOMPARE(fresh.fileList()[0]->k7AgencyId(), QStringLiteral("ag"));
    QCOMPARE(fresh.fileList()[0]->k7FileId(), QString());
    QVERIFY(fresh.fileList()[0]->uploadedParts.isEmpty());
    QCOMPARE(fresh.fileList()[0]->transfer(), &fresh);

    Download stored(m_site);
    QVERIFY(HVDjangoModelProxy::save(&stored));
    stored.setFiles(files);
    QVERIFY(stored.fileList().isEmpty());
    // Takes the row out of the shared history again, while the object it belongs to still exists.
    HVDjangoModelProxy::remove(&stored);
}

// Follows one file in nested folders through the folder list, the map made for the other side and
// the K7 folder ids. The order matters: the map is taken while A/B has no id yet, and only then
// does addFolder() supply one.
void tst_TransferModel::foldersAndK7Files()
{
    Upload upload(m_site);
    upload.setRecipients(QVariantMap{{"projects@morvanta", QVariantMap()}});
    const TransferFilePtr file = addFile(&upload, QStringLiteral("/root/A/B/f.txt"), QStringLiteral("A/B"));
    // The outer keys x and y are dropped and the folders are keyed by their path, with a trailing
    // slash or backslash cut off. Only A is given a folderID.
    upload.setFolders(QVariantMap{{"x", QVariantMap{{"folderPath", "/root/A\\"}, {"relpath", "A"}, {"folderID", "id-A"}}},
                                  {"y", QVariantMap{{"folderPath", "/root/A/B/"}, {"relpath", "A/B"}}}});
    QCOMPARE(upload.folderList().keys(), QStringList({"/root/A", "/root/A/B"}));
    // An id that was not given is left out of the map altogether, not stored as an empty value.
    QVERIFY(!upload.folders().value(QStringLiteral("/root/A/B")).toMap().contains(QStringLiteral("folderID")));
    // The root is the file's folder without its relative path: /root/A/B less A/B leaves /root.
    QCOMPARE(uploadRootFolderOf(file), QStringLiteral("/root"));

    // Folders travel as entries among the files. A folder counts as 50 bytes: A has an id and
    // shows all 50 as transferred, A/B has none yet and shows 0 of 50.
    const QVariantMap map = transferToXhrMap(&upload);
    QVERIFY(!map.contains(QStringLiteral("folders")));
    const QVariantMap files = map.value(QStringLiteral("files")).toMap();
    QCOMPARE(files.value(QStringLiteral("A")).toMap().value(QStringLiteral("transferredBytes")).toInt(), 50);
    QCOMPARE(files.value(QStringLiteral("A/B")).toMap().value(QStringLiteral("transferredBytes")).toInt(), 0);
    QCOMPARE(files.value(QStringLiteral("A/B")).toMap().value(QStringLiteral("totalBytes")).toInt(), 50);
    QVERIFY(files.contains(QStringLiteral("A/B/f.txt")));

    // Giving the folder an id also gives it to the file inside. That alone does not put the file
    // in a project folder; the type must be "projects" as well.
    upload.addFolder(file, QStringLiteral("A/B"), QStringLiteral("id-B"));
    QCOMPARE(file->k7FolderId(), QStringLiteral("id-B"));
    QVERIFY(!file->isInK7ProjectFolder());
    upload.setK7Type(QStringLiteral("projects"));
    QVERIFY(file->isInK7ProjectFolder());
    QVERIFY(upload.isK7Transfer());

    // The folders survive a save and a load through their column.
    Upload copy(m_site);
    copy.setFoldersColumn(upload.foldersColumn());
    QCOMPARE(copy.folders(), upload.folders());
}

// Walks through the choice of the folder id. With no folders recorded the root id is used; a
// recorded folder gives its own id; an unknown path among recorded folders gives an empty string
// and not the root; an empty path means the root. For the type "library" the root id is returned
// even for a recorded folder.
void tst_TransferModel::k7FolderIdForLocalFolder()
{
    Upload upload(m_site);
    upload.setK7UploadRootFolderId(QStringLiteral("root-id"));
    QCOMPARE(upload.k7FolderIdForLocalFolder(QStringLiteral("/r/A")), QStringLiteral("root-id"));
    upload.setFolders(QVariantMap{{"x", QVariantMap{{"folderPath", "/r/A"}, {"relpath", "A"}, {"folderID", "id-A"}}}});
    QCOMPARE(upload.k7FolderIdForLocalFolder(QStringLiteral("/r/A")), QStringLiteral("id-A"));
    QCOMPARE(upload.k7FolderIdForLocalFolder(QStringLiteral("/r/Z")), QString());
    QCOMPARE(upload.k7FolderIdForLocalFolder(QString()), QStringLiteral("root-id"));
    upload.setK7Type(QStringLiteral("library"));
    QCOMPARE(upload.k7FolderIdForLocalFolder(QStringLiteral("/r/A")), QStringLiteral("root-id"));
}

// The speed is the sum of the files' last samples, 1000 + 500 = 1500, but only while the transfer
// runs. When paused it reads 0 although the samples are still there.
void tst_TransferModel::transferSpeedOnlyWhileRunning()
{
    Download download(m_site);
    addFile(&download, QStringLiteral("/d/a"), QString())->lastSpeedSample = 1000;
    addFile(&download, QStringLiteral("/d/b"), QString())->lastSpeedSample = 500;
    download.changeStatus(TransferStatus(TransferStatus::Paused));
    QCOMPARE(download.transferSpeed(), 0);
    download.changeStatus(TransferStatus(TransferStatus::Running));
    QCOMPARE(download.transferSpeed(), 1500);
    QCOMPARE(download.totalBytes(), 200);
    download.fileList()[0]->transferredBytes = 40;
    // Two files of 100 bytes with 40 transferred in one of them leave 200 - 40 = 160.
    QCOMPARE(download.remainingBytes(), 160);
}

// The elapsed time is the stored 500 ms plus whatever has passed since the transfer began to run;
// pausing freezes it.
void tst_TransferModel::elapsedGrowsWhileRunning()
{
    Download download(m_site);
    download.setElapsedMSecs(500);
    download.changeStatus(TransferStatus(TransferStatus::Running));
    const qlonglong first = download.elapsedMSecs();
    QTest::qSleep(300);
    const qlonglong second = download.elapsedMSecs();
    // The sleep is 300 ms. The lower bound allows for coarse timers and early wake-ups, the upper
    // one for a busy machine.
    QVERIFY2(second - first >= 280 && second - first < 1000, qPrintable(QString::number(second - first)));
    download.changeStatus(TransferStatus(TransferStatus::Paused));
    const qlonglong paused = download.elapsedMSecs();
    QTest::qSleep(50);
    // Compared exactly, since after a pause not even one millisecond may be added.
    QCOMPARE(download.elapsedMSecs(), paused);
}

// setStatus() only files a request that the event loop carries out later, so two requests in a row
// give one change, to the last status asked for. internalSetStatus() acts at once, which is why
// its results are checked without waiting.
void tst_TransferModel::statusRequestsCoalesce()
{
    auto* upload = new Upload(m_site);
    QSignalSpy changes(upload, &Transfer::statusChanged);
    upload->setStatus(TransferStatus(TransferStatus::Paused));
    upload->setStatus(TransferStatus(TransferStatus::Queued));
    // No event has been processed yet, so neither request may have shown.
    QCOMPARE(changes.size(), 0);
    QTRY_COMPARE(changes.size(), 1);
    QCOMPARE(upload->statusID(), int(TransferStatus::Queued));
    // The first status stored the transfer.
    QVERIFY(upload->pk().isValid());
    // A forbidden request is refused and the program goes on.
    QTest::ignoreMessage(QtWarningMsg, "TransferStatus::transition(): invalid transition requested");
    // Going from Queued to Pending is not allowed: the expected warning appears and the status
    // stays as it was.
    upload->internalSetStatus(TransferStatus(TransferStatus::Pending));
    QCOMPARE(upload->statusID(), int(TransferStatus::Queued));
    // Running with nothing to send ends at once.
    upload->internalSetStatus(TransferStatus(TransferStatus::Running));
    // The upload has no files, so there is nothing that could keep it running.
    QCOMPARE(upload->statusID(), int(TransferStatus::Complete));
    // The stored row goes first, while the object that identifies it still exists.
    HVDjangoModelProxy::remove(upload);
    delete upload;
}

// A status that is on its way somewhere cannot be resumed after loading, so it is taken to its
// end: "pausing" becomes "paused", "failing" becomes "failed". "running" is not such a status and
// stays.
void tst_TransferModel::loadedTransitionalStatusEnds_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("loaded");
    QTest::newRow("pausing") << "pausing" << "paused";
    QTest::newRow("queuing") << "queuing" << "queued";
    QTest::newRow("canceling") << "canceling" << "canceled";
    QTest::newRow("failing") << "failing" << "failed";
    QTest::newRow("running") << "running" << "running";
}

void tst_TransferModel::loadedTransitionalStatusEnds()
{
    QFETCH(QString, stored);
    QFETCH(QString, loaded);
    auto* download = new Download(m_site);
    addFile(download, QStringLiteral("/d/a"), QString());
    // A person's download whose sender has sent nothing yet: a running one waits for the bytes.
    download->setSender(QStringLiteral("bob\\40example.com@halvoren"));
    download->setFilesResolved(true);
    QVERIFY(HVDjangoModelProxy::save(download));
    // As a row read back: the stored name arrives through the property.
    download->setProperty("status", stored);
    // The correction may follow the property write only later, so the comparison is repeated while
    // the event loop runs.
    QTRY_COMPARE(download->status().name(), loaded);
    HVDjangoModelProxy::remove(download);
    delete download;
}

// The texts are matched exactly, including case, and each property has its own answer to one it
// does not know: "HTTP" reads back as empty, type "x" as "unknown", "Failed" as "***invalid***"
// and a malformed uuid as the null uuid.
void tst_TransferModel::remoteInfoTexts_data()
{
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("read");
    QTest::newRow("https3") << "usedProtocol" << "https3" << "https3";
    QTest::newRow("udt") << "usedProtocol" << "udt" << "udt";
    QTest::newRow("HTTP") << "usedProtocol" << "HTTP" << "";
    QTest::newRow("upload") << "transferType" << "upload" << "upload";
    QTest::newRow("other type") << "transferType" << "x" << "unknown";
    QTest::newRow("status") << "remoteStatus" << "failed" << "failed";
    QTest::newRow("bad status") << "remoteStatus" << "Failed" << "***invalid***";
    QTest::newRow("uuid") << "uniqueID" << "{6f1c3a55-0000-4000-8000-00000000000a}" << "{6f1c3a55-0000-4000-8000-00000000000a}";
    QTest::newRow("no uuid") << "uniqueID" << "nope" << "{00000000-0000-0000-0000-000000000000}";
}

void tst_TransferModel::remoteInfoTexts()
{
    QFETCH(QString, property);
    QFETCH(QString, written);
    QFETCH(QString, read);
    RemoteInfo info;
    // The status id of a report into which no status has been written yet.
    QCOMPARE(info.remoteStatusID(), 255);
    // The temporary made by toLatin1() lives until the end of the whole expression, so the pointer
    // from constData() stays valid during the call.
    info.setProperty(property.toLatin1().constData(), written);
    QCOMPARE(info.property(property.toLatin1().constData()).toString(), read);
}

// A snapshot describes the transfer as the other side sees it, so an upload is reported as a
// download and a download as an upload. Progress, digests and file ids use the same key as
// files(), here "a/f.bin".
void tst_TransferModel::remoteInfoSnapshot()
{
    Upload upload(m_site);
    upload.setErrorString(QStringLiteral("e"));
    upload.setProtocol(3);
    const TransferFilePtr file = addFile(&upload, QStringLiteral("/s/a/f.bin"), QStringLiteral("a"));
    file->transferredBytes = 42;
    file->setMd5Checksum(QStringLiteral("abc"));
    file->fileId = QStringLiteral("fid");
    upload.changeStatus(TransferStatus(TransferStatus::Running));
    // The snapshot becomes a child of the upload although it lives on the stack. It must be
    // declared after the upload so that it is destroyed first; otherwise the parent would try to
    // delete it.
    RemoteInfo snapshot(&upload);
    QCOMPARE(snapshot.parent(), &upload);
    QCOMPARE(snapshot.transferType, int(TransferType::kDownload));
    QCOMPARE(snapshot.usedProtocolText(), QStringLiteral("https3"));
    QCOMPARE(snapshot.remoteStatusName(), QStringLiteral("running"));
    QCOMPARE(snapshot.uniqueID, upload.uniqueID());
    QCOMPARE(snapshot.remoteProgress.value(QStringLiteral("a/f.bin")).toLongLong(), 42);
    QCOMPARE(snapshot.remoteMD5Update.value(QStringLiteral("a/f.bin")).toString(), QStringLiteral("abc"));
    QCOMPARE(snapshot.remoteFileIdUpdate.value(QStringLiteral("a/f.bin")).toString(), QStringLiteral("fid"));

    Download download(m_site);
    addFile(&download, QStringLiteral("/d/f.bin"), QString());
    RemoteInfo back(&download);
    QCOMPARE(back.transferTypeText(), QStringLiteral("upload"));
    // There must be no entry at all. In a sender's report an entry with an empty digest means one
    // that is still to come, and a downloader has none to promise.
    QVERIFY(back.remoteMD5Update.isEmpty());
}

// Setting recipients again updates those named and keeps the others: b stays although the second
// map holds only a. The upload is complete for all only when its own status and the status
// reported for each recipient say so.
void tst_TransferModel::uploadRecipients()
{
    Upload upload(m_site);
    const QString a = QStringLiteral("a\\40x.com@halvoren");
    const QString b = QStringLiteral("b\\40x.com@halvoren");
    upload.setRecipients(QVariantMap{{a, QVariantMap{{"remoteStatus", "running"}}}, {b, QVariantMap()}});
    QVERIFY(!upload.isK7Transfer());
    upload.setRecipients(QVariantMap{{a, QVariantMap{{"remoteStatus", "complete"}}}});
    QCOMPARE(upload.recipients().keys(), QStringList({a, b}));
    RemoteInfo_Data info;
    QVERIFY(upload.getRemoteInfo(a, info));
    QCOMPARE(info.remoteStatus.id, int(TransferStatus::Complete));
    // A name that is not among the recipients is answered with false.
    QVERIFY(!upload.getRemoteInfo(QStringLiteral("c"), info));

    upload.changeStatus(TransferStatus(TransferStatus::Complete));
    QVERIFY(!upload.isCompleteForAll()); // b has not reported
    // b first cancels and then completes. The later report replaces the earlier one, so the cancel
    // does not stand in the way of completion.
    info.remoteStatus = TransferStatus(TransferStatus::Canceled);
    upload.setRemoteInfo(b, info);
    info.remoteStatus = TransferStatus(TransferStatus::Complete);
    upload.setRemoteInfo(b, info);
    QVERIFY(upload.isCompleteForAll());
}

void tst_TransferModel::reportedBytesAreStoredBytes_data()
{
    // sent is the count the record holds, reported the number a recipient is told. For an S3
    // transfer the stored parts decide, so 95 bytes sent with one part of 40 stored are reported
    // as 40.
    QTest::addColumn<bool>("s3");
    QTest::addColumn<QString>("fileId");
    QTest::addColumn<int>("storedParts");
    QTest::addColumn<bool>("completed");
    QTest::addColumn<qint64>("sent");
    QTest::addColumn<qint64>("reported");
    // 100 bytes in parts of 40.
    QTest::newRow("parts on their way") << true << "f" << 1 << false << qint64(95) << qint64(40);
    // The three parts hold 40 + 40 + 20 = 100 bytes, but until the file is completed one byte is
    // held back, giving 99, so the recipient does not take it for whole.
    QTest::newRow("every part stored, not completed") << true << "f" << 3 << false << qint64(100) << qint64(99);
    // Completion outweighs the counter: 95 bytes sent are still reported as the full 100.
    QTest::newRow("completed") << true << "f" << 3 << true << qint64(95) << qint64(100);
    QTest::newRow("outside S3, sent, not completed") << false << "f" << 0 << false << qint64(100) << qint64(99);
    QTest::newRow("outside S3, on its way") << false << "f" << 0 << false << qint64(95) << qint64(95);
    // With no file id there is nothing to complete, so the last byte is not held back.
    QTest::newRow("nothing to complete") << false << "" << 0 << false << qint64(100) << qint64(100);
}

// What a recipient hears of a file: never bytes that storage does not hold, and the whole file
// only once it can be fetched.
void tst_TransferModel::reportedBytesAreStoredBytes()
{
    QFETCH(bool, s3);
    QFETCH(QString, fileId);
    QFETCH(int, storedParts);
    QFETCH(bool, completed);
    QFETCH(qint64, sent);
    QFETCH(qint64, reported);
    Upload upload(m_site);
    upload.setIsS3Transfer(s3);
    const TransferFilePtr file = addFile(&upload, QStringLiteral("/s/f.bin"), QString());
    file->fileId = fileId;
    file->transferredBytes = sent;
    file->isMultiPart = s3;
    file->partsCount = s3 ? 3 : 1;
    file->partSize = 40;
    // Stored parts are keyed by their number as text, counted from 1.
    for (int p = 1; p <= storedParts; ++p)
        file->uploadedParts.insert(QString::number(p), QStringLiteral("e"));
    file->setComplete(completed);
    const RemoteInfo snapshot(&upload);
    QCOMPARE(snapshot.remoteProgress.value(QStringLiteral("f.bin")).toLongLong(), reported);
}

// The upload ends as Rejected only when each recipient has canceled or rejected. One failed
// download among them keeps it Running, because that recipient may still try again.
void tst_TransferModel::onlyRecipientsDecisionsEndTheUpload_data()
{
    QTest::addColumn<QStringList>("reported");
    QTest::addColumn<int>("status");
    QTest::newRow("failed") << QStringList{"failed"} << int(TransferStatus::Running);
    QTest::newRow("canceled") << QStringList{"canceled"} << int(TransferStatus::Rejected);
    QTest::newRow("rejected") << QStringList{"rejected"} << int(TransferStatus::Rejected);
    QTest::newRow("failed and canceled") << QStringList{"failed", "canceled"} << int(TransferStatus::Running);
    QTest::newRow("canceled and rejected") << QStringList{"canceled", "rejected"} << int(TransferStatus::Rejected);
}

// A recipient's failed download may be tried again: the upload goes on and stays deliverable.
void tst_TransferModel::onlyRecipientsDecisionsEndTheUpload()
{
    QFETCH(QStringList, reported);
    QFETCH(int, status);
    Upload upload(m_site);
    QVariantMap recipients;
    // The keys are r0, r1 and so on, each with an address in which \40 stands for the at sign, as
    // escaped in Jabber ids.
    for (int i = 0; i < reported.size(); ++i)
        recipients.insert(QStringLiteral("r%1\\40x.com@halvoren").arg(i), QVariantMap());
    upload.setRecipients(recipients);
    upload.changeStatus(TransferStatus(TransferStatus::Running));
    // The map's sorted keys come out in the order r0, r1, so index i still belongs to entry i of
    // the reports.
    const QStringList keys = recipients.keys();
    for (int i = 0; i < reported.size(); ++i) {
        // Serves here to turn the status name into the data that setRemoteInfo() takes.
        RemoteInfo report;
        report.setRemoteStatusName(reported.at(i));
        upload.setRemoteInfo(keys.at(i), report.data());
    }
    QCOMPARE(upload.statusID(), status);
}

void tst_TransferModel::openForWriting_data()
{
    QTest::addColumn<int>("onDisk"); // bytes at the target; -1: nothing there
    QTest::addColumn<qint64>("transferred");
    QTest::addColumn<bool>("planned"); // a segment plan is stored
    QTest::addColumn<int>("sizeAfter");
    QTest::addColumn<qint64>("transferredAfter");
    QTest::addColumn<bool>("targetKept"); // what stood at the target is still there
    // Bytes at the target under a plan or a count are the download's own, as earlier versions
    // wrote them there: they move to the partial file and go on from there.
    QTest::newRow("resumable") << 40 << qint64(40) << true << 40 << qint64(40) << false;
    // The record claims 40 bytes but only 10 are there. The count cannot be relied on, so the
    // download starts again from 0 and the old bytes are not kept at the target.
    QTest::newRow("shorter than the progress") << 10 << qint64(40) << true << 0 << qint64(0) << false;
    // 150 bytes are cut to the file's total of 100, and the count of 100 stays.
    QTest::newRow("longer than the file") << 150 << qint64(100) << true << 100 << qint64(100) << false;
    // targetKept is true only in form: with -1 nothing stood there, and the check at the end falls
    // through to expecting no file.
    QTest::newRow("missing") << -1 << qint64(0) << true << 0 << qint64(0) << true;
    // The user's own file, which she chose to replace: it stays until the new one is whole.
    QTest::newRow("another file at the target") << 30 << qint64(0) << false << 0 << qint64(0) << true;
}

// The download writes into a partial file beside its target, never into the target itself.
void tst_TransferModel::openForWriting()
{
    QFETCH(int, onDisk);
    QFETCH(qint64, transferred);
    QFETCH(bool, planned);
    QFETCH(int, sizeAfter);
    QFETCH(qint64, transferredAfter);
    QFETCH(bool, targetKept);
    // The row's name is part of the path, so no row finds a target or partial file left by
    // another.
    const QString path = m_dir.filePath(QStringLiteral("w/%1/target.bin").arg(QTest::currentDataTag()));
    QDir().mkpath(QFileInfo(path).absolutePath());
    // onDisk may be -1, which is no length for a byte array.
    const QByteArray there(qMax(onDisk, 0), 'x');
    if (onDisk >= 0) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(there);
    }
    TransferFile record;
    record.setFileName(path);
    record.totalBytes = 100;
    record.transferredBytes = transferred;
    if (planned)
        record.segDownloadProgress = QVariantMap{{"1", transferred}};
    // The message must be announced before the call that prints it. Only the row with 150 bytes
    // expects one, and an announced message that does not come fails the test.
    if (onDisk > 100)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("File bigger than expected")));
    // The caller owns the returned device and has to delete it.
    std::unique_ptr<QIODevice> device(record.openForWriting());
    QVERIFY(device->isOpen());
    QCOMPARE(device->size(), qint64(sizeAfter));
    QCOMPARE(record.transferredBytes, transferredAfter);
    // The plan is empty if there was none or if progress was thrown away. When 40 falls to 0 it is
    // cleared; in the "missing" row the count was 0 from the start, so nothing was lost and the
    // plan remains.
    QCOMPARE(record.segDownloadProgress.isEmpty(), !planned || (transferredAfter == 0 && transferred != 0));
    QCOMPARE(device->write("new"), qint64(3));
    // Closes the device, so that the sizes read below include what was written.
    device.reset();
    QVERIFY2(QFileInfo(path + ".part").isFile(), "no partial file beside the target");
    // The three bytes go in at the start and are not appended: 40 bytes stay 40, and an empty
    // partial file grows to 3.
    QCOMPARE(QFileInfo(path + ".part").size(), qint64(qMax(sizeAfter, 3)));
    if (targetKept && onDisk >= 0)
        QCOMPARE(transfertest::readFile(path), there);
    else
        QVERIFY2(!QFileInfo::exists(path), "a file stands at the target before the download is whole");
}

void tst_TransferModel::moveToFinalName_data()
{
    QTest::addColumn<bool>("partial");  // the whole file is in the partial file
    QTest::addColumn<QString>("target"); // what stands at the target: "", "whole", "theirs", "folder"
    QTest::addColumn<QString>("choice"); // "overwrite": she chose to replace it; "changed": and changed it later
    QTest::addColumn<QString>("placedAs"); // the name the file took; empty: not placed
    QTest::newRow("nothing at the target") << true << "" << "" << "f.bin";
    QTest::newRow("the user's file at the target, she chose Overwrite") << true << "theirs" << "overwrite" << "f.bin";
    // The number goes before the suffix, and the first free one is taken: with "f (1).bin" also
    // present, the row further down expects "f (2).bin".
    QTest::newRow("the user's file at the target, never asked") << true << "theirs" << "" << "f (1).bin";
    // The consent covers the file as it was when she chose; a file changed since then counts as
    // one she was never asked about.
    QTest::newRow("the user's file, changed after her Overwrite") << true << "theirs" << "changed" << "f (1).bin";
    QTest::newRow("the user's file and one beside it") << true << "theirs and (1)" << "" << "f (2).bin";
    // Renamed, and the program ended before the record was stored.
    QTest::newRow("already under its name") << false << "whole" << "" << "f.bin";
    // Without a partial file, the target passes for the received one only if it is the whole of
    // it, 100 bytes in these rows. The user's file of 14 bytes does not, and even her Overwrite
    // does not turn it into a success.
    QTest::newRow("partial file gone, the user's file at the target") << false << "theirs" << "overwrite" << "";
    QTest::newRow("partial file gone, never asked") << false << "theirs" << "" << "";
    // A folder in the way is an error; no free name beside it is tried.
    QTest::newRow("a folder at the target") << true << "folder" << "" << "";
}

// The received file takes its name in one step, replacing only what the user chose to replace
// there; any other file stays, and the received one takes a free name beside it. What cannot be
// placed stays where it is, with the reason.
void tst_TransferModel::moveToFinalName()
{
    QFETCH(bool, partial);
    QFETCH(QString, target);
    QFETCH(QString, choice);
    QFETCH(QString, placedAs);
    const QString folder = m_dir.filePath(QStringLiteral("place/%1").arg(QTest::currentDataTag()));
    const QString path = folder + "/f.bin";
    const QByteArray received(100, 'r');
    TransferFile record;
    record.setFileName(path);
    record.totalBytes = received.size();
    record.transferredBytes = received.size();
    record.setPartialPath(path + ".part");
    if (partial)
        QVERIFY(transfertest::writeFile(record.partialPath(), received));
    // What must still stand at the target when the received file had to take another name.
    const QByteArray theirs = choice == QLatin1String("changed") ? "the user's own, changed" : "the user's own";
    if (target == QLatin1String("whole"))
        QVERIFY(transfertest::writeFile(path, received));
    else if (target.startsWith(QLatin1String("theirs")))
        QVERIFY(transfertest::writeFile(path, "the user's own"));
    else if (target == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(path));
    if (target == QLatin1String("theirs and (1)"))
        QVERIFY(transfertest::writeFile(folder + "/f (1).bin", "another of the user's"));
    // The choice has to be made between the two writes: after the user's file exists, and before
    // the "changed" row alters it. In the other order the test could not tell old consent from
    // new.
    if (!choice.isEmpty())
        record.replaceTarget();
    if (choice == QLatin1String("changed"))
        QVERIFY(transfertest::writeFile(path, theirs));
    // An empty string means success; otherwise it holds the reason shown to the user.
    const QString error = record.moveToFinalName();
    if (!placedAs.isEmpty()) {
        QCOMPARE(error, QString());
        QCOMPARE(transfertest::readFile(folder + "/" + placedAs), received);
        QCOMPARE(record.filePath(), folder + "/" + placedAs);
        // After placement the record points at the new name and has no partial path, so
        // writingPath() falls back to the file itself.
        QCOMPARE(record.partialPath(), QString());
        QCOMPARE(record.writingPath(), record.filePath());
        QVERIFY(!QFileInfo::exists(path + ".part"));
        if (placedAs != QLatin1String("f.bin"))
            QCOMPARE(transfertest::readFile(path), theirs);
        if (target == QLatin1String("theirs and (1)"))
            QCOMPARE(transfertest::readFile(folder + "/f (1).bin"), QByteArray("another of the user's"));
        return;
    }
    QVERIFY2(error.startsWith(QStringLiteral("cannot put \"f.bin\" in place: ")), qPrintable(error));
    // A failure leaves the record as it was, so that placing can be tried again with the same
    // paths.
    QCOMPARE(record.filePath(), path);
    QCOMPARE(record.partialPath(), path + ".part");
    if (target == QLatin1String("theirs"))
        QCOMPARE(transfertest::readFile(path), QByteArray("the user's own"));
    else
        QVERIFY(QFileInfo(path).isDir());
    if (partial)
        QCOMPARE(transfertest::readFile(path + ".part"), received);
    // With a partial file there are two entries, that file and the folder at the target; without
    // one only the user's file. Anything more would be a leftover of the failed attempt.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot).size(), partial ? 2 : 1);
}

// A file id is needed in each complete case. A plain file must also have exactly its size
// transferred, while a multi-part file goes by its parts: 3 of 3 with a byte count of 0 is
// complete, 2 of 3 with 100 bytes is not.
void tst_TransferModel::isComplete_data()
{
    QTest::addColumn<QString>("fileId");
    QTest::addColumn<bool>("multiPart");
    QTest::addColumn<qint64>("transferred");
    QTest::addColumn<int>("parts");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<qint64>("transferredAfter");
    QTest::addColumn<qint64>("size");
    QTest::newRow("all bytes, no file id") << "" << false << qint64(100) << 0 << false << qint64(100) << qint64(100);
    QTest::newRow("all bytes") << "f" << false << qint64(100) << 0 << true << qint64(100) << qint64(100);
    // 130 bytes for a file of 100 cannot be right, so the file is incomplete and the count falls
    // back to 0.
    QTest::newRow("more bytes than the size") << "f" << false << qint64(130) << 0 << false << qint64(0) << qint64(100);
    QTest::newRow("all parts") << "f" << true << qint64(0) << 3 << true << qint64(0) << qint64(100);
    QTest::newRow("some parts") << "f" << true << qint64(100) << 2 << false << qint64(100) << qint64(100);
    // An empty file has no bytes to wait for, so the file id alone decides.
    QTest::newRow("empty file, registered") << "f" << false << qint64(0) << 0 << true << qint64(0) << qint64(0);
    QTest::newRow("empty file, not registered") << "" << false << qint64(0) << 0 << false << qint64(0) << qint64(0);
}

void tst_TransferModel::isComplete()
{
    QFETCH(QString, fileId);
    QFETCH(bool, multiPart);
    QFETCH(qint64, transferred);
    QFETCH(int, parts);
    QFETCH(bool, complete);
    QFETCH(qint64, transferredAfter);
    QFETCH(qint64, size);
    TransferFile file;
    file.fileId = fileId;
    file.totalBytes = size;
    file.transferredBytes = transferred;
    file.isMultiPart = multiPart;
    // Set in each row, including those that are not multi-part, where it must have no influence.
    file.partsCount = 3;
    for (int p = 1; p <= parts; ++p)
        file.uploadedParts.insert(QString::number(p), QStringLiteral("e"));
    if (transferred > 100)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Transferred more bytes")));
    QCOMPARE(file.isComplete(), complete);
    // isComplete() may itself correct the count, which is why it is compared after the call.
    QCOMPARE(file.transferredBytes, transferredAfter);
}

// Taking the statistics also clears them, so a second take finds nothing. The report is keyed by
// the file's URL, and the second file, with no URL or figures, does not appear.
void tst_TransferModel::fileStatistics()
{
    Upload upload(m_site);
    const TransferFilePtr busy = addFile(&upload, QStringLiteral("/s/a"), QString());
    busy->url = QUrl(QStringLiteral("https://h/a"));
    busy->updateSpeedStatistics(1048576);
    busy->setStatistics(QVariantMap{{"rtt", 12}});
    addFile(&upload, QStringLiteral("/s/b"), QString());
    const QVariantMap report = takeFileStatistics(upload.fileList());
    QCOMPARE(report.keys(), QStringList({"https://h/a"}));
    const QVariantMap entry = report.value(QStringLiteral("https://h/a")).toMap();
    QCOMPARE(entry.value(QStringLiteral("rtt")).toInt(), 12);
    // 1048576 is 1024 * 1024, so the sample given above comes out as a peak of exactly 1.0.
    QCOMPARE(entry.value(QStringLiteral("mbpsBandwidthPeak")).toDouble(), 1.0);
    QVERIFY(takeFileStatistics(upload.fileList()).isEmpty());
}

void tst_TransferModel::statisticsFromADataPathThread()
{
    // A UDT worker hands its statistics over while the GUI thread takes them for a report.
    Upload upload(m_site);
    const TransferFilePtr file = addFile(&upload, QStringLiteral("/s/t"), QString());
    file->url = QUrl(QStringLiteral("https://h/t"));
    // Written by the worker and read by the loop below, so it has to be atomic; a plain bool would
    // be a data race.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 1; i <= 2000; ++i)
            file->setStatistics(QVariantMap{{"sample", i}});
        done = true;
    });
    int taken = 0;
    // Each take yields at most one entry, as there is one file. How many of the 2000 samples are
    // caught depends on how the threads interleave, so no exact number is expected.
    while (!done)
        taken += takeFileStatistics(upload.fileList()).size();
    worker.join();
    // Picks up what the worker set after the loop's last take. If the worker was done before the
    // loop began, this is the only take, and it still guarantees at least one.
    taken += takeFileStatistics(upload.fileList()).size();
    QVERIFY(taken >= 1);
    QVERIFY(takeFileStatistics(upload.fileList()).isEmpty());
}

// Supplies a main() with a QCoreApplication; the tests that wait for a status change need its
// event loop.
QTEST_GUILESS_MAIN(tst_TransferModel)
#include "tst_TransferModel.moc"
