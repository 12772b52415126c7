/*
 * Checks how a transfer is turned into the maps that two peers exchange, and how those maps are
 * read back. Each test builds an Upload or Download on the shared test site, fills its files
 * through addFile, has PeerMaps make an offer or a progress report, and compares single keys of
 * the result. Where the wire format matters, the map first goes through JSON text, so values
 * arrive as the other side would get them. The last test leaves the maps and feeds confirmations
 * to an upload directly. History and site are made once, before the first test, and deleted after
 * the last.
 */
#include "TestTransferSite.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/PeerMaps.h"
#include "Xhr/Transfers/RemoteInfo.h"
#include "Xhr/Transfers/TransfersHistory.h"
#include "Xhr/Transfers/Upload.h"
#include "utils/QtJson.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {
// The C++ text "\\40" is a single backslash followed by 40, the XMPP escape for "@" inside the
// user part of an address. The one real "@" separates that user part from the domain.
const QString bob = QStringLiteral("bob\\40example.com@halvoren.com");
const QString carol = QStringLiteral("carol\\40example.com@halvoren.com");
const QString alice = QStringLiteral("alice\\40example.com@halvoren.com");

// The transfer and the caller share the returned file, so a test can still change its fields after
// the append and see them in the next map. relativePath is the folder alone: "shots" with
// ".../clip.mov" gives the key "shots/clip.mov".
TransferFilePtr addFile(Transfer* transfer, const QString& path, const QString& relativePath, qint64 size = 100)
{
    auto file = std::make_shared<TransferFile>(transfer);
    file->setFileName(path);
    file->setRelativePath(relativePath);
    file->totalBytes = size;
    transfer->appendFile(file);
    return file;
}

// What travels: the map as JSON text and back.
QVariantMap throughJson(const QVariantMap& map)
{
    // The error is not looked at: text that did not parse into a map would give an empty one here,
    // and the comparisons that follow would fail on the missing keys.
    QJsonParseError error{};
    return QtJson::parse(QString::fromUtf8(QtJson::serialize(map)), error).toMap();
}
} // namespace

// Qt Test pairs each slot with the slot of the same name ending in _data and runs it once per row;
// slots without such a partner run once. Transfers are local to a test, so only the history and
// the site carry over from one test to the next.
class tst_PeerMaps : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void offeredFile_data();
    void offeredFile();
    void offerOfAnUpload_data();
    void offerOfAnUpload();
    void reportsOfBothSides();
    void reportTravelsAndReadsBack();
    void transferIdKey_data();
    void transferIdKey();
    void samePeer_data();
    void samePeer();
    void confirmationFromARecipient();

private:
    // Removed with the test object, thus after cleanupTestCase has deleted the history whose file
    // lies in it.
    QTemporaryDir m_dir;
    // Null until initTestCase has run, so the deletes in cleanupTestCase do no harm if setup stops
    // at its check.
    TransfersHistory* m_history = nullptr;
    TransferSite* m_site = nullptr;
};

void tst_PeerMaps::initTestCase()
{
    m_history = new TransfersHistory;
    QVERIFY(m_history->openFile(m_dir.filePath(QStringLiteral("transfers"))));
    m_site = new TestTransferSite(nullptr);
}

void tst_PeerMaps::cleanupTestCase()
{
    delete m_site;
    delete m_history;
}

void tst_PeerMaps::offeredFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("relativePath");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("offeredUrl");
    // The slash between folder and file name is written %2F, which keeps "shots/clip.mov" one
    // segment of the URL path.
    const QString stored = QStringLiteral("s3://b1/f9/p2p-upload/100/shots%2Fclip.mov");
    // A file without a URL is offered with the placeholder, so the entry still has a url to show.
    QTest::newRow("nested, no storage URL yet") << "/home/a/data/clip.mov" << "shots" << "" << "shots/clip.mov"
                                                << "clip.mov" << PeerMaps::placeholderUrl;
    QTest::newRow("storage URL kept") << "/home/a/data/clip.mov" << "shots" << stored << "shots/clip.mov" << "clip.mov"
                                      << stored;
    QTest::newRow("no folder") << "/home/a/clip.mov" << "" << "" << "clip.mov" << "clip.mov" << PeerMaps::placeholderUrl;
    // Both kinds of slash separate, and empty parts are dropped: the path splits into C:, media, x
    // and a.mov, so the trailing backslash does not make the name empty. The folder "x" comes from
    // relativePath, not from the path.
    QTest::newRow("backslashes, empty parts") << "C:\\media\\\\x\\a.mov\\" << "x" << "" << "x/a.mov" << "a.mov"
                                              << PeerMaps::placeholderUrl;
    // Cutting at the last separator would leave an empty name or a bare "C:"; a drive root is its
    // own last part instead, backslash included.
    QTest::newRow("drive root stays whole") << "C:\\" << "" << "" << "C:\\" << "C:\\" << PeerMaps::placeholderUrl;
    QTest::newRow("bare drive") << "D:" << "" << "" << "D:" << "D:" << PeerMaps::placeholderUrl;
}

// Keyed and named by the last part of the local path; the offer starts the recipient at 0 and
// carries none of the sender's part bookkeeping.
void tst_PeerMaps::offeredFile()
{
    QFETCH(QString, path);
    QFETCH(QString, relativePath);
    QFETCH(QString, url);
    QFETCH(QString, key);
    QFETCH(QString, fileName);
    QFETCH(QString, offeredUrl);
    Upload upload(m_site);
    upload.setName(QStringLiteral("Set"));
    const TransferFilePtr file = addFile(&upload, path, relativePath, 5000);
    file->url = QUrl(url);
    // Deliberately not 0: the offer has to reset the count, and a file that had sent nothing could
    // not show that.
    file->transferredBytes = 1234;
    file->fileId = QStringLiteral("f9");
    file->bucketId = QStringLiteral("b1");
    file->setMd5Checksum(QStringLiteral("0123abcd"));
    // These four fields describe how the sender cut the file into parts; they are set so that
    // their absence from the entry below proves something.
    file->isMultiPart = true;
    file->partsCount = 3;
    file->partSize = 2000;
    file->uploadedParts = QVariantMap{{"1", "etag"}};
    file->setFileMetadata(QVariantMap{{"camera", "A"}});
    // A second file with its own key, so the entry has to be found by key and not by being the
    // only one.
    addFile(&upload, QStringLiteral("/elsewhere/other.bin"), QString());

    const QVariantMap files = PeerMaps::downloadRequest(&upload, alice).value("files").toMap();
    QVERIFY2(files.contains(key), qPrintable(files.keys().join(", ")));
    const QVariantMap entry = files.value(key).toMap();
    QCOMPARE(entry.value("fileName").toString(), fileName);
    QCOMPARE(entry.value("url").toString(), offeredUrl);
    QCOMPARE(entry.value("transferredBytes").toLongLong(), 0);
    QCOMPARE(entry.value("relativePath").toString(), relativePath);
    QCOMPARE(entry.value("totalBytes").toLongLong(), 5000);
    QCOMPARE(entry.value("MD5Checksum").toString(), QStringLiteral("0123abcd"));
    QCOMPARE(entry.value("fileId").toString(), QStringLiteral("f9"));
    QCOMPARE(entry.value("bucketId").toString(), QStringLiteral("b1"));
    QCOMPARE(entry.value("fileMetadata").toMap().value("camera").toString(), QStringLiteral("A"));
    // Only the presence of these keys is checked, not their values; the failure message is the
    // name of the key.
    for (const char* kept : {"originalFileName", "k7elementId", "k7FileId", "k7AgencyId", "effectiveUrlString", "complete"})
        QVERIFY2(entry.contains(kept), kept);
    for (const char* left : {"objectName", "pk", "uploadedParts", "isMultiPart", "partsCount", "partSize",
                             "segDownloadProgress", "uploadedPartsColumn", "fileMetadataColumn",
                             "segDownloadProgressColumn"})
        QVERIFY2(!entry.contains(left), left);
}

void tst_PeerMaps::offerOfAnUpload_data()
{
    QTest::addColumn<int>("fileCount");
    QTest::addColumn<QVariantMap>("formData");
    QTest::addColumn<QString>("offeredName");
    // The file count decides the form of the name: one file turns "Holiday" into "/Holiday", two
    // leave it as it is.
    QTest::newRow("one file: its name as a path") << 1 << QVariantMap() << "/Holiday";
    QTest::newRow("two files, with a form") << 2 << QVariantMap{{"_outputFormat", "csv"}} << "Holiday";
}

void tst_PeerMaps::offerOfAnUpload()
{
    QFETCH(int, fileCount);
    QFETCH(QVariantMap, formData);
    QFETCH(QString, offeredName);
    Upload upload(m_site);
    upload.setName(QStringLiteral("Holiday"));
    upload.setDescription(QStringLiteral("for you"));
    // Milliseconds, too large for 32 bits. The odd 123 at the end would expose a value cut to
    // seconds or rounded on its way through JSON.
    upload.setStarted(1700000000123);
    upload.setIsS3Transfer(true);
    upload.setFormData(formData);
    // The recipient is bob while the request below is made with alice: the second argument of
    // downloadRequest is who sends, and comes back as "sender".
    upload.setRecipients({{bob, QVariantMap()}});
    // The names f0.bin and f1.bin have to differ, because files are keyed by name and equal ones
    // would collapse into one entry.
    for (int i = 0; i < fileCount; ++i)
        addFile(&upload, QStringLiteral("/send/f%1.bin").arg(i), QString(), 10 + i);

    const QVariantMap request = throughJson(PeerMaps::downloadRequest(&upload, alice));
    QCOMPARE(request.value("sender").toString(), alice);
    QCOMPARE(request.value("status").toString(), QStringLiteral("pending"));
    QCOMPARE(request.value("name").toString(), offeredName);
    QCOMPARE(request.value("description").toString(), QStringLiteral("for you"));
    QCOMPARE(request.value("started").toLongLong(), 1700000000123);
    QCOMPARE(request.value("uniqueID").toString(), upload.uniqueID().toString());
    QVERIFY(request.value("uniqueID").toString().startsWith('{'));
    QCOMPARE(request.value("isS3Transfer").toBool(), true);
    // An empty form leaves the key out altogether. The next comparison holds in both rows, since a
    // missing key reads as an empty map.
    QCOMPARE(request.contains("formData"), !formData.isEmpty());
    QCOMPARE(request.value("formData").toMap(), formData);
    QCOMPARE(request.value("files").toMap().size(), fileCount);

    // The sender's own view, which the recipient keeps as its remote information.
    const QVariantMap remote = request.value("remoteInfo").toMap();
    // Seen from the reader: an upload writes "download" here, and a download writes "upload".
    QCOMPARE(remote.value("transferType").toString(), QStringLiteral("download"));
    QCOMPARE(remote.value("uniqueID").toString(), upload.uniqueID().toString());
    QCOMPARE(remote.value("started").toLongLong(), 1700000000123);
    // Each of the three maps has an entry per file, even though no checksum or file id was set on
    // these files.
    QCOMPARE(remote.value("remoteProgress").toMap().size(), fileCount);
    QCOMPARE(remote.value("remoteMD5Update").toMap().size(), fileCount);
    QCOMPARE(remote.value("remoteFileIdUpdate").toMap().size(), fileCount);
    QVERIFY(!remote.contains("objectName"));
    QVERIFY(remote.contains("remoteStatusID") && remote.contains("remoteElapsedMSecs")
            && remote.contains("usedProtocol") && remote.contains("remoteErrorString"));
}

// An upload reports its checksums and file ids, a download only its progress; statistics go
// out once.
void tst_PeerMaps::reportsOfBothSides()
{
    Upload upload(m_site);
    // Started five seconds ago, so totalTime can be checked against a lower bound; an exact value
    // would depend on how fast the test runs.
    upload.setStarted(QDateTime::currentMSecsSinceEpoch() - 5000);
    const TransferFilePtr sent = addFile(&upload, QStringLiteral("/send/a.bin"), QStringLiteral("x/y"), 300);
    addFile(&upload, QStringLiteral("/send/b.bin"), QString(), 700);
    sent->transferredBytes = 120;
    sent->setMd5Checksum(QStringLiteral("feed"));
    sent->fileId = QStringLiteral("f-1");
    sent->url = QUrl(QStringLiteral("s3://b/f-1/p2p-upload/300/x%2Fy%2Fa.bin"));
    sent->setStatistics(QVariantMap{{"retries", 2}});

    QVariantMap report = PeerMaps::progressReport(&upload);
    QCOMPARE(report.value("transferType").toString(), QStringLiteral("download"));
    QCOMPARE(report.value("totalBytes").toLongLong(), 1000);
    QVERIFY(report.value("totalTime").toLongLong() >= 5000);
    QCOMPARE(report.value("transferSpeed").toLongLong(), 0);
    QVERIFY(!report.contains("reservation"));
    // The int literals match the 64-bit counts because QVariant compares numbers by value. A file
    // that has sent nothing is listed with 0, not left out.
    QCOMPARE(report.value("remoteProgress").toMap(), (QVariantMap{{"x/y/a.bin", 120}, {"b.bin", 0}}));
    QCOMPARE(report.value("remoteMD5Update").toMap().value("x/y/a.bin").toString(), QStringLiteral("feed"));
    QCOMPARE(report.value("remoteFileIdUpdate").toMap().value("x/y/a.bin").toString(), QStringLiteral("f-1"));
    const QVariantMap performance = report.value("performanceData").toMap();
    // Statistics are keyed by the file's URL, unlike the other maps, which use the relative path.
    // The second file has no statistics and so no entry.
    QCOMPARE(performance.keys(), QStringList{sent->url.toString()});
    QCOMPARE(performance.first().toMap().value("retries").toInt(), 2);
    // Making a report changes the upload: the first call hands the statistics out and the second
    // finds none. An extra progressReport call before the first one above would break the checks
    // on performanceData.
    QVERIFY(!PeerMaps::progressReport(&upload).contains("performanceData"));

    Download download(m_site);
    download.setUniqueID(QUuid::createUuid());
    addFile(&download, QStringLiteral("/in/a.bin"), QStringLiteral("x/y"), 300)->transferredBytes = 300;
    report = PeerMaps::progressReport(&download);
    QCOMPARE(report.value("transferType").toString(), QStringLiteral("upload"));
    QCOMPARE(report.value("uniqueID").toString(), download.uniqueIDText());
    QCOMPARE(report.value("remoteProgress").toMap(), (QVariantMap{{"x/y/a.bin", 300}}));
    QVERIFY(report.value("remoteMD5Update").toMap().isEmpty());
    QVERIFY(report.value("remoteFileIdUpdate").toMap().isEmpty());
    // A missing key would also read as an empty map, so the presence of the key is checked on its
    // own.
    QVERIFY(report.contains("remoteMD5Update"));
}

// A report read on the other side gives back what the reporting transfer holds, texts turned
// into values; keys that are no remote information are ignored.
void tst_PeerMaps::reportTravelsAndReadsBack()
{
    Download download(m_site);
    download.setUniqueID(QUuid::createUuid());
    download.setStarted(1700000000000);
    download.setErrorString(QStringLiteral("disk full"));
    download.setProtocol(1);
    addFile(&download, QStringLiteral("/in/a.bin"), QString(), 300)->transferredBytes = 77;
    download.changeStatus(TransferStatus(TransferStatus::Paused));
    QVariantMap report = throughJson(PeerMaps::progressReport(&download));
    report.insert("location", QVariantMap{{"latitude", 1.5}, {"longitude", 2.5}});

    const RemoteInfo_Data read = PeerMaps::readReport(report);
    QCOMPARE(read.transferType, int(TransferType::kUpload));
    QCOMPARE(read.uniqueID, download.uniqueID());
    QCOMPARE(read.remoteStatus.id, int(TransferStatus::Paused));
    QCOMPARE(read.remoteErrorString, QStringLiteral("disk full"));
    QCOMPARE(read.usedProtocol, 1);
    QCOMPARE(read.started, qint64(1700000000000));
    QCOMPARE(read.remoteProgress.value("a.bin").toLongLong(), 77);

    // Unusable texts do not make the reading fail: an unknown kind becomes kUnknown and a
    // malformed id the null id, which callers have to test for.
    const RemoteInfo_Data junk = PeerMaps::readReport(
        QVariantMap{{"transferType", "sideways"}, {"uniqueID", "not an id"}, {"remoteStatus", 4}});
    QCOMPARE(junk.transferType, int(TransferType::kUnknown));
    QVERIFY(junk.uniqueID.isNull());
}

void tst_PeerMaps::transferIdKey_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("key");
    const QString braced = QStringLiteral("{6f1c2b3a-0d4e-4f5a-9b8c-7d6e5f4a3b2c}");
    QTest::newRow("braced") << braced << braced;
    // Ids may arrive with or without braces; both give the one braced, lower-case text, so the
    // result can serve as a lookup key.
    QTest::newRow("unbraced") << "6f1c2b3a-0d4e-4f5a-9b8c-7d6e5f4a3b2c" << braced;
    QTest::newRow("upper case, spaces") << " {6F1C2B3A-0D4E-4F5A-9B8C-7D6E5F4A3B2C} " << braced;
    // Text that is no UUID gives an empty key, not the text itself.
    QTest::newRow("a number") << "42" << "";
    QTest::newRow("empty") << "" << "";
}

void tst_PeerMaps::transferIdKey()
{
    QFETCH(QString, text);
    QFETCH(QString, key);
    QCOMPARE(PeerMaps::transferIdKey(text), key);
}

void tst_PeerMaps::samePeer_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");
    QTest::newRow("same") << bob << bob << true;
    QTest::newRow("case") << bob << "Bob\\40Example.com@halvoren.com" << true;
    // What follows the "/" names one connected client of the same user and does not count in the
    // comparison.
    QTest::newRow("with a resource") << bob << bob + "/Halvoren-1" << true;
    QTest::newRow("another user") << bob << carol << false;
    // An empty address matches nothing, not even another empty one, so two unknown peers are not
    // taken for the same person.
    QTest::newRow("empty") << "" << "" << false;
}

void tst_PeerMaps::samePeer()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, same);
    QCOMPARE(PeerMaps::samePeer(a, b), same);
}

// Only a recipient's confirmation moves its side to running.
void tst_PeerMaps::confirmationFromARecipient()
{
    Upload upload(m_site);
    upload.setName(QStringLiteral("Confirmed"));
    // Bob starts as paused so that a move to running shows; carol starts with no status and has to
    // keep it.
    upload.setRecipients({{bob, QVariantMap{{"remoteStatus", "paused"}}}, {carol, QVariantMap()}});
    QSignalSpy changed(&upload, &Transfer::propsChanged);
    const QUuid theirs = QUuid::createUuid();

    // True comes back even though alice is no recipient, so the result does not tell whether
    // anything changed; bob's status and the signal count do.
    QVERIFY(upload.downloadConfirmed(alice, theirs.toString()));
    RemoteInfo_Data info;
    QVERIFY(upload.getRemoteInfo(bob, info));
    QCOMPARE(info.remoteStatus.id, int(TransferStatus::Paused));
    QCOMPARE(changed.count(), 0);

    QVERIFY(upload.downloadConfirmed(bob, theirs.toString()));
    QVERIFY(upload.getRemoteInfo(bob, info));
    QCOMPARE(info.remoteStatus.id, int(TransferStatus::Running));
    // The id in the confirmation is the recipient's own, and it is kept with that recipient's
    // information.
    QCOMPARE(info.uniqueID, theirs);
    QVERIFY(upload.getRemoteInfo(carol, info));
    QCOMPARE(info.remoteStatus.id, int(TransferStatus::NoStatus));
    // Counted over the whole test: one signal for bob's confirmation and none for the one from
    // alice.
    QCOMPARE(changed.count(), 1);
    QVERIFY(upload.hasRow());
}

// The class with Q_OBJECT is declared in a source file, so the generated moc code has to be
// included after it.
QTEST_MAIN(tst_PeerMaps)
#include "tst_PeerMaps.moc"
