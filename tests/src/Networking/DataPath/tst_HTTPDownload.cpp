#include "ActionRun.h"
#include "Networking/DataPath/HTTPDownload.h"
#include "StorageFixture.h"
#include "TempFileData.h"
#include "shipworks.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QtTest>

namespace {
const qint64 MiB = 1048576;

// Defaults let a small file travel as one segment; a chunk of -1 means that a segment is asked for
// in a single request.
struct Layout {
    int segments = 6;
    qint64 minBytes = 5 * MiB;
    qint64 chunk = -1;
};

// A download whose configuration comes from the test rather than the engine.
class ConfiguredDownload : public HTTPDownload {
public:
    ConfiguredDownload(QNetworkAccessManager* manager, TransferProtocol mode, const Layout& layout = Layout())
        : HTTPDownload(manager, mode), m_layout(layout)
    {
    }

protected:
    int maxSegments() const override { return m_layout.segments; }
    qint64 minSegmentBytes() const override { return m_layout.minBytes; }
    qint64 downloadChunkSize() const override { return m_layout.chunk; }

private:
    Layout m_layout;
};

// One download with spies on its four signals.
using DownloadRun = ActionRun<ConfiguredDownload>;

// Shared by captureLog() and the test that installs it. Only the main thread appends, so the list
// needs no lock.
QStringList s_log;
QtMessageHandler s_previousHandler = nullptr;
// The engine's lines: the stand-in logs from its own threads what it received.
void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (QThread::currentThread() == QCoreApplication::instance()->thread())
        s_log.append(message);
    // Passing the message on keeps QtTest's own output and message handling working while the
    // capture is installed.
    if (s_previousHandler)
        s_previousHandler(type, context, message);
}

// The ranges of the segment requests (the one-byte size probe left out), sorted.
QStringList segmentRanges(StorageFixture& fixture)
{
    QStringList ranges;
    for (const RecordedRequest& request : fixture.requests("GET")) {
        const QByteArray range = request.header("Range");
        if (range != "bytes=0-0")
            ranges.append(QString::fromLatin1(range));
    }
    // Segments are requested side by side and may arrive in any order, so the list is sorted by
    // start. The start is compared as a number: as text, "bytes=12582912-" would come before
    // "bytes=6291456-".
    std::sort(ranges.begin(), ranges.end(), [](const QString& a, const QString& b) {
        return a.section('=', 1).section('-', 0, 0).toLongLong() < b.section('=', 1).section('-', 0, 0).toLongLong();
    });
    return ranges;
}

// The storage's record of the GET that asked for this range and announced a body of this size
// (a late record of an earlier test cannot match).
StorageRoutes::Served servedFor(StorageFixture& fixture, const QByteArray& range, qint64 bodyBytes)
{
    for (const StorageRoutes::Served& served : fixture.storage().served()) {
        if (served.range == range && served.bodyBytes == bodyBytes)
            return served;
    }
    // The server may record an answer only after the client has moved on, so callers poll with
    // QTRY_VERIFY until the size matches, and an empty record means not yet.
    return StorageRoutes::Served();
}
} // namespace

class tst_HTTPDownload : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void segmentLayouts_data();
    void segmentLayouts();
    void requestsCarryTheDownloadHeaders();
    void zeroByteFile();
    void resumesSavedSegments_data();
    void resumesSavedSegments();
    void probeCorrectsTheSize_data();
    void probeCorrectsTheSize();
    void segmentFailureEndsOnce_data();
    void segmentFailureEndsOnce();
    void answerMustMatchTheRange_data();
    void answerMustMatchTheRange();
    void probeIsAbandonedAfterItsHeaders();
    void bodyCutShortIsContinued();
    void shortDiskWriteFailsTheFile();
    void unopenableFileFails();
    void largerLocalFileIsTrimmed();
    void effectiveUrlIsUsed();
    void signedUrlsAreLoggedWithoutQuery();
    void abortDuringProbe();
    void abortDuringOffer();
    void abortDuringSegments();
    void savedProgressIsOnDisk();
    void abortIsIdempotent();
    void upgradeOffer_data();
    void upgradeOffer();
    void segmentHeaderTimeout();
    void probeTimeoutContinues();
    void stalledSegmentRestartsWhereItStopped();

private:
    // Writes the content into the storage under this name and returns the local file to download
    // it into. A negative recordSize means the true size; another value lets the file's record
    // disagree with the server.
    std::shared_ptr<TempFileData> makeFile(const QString& name, const QByteArray& content, qint64 recordSize = -1);
    void verifyDownloaded(const std::shared_ptr<TempFileData>& file, const QString& name);
    // Keeps the event loop running for 300 ms, so that a second finished signal or an unwanted
    // extra request has time to show before the counts are compared again.
    void settle() { QTest::qWait(300); }

    StorageFixture m_fixture;
    QNetworkAccessManager m_manager;
    int m_fileCounter = 0;
};

void tst_HTTPDownload::initTestCase()
{
    QVERIFY(m_fixture.start());
}

void tst_HTTPDownload::cleanupTestCase()
{
    m_fixture.stop();
}

void tst_HTTPDownload::init()
{
    m_fixture.reset();
    // A fresh connection pool: a connection the stand-in cut must not affect the next test.
    m_manager.clearConnectionCache();
}

std::shared_ptr<TempFileData> tst_HTTPDownload::makeFile(const QString& name, const QByteArray& content,
                                                         qint64 recordSize)
{
    if (!StorageFixture::writeFile(m_fixture.storage().filePath(name), content))
        return nullptr;
    // The counter gives each download its own local path ("cut1", then "cut2"), so a file left by
    // an earlier test or row is never taken for something to resume.
    auto file = std::make_shared<TempFileData>(m_fixture.localPath(name + QString::number(++m_fileCounter)));
    file->url = m_fixture.urlFor(name);
    file->totalBytes = recordSize >= 0 ? recordSize : content.size();
    return file;
}

void tst_HTTPDownload::verifyDownloaded(const std::shared_ptr<TempFileData>& file, const QString& name)
{
    const QByteArray expected = StorageFixture::readFile(m_fixture.storage().filePath(name));
    const QByteArray actual = StorageFixture::readFile(file->filePath());
    // Sizes are compared first because they read well in a failure message. The contents go
    // through QVERIFY, which does not try to print megabytes of data.
    QCOMPARE(actual.size(), expected.size());
    QVERIFY(actual == expected);
}

void tst_HTTPDownload::segmentLayouts_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("segments");
    QTest::addColumn<qint64>("minBytes");
    QTest::addColumn<qint64>("chunk");
    QTest::addColumn<QStringList>("ranges");
    QTest::addColumn<int>("segmentCount");

    // 12 MiB holds two whole minimum segments of 5 MiB, so the file is split into two halves of
    // 6291456 bytes rather than six parts.
    QTest::newRow("12 MiB in two segments") << 12 * MiB << 6 << 5 * MiB << qint64(-1)
                                            << QStringList{"bytes=0-6291455", "bytes=6291456-12582911"} << 2;
    QStringList hundred;
    // 100 MiB would allow 20 segments of 5 MiB, so the limit of 6 applies: 104857600 / 6 rounded
    // up is 17476267. The last segment starts at 87381335 and is two bytes shorter than the
    // others.
    for (qint64 start = 0; start < 100 * MiB; start += 17476267)
        hundred << QStringLiteral("bytes=%1-%2").arg(start).arg(std::min(start + 17476267, 100 * MiB) - 1);
    QTest::newRow("100 MiB at the segment limit") << 100 * MiB << 6 << 5 * MiB << qint64(-1) << hundred << 6;
    // Chunks divide the requests, not the segments: 3 MiB is below the minimum for two segments,
    // so one segment asks three times for 1 MiB and one entry is saved.
    QTest::newRow("3 MiB in 1 MiB chunks") << 3 * MiB << 6 << 5 * MiB << MiB
                                           << QStringList{"bytes=0-1048575", "bytes=1048576-2097151",
                                                          "bytes=2097152-3145727"}
                                           << 1;
    QTest::newRow("small file") << qint64(1000) << 6 << 5 * MiB << qint64(-1) << QStringList{"bytes=0-999"} << 1;
    // A limit of 0 segments and a minimum of 0 bytes must neither divide by zero nor plan nothing;
    // one segment takes the whole file.
    QTest::newRow("no segments and no minimum configured")
        << qint64(5000) << 0 << qint64(0) << qint64(-1) << QStringList{"bytes=0-4999"} << 1;
    // 10 bytes in 3 segments: the length is rounded up to 4, which leaves 2 bytes for the last
    // one.
    QTest::newRow("uneven split") << qint64(10) << 3 << qint64(1) << qint64(-1)
                                  << QStringList{"bytes=0-3", "bytes=4-7", "bytes=8-9"} << 3;
}

void tst_HTTPDownload::segmentLayouts()
{
    QFETCH(qint64, size);
    QFETCH(int, segments);
    QFETCH(qint64, minBytes);
    QFETCH(qint64, chunk);
    QFETCH(QStringList, ranges);
    QFETCH(int, segmentCount);

    auto file = makeFile(QStringLiteral("layout"), StorageFixture::pattern(size, static_cast<quint32>(size)));
    QVERIFY(file);
    DownloadRun run(&m_manager, TransferProtocolHTTP, Layout{segments, minBytes, chunk});
    QVERIFY(run.action.start(file));
    QTRY_COMPARE_WITH_TIMEOUT(run.finished.count(), 1, 60000);
    QCOMPARE(run.finishedCode(), 0);
    QCOMPARE(run.finishedText(), QString());
    QCOMPARE(run.errors.count(), 0);
    verifyDownloaded(file, QStringLiteral("layout"));
    QCOMPARE(segmentRanges(m_fixture), ranges);

    // Every segment is saved as complete, and the last progress is the whole file.
    QCOMPARE(file->segDownloadProgress.size(), segmentCount);
    qint64 saved = 0;
    for (const QVariant& value : file->segDownloadProgress)
        saved += value.toLongLong();
    QCOMPARE(saved, size);
    QVERIFY(!run.progress.isEmpty());
    // The progress signal carries the transferred bytes as argument 1 and the total as argument 2;
    // both have to end at the file size.
    QCOMPARE(run.progress.last().at(1).toLongLong(), size);
    QCOMPARE(run.progress.last().at(2).toLongLong(), size);
    QVERIFY(!run.action.isRunning());
}

void tst_HTTPDownload::requestsCarryTheDownloadHeaders()
{
    auto file = makeFile(QStringLiteral("headers"), StorageFixture::pattern(100));
    DownloadRun run(&m_manager, TransferProtocolHTTP);
    QVERIFY(run.action.start(file));
    QTRY_COMPARE(run.finished.count(), 1);
    const QList<RecordedRequest> gets = m_fixture.requests("GET");
    // A file of 100 bytes needs the probe and one segment, and both must carry the same headers.
    QCOMPARE(gets.size(), 2);
    QCOMPARE(gets.first().header("Range"), QByteArray("bytes=0-0"));
    for (const RecordedRequest& request : gets) {
        QCOMPARE(request.header("User-Agent"), shipworks::UserAgent().toUtf8());
        QCOMPARE(request.header("Connection").toLower(), QByteArray("keep-alive"));
        QCOMPARE(request.header("Pragma"), QByteArray("no-cache"));
        QCOMPARE(request.header("Cache-Control"), QByteArray("no-cache"));
    }
}

void tst_HTTPDownload::zeroByteFile()
{
    auto file = makeFile(QStringLiteral("empty"), QByteArray());
    DownloadRun run(&m_manager, TransferProtocolHTTP);
    QVERIFY(run.action.start(file));
    QTRY_COMPARE(run.finished.count(), 1);
    QCOMPARE(run.finishedCode(), 0);
    QVERIFY(QFileInfo::exists(file->filePath()));
    QCOMPARE(QFileInfo(file->filePath()).size(), qint64(0));
    // With nothing to fetch no segment request may go out, yet the local file must exist, because
    // whoever asked for the download expects an empty file and not a missing one.
    QVERIFY(segmentRanges(m_fixture).isEmpty());
    settle();
    QCOMPARE(run.finished.count(), 1);
}

void tst_HTTPDownload::resumesSavedSegments_data()
{
    // Keys are segment numbers counted from 1, values the bytes done from the start of that
    // segment. The number of entries also fixes the segment size: three entries over 3000 bytes
    // make 1000 each.
    QTest::addColumn<QVariantMap>("saved");
    QTest::addColumn<qint64>("transferred");
    QTest::addColumn<qint64>("localBytes"); // of the source already in the local file
    QTest::addColumn<QStringList>("ranges");
    QTest::addColumn<QVariantMap>("finalMap");

    const QVariantMap threeComplete{{"1", 1000}, {"2", 1000}, {"3", 1000}};
    // 3000 bytes in three segments of 1000, whatever the configuration says now.
    QTest::newRow("three saved segments")
        << QVariantMap{{"1", 400}, {"2", 1000}, {"3", 0}} << qint64(0) << qint64(3000)
        << QStringList{"bytes=400-999", "bytes=2000-2999"} << threeComplete;
    // 5000 bytes cannot be done in a segment of 1000, so the value counts as 0 and segment 2 is
    // fetched again from its start, while its neighbours are kept.
    QTest::newRow("inconsistent value restarts its segment")
        << QVariantMap{{"1", 1000}, {"2", 5000}, {"3", 1000}} << qint64(0) << qint64(3000)
        << QStringList{"bytes=1000-1999"} << threeComplete;
    // The local file ends at 1500. Segment 2 covers 1000-1999 and so has 500 bytes on disk, and
    // segment 3 has none, although the map calls both complete.
    QTest::newRow("progress beyond the local file is not believed")
        << QVariantMap{{"1", 1000}, {"2", 1000}, {"3", 1000}} << qint64(0) << qint64(1500)
        << QStringList{"bytes=1500-1999", "bytes=2000-2999"} << threeComplete;
    // Without a map, transferredBytes stands for one unbroken piece from the start of the file.
    // The rest is planned from the configuration, here a single segment, whose final entry counts
    // the 1200 bytes already there.
    QTest::newRow("contiguous resume without saved segments")
        << QVariantMap() << qint64(1200) << qint64(1200) << QStringList{"bytes=1200-2999"}
        << QVariantMap{{"1", 3000}};
    // The map and the local file agree on all 3000 bytes, so the download must succeed with no
    // segment request.
    QTest::newRow("everything present") << QVariantMap{{"1", 1000}, {"2", 1000}, {"3", 1000}} << qint64(0)
                                        << qint64(3000) << QStringList() << threeComplete;
}

void tst_HTTPDownload::resumesSavedSegments()
{
    QFETCH(QVariantMap, saved);
    QFETCH(qint64, transferred);
    QFETCH(qint64, localBytes);
    QFETCH(QStringList, ranges);
    QFETCH(QVariantMap, finalMap);

    const QByteArray source = StorageFixture::pattern(3000, 7);
    auto file = makeFile(QStringLiteral("resume"), source);
    // What an earlier run wrote: the source's own bytes where they were saved, zeros elsewhere.
    QByteArray local = source.left(static_cast<int>(localBytes));
    if (!saved.isEmpty()) {
        for (int g = 1; g <= 3; ++g) {
            const qint64 done = saved.value(QString::number(g)).toLongLong();
            // Zeroes what the map does not claim as done: with {"1": 400} that is bytes 400-999. A
            // range the download wrongly skips then shows up as zeros in verifyDownloaded(). The
            // inner min() keeps the impossible value 5000 from running past its segment.
            for (qint64 i = (g - 1) * 1000 + std::min<qint64>(done, 1000); i < g * 1000 && i < localBytes; ++i)
                local[static_cast<int>(i)] = 0;
        }
    }
    QVERIFY(StorageFixture::writeFile(file->filePath(), local));
    file->segDownloadProgress = saved;
    file->transferredBytes = transferred;

    // The configuration would plan a single segment; the saved map decides.
    DownloadRun run(&m_manager, TransferProtocolHTTP, Layout{1, 1, -1});
    QVERIFY(run.action.start(file));
    QTRY_COMPARE(run.finished.count(), 1);
    QCOMPARE(run.finishedCode(), 0);
    QCOMPARE(segmentRanges(m_fixture), ranges);
    verifyDownloaded(file, QStringLiteral("resume"));
    // The finished map keeps the segments it was resumed with, so the three-entry rows must not
    // end as one entry of 3000.
    QCOMPARE(file->segDownloadProgress, finalMap);
}

void tst_HTTPDownload::probeCorrectsTheSize_data()
{
    QTest::addColumn<qint64>("recordSize");
    QTest::addColumn<QByteArray>("probeRange"); // a scripted probe answer; empty: the real one
    QTest::addColumn<qint64>("expectedSize");
    QTest::addColumn<int>("code");

    QTest::newRow("record too small") << qint64(4000) << QByteArray() << qint64(5000) << 0;
    // The probe's total of 5000 replaces the record's 6000 before the segments are planned;
    // otherwise the last range would reach past the end of the file.
    QTest::newRow("record too large") << qint64(6000) << QByteArray() << qint64(5000) << 0;
    QTest::newRow("total of 0 changes nothing") << qint64(5000) << QByteArray("bytes 0-0/0") << qint64(5000) << 0;
    QTest::newRow("unreadable total changes nothing")
        << qint64(5000) << QByteArray("bytes 0-0/abc") << qint64(5000) << 0;
    // The segments' answers name 5000 bytes: the record's 4000 is not this file.
    QTest::newRow("unreadable total, wrong record") << qint64(4000) << QByteArray("bytes 0-0/*") << qint64(4000)
                                                    << int(TransferAction::SizeMismatch);
}

void tst_HTTPDownload::probeCorrectsTheSize()
{
    QFETCH(qint64, recordSize);
    QFETCH(QByteArray, probeRange);
    QFETCH(qint64, expectedSize);
    QFETCH(int, code);

    auto file = makeFile(QStringLiteral("sized"), StorageFixture::pattern(5000, 3), recordSize);
    if (!probeRange.isEmpty()) {
        // once() limits the scripted answer to the probe. The segment GETs that follow reach the
        // real storage route, which names the true size of 5000.
        m_fixture.standIn().script("GET", StorageRoutes::pathFor(QStringLiteral("sized")).toUtf8(),
                                   ScriptedAnswer(206, "x").header("Content-Range", probeRange).once());
    }
    DownloadRun run(&m_manager, TransferProtocolHTTP);
    QVERIFY(run.action.start(file));
    QTRY_COMPARE(run.finished.count(), 1);
    // In the mismatch row totalBytes stays at 4000: a segment's answer can fail the download but
    // does not correct the record.
    QCOMPARE(file->totalBytes, expectedSize);
    QCOMPARE(run.finishedCode(), code);
    if (code == 0)
        verifyDownloaded(file, QStringLiteral("sized"));
}

void tst_HTTPDownload::segmentFailureEndsOnce_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");
    // An empty text only requires that some text is reported, since the wording then comes from
    // the network layer.
    QTest::addColumn<QString>("text"); // empty: the reply's own text

    QTest::newRow("404") << 404 << int(TransferAction::NotFound) << QString();
    QTest::newRow("403") << 403 << int(TransferAction::AccessDenied) << QStringLiteral("access denied");
    QTest::newRow("401") << 401 << int(TransferAction::AuthenticationRequired)
                         << QStringLiteral("authentication required");
    QTest::newRow("416") << 416 << int(TransferAction::RangeNotSatisfiable)
                         << QStringLiteral("requested range not satisfiable");
    QTest::newRow("500") << 500 << int(TransferAction::NetworkFailure) << QString();
}

void tst_HTTPDownload::segmentFailureEndsOnce()
{
    QFETCH(int, status);
    QFETCH(int, code);
    QFETCH(QString, text);

    // 3000 bytes with a limit of 3 and a minimum of 1 make three segments. One gets the error
    // status while the other two hang after 100 bytes, so the failure has to end requests that are
    // still open.
    auto file = makeFile(QStringLiteral("failing"), StorageFixture::pattern(3000, 5));
    StorageRoutes& storage = m_fixture.storage();
    storage.addFault("GET", StorageRoutes::FaultKind::Pass);          // the size probe
    storage.addFault("GET", StorageRoutes::FaultKind::Status, status); // one segment fails
    storage.addFault("GET", StorageRoutes::FaultKind::StallBody, 100, 2); // the others are under way

    DownloadRun run(&m_manager, TransferProtocolHTTP, Layout{3, 1, -1});
    QVERIFY(run.action.start(file));
    QTRY_COMPARE_WITH_TIMEOUT(run.finished.count(), 1, 20000);
    QCOMPARE(run.finishedCode(), code);
    if (text.isEmpty())
        QVERIFY(!run.finishedText().isEmpty());
    else
        QCOMPARE(run.finishedText(), text);
    QCOMPARE(run.errors.count(), 1);
    QCOMPARE(run.errors.first().at(1).toUInt(), uint(code));
    // Letting the stalled answers go gives the cancelled segments a last chance to report
    // something. Neither signal may be emitted a second time because of it.
    storage.releaseStalls();
    settle();
    QCOMPARE(run.finished.count(), 1);
    QCOMPARE(run.errors.count(), 1);
    // No segment is asked for again. A segment whose request the network layer had not sent yet
    // when the failure came is cancelled before it reaches the server.
    QVERIFY(m_fixture.requests("GET").size() <= 4);
}

void tst_HTTPDownload::answerMustMatchTheRange_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<int>("code");

    QTest::newRow("range ignored") << 200 << QByteArray() << int(TransferAction::RangeNotSatisfiable);
    QTest::newRow("another range") << 206 << QByteArray("bytes 10-19/3000") << int(TransferAction::RangeNotSatisfiable);
    // 3000 bytes are asked for as 0-2999. The start is right here, but the answer claims 100 bytes
    // more than requested.
    QTest::newRow("past the asked end") << 206 << QByteArray("bytes 0-3099/3000")
                                        << int(TransferAction::RangeNotSatisfiable);
    QTest::newRow("no Content-Range") << 206 << QByteArray() << int(TransferAction::RangeNotSatisfiable);
    // The range is the one asked for and only the total differs, so this is reported as a changed
    // file and not as a wrong range.
    QTest::newRow("another file size") << 206 << QByteArray("bytes 0-2999/4000") << int(TransferAction::SizeMismatch);
}

void tst_HTTPDownload::answerMustMatchTheRange()
{
    QFETCH(int, status);
    QFETCH(QByteArray, contentRange);
    QFETCH(int, code);

    const QByteArray source = StorageFixture::pattern(3000, 9);
    auto file = makeFile(QStringLiteral("mismatch"), source);
    const QByteArray path = StorageRoutes::pathFor(QStringLiteral("mismatch")).toUtf8();
    // The order of the two script() calls matters: the first answers the probe with the true
    // total, which keeps the plan at 0-2999, and the second answers the segment.
    m_fixture.standIn().script("GET", path, ScriptedAnswer(206, "x").header("Content-Range", "bytes 0-0/3000").once());
    ScriptedAnswer segment(status, source);
    if (!contentRange.isEmpty())
        segment.header("Content-Range", contentRange);
    m_fixture.standIn().script("GET", path, segment.once());

    DownloadRun run(&m_manager, TransferProtocolHTTP, Layout{1, 1, -1});
    QVERIFY(run.action.start(file));
    QTRY_COMPARE(run.finished.count(), 1);
    QCOMPARE(run.finishedCode(), code);
    // Nothing of a wrong answer reaches the file.
    QCOMPARE(file->segDownloadProgress.value("1").toLongLong(), qint64(0));
    // The file may be empty or already extended to its size, but a byte other than zero would have
    // come from the refused body.
    QVERIFY(StorageFixture::readFile(file->filePath()).count('\0') == StorageFixture::readFile(file->filePath()).size());
}

void tst_HTTPDownload::probeIsAbandonedAfterItsHeaders()
{
    // A server that ignores Range answers the probe with the whole file; the probe must not read it.
    const qint64 size = 64 * MiB;
    auto file = makeFile(QStringLiteral("big"), StorageFixture::pattern(size, 11));
    // The queue holds a single fault and the probe is the first GET, so only the probe is answered
    // in full; the segments get proper partial answers.
    m_fixture.storage().addFault("GET", StorageRoutes::FaultKind::IgnoreRange);
    DownloadRun run(&m_manager, TransferProtocolHTTP, Layout{2, MiB, -1});
    QVERIFY(run.action.start(file));
    QTRY_COMPARE_WITH_TIMEOUT(run.finished.count(), 1, 60000);
    QCOMPARE(run.finishedCode(), 0);
    verifyDownloaded(file, QStringLiteral("big"));
    // The size tells this answer from others: a probe answered properly has a body of one byte.
    // The size of 64 MiB also matters, because a small body could fit into the socket buffers and
    // count as fully sent although nobody read it.
    QTRY_VERIFY_WITH_TIMEOUT(servedFor(m_fixture, "bytes=0-0", size).bodyBytes == size, 20000);
    QVERIFY2(!servedFor(m_fixture, "bytes=0-0", size).complete, "the whole file went to the size probe");
}

void tst_HTTPDownload::bodyCutShortIsContinued()
{
    const QByteArray source = StorageFixture::pattern(3 * MiB, 13);
    auto file = makeFile(QStringLiteral("cut"), source);
    m_fixture.storage().addFault("GET", StorageRoutes::FaultKind::Pass);
    // The body ends after 1 MiB of the 3 MiB announced. Bytes 0-1048575 are kept, so the next
    // request has to start at 1048576.
    m_fixture.storage().addFault("GET", StorageRoutes::FaultKind::CutBody, MiB);
    DownloadRun run(&m_manager, TransferProtocolHTTP, Layout{1, 1, -1});
    QVERIFY(run.action.start(file));
    QTRY_COMPARE_WITH_TIMEOUT(run.finished.count(), 1, 30000);
    QCOMPARE(run.finishedCode(), 0);
    verifyDownloaded(file, QStringLiteral("cut"));
    // The segment went on from where the body stopped (the network layer may itself have asked
    // for the whole range once more before that).
    const QStringList ranges = segmentRanges(m_fixture);
    QCOMPARE(ranges.last(), QStringLiteral("bytes=1048576-3145727"));
    // Exactly one request for the rest: a second would mean that a continued segment is fetched
    // twice.
    QCOMPARE(ranges.count(QStringLiteral("bytes=1048576-3145727")), 1);
    for (const QString& range : ranges)
        QVERIFY(range == QLatin1String("bytes=0-3145727") || range == QLatin1String("bytes=1048576-3145727"));

    // An answer closed before any byte of its body is a failure, not a loop.
    m_fixture.reset();
    // makeFile() returns a new local path here, so nothing of the download finished above can be
    // resumed.
    auto again = makeFile(QStringLiteral("cut"), source);
    m_fixture.storage().addFault("GET", StorageRoutes::FaultKind::Pass);
    // This cut is not limited to one GET, since the network layer may repeat a request by itself,
    // and a repeated one must not succeed.
    m_fixture.storage().addFault("GET", StorageRoutes::FaultKind::CutBody, 0, -1);
    DownloadRun failing(&m_manager, TransferProtocolHTTP, Layout{1, 1, -1});
    QVERIFY(failing.action.start(again));
    QTRY_COMPARE_WITH_TIMEOUT(failing.finished.count(), 1, 30000);
    // Reported as a dropped connection or as an answer short of data, depending on when the
    // network layer notices the close.
    QVERIFY2(failing.finishedCode() == TransferAction::NetworkFailure
                 || failing.finishedCode() == TransferAction::RangeNotSatisfiable,
             qPrintable(QString::number(failing.finishedCode())));
    settle();
    QCOMPARE(failing.finished.count(), 1);
}

void tst_HTTPDownload::shortDiskWriteFailsTheFile()
{
    auto file = makeFile(QStringLiteral("diskfull"), StorageFixture::pattern(2 * MiB, 15));
    // Two segments of 1 MiB share a file that takes 300000 bytes, so the limit is hit while both
    // are under way. The failure must still be reported once.
    file->writeLimit = 300000;
    DownloadRun run(&m_manager, TransferProtocolHTTP, Layout{2, 1, -1});
    QVERIFY(run.action.start(file));
    QTRY_COMPARE(run.finished.count(), 1);
    QCOMPARE(run.finishedCode(), int(TransferAction::FileError));
    QCOMPARE(run.finishedText(), QStringLiteral("error while writing downloaded data to a file"));
    QCOMPARE(run.errors.count(), 1);
    // The saved progress covers only what reached the disk.
    qint64 saved = 0;
    for (const QVariant& value : file->segDownloadProgress)
        saved += value.toLongLong();
    // The sum runs over both segments, because they write to the same file. A larger sum would
    // make a later resume skip bytes that were never written.
    QVERIFY(saved <= 300000);
    settle();
    QCOMPARE(run.finished.count(), 1);
}

void tst_HTTPDownload::unopenableFileFails()
{
    auto file = makeFile(QStringLiteral("closed"), StorageFixture::pattern(100));
    file->failOpen = true;
    DownloadRun run(&m_manager, TransferProtocolHTTP);
    QVERIFY(run.action.start(file));
    QTRY_COMPARE(run.finished.count(), 1);
    QCOMPARE(run.finishedCode(), int(TransferAction::FileError));
    QVERIFY(run.finishedText().startsWith(QStringLiteral("File open/seek error: ")));
    // The probe may have gone out, but no segment may be requested while there is nowhere to write
    // its data.
    QCOMPARE(segmentRanges(m_fixture), QStringList());
}

void tst_HTTPDownload::largerLocalFileIsTrimmed()
{
    auto file = makeFile(QStringLiteral("trim"), StorageFixture::pattern(1000, 17));
    // The local file has 5000 bytes of another pattern and no saved progress. All 1000 bytes have
    // to be fetched and the 4000 behind them cut off, which the size check in verifyDownloaded()
    // covers.
    QVERIFY(StorageFixture::writeFile(file->filePath(), StorageFixture::pattern(5000, 19)));
    DownloadRun run(&m_manager, TransferProtocolHTTP);
    QVERIFY(run.action.start(file));
    QTRY_COMPARE(run.finished.count(), 1);
    QCOMPARE(run.finishedCode(), 0);
    verifyDownloaded(file, QStringLiteral("trim"));
}

void tst_HTTPDownload::effectiveUrlIsUsed()
{
    auto file = makeFile(QStringLiteral("signed"), StorageFixture::pattern(2000, 21));
    file->effectiveUrl = file->url;
    // Nothing is stored under this name. A request that used url in place of effectiveUrl would
    // show in the path check below, which includes the probe.
    file->url = m_fixture.urlFor(QStringLiteral("storage-key-of-the-sender"));
    DownloadRun run(&m_manager, TransferProtocolHTTP);
    QVERIFY(run.action.start(file));
    QTRY_COMPARE(run.finished.count(), 1);
    QCOMPARE(run.finishedCode(), 0);
    verifyDownloaded(file, QStringLiteral("signed"));
    for (const RecordedRequest& request : m_fixture.requests("GET"))
        QCOMPARE(request.path(), StorageRoutes::pathFor(QStringLiteral("signed")).toUtf8());
}

void tst_HTTPDownload::signedUrlsAreLoggedWithoutQuery()
{
    auto file = makeFile(QStringLiteral("logged"), StorageFixture::pattern(2000, 23));
    QUrl signedUrl = file->url;
    // The %2F must stay encoded: a signature is computed over the exact text, so decoding it to a
    // slash on the way would break it.
    signedUrl.setQuery(QStringLiteral("X-Signature=TOPSECRET%2Fsig&Expires=1"));
    file->effectiveUrl = signedUrl;
    // The offer answered 305 without a gateway: every path that logs an address runs.
    m_fixture.storage().setUpgradeOffer(true);
    // The probe and the upgrade offer pass, and the segment that follows gets the 500. That way
    // the error text, which may quote an address, is checked too.
    m_fixture.storage().addFault("GET", StorageRoutes::FaultKind::Pass, 0, 2);
    m_fixture.storage().addFault("GET", StorageRoutes::FaultKind::Status, 500);

    s_log.clear();
    // Installed before the download is created and removed once it has finished, so the captured
    // lines belong to this transfer.
    s_previousHandler = qInstallMessageHandler(captureLog);
    DownloadRun run(&m_manager, TransferProtocolUDT);
    QVERIFY(run.action.start(file));
    QTRY_COMPARE(run.finished.count(), 1);
    qInstallMessageHandler(s_previousHandler);

    QCOMPARE(run.finishedCode(), int(TransferAction::NetworkFailure));
    QVERIFY(!run.finishedText().contains(QLatin1String("TOPSECRET")));
    QVERIFY(!run.errors.first().at(2).toString().contains(QLatin1String("TOPSECRET")));
    // Without this check an empty log would let the loop below pass without testing anything.
    QVERIFY(!s_log.isEmpty());
    for (const QString& line : qAsConst(s_log))
        QVERIFY2(!line.contains(QLatin1String("TOPSECRET")), qPrintable(line));
    // The signature reached the server untouched.
    for (const RecordedRequest& request : m_fixture.requests("GET"))
        QVERIFY(request.target.contains("X-Signature=TOPSECRET%2Fsig&Expires=1"));
}

void tst_HTTPDownload::abortDuringProbe()
{
    auto file = makeFile(QStringLiteral("abort-probe"), StorageFixture::pattern(2000));
    m_fixture.storage().addFault("GET", StorageRoutes::FaultKind::HoldAnswer);
    DownloadRun run(&m_manager, TransferProtocolHTTP);
    QVERIFY(run.action.start(file));
    // Waits until the probe has reached the server, so that abort() meets a request in flight and
    // not one still to be sent.
    QVERIFY(m_fixture.standIn().waitForRequests(1, 10000));
    run.action.abort();
    // A plain QCOMPARE on purpose: abort() has to emit finished before it returns, without another
    // turn of the event loop.
    QCOMPARE(run.finished.count(), 1); // at once
    QCOMPARE(run.finishedCode(), int(TransferAction::CancelledByUser));
    QCOMPARE(run.finishedText(), QStringLiteral("Cancelled by the user"));
    m_fixture.storage().releaseStalls();
    settle();
    // The probe's late answer must not set off the segments, so its GET stays the only one.
    QCOMPARE(m_fixture.requests("GET").size(), 1);
    QCOMPARE(run.finished.count(), 1);
}

void tst_HTTPDownload::abortDuringOffer()
{
    auto file = makeFile(QStringLiteral("abort-offer"), StorageFixture::pattern(2000));
    m_fixture.storage().addFault("GET", StorageRoutes::FaultKind::Pass);
    // The second GET is the offer. It is held without an answer, so the abort comes before the
    // download knows whether it will be upgraded.
    m_fixture.storage().addFault("GET", StorageRoutes::FaultKind::HoldAnswer);
    DownloadRun run(&m_manager, TransferProtocolUDT);
    QVERIFY(run.action.start(file));
    QVERIFY(m_fixture.standIn().waitForRequests(2, 10000));
    QVERIFY(m_fixture.requests("GET").last().target.endsWith("?Upgrade=true"));
    run.action.abort();
    QTRY_COMPARE(run.finished.count(), 1);
    QCOMPARE(run.finishedCode(), int(TransferAction::CancelledByUser));
    m_fixture.storage().releaseStalls();
    settle();
    // Probe and offer only: the released answer neither starts the fallback to plain segments nor
    // emits an upgrade.
    QCOMPARE(m_fixture.requests("GET").size(), 2);
    QCOMPARE(run.finished.count(), 1);
    QCOMPARE(run.upgrades.count(), 0);
}

void tst_HTTPDownload::abortDuringSegments()
{
    auto file = makeFile(QStringLiteral("abort-segments"), StorageFixture::pattern(4 * MiB, 25));
    m_fixture.storage().addFault("GET", StorageRoutes::FaultKind::Pass);
    m_fixture.storage().addFault("GET", StorageRoutes::FaultKind::StallBody, 256 * 1024, 4);
    DownloadRun run(&m_manager, TransferProtocolHTTP, Layout{4, 1, -1});
    QVERIFY(run.action.start(file));
    // Every segment stalls after its first 256 KiB: wait until all four got there, so that each
    // one has something saved to resume from.
    QTRY_VERIFY_WITH_TIMEOUT(!run.progress.isEmpty() && run.progress.last().at(1).toLongLong() >= 4 * 256 * 1024, 30000);
    run.action.abort();
    QTRY_COMPARE(run.finished.count(), 1);
    QCOMPARE(run.finishedCode(), int(TransferAction::CancelledByUser));
    QCOMPARE(run.errors.count(), 1);
    m_fixture.storage().releaseStalls();
    settle();
    QCOMPARE(run.finished.count(), 1);
    QVERIFY(!run.action.isRunning());

    // What arrived is saved: a new download asks only for the rest.
    qint64 saved = 0;
    for (const QVariant& value : file->segDownloadProgress)
        saved += value.toLongLong();
    QVERIFY(saved >= 256 * 1024);
    // Clears the recorded requests and the remaining faults, so the ranges checked below belong to
    // the resumed download alone.
    m_fixture.reset();
    DownloadRun resumed(&m_manager, TransferProtocolHTTP, Layout{1, 1, -1});
    QVERIFY(resumed.action.start(file));
    QTRY_COMPARE_WITH_TIMEOUT(resumed.finished.count(), 1, 30000);
    QCOMPARE(resumed.finishedCode(), 0);
    verifyDownloaded(file, QStringLiteral("abort-segments"));
    const QStringList ranges = segmentRanges(m_fixture);
    // The saved map decides again: four segments are continued although the layout now allows one.
    // The first must start behind byte 0, or its saved bytes were ignored.
    QCOMPARE(ranges.size(), 4);
    QVERIFY(!ranges.contains(QStringLiteral("bytes=0-1048575")));
}

void tst_HTTPDownload::savedProgressIsOnDisk()
{
    // Each segment gets a few bytes and then stalls: small writes that a file's buffer would
    // keep. Whenever progress is reported, the saved map must describe bytes in the file.
    const QByteArray source = StorageFixture::pattern(3000, 33);
    auto file = makeFile(QStringLiteral("on-disk"), source);
    // Makes the file hold small writes back, as a buffered file does. Progress saved without a
    // flush would then describe bytes that reading the file from outside does not find.
    file->buffered = true;
    m_fixture.storage().addFault("GET", StorageRoutes::FaultKind::Pass);
    m_fixture.storage().addFault("GET", StorageRoutes::FaultKind::StallBody, 100, 3);
    DownloadRun run(&m_manager, TransferProtocolHTTP, Layout{3, 1, -1});
    QStringList behind;
    qint64 saved = 0;
    // Connected before start(), so that no report is missed. The differences are collected and
    // checked at the end, because a QVERIFY in here would only return from the lambda and let the
    // test go on.
    connect(&run.action, &TransferAction::progress, this, [&] {
        const QByteArray onDisk = StorageFixture::readFile(file->filePath());
        saved = 0;
        for (auto it = file->segDownloadProgress.cbegin(); it != file->segDownloadProgress.cend(); ++it) {
            const int start = (it.key().toInt() - 1) * 1000;
            const int done = it.value().toInt();
            saved += done;
            // Segment 2 with 100 bytes saved is compared at 1000-1099, in the file on disk and in
            // the source.
            if (onDisk.mid(start, done) != source.mid(start, done))
                behind << QStringLiteral("segment %1: %2 saved").arg(it.key()).arg(done);
        }
    });
    QVERIFY(run.action.start(file));
    // Three segments with 100 bytes each. They stall there, so 300 is reached only when the
    // progress of each one has been saved.
    QTRY_COMPARE_WITH_TIMEOUT(saved, qint64(300), 10000);
    run.action.abort();
    QTRY_COMPARE(run.finished.count(), 1);
    QCOMPARE(run.finishedCode(), int(TransferAction::CancelledByUser));
    QVERIFY2(behind.isEmpty(), qPrintable(behind.join(QStringLiteral("; "))));
    m_fixture.storage().releaseStalls();
}

void tst_HTTPDownload::abortIsIdempotent()
{
    auto file = makeFile(QStringLiteral("idem"), StorageFixture::pattern(1000));
    verifyAbortIsIdempotent<DownloadRun>(file, &m_manager, TransferProtocolHTTP);
}

void tst_HTTPDownload::upgradeOffer_data()
{
    QTest::addColumn<bool>("offer");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QString>("query"); // of the file's address
    QTest::addColumn<bool>("upgraded");

    QTest::newRow("305 with Location") << true << QByteArray("udt://gateway.example:9000/tok en") << QString() << true;
    // A location without scheme or host is handed on as it stands; it is not resolved against the
    // file's address.
    QTest::newRow("305 with Location, signed address") << true << QByteArray("/token") << QStringLiteral("sig=a%2Bb")
                                                       << true;
    QTest::newRow("305 without Location") << true << QByteArray() << QString() << false;
    // Here the storage treats the offer as an ordinary GET. The download must carry on over HTTP,
    // just as after a 305 that names no gateway.
    QTest::newRow("offer ignored") << false << QByteArray() << QStringLiteral("sig=a%2Bb") << false;
}

void tst_HTTPDownload::upgradeOffer()
{
    QFETCH(bool, offer);
    QFETCH(QByteArray, location);
    QFETCH(QString, query);
    QFETCH(bool, upgraded);

    // Large enough that an offer answered with the whole file would show if it were read.
    const qint64 size = 32 * MiB;
    auto file = makeFile(QStringLiteral("offer"), StorageFixture::pattern(size, 27));
    if (!query.isEmpty()) {
        QUrl url = file->url;
        url.setQuery(query);
        file->url = url;
    }
    m_fixture.storage().setUpgradeOffer(offer, location);
    DownloadRun run(&m_manager, TransferProtocolUDT, Layout{2, MiB, -1});
    QVERIFY(run.action.start(file));

    // The marker is appended to an existing query and does not replace it: "sig=a%2Bb" becomes
    // "?sig=a%2Bb&Upgrade=true", with its encoding unchanged.
    const QByteArray expectedTarget = StorageRoutes::pathFor(QStringLiteral("offer")).toUtf8()
                                      + (query.isEmpty() ? "?Upgrade=true" : "?" + query.toUtf8() + "&Upgrade=true");
    if (upgraded) {
        QTRY_COMPARE(run.upgrades.count(), 1);
        const QList<QVariant> arguments = run.upgrades.first();
        QVERIFY(arguments.at(1).toUrl().toEncoded().endsWith(expectedTarget));
        QCOMPARE(arguments.at(2).toUrl(), QUrl(QString::fromUtf8(location)));
        QVERIFY(arguments.at(3).toByteArray().isEmpty());
        settle();
        // An accepted upgrade ends neither in success nor in failure: the action hands over
        // through the signal, emits no finished, and sends no segment request after the probe and
        // the offer.
        QCOMPARE(run.finished.count(), 0);
        QCOMPARE(m_fixture.requests("GET").size(), 2);
        QCOMPARE(run.action.mode(), TransferProtocolUDT);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(run.finished.count(), 1, 30000);
        QCOMPARE(run.finishedCode(), 0);
        QCOMPARE(run.upgrades.count(), 0);
        // The mode shows what is really used: after a declined offer it changes from UDT to HTTP.
        QCOMPARE(run.action.mode(), TransferProtocolHTTP);
        verifyDownloaded(file, QStringLiteral("offer"));
    }
    const QList<RecordedRequest> gets = m_fixture.requests("GET");
    QVERIFY(gets.size() >= 2);
    QCOMPARE(gets.at(1).target, expectedTarget);
    if (!offer) {
        // The ignored offer was answered with the whole file: only its headers were taken.
        QTRY_VERIFY_WITH_TIMEOUT(servedFor(m_fixture, QByteArray(), size).bodyBytes == size, 20000);
        QVERIFY(!servedFor(m_fixture, QByteArray(), size).complete);
    }
}

void tst_HTTPDownload::segmentHeaderTimeout()
{
    auto file = makeFile(QStringLiteral("slow-headers"), StorageFixture::pattern(2000));
    m_fixture.storage().addFault("GET", StorageRoutes::FaultKind::Pass);
    // The headers are held back for 30 s and the test waits 25 s, so the finish can only come from
    // the download's own time limit and not from the late answer.
    m_fixture.storage().addFault("GET", StorageRoutes::FaultKind::DelayHeaders, 30000);
    DownloadRun run(&m_manager, TransferProtocolHTTP);
    QVERIFY(run.action.start(file));
    QTRY_COMPARE_WITH_TIMEOUT(run.finished.count(), 1, 25000);
    QCOMPARE(run.finishedCode(), int(TransferAction::NetworkFailure));
    QCOMPARE(run.finishedText(), QStringLiteral("HTTP request timed out"));
    QCOMPARE(run.errors.count(), 1);
    QCOMPARE(run.errors.first().at(2).toString(), QStringLiteral("HTTP request timed out"));
}

void tst_HTTPDownload::probeTimeoutContinues()
{
    auto file = makeFile(QStringLiteral("slow-probe"), StorageFixture::pattern(2000, 29));
    // The only fault goes to the probe. Its timeout is not an error: the download keeps the size
    // from the record, and the segment request that follows is answered normally.
    m_fixture.storage().addFault("GET", StorageRoutes::FaultKind::DelayHeaders, 30000);
    DownloadRun run(&m_manager, TransferProtocolHTTP);
    QVERIFY(run.action.start(file));
    QTRY_COMPARE_WITH_TIMEOUT(run.finished.count(), 1, 25000);
    QCOMPARE(run.finishedCode(), 0);
    verifyDownloaded(file, QStringLiteral("slow-probe"));
}

void tst_HTTPDownload::stalledSegmentRestartsWhereItStopped()
{
    const qint64 size = 2 * MiB;
    auto file = makeFile(QStringLiteral("stall"), StorageFixture::pattern(size, 31));
    m_fixture.storage().addFault("GET", StorageRoutes::FaultKind::Pass);
    // The stall is never released, so the download itself has to notice that no more data comes,
    // drop the answer and ask again from byte 1048576.
    m_fixture.storage().addFault("GET", StorageRoutes::FaultKind::StallBody, MiB);
    DownloadRun run(&m_manager, TransferProtocolHTTP, Layout{1, 1, -1});
    QVERIFY(run.action.start(file));
    QTRY_COMPARE_WITH_TIMEOUT(run.finished.count(), 1, 25000);
    QCOMPARE(run.finishedCode(), 0);
    // A restart that succeeds is not reported as an error.
    QCOMPARE(run.errors.count(), 0);
    verifyDownloaded(file, QStringLiteral("stall"));
    QCOMPARE(segmentRanges(m_fixture), (QStringList{"bytes=0-2097151", "bytes=1048576-2097151"}));
}

// Network requests and waiting need an application object with an event loop, and captureLog()
// asks that object for the main thread.
QTEST_MAIN(tst_HTTPDownload)
#include "tst_HTTPDownload.moc"
