/*
 * Runs HTTPUpload against a storage server on the local machine and checks both the signals the
 * upload emits and the requests the server recorded. A typical test creates a local file with
 * makeFile(), prepares stored bytes or a fault on the server, starts the action inside an
 * UploadRun and spins the event loop until its finished signal has been counted. The preparation
 * has to come before start(), because the first request may go out as soon as events are
 * processed. The tests share one fixture and one network manager, so init() puts both back into a
 * known state before each data row.
 */
#include "ActionRun.h"
#include "LoopbackProxy.h"
#include "Networking/DataPath/HTTPUpload.h"
#include "StorageFixture.h"
#include "TempFileData.h"
#include "shipworks.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QtTest>

namespace {
// The 64-bit type carries over to products such as 120 * MiB, so they match the qint64 test
// columns; QtTest insists on the exact column type.
const qint64 MiB = 1048576;

// An upload whose chunk size and stall limit come from the test rather than the engine.
class ConfiguredUpload : public HTTPUpload {
public:
    // A chunk of -1 leaves the size to the upload itself, which the 120 MiB row of chunkLayouts
    // pins at 52428800 bytes. The stall limit is in milliseconds and defaults to the base class's
    // constant.
    ConfiguredUpload(QNetworkAccessManager* manager, TransferProtocol mode, qint64 chunk = -1,
                     int stallMs = StallTimeoutMs)
        : HTTPUpload(manager, mode), m_chunk(chunk), m_stallMs(stallMs)
    {
    }

protected:
    qint64 uploadChunkSize() const override { return m_chunk; }
    int stallTimeoutMs() const override { return m_stallMs; }

private:
    qint64 m_chunk;
    int m_stallMs;
};

using UploadRun = ActionRun<ConfiguredUpload>;
} // namespace

class tst_HTTPUpload : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls these three by name: the first two once around the whole run, init() before
    // each test function and again before each of its data rows.
    void initTestCase();
    void cleanupTestCase();
    void init();

    void chunkLayouts_data();
    void chunkLayouts();
    void storedLengthParsing_data();
    void storedLengthParsing();
    void windowStreamsItsRange();
    void storedLengthLargerThanFile();
    void failures_data();
    void failures();
    void unopenableFileFails();
    void effectiveUrlIsUsed();
    void chunksCarryTheSessionCookie();
    void upgradeOffer_data();
    void upgradeOffer();
    void aborts_data();
    void aborts();
    void abortIsIdempotent();
    void headTimeout();
    void stallsAndSlowAnswers_data();
    void stallsAndSlowAnswers();
    void throughProxy_data();
    void throughProxy();

private:
    // Returns null when the local file cannot be written. The returned record can still be altered
    // by the test before start(), for example with a wrong totalBytes or an effectiveUrl.
    std::shared_ptr<TempFileData> makeFile(const QString& name, const QByteArray& content);
    // Keeps the event loop running for 300 ms so that a late second signal or an unwanted extra
    // request has time to show up before the counts are compared again.
    void settle() { QTest::qWait(300); }

    StorageFixture m_fixture;
    // Connections, cookies and the transfer timeout live on in this manager between tests. init()
    // clears the first and the last; a test that adds a cookie has to remove it itself.
    QNetworkAccessManager m_manager;
};

void tst_HTTPUpload::initTestCase()
{
    QVERIFY(m_fixture.start());
}

void tst_HTTPUpload::cleanupTestCase()
{
    m_fixture.stop();
}

void tst_HTTPUpload::init()
{
    m_fixture.reset();
    // Drops connections kept alive by the previous row, so that each row opens its own.
    m_manager.clearConnectionCache();
    // Zero switches the timeout off. Without this, the 3000 or 9000 ms set by stallsAndSlowAnswers
    // would also apply to the tests after it.
    m_manager.setTransferTimeout(0);
}

std::shared_ptr<TempFileData> tst_HTTPUpload::makeFile(const QString& name, const QByteArray& content)
{
    // Rows of one test reuse a name, so a stored copy from an earlier row must go: the 2000 bytes
    // of "all stored" would otherwise be found by the "empty file" row, which expects nothing
    // stored. A test that wants stored bytes therefore writes them after calling makeFile().
    QFile::remove(m_fixture.storage().filePath(name));
    auto file = std::make_shared<TempFileData>(m_fixture.localPath(name));
    if (!StorageFixture::writeFile(file->filePath(), content))
        return nullptr;
    file->url = m_fixture.urlFor(name);
    file->totalBytes = content.size();
    return file;
}

void tst_HTTPUpload::chunkLayouts_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("stored"); // -1: nothing stored, HEAD answers 404
    QTest::addColumn<qint64>("chunk");
    QTest::addColumn<bool>("testMode");
    // The exact Content-Range values in sending order; an empty list means that no PUT may be
    // sent.
    QTest::addColumn<QStringList>("ranges");

    // 125829120 bytes split into two chunks of 52428800 and a remainder of 20971520. The end of a
    // range is inclusive, so the last one stops at size - 1.
    QTest::newRow("120 MiB from nothing") << 120 * MiB << qint64(-1) << qint64(-1) << false
                                          << QStringList{"bytes 0-52428799/125829120",
                                                         "bytes 52428800-104857599/125829120",
                                                         "bytes 104857600-125829119/125829120"};
    // The upload resumes at the stored length: with 1000 of 2000 bytes present, the first and only
    // chunk starts at offset 1000.
    QTest::newRow("half stored") << qint64(2000) << qint64(1000) << qint64(-1) << false
                                 << QStringList{"bytes 1000-1999/2000"};
    // Nothing is left to send, so the upload succeeds after the HEAD alone.
    QTest::newRow("all stored") << qint64(2000) << qint64(2000) << qint64(-1) << false << QStringList();
    QTest::newRow("empty file") << qint64(0) << qint64(-1) << qint64(-1) << false << QStringList();
    // Two full chunks of 1048576 bytes leave 402848 for the third.
    QTest::newRow("configured chunk") << qint64(2500000) << qint64(-1) << MiB << false
                                      << QStringList{"bytes 0-1048575/2500000", "bytes 1048576-2097151/2500000",
                                                     "bytes 2097152-2499999/2500000"};
    // The chunk size is configured as in the row before, yet test mode overrides it and a single
    // PUT carries the whole file.
    QTest::newRow("test mode sends the rest at once") << 120 * MiB << qint64(-1) << MiB << true
                                                      << QStringList{"bytes 0-125829119/125829120"};
}

void tst_HTTPUpload::chunkLayouts()
{
    QFETCH(qint64, size);
    QFETCH(qint64, stored);
    QFETCH(qint64, chunk);
    QFETCH(bool, testMode);
    QFETCH(QStringList, ranges);

    const QByteArray content = StorageFixture::pattern(size, static_cast<quint32>(size + 1));
    auto file = makeFile(QStringLiteral("layout"), content);
    QVERIFY(file);
    // The stored part is a true prefix of the content, so the final comparison holds only if the
    // missing bytes are appended at the right offset. A value of 0 would create an empty stored
    // file, which differs from -1, where no file exists.
    if (stored >= 0)
        QVERIFY(StorageFixture::writeFile(m_fixture.storage().filePath(QStringLiteral("layout")), content.left(int(stored))));

    UploadRun run(&m_manager, TransferProtocolHTTP, chunk);
    run.action.setTestMode(testMode);
    QVERIFY(run.action.start(file));
    // start() only reports that the upload was accepted; the result arrives through the event
    // loop. The long limit is for the 120 MiB rows.
    QTRY_COMPARE_WITH_TIMEOUT(run.finished.count(), 1, 60000);
    QCOMPARE(run.finishedCode(), 0);
    QCOMPARE(run.errors.count(), 0);

    // The stored length is asked for once, even when three chunks follow; the upload keeps count
    // of the offset from there on.
    QCOMPARE(m_fixture.requests("HEAD").size(), 1);
    const QList<RecordedRequest> puts = m_fixture.requests("PUT");
    QStringList sent;
    for (const RecordedRequest& put : puts) {
        sent << QString::fromLatin1(put.header("Content-Range"));
        // The announced length is compared with the bytes the server really received, which would
        // expose a chunk that was cut short or ran over.
        QCOMPARE(put.header("Content-Length").toLongLong(), qint64(put.body.size()));
        QCOMPARE(put.header("User-Agent"), shipworks::UserAgent().toUtf8());
        QVERIFY(!put.hasHeader("Pragma"));
    }
    QCOMPARE(sent, ranges);
    QVERIFY(!m_fixture.requests("HEAD").first().hasHeader("Cache-Control"));
    QVERIFY(StorageFixture::readFile(m_fixture.storage().filePath(QStringLiteral("layout"))) == content);
    QVERIFY(!run.progress.isEmpty());
    // Argument 1 is the number of bytes done and argument 2 the total. Progress starts at what the
    // server already holds, 1000 for "half stored", and a stored value of -1 counts as 0.
    QCOMPARE(run.progress.first().at(1).toLongLong(), std::max<qint64>(stored, 0));
    QCOMPARE(run.progress.last().at(1).toLongLong(), size);
    QCOMPARE(run.progress.last().at(2).toLongLong(), size);
}

void tst_HTTPUpload::storedLengthParsing_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<qint64>("length");

    QTest::newRow("digits") << QByteArray("1000") << qint64(1000);
    QTest::newRow("leading blanks") << QByteArray("   42") << qint64(42);
    QTest::newRow("tab") << QByteArray("\t7") << qint64(7);
    // Parsing stops at the first character that is not a digit and keeps what it has read so far.
    QTest::newRow("trailing text") << QByteArray("42abc") << qint64(42);
    QTest::newRow("no digits") << QByteArray("abc") << qint64(0);
    QTest::newRow("empty") << QByteArray() << qint64(0);
    // A sign is not accepted, so the result is 0 rather than a negative offset.
    QTest::newRow("sign") << QByteArray("-5") << qint64(0);
}

void tst_HTTPUpload::storedLengthParsing()
{
    QFETCH(QByteArray, header);
    QFETCH(qint64, length);
    QCOMPARE(HTTPUpload::parseStoredLength(header), length);
}

void tst_HTTPUpload::windowStreamsItsRange()
{
    const QByteArray content = StorageFixture::pattern(40000, 3);
    QBuffer source;
    source.setData(content);
    QVERIFY(source.open(QIODevice::ReadOnly));

    // 16385 bytes read in the transport's 16384-byte blocks.
    ChunkedUploadFile window(&source, 1000, 1000 + 16385 - 1);
    // Unbuffered makes QIODevice pass the reads straight to the window instead of serving them
    // from its own buffer, so the block sizes below reach the class under test.
    QVERIFY(window.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    QCOMPARE(window.size(), qint64(16385));
    QByteArray read;
    // The first read returns 16384 bytes and the second the single byte left, after which atEnd()
    // must be true. The check inside the loop ends the test if a read yields nothing while atEnd()
    // is still false, which would otherwise loop forever.
    while (!window.atEnd()) {
        const QByteArray block = window.read(16384);
        QVERIFY(!block.isEmpty());
        read += block;
    }
    QCOMPARE(read.size(), 16385);
    QVERIFY(read == content.mid(1000, 16385));
    QCOMPARE(window.read(16384), QByteArray());

    // Seeking inside the window reads from there; beyond it is refused; writing is refused.
    QVERIFY(window.seek(16380));
    // Of the 100 bytes asked for, only 16385 - 16380 = 5 lie inside the window. The source has
    // more data after them, so this shows that the window's end is respected.
    QVERIFY(window.read(100) == content.mid(1000 + 16380, 5));
    // 16386 is one past the end position of 16385.
    QVERIFY(!window.seek(16386));
    QVERIFY(window.seek(0));
    QVERIFY(window.read(10) == content.mid(1000, 10));
    QCOMPARE(window.write("x", 1), qint64(-1));
}

void tst_HTTPUpload::storedLengthLargerThanFile()
{
    const QByteArray content = StorageFixture::pattern(1000);
    auto file = makeFile(QStringLiteral("larger"), content);
    // Subtracting 1500 stored bytes from a file of 1000 would leave -500 to send. The upload has
    // to report a failure at this point and must not treat the file as complete.
    QVERIFY(StorageFixture::writeFile(m_fixture.storage().filePath(QStringLiteral("larger")),
                                      StorageFixture::pattern(1500)));
    UploadRun run(&m_manager, TransferProtocolHTTP);
    QVERIFY(run.action.start(file));
    QTRY_COMPARE(run.finished.count(), 1);
    QCOMPARE(run.finishedCode(), int(TransferAction::NetworkFailure));
    QCOMPARE(run.errors.count(), 1);
    QVERIFY(m_fixture.requests("PUT").isEmpty());
    // No negative chunk and no progress beyond the file.
    for (const QList<QVariant>& progress : qAsConst(run.progress))
        QVERIFY(progress.at(1).toLongLong() <= 1000);
}

void tst_HTTPUpload::failures_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text"); // empty: the reply's own text
    QTest::addColumn<int>("puts");      // -1: not counted

    QTest::newRow("HEAD 403") << QByteArray("HEAD") << 403 << int(TransferAction::AccessDenied)
                              << QStringLiteral("access denied") << 0;
    QTest::newRow("HEAD 401") << QByteArray("HEAD") << 401 << int(TransferAction::AuthenticationRequired)
                              << QStringLiteral("authentication required") << 0;
    // The status has no fixed text of its own, so the test only asks for a message that is not
    // empty.
    QTest::newRow("HEAD 500") << QByteArray("HEAD") << 500 << int(TransferAction::NetworkFailure) << QString() << 0;
    QTest::newRow("PUT 500") << QByteArray("PUT") << 500 << int(TransferAction::NetworkFailure) << QString() << 1;
    // A 404 is an error only for a PUT. As the answer to the HEAD it means that nothing is stored
    // yet, and the upload starts at 0.
    QTest::newRow("PUT 404") << QByteArray("PUT") << 404 << int(TransferAction::NotFound) << QString() << 1;
    QTest::newRow("PUT 403") << QByteArray("PUT") << 403 << int(TransferAction::AccessDenied)
                             << QStringLiteral("access denied") << 1;
    // The server holds more than the HEAD answer said: the chunk does not start at its length.
    QTest::newRow("chunk refused") << QByteArray() << 0 << int(TransferAction::RangeNotSatisfiable)
                                   << QStringLiteral("requested range not satisfiable") << 1;
    // The disk fails in the second chunk: a local fault with the device's text.
    QTest::newRow("file read fails during a PUT") << QByteArray("read") << 0 << int(TransferAction::FileError)
                                                  << QStringLiteral("Input/output error") << -1;
}

void tst_HTTPUpload::failures()
{
    // Besides naming an HTTP method, this column selects the kind of fault: "read" breaks the
    // local file, an empty value makes the HEAD answer disagree with the storage, and anything
    // else is the method that gets the status.
    QFETCH(QByteArray, method);
    QFETCH(int, status);
    QFETCH(int, code);
    QFETCH(QString, text);
    QFETCH(int, puts);

    auto file = makeFile(QStringLiteral("failing"), StorageFixture::pattern(3000, 5));
    if (method == "read") {
        // With chunks of 1000 bytes, offset 1500 falls in the middle of the second one, 1000-1999.
        file->readFailsAfter = 1500;
    } else if (method.isEmpty()) {
        // Ten bytes are stored, but the scripted HEAD answer says 404, so the upload sends bytes
        // 0-999 to a server that expects offset 10. The scripted answer applies once.
        QVERIFY(StorageFixture::writeFile(m_fixture.storage().filePath(QStringLiteral("failing")),
                                          StorageFixture::pattern(3000, 5).left(10)));
        m_fixture.standIn().script("HEAD", StorageRoutes::pathFor(QStringLiteral("failing")).toUtf8(),
                                   ScriptedAnswer(404).once());
    } else {
        m_fixture.storage().addFault(method, StorageRoutes::FaultKind::Status, status);
    }
    // A complete upload of 3000 bytes would take three PUTs at this chunk size, so a count of 1
    // shows that the first failure ends the action.
    UploadRun run(&m_manager, TransferProtocolHTTP, 1000);
    QVERIFY(run.action.start(file));
    QTRY_COMPARE(run.finished.count(), 1);
    QCOMPARE(run.finishedCode(), code);
    if (text.isEmpty())
        QVERIFY(!run.finishedText().isEmpty());
    else
        QCOMPARE(run.finishedText(), text);
    QCOMPARE(run.errors.count(), 1);
    // A second finished signal or a repeated PUT would arrive late, so the counts are taken after
    // a pause.
    settle();
    QCOMPARE(run.finished.count(), 1);
    if (puts >= 0)
        QCOMPARE(m_fixture.requests("PUT").size(), puts); // no retry inside the action
    // A refused chunk was sent but is not stored: the progress ends where the server's bytes end,
    // or a retry would take the file for complete.
    if (method == "PUT") {
        QVERIFY(!run.progress.isEmpty());
        QCOMPARE(run.progress.last().at(1).toLongLong(), 0);
    }
}

void tst_HTTPUpload::unopenableFileFails()
{
    auto file = makeFile(QStringLiteral("closed"), StorageFixture::pattern(100));
    file->failOpen = true;
    UploadRun run(&m_manager, TransferProtocolHTTP);
    // start() still accepts a file that cannot be opened; the failure is delivered through the
    // finished signal.
    QVERIFY(run.action.start(file));
    QTRY_COMPARE(run.finished.count(), 1);
    QCOMPARE(run.finishedCode(), int(TransferAction::FileError));
    QVERIFY(run.finishedText().startsWith(QStringLiteral("File open/seek error: ")));
    QVERIFY(m_fixture.requests("PUT").isEmpty());

    // A local file shorter than its record would send less than it announces.
    auto shorter = makeFile(QStringLiteral("shorter"), StorageFixture::pattern(100));
    // The record claims 200 bytes while the file holds 100. The server's request list is not reset
    // between the two runs, so the last check covers both.
    shorter->totalBytes = 200;
    UploadRun run2(&m_manager, TransferProtocolHTTP);
    QVERIFY(run2.action.start(shorter));
    QTRY_COMPARE(run2.finished.count(), 1);
    QCOMPARE(run2.finishedCode(), int(TransferAction::FileError));
    QVERIFY(m_fixture.requests("PUT").isEmpty());
}

void tst_HTTPUpload::effectiveUrlIsUsed()
{
    const QByteArray content = StorageFixture::pattern(5000, 9);
    auto file = makeFile(QStringLiteral("signed"), content);
    QUrl signedUrl = file->url;
    signedUrl.setQuery(QStringLiteral("sig=a%2Fb"));
    file->effectiveUrl = signedUrl;
    // The plain URL now points at a different key. If the upload used it for any request, the
    // content would be missing under "signed" or the target check below would fail.
    file->url = m_fixture.urlFor(QStringLiteral("storage-key"));
    UploadRun run(&m_manager, TransferProtocolHTTP);
    QVERIFY(run.action.start(file));
    QTRY_COMPARE(run.finished.count(), 1);
    QCOMPARE(run.finishedCode(), 0);
    QVERIFY(StorageFixture::readFile(m_fixture.storage().filePath(QStringLiteral("signed"))) == content);
    // The encoded slash must stay %2F in each request, the HEAD included, because a signed query
    // loses its meaning once it is decoded. The content check above already guarantees that the
    // list is not empty.
    for (const RecordedRequest& request : m_fixture.standIn().requests())
        QCOMPARE(request.target, QByteArray("/storage/signed?sig=a%2Fb"));
}

void tst_HTTPUpload::chunksCarryTheSessionCookie()
{
    const QByteArray content = StorageFixture::pattern(3000, 4);
    auto file = makeFile(QStringLiteral("with-cookie"), content);
    QNetworkCookie cookie("sid", "s3ss10n");
    // The jar fills in the domain and path that the cookie lacks from the file's URL.
    QVERIFY(m_manager.cookieJar()->setCookiesFromUrl({cookie}, file->url));
    UploadRun run(&m_manager, TransferProtocolHTTP);
    QVERIFY(run.action.start(file));
    QTRY_COMPARE(run.finished.count(), 1);
    // The cookie is fetched back from the jar because deleting compares domain and path as well as
    // the name, and the local object has neither. It happens before the checks below, since a
    // failing one returns from the function and would leave the cookie to later tests.
    m_manager.cookieJar()->deleteCookie(m_manager.cookieJar()->cookiesForUrl(file->url).value(0));
    QCOMPARE(run.finishedCode(), 0);
    const QList<RecordedRequest> puts = m_fixture.requests("PUT");
    QCOMPARE(puts.size(), 1);
    QCOMPARE(puts.first().header("Cookie"), QByteArray("sid=s3ss10n"));
}

void tst_HTTPUpload::upgradeOffer_data()
{
    QTest::addColumn<bool>("offer");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<bool>("upgraded");

    // Only an answer that carries a Location hands the transfer over. In the other two rows the
    // upload falls back to plain HTTP and completes by itself.
    QTest::newRow("305 with Location") << true << QByteArray("/gateway-token") << true;
    QTest::newRow("305 without Location") << true << QByteArray() << false;
    QTest::newRow("offer ignored") << false << QByteArray() << false;
}

void tst_HTTPUpload::upgradeOffer()
{
    QFETCH(bool, offer);
    QFETCH(QByteArray, location);
    QFETCH(bool, upgraded);

    const QByteArray content = StorageFixture::pattern(4000, 11);
    auto file = makeFile(QStringLiteral("offer"), content);
    m_fixture.storage().setUpgradeOffer(offer, location);
    UploadRun run(&m_manager, TransferProtocolUDT);
    QVERIFY(run.action.start(file));

    if (upgraded) {
        QTRY_COMPARE(run.upgrades.count(), 1);
        QVERIFY(run.upgrades.first().at(1).toUrl().toEncoded().endsWith("/storage/offer?Upgrade=true"));
        // The Location is passed on as received, without being resolved against the request's URL.
        QCOMPARE(run.upgrades.first().at(2).toUrl(), QUrl(QString::fromUtf8(location)));
        // After a successful offer the action goes quiet: it neither finishes nor sends a HEAD or
        // a chunk, which can only be seen by waiting.
        settle();
        QCOMPARE(run.finished.count(), 0);
        QCOMPARE(m_fixture.standIn().requests().size(), 1);
    } else {
        QTRY_COMPARE(run.finished.count(), 1);
        QCOMPARE(run.finishedCode(), 0);
        // The fallback also changes the mode that the action reports, from UDT to HTTP.
        QCOMPARE(run.action.mode(), TransferProtocolHTTP);
        QVERIFY(StorageFixture::readFile(m_fixture.storage().filePath(QStringLiteral("offer"))) == content);
    }
    // The offer comes first in all three rows: a PUT without a body, sent even before the HEAD.
    const RecordedRequest first = m_fixture.standIn().requests().first();
    QCOMPARE(first.method, QByteArray("PUT"));
    QCOMPARE(first.target, QByteArray("/storage/offer?Upgrade=true"));
    QVERIFY(first.body.isEmpty());
    QCOMPARE(first.header("Pragma"), QByteArray("no-cache"));
}

void tst_HTTPUpload::aborts_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("heldMethod");
    QTest::addColumn<int>("requests"); // when the held one arrives

    QTest::newRow("during the offer") << int(TransferProtocolUDT) << QByteArray("PUT") << 1;
    QTest::newRow("during HEAD") << int(TransferProtocolHTTP) << QByteArray("HEAD") << 1;
    // The HEAD is the first request and the chunk the second, hence 2.
    QTest::newRow("during a chunk") << int(TransferProtocolHTTP) << QByteArray("PUT") << 2;
}

void tst_HTTPUpload::aborts()
{
    QFETCH(int, mode);
    QFETCH(QByteArray, heldMethod);
    QFETCH(int, requests);

    auto file = makeFile(QStringLiteral("aborted"), StorageFixture::pattern(3000, 13));
    // The server records the request but withholds its answer until releaseStalls(), which keeps
    // the upload in the chosen phase.
    m_fixture.storage().addFault(heldMethod, StorageRoutes::FaultKind::HoldAnswer);
    UploadRun run(&m_manager, static_cast<TransferProtocol>(mode));
    QVERIFY(run.action.start(file));
    // Aborting before the held request has arrived would test an earlier phase than the row names.
    QVERIFY(m_fixture.standIn().waitForRequests(requests, 10000));
    QVERIFY(run.action.isRunning());
    run.action.abort();
    QTRY_COMPARE(run.finished.count(), 1);
    QCOMPARE(run.finishedCode(), int(TransferAction::CancelledByUser));
    QCOMPARE(run.finishedText(), QStringLiteral("Cancelled by the user"));
    QCOMPARE(run.errors.count(), 1);
    // Letting the withheld answer go gives it a chance to do harm: a late HEAD answer, for
    // example, must not start a PUT, and no second finished signal may follow.
    m_fixture.storage().releaseStalls();
    settle();
    QCOMPARE(run.finished.count(), 1);
    QCOMPARE(m_fixture.standIn().requests().size(), requests);
    QVERIFY(!run.action.isRunning());
}

void tst_HTTPUpload::abortIsIdempotent()
{
    auto file = makeFile(QStringLiteral("idem"), StorageFixture::pattern(1000));
    // The arguments after the file match the first two of ConfiguredUpload's constructor, so chunk
    // size and stall limit keep their defaults.
    verifyAbortIsIdempotent<UploadRun>(file, &m_manager, TransferProtocolHTTP);
}

void tst_HTTPUpload::headTimeout()
{
    auto file = makeFile(QStringLiteral("slow-head"), StorageFixture::pattern(1000));
    // The answer is delayed by 30 s while the test waits 25 s at most, so the upload has to give
    // up before the server answers. The manager's own timeout is off at this point, which means
    // that the limit comes from the upload.
    m_fixture.storage().addFault("HEAD", StorageRoutes::FaultKind::DelayHeaders, 30000);
    UploadRun run(&m_manager, TransferProtocolHTTP);
    QVERIFY(run.action.start(file));
    QTRY_COMPARE_WITH_TIMEOUT(run.finished.count(), 1, 25000);
    QCOMPARE(run.finishedCode(), int(TransferAction::NetworkFailure));
    QCOMPARE(run.finishedText(), QStringLiteral("HTTP request timed out"));
    QCOMPARE(run.errors.count(), 1);
    QVERIFY(m_fixture.requests("PUT").isEmpty());
}

void tst_HTTPUpload::stallsAndSlowAnswers_data()
{
    QTest::addColumn<int>("fault");        // StorageRoutes::FaultKind of the PUT
    // The meaning depends on the fault: a byte count for the stalled body, milliseconds for the
    // slow answer, unused for the held one.
    QTest::addColumn<qint64>("value");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("answerTimeoutMs"); // the manager's transfer timeout; 0: none
    QTest::addColumn<int>("code");

    // The columns are plain ints, so the enum values are converted here and cast back in the test.
    const int stall = int(StorageRoutes::FaultKind::StallBody);
    const int slow = int(StorageRoutes::FaultKind::SlowAnswer);
    const int held = int(StorageRoutes::FaultKind::HoldAnswer);
    // The stall limit is 2 s here.
    QTest::newRow("server stops reading the body") << stall << MiB << 64 * MiB << 0
                                                   << int(TransferAction::NetworkFailure);
    // A server (or a proxy) that checks the body before it answers is no stall.
    QTest::newRow("answer 5 s after the last byte") << slow << qint64(5000) << 2 * MiB << 0 << 0;
    // The manager's timeout of 9 s is longer than the 5 s delay, so setting one must not fail an
    // answer that is merely slow.
    QTest::newRow("answer within the request's timeout") << slow << qint64(5000) << 2 * MiB << 9000 << 0;
    // The body has been sent completely, so the 2 s stall limit no longer applies; it is the
    // manager's 3 s timeout that ends the wait.
    QTest::newRow("no answer within the request's timeout")
        << held << qint64(0) << 2 * MiB << 3000 << int(TransferAction::NetworkFailure);
}

void tst_HTTPUpload::stallsAndSlowAnswers()
{
    QFETCH(int, fault);
    QFETCH(qint64, value);
    QFETCH(qint64, size);
    QFETCH(int, answerTimeoutMs);
    QFETCH(int, code);

    const QByteArray content = StorageFixture::pattern(size, 15);
    auto file = makeFile(QStringLiteral("slow"), content);
    m_fixture.storage().addFault("PUT", static_cast<StorageRoutes::FaultKind>(fault), value);
    m_manager.setTransferTimeout(answerTimeoutMs);
    // The default chunk size sends the 2 MiB files in one PUT, so the delayed answer is also the
    // final one.
    UploadRun run(&m_manager, TransferProtocolHTTP, -1, 2000);
    QVERIFY(run.action.start(file));
    QTRY_COMPARE_WITH_TIMEOUT(run.finished.count(), 1, 30000);
    m_fixture.storage().releaseStalls();
    QCOMPARE(run.finishedCode(), code);
    QVERIFY(!run.progress.isEmpty());
    if (code != 0) {
        // A stalled body and a missing answer are reported with the same text.
        QCOMPARE(run.finishedText(), QStringLiteral("HTTP request timed out"));
        QCOMPARE(run.errors.count(), 1);
        // A failed upload leaves no complete copy on the server to compare.
        return;
    }
    QCOMPARE(run.errors.count(), 0);
    QVERIFY(StorageFixture::readFile(m_fixture.storage().filePath(QStringLiteral("slow"))) == content);
}

void tst_HTTPUpload::throughProxy_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("putLine"); // %1: the stand-in's port
    // An HTTP proxy sees each request with its absolute URL, whereas a SOCKS5 proxy sees only the
    // connection being opened.
    QTest::newRow("HTTP proxy") << int(QNetworkProxy::HttpProxy)
                                << QByteArray("PUT http://127.0.0.1:%1/storage/proxied HTTP/1.1");
    QTest::newRow("SOCKS5 proxy") << int(QNetworkProxy::Socks5Proxy) << QByteArray("SOCKS5 CONNECT 127.0.0.1:%1");
}

void tst_HTTPUpload::throughProxy()
{
    QFETCH(int, type);
    QFETCH(QByteArray, putLine);

    // The chunks take the manager's way, as its own requests (the HEAD) do.
    LoopbackProxy proxy(type == QNetworkProxy::Socks5Proxy ? LoopbackProxy::Kind::Socks5 : LoopbackProxy::Kind::Http);
    QVERIFY(proxy.listen());
    // A separate manager keeps the proxy setting away from the shared one. It is declared after
    // the proxy and before the run, so the run is destroyed first and the proxy last.
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(static_cast<QNetworkProxy::ProxyType>(type), QStringLiteral("127.0.0.1"),
                                   proxy.port()));
    const QByteArray content = StorageFixture::pattern(2500000, 17);
    auto file = makeFile(QStringLiteral("proxied"), content);
    UploadRun run(&manager, TransferProtocolHTTP, MiB);
    QVERIFY(run.action.start(file));
    QTRY_COMPARE_WITH_TIMEOUT(run.finished.count(), 1, 30000);
    QCOMPARE(run.finishedCode(), 0);
    QVERIFY(StorageFixture::readFile(m_fixture.storage().filePath(QStringLiteral("proxied"))) == content);
    // 2500000 bytes in chunks of 1048576 make three PUTs.
    QCOMPARE(m_fixture.requests("PUT").size(), 3);
    const QByteArray expected = putLine.replace("%1", QByteArray::number(m_fixture.standIn().httpPort()));
    // At least three rather than exactly three, because the HEAD's connection produces the same
    // SOCKS5 line as those of the chunks. On failure the message lists what the proxy saw.
    QVERIFY2(proxy.firstLines().count(expected) >= 3, proxy.firstLines().join('\n').constData());
}

// Provides main() with an application object, which the network classes need for their event loop.
// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_MAIN(tst_HTTPUpload)
#include "tst_HTTPUpload.moc"
