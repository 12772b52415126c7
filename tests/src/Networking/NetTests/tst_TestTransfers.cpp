#include "Networking/MTServices/MTServices.h"
#include "Networking/NetTests/TestTransferFileData.h"
#include "Networking/TransferClient/TransferClient.h"
#include "S3Routes.h"
#include "S3Utils.h"
#include "ServiceStandIn.h"
#include "shipworks.h"
#include "shipworks_env.h"
#include "shipworks_impl.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Upper limit for one wait. The waits poll and return as soon as their condition holds, so a
// passing run does not spend this time.
const int waitMs = 60000;

// Reads a fresh device from position 0 to its end, giving exactly the bytes that a test upload of
// this size should store.
QByteArray generated(qint64 size)
{
    TestTransferFileData::DevNullFile device(size);
    device.open(QIODevice::ReadOnly);
    return device.readAll();
}

QByteArray md5Of(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

// What the client reported for one test file, as a network test would keep it.
struct TestRun {
    // The client is shared, so each handler compares the record and ignores signals about other
    // files. All connections use context as receiver and therefore end with this object; without
    // it the lambdas could run with a dangling this.
    TestRun(TransferClient* client, std::shared_ptr<TestTransferFileData> file)
        : file(std::move(file))
    {
        // The end handler below reads errors to decide whether to go on, so an error has to be
        // recorded before the end of its action is handled.
        QObject::connect(client, &TransferClient::testActionError, &context,
                         [this](TransferFileDataPtr i_file, uint i_code, QString i_text) {
                             if (i_file == this->file)
                                 errors << qMakePair(i_code, i_text);
                         });
        QObject::connect(client, &TransferClient::testActionFinished, &context, [this](TransferFileDataPtr i_file) {
            if (i_file != this->file)
                return;
            // The end is counted before a follow-up is started. Both counters change within this
            // one handler call, so a wait polling on the same thread can't see them equal between
            // the two steps and stop too early.
            ++finished;
            // The upload test keeps one action per part under way until every part is in.
            if (keepUploading && errors.isEmpty() && this->file->uploadedParts.size() < this->file->partsCount
                && keepUploading(this->file))
                ++started;
        });
        // A direct connection runs the handler inside the emit itself, so the record has taken the
        // figures before the client continues. A queued one could deliver progress after a test
        // has already read movedBytes().
        QObject::connect(
            client, &TransferClient::testActionProgress, &context,
            [this](TransferFileDataPtr i_file, qlonglong i_done, qlonglong i_total,
                              TransferFileData::PerformanceData i_performance) {
                if (i_file == this->file)
                    this->file->takeProgress(i_done, i_total, i_performance);
            },
            Qt::DirectConnection);
    }

    // Succeeds only on an exact count: a timeout leaves finished too low, and surplus ends already
    // counted make it too high. Both give false.
    bool waitUntilEnded(int count)
    {
        QDeadlineTimer deadline(waitMs);
        while (finished < count && !deadline.hasExpired())
            QTest::qWait(10);
        return finished == count;
    }

    // Every action started, also those started as others ended.
    bool waitUntilAllEnded()
    {
        QDeadlineTimer deadline(waitMs);
        // Both counters are read again on each pass, because started can grow while events are
        // processed.
        while (finished < started && !deadline.hasExpired())
            QTest::qWait(10);
        return finished == started;
    }

    QObject context;
    std::shared_ptr<TestTransferFileData> file;
    // Left empty, no follow-up is started and only the test's own calls run. When set, it returns
    // true only if it really started an action, since that answer is what raises started.
    std::function<bool(const TransferFileDataPtr&)> keepUploading;
    QList<QPair<uint, QString>> errors;
    int finished = 0;
    // The test sets this for the actions it starts itself; the end handler adds the follow-ups.
    int started = 0;
};

} // namespace

class tst_TestTransfers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void generatedData();
    void uploadThenDownloadReportSpeed_data();
    void uploadThenDownloadReportSpeed();
    void clientTestErrors_data();
    void clientTestErrors();
    void abortEndsEveryAction();
    void uploadActionOnlyForAPartLeft_data();
    void uploadActionOnlyForAPartLeft();

private:
    // Needs m_engine to be created already. The cast is unchecked and relies on the engine being a
    // shipworks_impl.
    QNetworkAccessManager* manager() const { return static_cast<shipworks_impl*>(m_engine.get())->networkManager(); }
    int requestsTo(const QByteArray& method, const QByteArray& pathStart) const;

    QTemporaryDir m_folder;
    ServiceStandIn m_standIn;
    std::unique_ptr<S3Routes> m_s3;
    std::unique_ptr<shipworks> m_engine;
    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<MTServices> m_services;
    std::unique_ptr<TransferClient> m_client;
};

void tst_TestTransfers::initTestCase()
{
    QVERIFY(m_folder.isValid());
    m_s3 = std::make_unique<S3Routes>(m_folder.path());
    m_s3->install(m_standIn);
    QVERIFY(m_standIn.start());
    m_data = std::make_unique<QTemporaryDir>();
    QFile config(m_data->filePath("Config.cfg"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("{\"MiddleTier\": \"" + m_standIn.httpUrl().toUtf8() + "\"}");
    config.close();
    m_engine.reset(shipworks::create(QStringLiteral("nettest"), m_data->path()));
    QVERIFY(m_engine);
    m_services = std::make_unique<MTServices>(*manager());
    m_client = std::make_unique<TransferClient>(m_services.get(), manager());
}

void tst_TestTransfers::cleanupTestCase()
{
    m_client.reset();
    m_services.reset();
    m_engine.reset();
    m_s3->shutdown();
    m_standIn.stop();
}

// A failed check returns from its test at once and skips the release at its end, so held answers
// are let go here first. Requests are cleared because the tests compare exact counts.
void tst_TestTransfers::init()
{
    m_s3->releaseStalls();
    m_s3->reset();
    m_standIn.clearScripts();
    m_standIn.clearRequests();
}

// Counts by prefix, so "/" matches every path and "/s3/" every part sent to storage.
int tst_TestTransfers::requestsTo(const QByteArray& method, const QByteArray& pathStart) const
{
    int count = 0;
    for (const RecordedRequest& request : m_standIn.requests())
        count += request.method == method && request.path().startsWith(pathStart) ? 1 : 0;
    return count;
}

// The generated bytes repeat the pattern from any position; writes are dropped and only grow the
// device; the record hands out fresh devices and no path.
void tst_TestTransfers::generatedData()
{
    const QByteArray& pattern = TestTransferFileData::DevNullFile::fillPattern();
    QCOMPARE(pattern.size(), 84);
    QCOMPARE(pattern.left(3), QByteArray("_+0"));
    // The length is given because the last byte is a null; without it the literal would be cut to
    // two bytes.
    QCOMPARE(pattern.right(3), QByteArray("}\x29\0", 3));

    TestTransferFileData file(1000, QStringLiteral("bucket-1"));
    QCOMPARE(file.filePath(), QString());
    std::unique_ptr<QIODevice> reading(file.openForReading());
    QVERIFY(reading->isOpen() && !reading->isWritable() && !reading->isSequential());
    QCOMPARE(reading->size(), qint64(1000));
    // Starts four bytes before the pattern's end, so the read has to cross into the next
    // repetition: bytes 80 to 83, then a whole pattern from position 84.
    QVERIFY(reading->seek(80));
    const QByteArray read = reading->read(100);
    QCOMPARE(read.size(), 100);
    QCOMPARE(read.left(4), pattern.mid(80, 4));
    QCOMPARE(read.mid(4, 84), pattern);
    // Only 10 of the 100 bytes asked for are left before 1000. 990 % 84 is 66, so they are pattern
    // bytes 66 to 75.
    QVERIFY(reading->seek(990));
    QCOMPARE(reading->read(100), (pattern + pattern).mid(990 % 84, 10));
    // Seeking past the end is allowed; the read there just gives nothing.
    QVERIFY(reading->seek(5000));
    QCOMPARE(reading->read(10), QByteArray());

    std::unique_ptr<QIODevice> writing(file.openForWriting());
    QVERIFY(writing->isOpen() && writing->isWritable());
    QCOMPARE(writing->size(), qint64(0));
    // The size follows the furthest write, 995 + 10 = 1005, and isn't capped by the record's 1000
    // bytes.
    QVERIFY(writing->seek(995));
    QCOMPARE(writing->write(QByteArray(10, 'w')), qint64(10));
    QCOMPARE(writing->size(), qint64(1005));
    // Must come before the call that warns. It also makes the warning mandatory: the test fails if
    // the message never appears.
    QTest::ignoreMessage(QtWarningMsg, "DevNullFile::seek: Invalid pos: -1");
    QVERIFY(!writing->seek(-1));
}

void tst_TestTransfers::uploadThenDownloadReportSpeed_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("partSize");
    QTest::newRow("one part") << qint64(300000) << qint64(S3Routes::DefaultPartSize);
    // 8500000 / 1000000 leaves half a part over, so the ninth part is a short one.
    QTest::newRow("nine parts") << qint64(8500000) << qint64(1000000);
}

// An upload test keeps its parts under way until all are stored; the download test then fetches
// what it left by the ids its file carries. Both move the generated bytes and report them, and
// the client keeps nothing of a finished test.
void tst_TestTransfers::uploadThenDownloadReportSpeed()
{
    QFETCH(qint64, size);
    QFETCH(qint64, partSize);
    m_s3->setPartSize(partSize);
    const int parts = S3Utils::partsRequiredForFile(true, size);
    // Starts no more actions than there are parts or than the engine allows at once, but at least
    // one. With a limit of 4 and 9 parts, 4 would start here and the end handler would add the
    // other 5.
    const int concurrent = std::min(shipworks::instance()->env()->numOfConcurrentHTTPReqs(), std::max(parts, 1));

    auto upload = std::make_shared<TestTransferFileData>(size, QStringLiteral("bucket-7"));
    TestRun up(m_client.get(), upload);
    up.keepUploading = [this](const TransferFileDataPtr& file) { return m_client->startTestUpload(file); };
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < concurrent; ++i)
        m_client->startTestUpload(upload);
    // Set before events are processed again. Assigned after the wait, it would overwrite the
    // follow-ups the end handler has counted.
    up.started = concurrent;
    QVERIFY(up.waitUntilAllEnded());
    // One part per action.
    QCOMPARE(up.started, m_s3->storedParts(upload->fileId).size());
    // At least 1, because the speed at the end of the test divides by it.
    const qint64 uploadMs = std::max<qint64>(clock.elapsed(), 1);

    QVERIFY2(up.errors.isEmpty(), qPrintable(up.errors.value(0).second));
    // Several actions began at once on an unregistered file, yet they must share a single
    // registration.
    QCOMPARE(requestsTo("POST", "/v2/transfers/s3/files/upload"), 1);
    QVERIFY(!upload->fileId.isEmpty());
    QCOMPARE(upload->bucketId, QStringLiteral("bucket-7"));
    const QJsonObject registration = m_s3->registration(upload->fileId);
    QCOMPARE(registration.value("isSpeedTest").toBool(), true);
    QCOMPARE(registration.value("path").toString(), QString());
    QCOMPARE(registration.value("bucketId").toString(), QStringLiteral("bucket-7"));
    QCOMPARE(upload->uploadedParts.size(), m_s3->storedParts(upload->fileId).size());
    QCOMPARE(requestsTo("PUT", "/s3/"), m_s3->storedParts(upload->fileId).size());
    QCOMPARE(upload->movedBytes(), size);
    QFile stored(m_s3->objectPath(upload->fileId));
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(md5Of(stored.readAll()), md5Of(generated(size)));
    // abort() returns false when the client has nothing under way for the file, which shows that
    // the finished test was let go.
    QVERIFY(!m_client->abort(upload));

    // A new record, so movedBytes() counts the download alone. Only the bucket and file ids are
    // carried over from the upload.
    auto download = std::make_shared<TestTransferFileData>(size, upload->bucketId);
    download->fileId = upload->fileId;
    TestRun down(m_client.get(), download);
    clock.restart();
    m_client->startTestDownload(download);
    QVERIFY(down.waitUntilEnded(1));
    const qint64 downloadMs = std::max<qint64>(clock.elapsed(), 1);

    QVERIFY2(down.errors.isEmpty(), qPrintable(down.errors.value(0).second));
    QCOMPARE(download->movedBytes(), size);
    QCOMPARE(download->totalBytes, size);
    int urlRequests = 0;
    for (const RecordedRequest& request : m_standIn.requests()) {
        // The path is compared whole, since a prefix could match other routes. The speed-test flag
        // is looked up in target because it belongs to the query.
        if (request.method == "GET" && request.path() == "/v2/transfers/s3/files/" + upload->fileId.toUtf8()) {
            ++urlRequests;
            QVERIFY2(request.target.contains("isSpeedTest=true"), request.target.constData());
        }
    }
    QCOMPARE(urlRequests, 1);
    QVERIFY(!m_client->abort(download));
    qInfo("upload %lld bytes/s, download %lld bytes/s", upload->movedBytes() * 1000 / uploadMs,
          download->movedBytes() * 1000 / downloadMs);
}

// calls is how many actions are started and errors how many errors and ends must come back; the
// two can differ. An empty text accepts any message that isn't empty.
void tst_TestTransfers::clientTestErrors_data()
{
    QTest::addColumn<bool>("uploadTest");
    QTest::addColumn<QString>("fileId");
    QTest::addColumn<int>("calls");
    QTest::addColumn<QByteArray>("scriptMethod");
    QTest::addColumn<QByteArray>("scriptPath");
    QTest::addColumn<int>("scriptStatus");
    QTest::addColumn<QByteArray>("scriptBody");
    QTest::addColumn<int>("errors");
    QTest::addColumn<QString>("text");

    const QByteArray registration = "/v2/transfers/s3/files/upload";
    QTest::newRow("download without fileId") << false << "" << 1 << QByteArray() << QByteArray() << 0 << QByteArray()
                                             << 1 << "missing fileId for test download";
    QTest::newRow("download address refused") << false << "f-1" << 1 << QByteArray("GET")
                                              << QByteArray("/v2/transfers/s3/files/f-1") << 500
                                              << QByteArray("{}") << 1 << "";
    QTest::newRow("download address missing") << false << "f-1" << 1 << QByteArray("GET")
                                              << QByteArray("/v2/transfers/s3/files/f-1") << 202
                                              << QByteArray("{\"status\":\"processing\"}") << 1
                                              << "missed url in header from mt";
    // Three actions wait on one registration, so a single refusal has to fail all three.
    QTest::newRow("registration refused") << true << "" << 3 << QByteArray("POST") << registration << 500
                                          << QByteArray("{}") << 3 << "";
    QTest::newRow("registration without URLs")
        << true << "" << 2 << QByteArray("POST") << registration << 200
        << QByteArray("{\"fileId\": \"f-2\", \"isMultipart\": false, \"urlList\": []}") << 1 << "bad response from mt";
}

// The client's own test errors: each ends its attempt with one error of code 10003 and one end,
// never through the transfers' verdicts.
void tst_TestTransfers::clientTestErrors()
{
    QFETCH(bool, uploadTest);
    QFETCH(QString, fileId);
    QFETCH(int, calls);
    QFETCH(QByteArray, scriptMethod);
    QFETCH(QByteArray, scriptPath);
    QFETCH(int, scriptStatus);
    QFETCH(QByteArray, scriptBody);
    QFETCH(int, errors);
    QFETCH(QString, text);
    if (!scriptMethod.isEmpty())
        m_standIn.script(scriptMethod, scriptPath, ScriptedAnswer(scriptStatus, scriptBody));
    auto file = std::make_shared<TestTransferFileData>(5000, QStringLiteral("bucket-1"));
    file->fileId = fileId;
    TestRun run(m_client.get(), file);
    // Watches the signal used for ordinary transfers, which has to stay silent for test files.
    QSignalSpy verdicts(m_client.get(), &TransferClient::finished);

    for (int i = 0; i < calls; ++i) {
        if (uploadTest)
            m_client->startTestUpload(file);
        else
            m_client->startTestDownload(file);
    }
    QVERIFY(run.waitUntilEnded(errors));
    // Leaves time for a surplus end, error or verdict to arrive, so that the exact counts below
    // would catch it.
    QTest::qWait(200);

    QCOMPARE(run.finished, errors);
    QCOMPARE(run.errors.size(), errors);
    for (const auto& error : run.errors) {
        QCOMPARE(error.first, uint(10003));
        if (!text.isEmpty())
            QCOMPARE(error.second, text);
        else
            QVERIFY(!error.second.isEmpty());
    }
    // Without a script no GET at all may have been sent. With one, exactly one request is
    // expected, however many actions were started.
    QCOMPARE(requestsTo(scriptMethod.isEmpty() ? "GET" : scriptMethod, scriptPath.isEmpty() ? "/" : scriptPath),
             scriptMethod.isEmpty() ? 0 : 1);
    QCOMPARE(verdicts.size(), 0);
}

// An abort while parts are on the wire ends every running action with the cancellation code;
// the client then holds nothing for the file.
void tst_TestTransfers::abortEndsEveryAction()
{
    // Makes five parts of the 5000000 bytes, more than the three actions can take, so work is
    // still left when the abort comes.
    m_s3->setPartSize(1000000);
    m_s3->addPartFault(S3Routes::PartFault::Hold, 0, 3);
    auto file = std::make_shared<TestTransferFileData>(5000000, QStringLiteral("bucket-1"));
    TestRun run(m_client.get(), file);
    for (int i = 0; i < 3; ++i)
        m_client->startTestUpload(file);
    QVERIFY(m_standIn.waitForRequests(4, waitMs)); // the registration and three parts
    QCOMPARE(requestsTo("PUT", "/s3/"), 3);

    QVERIFY(m_client->abort(file));
    QVERIFY(run.waitUntilEnded(3));
    m_s3->releaseStalls();
    QCOMPARE(run.errors.size(), 3);
    for (const auto& error : run.errors)
        QCOMPARE(error.first, uint(10000));
    QVERIFY(!m_client->abort(file));
}

void tst_TestTransfers::uploadActionOnlyForAPartLeft_data()
{
    QTest::addColumn<QList<int>>("stored");
    QTest::addColumn<QList<int>>("inFlight");
    QTest::addColumn<int>("sent"); // the part the new action asks a URL for; 0: no action
    QTest::newRow("every missing part under way") << QList<int>{1, 3} << QList<int>{2, 4} << 0;
    QTest::newRow("every part stored") << QList<int>{1, 2, 3, 4} << QList<int>{} << 0;
    // Of parts 1 to 4, 1 is stored and 2 and 4 are under way, which leaves only 3 to send.
    QTest::newRow("a part nobody sends") << QList<int>{1} << QList<int>{2, 4} << 3;
}

// Other actions of the test file hold its parts in flight: the client starts another action only
// when some part is neither stored nor under way, and says whether it did.
void tst_TestTransfers::uploadActionOnlyForAPartLeft()
{
    QFETCH(QList<int>, stored);
    QFETCH(QList<int>, inFlight);
    QFETCH(int, sent);
    m_s3->setPartSize(1000);
    m_s3->addPartFault(S3Routes::PartFault::Hold, 0, 1);
    auto file = std::make_shared<TestTransferFileData>(4000, QStringLiteral("bucket-1"));
    // The record is filled in as if an earlier action had registered the upload, so a new action
    // goes straight to asking for a part's URL.
    file->fileId = m_s3->createUpload(S3Routes::Layout{4000, 1000, 4, true}, file->bucketId);
    file->isMultiPart = true;
    file->partsCount = 4;
    file->partSize = 1000;
    // Stored parts are keyed by the part number as text, while parts in flight are plain numbers.
    for (int part : stored)
        file->uploadedParts.insert(QString::number(part), QStringLiteral("etag-%1").arg(part));
    file->partsInFlight.insert(inFlight.cbegin(), inFlight.cend());
    TestRun run(m_client.get(), file);

    QCOMPARE(m_client->startTestUpload(file), sent != 0);
    if (sent != 0) {
        QVERIFY(m_standIn.waitForRequests(2, waitMs)); // its part's URL and the part itself
        QCOMPARE(requestsTo("GET", "/v2/transfers/s3/files/upload/"), 1);
        // The URL request comes before the part, so it is the first one recorded; its query must
        // name the free part and no other.
        QVERIFY(m_standIn.requests().first().target.endsWith("partNumbers=" + QByteArray::number(sent)));
        QVERIFY(m_client->abort(file));
        QVERIFY(run.waitUntilEnded(1));
    } else {
        // Nothing signals that no action was started, so the test gives a wrong request time to
        // show up before checking for none.
        QTest::qWait(200);
        QCOMPARE(m_standIn.requests().size(), 0);
        QCOMPARE(run.finished, 0);
        QVERIFY(!m_client->abort(file));
    }
    m_s3->releaseStalls();
}

// The test class is declared in a .cpp, so the moc output has to be included after it; otherwise
// its meta-object would be undefined when linking.
QTEST_MAIN(tst_TestTransfers)
#include "tst_TestTransfers.moc"
