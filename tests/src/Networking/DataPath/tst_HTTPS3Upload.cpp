#include "Networking/DataPath/ChunkedUploadFile.h"
#include "Networking/DataPath/HTTPS3Upload.h"
#include "Networking/DataPath/PutStallWatch.h"
#include "Networking/MTServices/CompleteUploadRequest.h"
#include "Networking/MTServices/MTServices.h"
#include "S3Routes.h"
#include "ServiceStandIn.h"
#include "StorageFixture.h"
#include "TempFileData.h"
#include "shipworks.h"
#include "shipworks_impl.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QLoggingCategory>
#include <QtTest>

#include <memory>

namespace {
// An upper bound and not a delay: the waits return as soon as their signal or condition arrives,
// so a large value costs time only when a test fails.
const int waitMs = 60000;

// An action whose stall limit the test chooses.
class QuickStallUpload : public HTTPS3Upload {
public:
    QuickStallUpload(QNetworkAccessManager* manager, MTServices* services, int stallMs)
        : HTTPS3Upload(manager, services, false), m_stallMs(stallMs)
    {
    }

protected:
    // Virtual dispatch reaches this only once the base constructor is done; a call made from that
    // constructor would get the base class's limit.
    int stallTimeoutMs() const override { return m_stallMs; }

private:
    int m_stallMs;
};

// One action with its signals recorded; multipart progress is summed as the owner does.
struct Run {
    // Without a third argument the usual limit of HTTPS3Upload applies, so only the tests about
    // stalling run with a short one.
    Run(QNetworkAccessManager* manager, MTServices* services, int stallMs = HTTPS3Upload::StallTimeoutMs)
        : action(manager, services, stallMs)
        , finished(&action, &TransferAction::finished)
        , errors(&action, &TransferAction::error)
        , progress(&action, &TransferAction::progress)
    {
    }

    // Reads the first finished signal, whose arguments are file, code and text. -1 means that no
    // finish has been recorded yet, so a test that forgets to wait does not read it as success,
    // which is 0.
    int code() const { return finished.isEmpty() ? -1 : finished.first().at(1).toInt(); }
    QString text() const { return finished.isEmpty() ? QString() : finished.first().at(2).toString(); }
    qint64 progressSum() const
    {
        // Meaningful for multipart files only, where the values are deltas: a part that sent
        // 1000000 bytes and then failed reports -1000000 at the end, and the sum is 0. Single-part
        // values are running totals and must not be added up.
        qint64 sum = 0;
        for (const QList<QVariant>& args : progress)
            sum += args.at(1).toLongLong();
        return sum;
    }
    // The count is looked at first because an action can finish inside start(). QSignalSpy::wait()
    // sees only signals emitted after it is called, so it would then sit out the whole limit and
    // fail.
    bool wait() { return finished.size() == 1 || finished.wait(waitMs); }

    // Must stay the first member: the spies connect to it in their constructors, and as later
    // members they are destroyed before it.
    QuickStallUpload action;
    QSignalSpy finished;
    QSignalSpy errors;
    QSignalSpy progress;
};

// The owner's count of a file's bytes, kept as the transfer client keeps it: multipart progress
// adds deltas, single-part progress is the count, a reset starts it again at 0, and the end of an
// action writes it into the file.
struct OwnerCount {
    qint64 done = 0;
    // Stays 0 unless the count ever drops below zero, which happens when bytes are taken back that
    // a reset has already wiped. The final count alone could hide such a dip.
    qint64 lowest = 0;

    // Call it before start(), or early signals are missed. The connections end with the action,
    // but they hold a pointer to this object, so the OwnerCount must outlive the action; the tests
    // declare it before the Run for that reason. Several actions may feed the same count.
    void follow(HTTPS3Upload& action, const TransferFileDataPtr& file)
    {
        QObject::connect(&action, &TransferAction::progress, &action,
                         [this, file](TransferFileDataPtr, qlonglong value, qlonglong, TransferFileData::PerformanceData) {
                             // With multipart deltas 400, 600 and -1000 the count goes 400, 1000,
                             // 0; with single-part totals 400 and 1000 it ends at 1000.
                             done = file->isMultiPart ? done + value : value;
                             lowest = std::min(lowest, done);
                         });
        QObject::connect(&action, &HTTPS3Upload::multipartReset, &action, [this](TransferFileDataPtr) { done = 0; });
        // Overwrites whatever the action itself put into the file, so a reset that is not also
        // signalled to the owner would be undone here.
        QObject::connect(&action, &TransferAction::finished, &action,
                         [this, file](TransferFileDataPtr, int, QString) { file->transferredBytes = done; });
    }
};

// Every message written while it lives.
class LogLines {
public:
    // Only one instance may live at a time: a second would save handle() as its own previous
    // handler, and a message would then call itself without end.
    LogLines() { s_previous = qInstallMessageHandler(&LogLines::handle); }
    ~LogLines() { qInstallMessageHandler(s_previous); }
    QStringList lines() const
    {
        // Messages may be written by other threads while the test reads, so the list is copied
        // under the lock.
        QMutexLocker locker(&s_mutex);
        return s_lines;
    }

private:
    // Static, with static state, because Qt takes a plain function pointer as message handler and
    // passes it no object.
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        {
            QMutexLocker locker(&s_mutex);
            s_lines.append(message);
        }
        // Runs after the lock is released, so the previous handler's output does not hold up other
        // threads. The pointer is null until the constructor has stored it, and a message from
        // another thread can arrive in that moment.
        if (s_previous)
            s_previous(type, context, message);
    }
    static QtMessageHandler s_previous;
    static QMutex s_mutex;
    static QStringList s_lines;
};
QtMessageHandler LogLines::s_previous = nullptr;
QMutex LogLines::s_mutex;
QStringList LogLines::s_lines;

// Lower-case hex without quotes, the form in which the tests compare ETags.
QByteArray md5(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}
} // namespace

// Qt Test runs the private slots in the order declared here, pairs a test with the slot of the
// same name ending in _data, and calls init() before each row of it.
class tst_HTTPS3Upload : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void partWindows_data();
    void partWindows();
    void segmentReadersShareOneDevice();
    void threeActionsAssembleTheObject();
    void partBeyond12GBGoesUp();
    void nextPartChoice_data();
    void nextPartChoice();
    void everyPartStored_data();
    void everyPartStored();
    void refusedLayoutsAndAnswers_data();
    void refusedLayoutsAndAnswers();
    void parallelPartsLimit();
    void expiredUrlResetsTheFile();
    void failedPartGivesItsBytesBack_data();
    void failedPartGivesItsBytesBack();
    void stallsAndSlowAnswers_data();
    void stallsAndSlowAnswers();
    void abortDuringUrlRequest();
    void finishedActionStaysQuiet();
    void resetWhilePartRuns_data();
    void resetWhilePartRuns();
    void faultsArmedFromOutside_data();
    void faultsArmedFromOutside();

private:
    // A POST to a fault switch of the stand-in, as a test outside its process sends it: the status.
    int postSwitch(const QString& path, const QByteArray& body = QByteArray());
    // Writes the content to disk, registers the upload at the storage and returns the matching
    // file data, or null if the file cannot be written; callers check for null before they go on.
    std::shared_ptr<TempFileData> makeFile(const QString& name, const QByteArray& content, qint64 partSize,
                                           bool multipart = true);
    // The network manager is not reachable through the public shipworks type. The cast is
    // unchecked, so it relies on shipworks::create() returning a shipworks_impl. Valid only
    // between initTestCase() and cleanupTestCase().
    QNetworkAccessManager* manager() const { return static_cast<shipworks_impl*>(m_engine.get())->networkManager(); }
    MTServices* services() const { return m_services.get(); }
    QList<QByteArray> urlTargets() const;

    // Members are destroyed in reverse order, so the services go before the engine whose network
    // manager they use, and the engine goes before the folder that holds its configuration.
    QTemporaryDir m_folder;
    std::unique_ptr<S3Routes> m_s3;
    ServiceStandIn m_standIn;
    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<shipworks> m_engine;
    std::unique_ptr<MTServices> m_services;
};

void tst_HTTPS3Upload::initTestCase()
{
    // The parts' steps are read from the log.
    QLoggingCategory::setFilterRules(QStringLiteral("FileSteps.debug=true"));
    QVERIFY(m_folder.isValid());
    QVERIFY(QDir().mkpath(m_folder.filePath("storage")) && QDir().mkpath(m_folder.filePath("local")));
    m_s3 = std::make_unique<S3Routes>(m_folder.filePath("storage"));
    m_s3->install(m_standIn);
    QVERIFY(m_standIn.start());
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(m_data->isValid());
    QVERIFY(StorageFixture::writeFile(m_data->filePath("Config.cfg"),
                                      "{\"MiddleTier\": \"" + m_standIn.httpUrl().toUtf8() + "\"}"));
    m_engine.reset(shipworks::create(QStringLiteral("s3test"), m_data->path()));
    QVERIFY(m_engine);
    m_services = std::make_unique<MTServices>(*manager());
}

void tst_HTTPS3Upload::cleanupTestCase()
{
    // Torn down from the user to the used: the services refer to the engine's network manager, and
    // the storage routes are shut down before the server that calls them stops.
    m_services.reset();
    m_engine.reset();
    m_s3->shutdown();
    m_standIn.stop();
}

void tst_HTTPS3Upload::init()
{
    // The manager is shared, so the 3 s timeout set by a row of stallsAndSlowAnswers() would
    // otherwise cut off transfers in later tests. 0 turns Qt's transfer timeout off.
    manager()->setTransferTimeout(0);
    // Tests may leave faults armed, such as the standing slow-down of faultsArmedFromOutside(),
    // and several count the requests they caused. Both must start from nothing in each row.
    m_s3->reset();
    m_standIn.clearScripts();
    m_standIn.clearRequests();
}

std::shared_ptr<TempFileData> tst_HTTPS3Upload::makeFile(const QString& name, const QByteArray& content,
                                                         qint64 partSize, bool multipart)
{
    auto file = std::make_shared<TempFileData>(m_folder.filePath("local/" + name));
    if (!StorageFixture::writeFile(file->filePath(), content))
        return nullptr;
    // The storage is told the layout as the caller asked for it. Tests that spoil the file data
    // afterwards therefore change only the client's view, not the registration.
    S3Routes::Layout layout;
    layout.size = content.size();
    layout.partSize = partSize;
    layout.multipart = multipart;
    file->fileId = m_s3->createUpload(layout, QStringLiteral("bucket-1"));
    file->bucketId = QStringLiteral("bucket-1");
    file->totalBytes = content.size();
    // A file that fits into one part is treated as single-part even if multipart was asked for; 10
    // bytes with a part size of 10 make one part.
    file->isMultiPart = multipart && content.size() > partSize;
    file->partSize = file->isMultiPart ? partSize : content.size();
    // Division rounded up: 45 bytes in parts of 10 give (45 + 9) / 10 = 5 parts, the last with 5
    // bytes, while 30 bytes give 39 / 10 = 3.
    file->partsCount = file->isMultiPart ? static_cast<int>((content.size() + partSize - 1) / partSize) : 1;
    return file;
}

QList<QByteArray> tst_HTTPS3Upload::urlTargets() const
{
    QList<QByteArray> targets;
    for (const RecordedRequest& request : m_standIn.requests()) {
        if (request.method == "GET" && request.target.startsWith("/v2/"))
            targets.append(request.target);
    }
    return targets;
}

// A window starts at (part - 1) * partSize and is cut off at the end of the file: part 3 of
// 120000000 bytes begins at 2 * 50000000 = 100000000 and has 20000000 left.
void tst_HTTPS3Upload::partWindows_data()
{
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("partSize");
    QTest::addColumn<int>("parts");
    QTest::addColumn<bool>("multipart");
    QTest::addColumn<int>("part");
    QTest::addColumn<qint64>("begin");
    QTest::addColumn<qint64>("size");
    QTest::newRow("first of three") << qint64(120000000) << qint64(50000000) << 3 << true << 1 << qint64(0)
                                    << qint64(50000000);
    QTest::newRow("second of three") << qint64(120000000) << qint64(50000000) << 3 << true << 2 << qint64(50000000)
                                     << qint64(50000000);
    QTest::newRow("short last") << qint64(120000000) << qint64(50000000) << 3 << true << 3 << qint64(100000000)
                                << qint64(20000000);
    QTest::newRow("single part is the whole file") << qint64(120000000) << qint64(120000000) << 1 << false << 1
                                                   << qint64(0) << qint64(120000000);
    // Six parts of a file over 12.9 GB are each larger than 2 GiB.
    QTest::newRow("13 GB, part 6 of 6") << qint64(13000000000) << qint64(2200000000) << 6 << true << 6
                                        << qint64(11000000000) << qint64(2000000000);
    // The begin is 4 * 2200000000 = 8800000000, past 2^32, and the size is above 2147483647, the
    // largest signed 32-bit value. Any step of the calculation done in int would give a wrong
    // window.
    QTest::newRow("13 GB, part 5 of 6") << qint64(13000000000) << qint64(2200000000) << 6 << true << 5
                                        << qint64(8800000000) << qint64(2200000000);
}

void tst_HTTPS3Upload::partWindows()
{
    QFETCH(qint64, total);
    QFETCH(qint64, partSize);
    QFETCH(int, parts);
    QFETCH(bool, multipart);
    QFETCH(int, part);
    QFETCH(qint64, begin);
    QFETCH(qint64, size);
    // A static function of plain numbers, so neither an action nor a file on disk of this size is
    // needed.
    const HTTPS3Upload::PartWindow window = HTTPS3Upload::partWindow(total, partSize, parts, multipart, part);
    QCOMPARE(window.begin, begin);
    QCOMPARE(window.size, size);
}

void tst_HTTPS3Upload::segmentReadersShareOneDevice()
{
    QBuffer source;
    source.setData("0123456789abcdefghij");
    QVERIFY(source.open(QIODevice::ReadOnly));
    // Both ends are inclusive offsets into the source: 2 to 7 is the six bytes "234567", and 10 to
    // 19 is "abcdefghij".
    ChunkedUploadFile first(&source, 2, 7);
    ChunkedUploadFile second(&source, 10, 19);
    // Unbuffered keeps QIODevice from reading ahead into a buffer of its own. With a buffer, the
    // reads below could be served from memory and would not show whether the readers disturb each
    // other's position in the source.
    QVERIFY(first.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    QVERIFY(second.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    QCOMPARE(first.size(), qint64(6));
    // Reads taken in turn each continue where their own window stopped.
    QCOMPARE(first.read(3), QByteArray("234"));
    QCOMPARE(second.read(4), QByteArray("abcd"));
    // Asks for more than is left: the window ends after offset 7, so three bytes come back and
    // nothing of what follows in the source.
    QCOMPARE(first.read(10), QByteArray("567"));
    QVERIFY(first.atEnd());
    QCOMPARE(second.readAll(), QByteArray("efghij"));
    // Positions count from the start of the window: 7 lies beyond its six bytes and is refused,
    // while 1 means offset 3 of the source, hence "34567" below.
    QVERIFY(!first.seek(7));
    QVERIFY(first.seek(1));
    QCOMPARE(first.readAll(), QByteArray("34567"));
    QVERIFY(!first.seek(-1));
}

void tst_HTTPS3Upload::threeActionsAssembleTheObject()
{
    const QByteArray content = StorageFixture::pattern(120000000, 3);
    auto file = makeFile("big.bin", content, 50000000);
    QVERIFY(file);
    QCOMPARE(file->partsCount, 3);

    LogLines log;
    std::vector<std::unique_ptr<Run>> runs;
    for (int i = 0; i < 3; ++i) {
        // Each action is kept on the heap because it is a QObject with spies attached and cannot
        // be moved when the vector grows.
        runs.push_back(std::make_unique<Run>(manager(), services()));
        QVERIFY(runs.back()->action.start(file));
    }
    // Checked before the event loop has run: start() itself claims a part number. If the claim
    // came only with the URL's answer, three starts in a row would all pick part 1.
    QCOMPARE(file->partsInFlight, (std::set<int>{1, 2, 3}));
    qint64 counted = 0;
    for (auto& run : runs) {
        QVERIFY(run->wait());
        QCOMPARE(run->code(), 0);
        QCOMPARE(run->errors.size(), 0);
        // The actions run side by side and may finish in any order; Run::wait() returns at once
        // for one that finished while an earlier one was being waited for.
        counted += run->progressSum();
    }
    QCOMPARE(counted, qint64(content.size()));
    QVERIFY(file->partsInFlight.empty());
    QCOMPARE(urlTargets().size(), 3);
    // Looked up by content and not by position, since the three requests may arrive in any order.
    for (int part = 1; part <= 3; ++part)
        QVERIFY(urlTargets().contains("/v2/transfers/s3/files/upload/" + file->fileId.toUtf8() + "?partNumbers="
                                      + QByteArray::number(part)));

    // ETags stored without their quotes, each the MD5 of its slice of the file.
    const QMap<int, QByteArray> stored = m_s3->storedParts(file->fileId);
    QCOMPARE(file->uploadedParts.size(), 3);
    QCOMPARE(stored.value(1), md5(content.mid(0, 50000000)));
    QCOMPARE(stored.value(2), md5(content.mid(50000000, 50000000)));
    QCOMPARE(stored.value(3), md5(content.mid(100000000)));
    for (int part = 1; part <= 3; ++part)
        QCOMPARE(file->uploadedParts.value(QString::number(part)).toString().toLatin1(), stored.value(part));

    // The collected ETags go back to the service, which puts the object together from the parts.
    // Comparing the result with the source shows that no part was swapped, cut or sent twice.
    auto* complete = new CompleteUploadRequest(services(), false, file->fileId, file->uploadedParts);
    QSignalSpy completed(complete, &CompleteUploadRequest::finished);
    complete->start();
    QVERIFY(completed.wait(waitMs));
    QCOMPARE(completed.first().at(0).toInt(), 0);
    QVERIFY(StorageFixture::readFile(m_s3->objectPath(file->fileId)) == content);

    // Signed URLs never reach the log whole.
    for (const QString& line : log.lines()) {
        if (!line.startsWith("ServiceStandIn"))
            QVERIFY2(!line.contains("X-Amz-Signature"), qPrintable(line));
    }
    // One step line for each part, found by its "/3" parts count. These lines appear only because
    // initTestCase() switches on the FileSteps debug category.
    QCOMPARE(log.lines().filter("HTTPS3Upload::partUploaded ").filter("/3 fileId=").size(), 3);
}

void tst_HTTPS3Upload::partBeyond12GBGoesUp()
{
    // A sparse file: the last part lies beyond every 32-bit offset.
    const qint64 partSize = 2500000000;
    // 6 * 2500000000 + 100 = 15000000100 bytes, so part 7 begins at 15000000000 and holds just the
    // 100 bytes of the tail.
    const qint64 total = 6 * partSize + 100;
    const QByteArray tail = StorageFixture::pattern(100, 9);
    auto file = std::make_shared<TempFileData>(m_folder.filePath("local/sparse.bin"));
    {
        // The inner scope closes the file, and so flushes the tail, before the action reads it.
        // resize() sets the length without writing data, which makes this cheap where sparse files
        // are supported.
        QFile sparse(file->filePath());
        QVERIFY(sparse.open(QIODevice::WriteOnly | QIODevice::Truncate));
        if (!sparse.resize(total))
            QSKIP("no room for a sparse file of 15 GB here");
        QVERIFY(sparse.seek(total - tail.size()));
        QCOMPARE(sparse.write(tail), qint64(tail.size()));
    }
    // Registered by hand because makeFile() takes the whole content in memory, which is out of the
    // question for 15 GB.
    file->fileId = m_s3->createUpload(S3Routes::Layout{total, partSize, 7, true}, QStringLiteral("bucket-1"));
    file->bucketId = QStringLiteral("bucket-1");
    file->totalBytes = total;
    file->isMultiPart = true;
    file->partSize = partSize;
    file->partsCount = 7;

    Run run(manager(), services());
    // Part number and URL are given, so the action does not choose part 1 and only the 100 bytes
    // at the end travel.
    QVERIFY(run.action.start(file, 7, m_s3->signedUrl(m_standIn.httpUrl(), file->fileId, 7)));
    QVERIFY(run.wait());
    QCOMPARE(run.code(), 0);
    QCOMPARE(m_s3->storedParts(file->fileId).value(7), md5(tail));
    QCOMPARE(run.progressSum(), qint64(100));
    // Removed at once and not left for the temporary folder, which lives until the end of the
    // whole run.
    QFile::remove(file->filePath());
}

// The rule behind the rows: take the lowest number that is neither stored nor in flight. With 1, 2
// and 4 stored and 3 in flight, that is 5.
void tst_HTTPS3Upload::nextPartChoice_data()
{
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QList<int>>("inFlight");
    QTest::addColumn<int>("expected");
    QTest::newRow("fresh file") << QStringList{} << QList<int>{} << 1;
    QTest::newRow("after one in flight") << QStringList{} << QList<int>{1} << 2;
    QTest::newRow("after two in flight") << QStringList{} << QList<int>{1, 2} << 3;
    QTest::newRow("gap before a new part") << QStringList{"1", "3"} << QList<int>{} << 2;
    QTest::newRow("gap under parts still running") << QStringList{} << QList<int>{1, 3} << 2;
    QTest::newRow("next after the stored ones") << QStringList{"1", "2"} << QList<int>{} << 3;
    QTest::newRow("skips a stored part") << QStringList{"1", "2", "4"} << QList<int>{3} << 5;
}

void tst_HTTPS3Upload::nextPartChoice()
{
    QFETCH(QStringList, stored);
    QFETCH(QList<int>, inFlight);
    QFETCH(int, expected);
    auto file = makeFile("choice.bin", StorageFixture::pattern(45, 4), 10);
    QVERIFY(file);
    QCOMPARE(file->partsCount, 5);
    for (const QString& part : stored)
        file->uploadedParts.insert(part, "etag" + part);
    // These numbers stand for other actions that do not exist here. They must still be in the set
    // at the end, because an action may remove only the number it added itself.
    file->partsInFlight.insert(inFlight.begin(), inFlight.end());

    Run run(manager(), services());
    QVERIFY(run.action.start(file));
    QVERIFY(run.wait());
    QCOMPARE(run.code(), 0);
    // Exactly one request, for exactly one part: the action must not ask for URLs it will not use.
    QCOMPARE(urlTargets(), QList<QByteArray>{"/v2/transfers/s3/files/upload/" + file->fileId.toUtf8()
                                             + "?partNumbers=" + QByteArray::number(expected)});
    QVERIFY(file->uploadedParts.contains(QString::number(expected)));
    QCOMPARE(file->uploadedParts.size(), stored.size() + 1);
    QCOMPARE(file->partsInFlight, (std::set<int>(inFlight.begin(), inFlight.end())));
}

void tst_HTTPS3Upload::everyPartStored_data()
{
    QTest::addColumn<bool>("multipart");
    QTest::addColumn<qint64>("reported");
    // A multipart file is counted in deltas: nothing new; a single-part file in totals.
    QTest::newRow("multipart") << true << qint64(0);
    QTest::newRow("single part") << false << qint64(20);
}

void tst_HTTPS3Upload::everyPartStored()
{
    QFETCH(bool, multipart);
    QFETCH(qint64, reported);
    auto file = makeFile("done.bin", StorageFixture::pattern(20, 5), 10, multipart);
    QVERIFY(file);
    // As many entries as the file has parts: 20 bytes make two parts of 10, or one part when the
    // file is not multipart.
    file->uploadedParts = multipart ? QVariantMap{{"1", "a"}, {"2", "b"}} : QVariantMap{{"1", "a"}};
    Run run(manager(), services());
    QVERIFY(run.action.start(file));
    // No wait: with nothing to send the action finishes inside start(). This is the case for which
    // Run::wait() checks the count first.
    QCOMPARE(run.finished.size(), 1);
    QCOMPARE(run.code(), 0);
    QCOMPARE(run.progress.size(), 1);
    QCOMPARE(run.progress.first().at(1).toLongLong(), reported);
    QCOMPARE(run.progress.first().at(2).toLongLong(), qint64(20));
    // Gives a request sent by mistake time to arrive; without the pause the check below could pass
    // before it did.
    QTest::qWait(100);
    QVERIFY(m_standIn.requests().isEmpty());
}

// The file has 30 bytes in three parts of 10 unless a row changes it. A request count of 0 means
// the layout is refused before any URL is asked for, 1 that the answer to the URL request decides.
void tst_HTTPS3Upload::refusedLayoutsAndAnswers_data()
{
    QTest::addColumn<int>("partsCount");      // -1: as registered
    QTest::addColumn<qint64>("partSize");     // -1: as registered
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QByteArray>("urlAnswer"); // empty: the routes answer
    QTest::addColumn<int>("explicitPart");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("requests");

    const QByteArray url = "http://127.0.0.1:1/s3/x";
    QTest::newRow("multipart without parts") << 0 << qint64(-1) << QStringList{} << QByteArray() << 0
                                             << int(TransferAction::NetworkFailure) << 0;
    // Two stored entries against zero parts: a plain comparison of the counts would take this file
    // for complete.
    QTest::newRow("multipart without parts, junk stored") << 0 << qint64(-1) << QStringList{"x", "0"} << QByteArray()
                                                          << 0 << int(TransferAction::NetworkFailure) << 0;
    // Two parts of 10 hold 20 of the 30 bytes, so an upload with this layout would lose the end of
    // the file.
    QTest::newRow("parts do not hold the file") << 2 << qint64(-1) << QStringList{} << QByteArray() << 0
                                                << int(TransferAction::NetworkFailure) << 0;
    QTest::newRow("part size 0") << -1 << qint64(0) << QStringList{} << QByteArray() << 0
                                 << int(TransferAction::NetworkFailure) << 0;
    // Three entries for a file of three parts, yet 7 and 8 lie outside 1 to 3 and "x" is no
    // number. Part 1 is still missing and has to go up, hence success and one request.
    QTest::newRow("junk keys do not count as stored") << -1 << qint64(-1) << QStringList{"7", "8", "x"} << QByteArray()
                                                      << 0 << 0 << 1;
    QTest::newRow("answer names a part outside the file")
        << -1 << qint64(-1) << QStringList{} << QByteArray("{\"urlList\":[{\"url\":\"" + url + "\",\"part\":9}]}") << 0
        << int(TransferAction::NetworkFailure) << 1;
    // Part 2 exists in the file, but the action asked for part 1. Accepting the answer would store
    // the bytes of one part under the number of another.
    QTest::newRow("answer names another part")
        << -1 << qint64(-1) << QStringList{} << QByteArray("{\"urlList\":[{\"url\":\"" + url + "\",\"part\":2}]}") << 0
        << int(TransferAction::NetworkFailure) << 1;
    QTest::newRow("answer without part number")
        << -1 << qint64(-1) << QStringList{} << QByteArray("{\"urlList\":[{\"url\":\"" + url + "\"}]}") << 0
        << int(TransferAction::NetworkFailure) << 1;
    QTest::newRow("answer without URLs") << -1 << qint64(-1) << QStringList{} << QByteArray("{\"urlList\":[]}") << 0
                                         << int(TransferAction::NetworkFailure) << 1;
    QTest::newRow("answer not JSON") << -1 << qint64(-1) << QStringList{} << QByteArray("<xml/>") << 0
                                     << int(TransferAction::NetworkFailure) << 1;
    // The file ends at part 3. A part named by the owner passes the same range check as one the
    // action picks.
    QTest::newRow("owner names a part outside the file") << -1 << qint64(-1) << QStringList{} << QByteArray() << 4
                                                         << int(TransferAction::NetworkFailure) << 0;
}

void tst_HTTPS3Upload::refusedLayoutsAndAnswers()
{
    QFETCH(int, partsCount);
    QFETCH(qint64, partSize);
    QFETCH(QStringList, stored);
    QFETCH(QByteArray, urlAnswer);
    QFETCH(int, explicitPart);
    QFETCH(int, code);
    QFETCH(int, requests);
    auto file = makeFile("refused.bin", StorageFixture::pattern(30, 6), 10);
    QVERIFY(file);
    // Set after the registration, so the storage still knows the correct layout and the refusal
    // comes from the client's own checks.
    if (partsCount >= 0)
        file->partsCount = partsCount;
    if (partSize >= 0)
        file->partSize = partSize;
    for (const QString& part : stored)
        file->uploadedParts.insert(part, "etag");
    if (!urlAnswer.isEmpty())
        m_standIn.script("GET", "/v2/transfers/s3/files/upload/" + file->fileId.toUtf8(), ScriptedAnswer(200, urlAnswer));

    Run run(manager(), services());
    // The result of start() is not checked, because some rows are refused right there and others
    // only after the answer; the finished signal covers both.
    if (explicitPart > 0)
        run.action.start(file, explicitPart, m_s3->signedUrl(m_standIn.httpUrl(), file->fileId, explicitPart));
    else
        run.action.start(file);
    QVERIFY(run.wait());
    QCOMPARE(run.code(), code);
    // A failure is reported by one error signal beside the finished signal, a success by none.
    QCOMPARE(run.errors.size(), code == 0 ? 0 : 1);
    QCOMPARE(urlTargets().size(), requests);
    QVERIFY(file->partsInFlight.empty());
    // A failed action must leave the stored entries alone, junk included; only the successful row
    // adds one.
    if (code != 0)
        QCOMPARE(file->uploadedParts.size(), stored.size());
}

void tst_HTTPS3Upload::parallelPartsLimit()
{
    auto file = makeFile("limit.bin", StorageFixture::pattern(100, 7), 10);
    QVERIFY(file);
    // Four of the ten parts are still free, so it is the number of parts in flight that stops this
    // action and not a lack of work.
    file->partsInFlight = {1, 2, 3, 4, 5, 6};
    Run run(manager(), services());
    QVERIFY(!run.action.start(file));
    // Read without waiting: the refusal is signalled before start() returns false.
    QCOMPARE(run.code(), int(TransferAction::S3PartBookkeeping));
    QCOMPARE(run.text(),
             QStringLiteral("HTTPS3Upload::upload: Cannot process this part due to parallel parts limit reached"));
    // The refused action claimed nothing, so it must not release one of the six numbers either.
    QCOMPARE(file->partsInFlight.size(), size_t(6));

    // Every remaining part is in flight: nothing left to pick.
    auto small = makeFile("picked.bin", StorageFixture::pattern(30, 7), 10);
    // Part 1 is stored and part 2 is claimed, which leaves part 3 for the action; the request
    // below shows that it is the one chosen.
    small->uploadedParts = {{"1", "a"}};
    small->partsInFlight = {2};
    Run second(manager(), services());
    second.action.start(small);
    QVERIFY(second.wait());
    QCOMPARE(second.code(), 0);
    QCOMPARE(urlTargets().size(), 1);
    QVERIFY(urlTargets().first().endsWith("partNumbers=3"));
    // Nothing left at all: the action is not needed, which is no failure (that would cancel the
    // whole upload).
    Run third(manager(), services());
    // Now 1 and 2 are stored and 3 is claimed by someone else. start() returns true and the action
    // ends with code 0, and the request count stays at the one made by the second action.
    small->partsInFlight = {3};
    small->uploadedParts = {{"1", "a"}, {"2", "b"}};
    QVERIFY(third.action.start(small));
    QVERIFY(third.wait());
    QCOMPARE(third.code(), 0);
    QCOMPARE(third.errors.size(), 0);
    QCOMPARE(urlTargets().size(), 1);
    // Part 3 was not claimed by this action, so it stays in flight for the one that did.
    QCOMPARE(small->partsInFlight, std::set<int>{3});
}

void tst_HTTPS3Upload::expiredUrlResetsTheFile()
{
    auto file = makeFile("expired.bin", StorageFixture::pattern(30, 8), 10);
    QVERIFY(file);
    file->uploadedParts = {{"1", "a"}};
    file->transferredBytes = 10;
    // The upload is expired before the action asks for its URL, so the refusal meets the URL
    // request and no part is sent.
    m_s3->expire(file->fileId);
    OwnerCount owner;
    // Matches the 10 bytes of part 1, which is already stored, as if the owner had counted them
    // earlier.
    owner.done = 10;
    Run run(manager(), services());
    owner.follow(run.action, file);
    QVERIFY(run.action.start(file));
    QVERIFY(run.wait());
    QCOMPARE(run.code(), int(TransferAction::NetworkFailure));
    // The file is put back to its unregistered state: without an id, stored parts or counted
    // bytes, it has to start again from the beginning.
    QVERIFY(file->fileId.isEmpty());
    // The owner, which counts in deltas, sees the reset too.
    QCOMPARE(owner.done, qint64(0));
    // OwnerCount writes its count into the file when the action finishes. Without the
    // multipartReset signal it would still hold 10 and put that back over the reset.
    QCOMPARE(file->transferredBytes, qint64(0));
    QVERIFY(file->uploadedParts.isEmpty());
    QVERIFY(file->partsInFlight.empty());
    QCOMPARE(run.progress.size(), 1);
    // Nothing was sent, so the delta is 0: the owner is told about the change without its count
    // moving.
    QCOMPARE(run.progress.first().at(1).toLongLong(), qint64(0));
}

void tst_HTTPS3Upload::failedPartGivesItsBytesBack_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("multipart");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    // 403 has a code of its own, apart from other refusals. Where the text is left empty in a row,
    // it is not compared.
    QTest::newRow("403") << 403 << true << int(TransferAction::AccessDenied) << QStringLiteral("access denied");
    QTest::newRow("500") << 500 << true << int(TransferAction::NetworkFailure) << QString();
    QTest::newRow("500, single part") << 500 << false << int(TransferAction::NetworkFailure) << QString();
    // Status 0: the disk fails in mid-part, a local fault with the device's text.
    QTest::newRow("file read fails") << 0 << true << int(TransferAction::FileError)
                                     << QStringLiteral("Input/output error");
}

void tst_HTTPS3Upload::failedPartGivesItsBytesBack()
{
    QFETCH(int, status);
    QFETCH(bool, multipart);
    QFETCH(int, code);
    QFETCH(QString, text);
    auto file = makeFile("failing.bin", StorageFixture::pattern(3000000, 10), 1000000, multipart);
    QVERIFY(file);
    // With multipart, parts have 1000000 bytes, so a read that fails after 400000 stops in the
    // middle of part 1; the status faults answer a part that was sent whole.
    if (status > 0)
        m_s3->addPartFault(S3Routes::PartFault::Status, status);
    else
        file->readFailsAfter = 400000;
    Run run(manager(), services());
    QVERIFY(run.action.start(file));
    QVERIFY(run.wait());
    QCOMPARE(run.code(), code);
    if (!text.isEmpty())
        QCOMPARE(run.text(), text);
    QCOMPARE(run.errors.size(), 1);
    QVERIFY(file->uploadedParts.isEmpty());
    QVERIFY(file->partsInFlight.empty());
    if (multipart) {
        // What went out before the end is taken back; a refused part went out whole.
        if (status > 0)
            QCOMPARE(run.progress.value(run.progress.size() - 1).value(1).toLongLong(), -qint64(1000000));
        QCOMPARE(run.progressSum(), qint64(0));
    } else {
        // Single-part values are totals, which the owner takes as they are, so a negative
        // correction would become the file's count.
        for (const QList<QVariant>& args : run.progress)
            QVERIFY(args.at(1).toLongLong() > 0);
    }
}

void tst_HTTPS3Upload::stallsAndSlowAnswers_data()
{
    QTest::addColumn<int>("fault");           // S3Routes::PartFault
    QTest::addColumn<int>("releaseAfterMs");  // the storage answers then; 0: never
    QTest::addColumn<int>("answerTimeoutMs"); // the manager's transfer timeout; 0: none
    QTest::addColumn<int>("code");

    // The stall limit is 2 s here. Storage (or a proxy) that checks the part before it answers is
    // no stall: once the body is out the answer may take the request's own timeout.
    QTest::newRow("answer 5 s after the start") << int(S3Routes::PartFault::Hold) << 5000 << 0 << 0;
    QTest::newRow("no answer within the request's timeout")
        << int(S3Routes::PartFault::Stall) << 0 << 3000 << int(TransferAction::NetworkFailure);
}

void tst_HTTPS3Upload::stallsAndSlowAnswers()
{
    QFETCH(int, fault);
    QFETCH(int, releaseAfterMs);
    QFETCH(int, answerTimeoutMs);
    QFETCH(int, code);

    auto file = makeFile("slow.bin", StorageFixture::pattern(3000000, 11), 1000000);
    QVERIFY(file);
    m_s3->addPartFault(static_cast<S3Routes::PartFault>(fault));
    // Belongs to the shared manager and therefore outlives this row; init() sets it back to 0.
    manager()->setTransferTimeout(answerTimeoutMs);
    // Its own timer: one left from an earlier row must not release this row's part.
    QTimer release;
    release.setSingleShot(true);
    connect(&release, &QTimer::timeout, this, [this]() { m_s3->releaseStalls(); });
    if (releaseAfterMs > 0)
        release.start(releaseAfterMs);
    Run run(manager(), services(), 2000);
    QVERIFY(run.action.start(file));
    QVERIFY(run.wait());
    m_s3->releaseStalls();
    QCOMPARE(run.code(), code);
    QVERIFY(file->partsInFlight.empty());
    if (code == 0) {
        QCOMPARE(run.errors.size(), 0);
        QCOMPARE(run.progressSum(), qint64(1000000));
        QVERIFY(file->uploadedParts.contains(QStringLiteral("1")));
        return;
    }
    // The text shows which limit ended the part: the request's 3 s timeout, although the 2 s stall
    // limit had passed before it.
    QCOMPARE(run.text(), QStringLiteral("HTTP request timed out"));
    QCOMPARE(run.errors.size(), 1);
    QCOMPARE(run.progressSum(), qint64(0));
}

void tst_HTTPS3Upload::abortDuringUrlRequest()
{
    auto file = makeFile("aborted.bin", StorageFixture::pattern(30, 12), 10);
    QVERIFY(file);
    // The answer is held back, so the action stays in its first step, with a part claimed but
    // nothing sent.
    m_standIn.script("GET", "/v2/transfers/s3/files/upload/" + file->fileId.toUtf8(),
                     ScriptedAnswer(200, "{}").holdUntilReleased("urls"));
    Run run(manager(), services());
    QVERIFY(run.action.start(file));
    // Makes sure that the request has arrived; an abort any earlier would test an action that had
    // not yet asked for its URL.
    QVERIFY(m_standIn.waitForRequests(1, waitMs));
    QCOMPARE(file->partsInFlight, std::set<int>{1});
    run.action.abort();
    QVERIFY(run.wait());
    // Released only after the action has finished, so the answer comes too late. The pause below
    // gives it time to cause a second finished signal if the action still listened.
    m_standIn.release("urls");
    QCOMPARE(run.code(), int(TransferAction::CancelledByUser));
    QCOMPARE(run.text(), QStringLiteral("Cancelled by the user"));
    QVERIFY(file->partsInFlight.empty());
    QTest::qWait(200);
    QCOMPARE(run.finished.size(), 1);
    QCOMPARE(run.errors.size(), 1);
    QVERIFY(m_s3->storedParts(file->fileId).isEmpty());
}

void tst_HTTPS3Upload::finishedActionStaysQuiet()
{
    auto file = makeFile("quiet.bin", StorageFixture::pattern(30, 13), 10);
    QVERIFY(file);
    // The storage holds the part's answer, so that the part's stall watch is taken while it runs.
    // The part moves under the usual stall limit: a busy machine does not make it stall.
    m_s3->addPartFault(S3Routes::PartFault::Hold);
    Run run(manager(), services());
    QVERIFY(run.action.start(file));
    // The watch exists only while the part is being sent, so the test lets events run until it
    // appears among the action's children.
    QTRY_COMPARE_WITH_TIMEOUT(run.action.findChildren<PutStallWatch*>().size(), 1, waitMs);
    // A QPointer turns null when the object is deleted, which lets the test see the watch go
    // without touching freed memory.
    const QPointer<PutStallWatch> watch = run.action.findChildren<PutStallWatch*>().first();
    m_s3->releaseStalls();
    QVERIFY(run.wait());
    QCOMPARE(run.code(), 0);
    // An abort after the end must change nothing: the action does not count as aborted, and no
    // second finished or error signal follows.
    run.action.abort();
    run.action.abort();
    QVERIFY(!run.action.isAborted());
    // A stall reported after the finish, as a watch left running would report it, goes unheard,
    // and the watch goes with its part; no timer of the action runs on.
    if (watch)
        emit watch->stalled();
    // Waits with the event loop running, since the deletion may be deferred until control returns
    // to it.
    QTRY_VERIFY_WITH_TIMEOUT(watch.isNull(), waitMs);
    for (const QTimer* timer : run.action.findChildren<QTimer*>())
        QVERIFY(!timer->isActive());
    QCOMPARE(run.finished.size(), 1);
    QCOMPARE(run.errors.size(), 0);
    QVERIFY(!run.action.isRunning());
    // An action serves one part only; the next part needs a new action.
    QVERIFY(!run.action.start(file));
}

void tst_HTTPS3Upload::resetWhilePartRuns_data()
{
    QTest::addColumn<bool>("partSucceeds");
    QTest::newRow("part stored after the reset") << true;
    QTest::newRow("part fails after the reset") << false;
}

void tst_HTTPS3Upload::resetWhilePartRuns()
{
    QFETCH(bool, partSucceeds);
    auto file = makeFile("reset.bin", StorageFixture::pattern(3000000, 14), 1000000);
    QVERIFY(file);
    const QString oldId = file->fileId;
    // Part 1 goes out and waits at the storage; meanwhile part 2's URL is refused as expired.
    m_s3->addPartFault(S3Routes::PartFault::Hold, partSucceeds ? 0 : 500);
    OwnerCount owner;
    Run first(manager(), services());
    owner.follow(first.action, file);
    // Started with its URL in hand, so this action is past the URL step when the upload expires
    // and only the second one meets the refusal.
    QVERIFY(first.action.start(file, 1, m_s3->signedUrl(m_standIn.httpUrl(), oldId, 1)));
    // The owner has now counted the whole body of part 1 while its answer is still held, which is
    // the state the reset has to hit.
    QTRY_COMPARE_WITH_TIMEOUT(owner.done, qint64(1000000), waitMs);

    m_s3->expire(oldId);
    Run second(manager(), services());
    // Both actions feed one count, so the reset signalled by the second also wipes the bytes that
    // the first had reported.
    owner.follow(second.action, file);
    QVERIFY(second.action.start(file));
    QVERIFY(second.wait());
    QCOMPARE(second.code(), int(TransferAction::NetworkFailure));
    QVERIFY(file->fileId.isEmpty());
    QCOMPARE(file->transferredBytes, qint64(0));

    m_s3->releaseStalls();
    QVERIFY(first.wait());
    // Fails in both rows, even when the storage accepted the part: that part belongs to the old
    // id, which the file no longer has.
    QCOMPARE(first.code(), int(TransferAction::NetworkFailure));
    QCOMPARE(first.text().isEmpty(), false);
    QCOMPARE(first.errors.size(), 1);
    // Neither its bytes nor its ETag belong to the file any more.
    QCOMPARE(file->transferredBytes, qint64(0));
    // Taking back 1000000 bytes after the reset had set the count to 0 would have brought it to
    // -1000000.
    QCOMPARE(owner.lowest, qint64(0));
    QVERIFY(file->uploadedParts.isEmpty());
    QVERIFY(file->partsInFlight.empty());
    // Confirms that the rows differ at the storage: in one the part really was stored under the
    // old id, and the action still had to drop its ETag.
    QCOMPARE(m_s3->storedParts(oldId).contains(1), partSucceeds);
}

int tst_HTTPS3Upload::postSwitch(const QString& path, const QByteArray& body)
{
    QNetworkRequest request(QUrl(m_standIn.httpUrl() + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply = manager()->post(request, body);
    QSignalSpy done(reply, &QNetworkReply::finished);
    // The check and the wait together cover a reply that is already done. The wait runs the event
    // loop, on which the reply depends. -1 means no answer within the limit and cannot be mistaken
    // for an HTTP status.
    if (!reply->isFinished() && !done.wait(waitMs))
        return -1;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
}

void tst_HTTPS3Upload::faultsArmedFromOutside_data()
{
    QTest::addColumn<QByteArray>("fault");
    QTest::addColumn<bool>("released");
    QTest::addColumn<int>("code");
    // Twice: the network layer sends a part again once by itself when its connection is reset.
    QTest::newRow("connection reset") << QByteArray("{\"kind\": \"reset\", \"count\": 2}") << false
                                      << int(TransferAction::NetworkFailure);
    QTest::newRow("error status") << QByteArray("{\"kind\": \"status\", \"value\": 503}") << false
                                  << int(TransferAction::NetworkFailure);
    QTest::newRow("held until released") << QByteArray("{\"kind\": \"hold\"}") << true << 0;
}

// The switches a test of the real programs arms over HTTP: each goes ahead of a standing
// slow-down, hits the next part, and a held part goes on when released.
void tst_HTTPS3Upload::faultsArmedFromOutside()
{
    QFETCH(QByteArray, fault);
    QFETCH(bool, released);
    QFETCH(int, code);
    // Armed first and left standing, so a fault posted later must go ahead of it to reach the part
    // at all.
    m_s3->addPartFault(S3Routes::PartFault::Slow, 100 * 1000 * 1000, -1);
    // An unknown kind is answered with 400, so a misspelt fault shows up in the test that posts
    // it; a fault that was armed gets 204.
    QCOMPARE(postSwitch(QStringLiteral("/stand-in/s3/part-faults"), "{\"kind\": \"melt\"}"), 400);
    QCOMPARE(postSwitch(QStringLiteral("/stand-in/s3/part-faults"), fault), 204);
    auto file = makeFile("armed.bin", StorageFixture::pattern(3000000, 12), 1000000);
    QVERIFY(file);
    QTimer release;
    release.setSingleShot(true);
    // Fires while run.wait() is running the event loop, and postSwitch() then runs a nested one
    // until its own answer is in. The timer is local, so it cannot release a part of a later row.
    connect(&release, &QTimer::timeout, this, [this]() { postSwitch(QStringLiteral("/stand-in/s3/release")); });
    if (released)
        release.start(1000);
    Run run(manager(), services());
    QVERIFY(run.action.start(file));
    QVERIFY(run.wait());
    QCOMPARE(run.code(), code);
    QVERIFY(file->partsInFlight.empty());
    // Only the released part counts: one ETag and its 1000000 bytes. After the other faults no
    // ETag is kept and the reported bytes cancel out.
    QCOMPARE(file->uploadedParts.size(), code == 0 ? 1 : 0);
    QCOMPARE(run.progressSum(), code == 0 ? qint64(1000000) : qint64(0));
}

// The .moc include that follows is needed because the Q_OBJECT class is defined in a source file
// and not in a header.
QTEST_MAIN(tst_HTTPS3Upload)
#include "tst_HTTPS3Upload.moc"
