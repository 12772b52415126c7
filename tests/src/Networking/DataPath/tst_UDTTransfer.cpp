/*
 * Runs UDTUpload and UDTDownload against a scripted FerrixGateway on loopback and checks the
 * resulting files, the signals, the requests the gateway noted and the log. A test writes the
 * gateway's file and registers a script under its token, prepares a local file record, starts the
 * action and waits on a Recorder. The token ties a connection to its script, so one gateway can
 * serve the whole run. Workers emit from their own threads, so what they share with the test is
 * atomic, locked or delivered through queued signals. The message handler and the UDT library are
 * set up before the first test and released after the last.
 */
#include "CheckingBuild.h"
#include "FerrixGateway.h"
#include "Networking/DataPath/UDTDownload.h"
#include "Networking/DataPath/UDTSocket.h"
#include "Networking/DataPath/UDTUpload.h"
#include "tst_UDTTransfer_LocalFileData.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QUdpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <netdb.h>

#include <atomic>
#include <memory>

namespace {

// Every log line, captured from whichever thread writes it.
QMutex s_logMutex;
// Grows over the whole run and is never cleared, so a test that waits for a new line has to
// compare counts or look for text of its own.
QStringList s_log;
QtMessageHandler s_previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        // The inner block frees the mutex before the message is passed on, so the previous handler
        // never runs under the lock.
        QMutexLocker locker(&s_logMutex);
        s_log.append(message);
    }
    // Debug and info lines are captured but not printed; warnings and worse still reach the test
    // output.
    if (type != QtDebugMsg && type != QtInfoMsg && s_previousHandler)
        s_previousHandler(type, context, message);
}

QStringList capturedLog()
{
    QMutexLocker locker(&s_logMutex);
    return s_log;
}

QByteArray randomBytes(qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    // The seed depends on the size alone, so the same size gives the same bytes in every run and a
    // failure can be repeated.
    QRandomGenerator generator(quint32(size) * 2654435761u + 17);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(generator.generate() & 0xFF);
    return bytes;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty. Comparing with non-empty content therefore
    // fails for a missing file, while a check for emptiness also passes when the file was never
    // created.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// What one action reported. Signals arrive queued in the test's thread; finished is also counted
// where it is emitted, to tell whether abort returned only after it.
class Recorder : public QObject {
    Q_OBJECT
public:
    // Connects finished twice: queued for the test's thread, and directly for the thread that
    // emits it. The direct lambda writes into this recorder but has the action as its context, so
    // the recorder must live until the action has emitted for the last time.
    explicit Recorder(TransferAction* action)
    {
        connect(action, &TransferAction::progress, this, &Recorder::onProgress, Qt::QueuedConnection);
        connect(action, &TransferAction::error, this, &Recorder::onError, Qt::QueuedConnection);
        connect(action, &TransferAction::finished, this, &Recorder::onFinished, Qt::QueuedConnection);
        connect(
            action, &TransferAction::finished, action,
            [this](TransferFileDataPtr, int i_code, QString) {
                // Stored before the counter goes up, so whoever sees finishedEmitted at 1 also
                // sees the code that belongs to it.
                directCode = i_code;
                ++finishedEmitted;
            },
            Qt::DirectConnection);
    }

    // Runs the event loop while waiting, without which the queued slots would never be called. It
    // looks at the queued count, so code and text are filled in once it returns true.
    bool waitFinished(int timeoutMs = checkingbuild::scaledMs(60000))
    {
        return QTest::qWaitFor([this] { return finishedCount > 0; }, timeoutMs);
    }

    // Pairs of bytes done and total, in the order reported. Like the plain fields below, it
    // changes only in queued slots and needs no lock.
    QList<QPair<qint64, qint64>> progress;
    int errorCount = 0;
    uint errorCode = 0;
    QString errorText;
    int finishedCount = 0;
    int code = -1;
    QString text;
    // Written in the emitting thread and read in the test's, hence atomic. It tells at once what
    // has been emitted, even before the event loop has run.
    std::atomic<int> finishedEmitted{0};
    std::atomic<int> directCode{-1};

private slots:
    void onProgress(TransferFileDataPtr, qlonglong i_done, qlonglong i_total, TransferFileData::PerformanceData)
    {
        progress.append(qMakePair(qint64(i_done), qint64(i_total)));
    }
    void onError(TransferFileDataPtr, uint i_code, QString i_text)
    {
        ++errorCount;
        errorCode = i_code;
        errorText = i_text;
    }
    void onFinished(TransferFileDataPtr, int i_code, QString i_text)
    {
        // Counted instead of flagged, so that a second finished signal shows up in the tests.
        ++finishedCount;
        code = i_code;
        text = i_text;
    }
};

// Qt Test runs init before each data row, so every row starts with an empty directory and a new
// token. The gateway stays the same for all of them, and leftovers of one row are told from the
// next by the token.
class tst_UDTTransfer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void upload_data();
    void upload();
    void download_data();
    void download();
    void downloadOfPartialFileResumes();
    void uploadDroppedMidStreamResumes();
    void downloadDroppedMidStreamResumes();
    void partialConfirmation();
    void protocolFaults_data();
    void protocolFaults();
    void abortDuringBlockingRead();
    void abortWhileAwaitingConfirmation();
    void abortWhileConnecting_data();
    void abortWhileConnecting();
    void destroyedWithoutAbort_data();
    void destroyedWithoutAbort();
    void downloadAfterSegments_data();
    void downloadAfterSegments();
    void progressOnlyCountsBytesOnDisk_data();
    void progressOnlyCountsBytesOnDisk();
    void defaultPort_data();
    void defaultPort();
    void connectionQueuedBeforeGatewayAccepts();
    void tokenNeverLoggedInFull();
    void unresolvableHost_data();
    void unresolvableHost();
    void unreadableFile();

private:
    QString token() const;
    QUrl gatewayUrl() const;
    std::shared_ptr<LocalFileData> localFile(const QByteArray& content, qint64 totalBytes, qint64 transferred);
    void setScript(const QByteArray& held, FerrixGateway::Fault fault = FerrixGateway::NoFault, qint64 dropAfter = 0);
    QString gatewayPath() const;
    std::shared_ptr<UDTTransfer> makeAction(bool download, const QUrl& url) const;

    FerrixGateway _gateway;
    std::unique_ptr<QTemporaryDir> _dir;
    int _serial = 0;
};

void tst_UDTTransfer::initTestCase()
{
    // Installed first and removed last, so the log also covers the start and the cleanup of the
    // library.
    s_previousHandler = qInstallMessageHandler(captureMessage);
    QVERIFY(UDTSocket::startup());
    QVERIFY(_gateway.listen());
}

void tst_UDTTransfer::cleanupTestCase()
{
    // The gateway has UDT sockets of its own, so it must be closed before the library is cleaned
    // up.
    _gateway.close();
    UDTSocket::cleanup();
    qInstallMessageHandler(s_previousHandler);
}

void tst_UDTTransfer::init()
{
    // Replacing the pointer deletes the directory of the previous row along with its files.
    _dir.reset(new QTemporaryDir);
    QVERIFY(_dir->isValid());
    ++_serial;
}

QString tst_UDTTransfer::token() const
{
    // Stable within one row, so repeated calls name the same script and the same list of requests.
    // The serial tells rows of one function apart: in a full run the first two upload rows get
    // token-upload-1 and token-upload-2.
    return QStringLiteral("token-%1-%2").arg(QTest::currentTestFunction()).arg(_serial);
}

QUrl tst_UDTTransfer::gatewayUrl() const
{
    return QUrl(QStringLiteral("udt://127.0.0.1:%1").arg(_gateway.port()));
}

QString tst_UDTTransfer::gatewayPath() const
{
    return _dir->filePath(QStringLiteral("gateway.bin"));
}

// Writes the local file and builds its record. The path is the same for each call within a test,
// so a later call overwrites the earlier file. The counts are taken as given and not checked
// against the content, which lets a test set up a record that disagrees with the disk; a total of
// -1 stands for an unknown size.
std::shared_ptr<LocalFileData> tst_UDTTransfer::localFile(const QByteArray& content, qint64 totalBytes,
                                                          qint64 transferred)
{
    const QString path = _dir->filePath(QStringLiteral("local.bin"));
    writeFile(path, content);
    auto file = std::make_shared<LocalFileData>(path);
    file->totalBytes = totalBytes;
    file->transferredBytes = transferred;
    return file;
}

std::shared_ptr<UDTTransfer> tst_UDTTransfer::makeAction(bool download, const QUrl& url) const
{
    if (download)
        return std::make_shared<UDTDownload>(url, token(), QByteArray());
    return std::make_shared<UDTUpload>(url, token(), QByteArray());
}

// The gateway's file is the source of a download and the target of an upload, and held is what it
// contains beforehand. Calling this again in the same test rewrites that file and sets a new
// script for the same token, which is how a retry gets a gateway without the fault.
void tst_UDTTransfer::setScript(const QByteArray& held, FerrixGateway::Fault fault, qint64 dropAfter)
{
    writeFile(gatewayPath(), held);
    FerrixGateway::Script script;
    script.path = gatewayPath();
    script.fault = fault;
    script.dropAfter = dropAfter;
    _gateway.setScript(token(), script);
}

void tst_UDTTransfer::upload_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("held");
    QTest::newRow("1000 bytes from the start") << qint64(1000) << qint64(0);
    QTest::newRow("resumed after 600 of 1000") << qint64(1000) << qint64(600);
    // Nothing is left to send, so no Upload request is expected, just the Connect.
    QTest::newRow("gateway holds all 10") << qint64(10) << qint64(10);
    QTest::newRow("50 bytes") << qint64(50) << qint64(0);
    // Resumes at byte 3145735 of 20971520, an offset that is no multiple of 1 MiB.
    QTest::newRow("20 MiB resumed mid-block") << qint64(20 << 20) << qint64((3 << 20) + 7);
}

void tst_UDTTransfer::upload()
{
    QFETCH(qint64, size);
    QFETCH(qint64, held);
    const QByteArray content = randomBytes(size);
    setScript(content.left(int(held)));
    // The record says 0 even where the gateway already holds 600 bytes. The offset expected below
    // is still 600, so it has to come from the gateway's answer and not from the record.
    auto file = localFile(content, size, 0);

    auto action = std::make_shared<UDTUpload>(gatewayUrl(), token(), QByteArray());
    Recorder recorder(action.get());
    QVERIFY(action->start(file));
    QVERIFY(recorder.waitFinished());
    QCOMPARE(recorder.code, 0);
    QCOMPARE(recorder.text, QString());
    QCOMPARE(recorder.errorCount, 0);
    QVERIFY(!action->isRunning());

    QVERIFY(readFile(gatewayPath()) == content);
    QStringList expected{QStringLiteral("Connect totalBytes=%1").arg(size)};
    if (held < size)
        expected << QStringLiteral("Upload offset=%1 availableBytes=%2").arg(held).arg(size - held);
    // Compares the leading entries alone, because the gateway may note more afterwards, such as
    // what it stored.
    QCOMPARE(_gateway.received(token()).mid(0, expected.size()), expected);

    // Sent but unconfirmed bytes are reported at most 1 % (at least one byte) short of the size.
    QVERIFY(!recorder.progress.isEmpty());
    // The first report already counts what the gateway held, as 600 of 1000 in the resumed row.
    // Where it held all 10 bytes, the first and the last report are both 10 of 10.
    QCOMPARE(recorder.progress.first(), qMakePair(held, size));
    QCOMPARE(recorder.progress.last(), qMakePair(size, size));
    // For 1000 bytes the cap is 990. For 50 bytes one percent rounds down to 0, so the minimum of
    // one byte applies and the cap is 49. For 20 MiB it is 20971520 - 209715 = 20761805.
    const qint64 cap = size - std::max<qint64>(size / 100, 1);
    // Leaves out the first report, which may equal the size if nothing was missing, and the last,
    // which comes with the full confirmation.
    for (int i = 1; i < recorder.progress.size() - 1; ++i)
        QVERIFY2(recorder.progress[i].first <= cap, qPrintable(QString::number(recorder.progress[i].first)));
    QCOMPARE(file->receivedStatistics().size(), 25);
}

void tst_UDTTransfer::download_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("local");
    QTest::addColumn<qint64>("recordTotal");
    QTest::newRow("1000 bytes from the start") << qint64(1000) << qint64(0) << qint64(1000);
    QTest::newRow("resumed after 600 of 1000") << qint64(1000) << qint64(600) << qint64(1000);
    // Connect then carries totalBytes=-1, and the total of 1000 seen in the progress has to come
    // from the gateway.
    QTest::newRow("size unknown to the record") << qint64(1000) << qint64(0) << qint64(-1);
    QTest::newRow("already complete") << qint64(1000) << qint64(1000) << qint64(1000);
    QTest::newRow("20 MiB resumed mid-block") << qint64(20 << 20) << qint64((5 << 20) + 3) << qint64(20 << 20);
}

void tst_UDTTransfer::download()
{
    QFETCH(qint64, size);
    QFETCH(qint64, local);
    QFETCH(qint64, recordTotal);
    const QByteArray content = randomBytes(size);
    setScript(content);
    // The bytes on disk and the record's count agree here, so the download may continue at local.
    // downloadAfterSegments covers records that do not agree.
    auto file = localFile(content.left(int(local)), recordTotal, local);

    auto action = std::make_shared<UDTDownload>(gatewayUrl(), token(), QByteArray());
    Recorder recorder(action.get());
    QVERIFY(action->start(file));
    QVERIFY(recorder.waitFinished());
    QCOMPARE(recorder.code, 0);
    QCOMPARE(recorder.errorCount, 0);

    QVERIFY(readFile(file->filePath()) == content);
    QStringList expected{QStringLiteral("Connect totalBytes=%1").arg(recordTotal)};
    // With all 1000 bytes present no Download request follows the Connect, and the progress is
    // left unchecked.
    if (local < size)
        expected << QStringLiteral("Download offset=%1").arg(local);
    QCOMPARE(_gateway.received(token()).mid(0, expected.size()), expected);
    if (local < size) {
        QCOMPARE(recorder.progress.first(), qMakePair(local, size));
        QCOMPARE(recorder.progress.last(), qMakePair(size, size));
    }
    QCOMPARE(file->receivedStatistics().size(), 25);
}

void tst_UDTTransfer::downloadOfPartialFileResumes()
{
    const QByteArray content = randomBytes(1000);
    // The gateway has 600 bytes of a file that the record knows to be 1000 long, so the first
    // attempt must end early with what there is.
    setScript(content.left(600));
    auto file = localFile(QByteArray(), 1000, 0);

    {
        // The inner block destroys the first action before the second one starts on the same local
        // file.
        auto action = std::make_shared<UDTDownload>(gatewayUrl(), token(), QByteArray());
        Recorder recorder(action.get());
        QVERIFY(action->start(file));
        QVERIFY(recorder.waitFinished());
        QCOMPARE(recorder.code, 10005);
        QCOMPARE(recorder.text, QStringLiteral("Reached available bytes"));
        QCOMPARE(recorder.errorCount, 1);
        QCOMPARE(recorder.progress.last(), qMakePair(qint64(600), qint64(1000)));
        // What arrived stays written.
        QVERIFY(readFile(file->filePath()) == content.left(600));
        // The next action reads its starting point from the record, so the test carries the last
        // reported count over, as the owner of the record would.
        file->transferredBytes = recorder.progress.last().first;
    }

    // The gateway has got the rest meanwhile; the next attempt asks only for it.
    writeFile(gatewayPath(), content);
    auto action = std::make_shared<UDTDownload>(gatewayUrl(), token(), QByteArray());
    Recorder recorder(action.get());
    QVERIFY(action->start(file));
    QVERIFY(recorder.waitFinished());
    QCOMPARE(recorder.code, 0);
    QVERIFY(readFile(file->filePath()) == content);
    // Compares the complete list: two connections, the second asking from byte 600, and no other
    // request in between.
    QCOMPARE(_gateway.received(token()),
             QStringList({"Connect totalBytes=1000", "Download offset=0", "Connect totalBytes=1000",
                          "Download offset=600"}));
}

void tst_UDTTransfer::uploadDroppedMidStreamResumes()
{
    const qint64 size = 5 << 20;
    // 1048581 bytes, five past 1 MiB, so the connection breaks inside a block.
    const qint64 dropAfter = (1 << 20) + 5;
    const QByteArray content = randomBytes(size);
    setScript(QByteArray(), FerrixGateway::DropMidStream, dropAfter);
    auto file = localFile(content, size, 0);
    {
        auto action = std::make_shared<UDTUpload>(gatewayUrl(), token(), QByteArray());
        Recorder recorder(action.get());
        QVERIFY(action->start(file));
        QVERIFY(recorder.waitFinished());
        QCOMPARE(recorder.code, 10003);
        QVERIFY(!recorder.text.isEmpty());
        // A broken connection and a protocol error share the code 10003; the text is what tells
        // them apart.
        QVERIFY(recorder.text != QStringLiteral("Bad message received"));
        QCOMPARE(recorder.errorCount, 1);
        QCOMPARE(QFileInfo(gatewayPath()).size(), dropAfter);
    }

    // Writes the same prefix the gateway had stored and replaces the script by one without a
    // fault. The retry must then offer the remaining 5242880 - 1048581 = 4194299 bytes.
    setScript(content.left(int(dropAfter)));
    auto action = std::make_shared<UDTUpload>(gatewayUrl(), token(), QByteArray());
    Recorder recorder(action.get());
    QVERIFY(action->start(file));
    QVERIFY(recorder.waitFinished());
    QCOMPARE(recorder.code, 0);
    QVERIFY(readFile(gatewayPath()) == content);
    QVERIFY(_gateway.received(token()).contains(
        QStringLiteral("Upload offset=%1 availableBytes=%2").arg(dropAfter).arg(size - dropAfter)));
}

void tst_UDTTransfer::downloadDroppedMidStreamResumes()
{
    const qint64 size = 3 << 20;
    const int dropAfter = (1 << 20) + 5;
    const QByteArray content = randomBytes(size);
    setScript(content, FerrixGateway::DropMidStream, dropAfter);
    auto file = localFile(QByteArray(), size, 0);
    {
        auto action = std::make_shared<UDTDownload>(gatewayUrl(), token(), QByteArray());
        Recorder recorder(action.get());
        QVERIFY(action->start(file));
        QVERIFY(recorder.waitFinished());
        QCOMPARE(recorder.code, 10003);
        QVERIFY(recorder.text != QStringLiteral("Bad message received"));
        // Everything that arrived before the drop stays written, the short last block included.
        const QByteArray written = readFile(file->filePath());
        QCOMPARE(written.size(), dropAfter);
        QVERIFY(content.startsWith(written));
        // The last report must match the file exactly, because the retry continues from that
        // count: a higher one would leave a gap, a lower one would fetch bytes twice.
        QCOMPARE(recorder.progress.last().first, qint64(written.size()));
        file->transferredBytes = written.size();
    }

    setScript(content);
    auto action = std::make_shared<UDTDownload>(gatewayUrl(), token(), QByteArray());
    Recorder recorder(action.get());
    QVERIFY(action->start(file));
    QVERIFY(recorder.waitFinished());
    QCOMPARE(recorder.code, 0);
    QVERIFY(readFile(file->filePath()) == content);
}

void tst_UDTTransfer::partialConfirmation()
{
    const qint64 size = 3 << 20;
    const QByteArray content = randomBytes(size);
    setScript(QByteArray(), FerrixGateway::HeldConfirmation);
    auto file = localFile(content, size, 0);
    auto action = std::make_shared<UDTUpload>(gatewayUrl(), token(), QByteArray());
    Recorder recorder(action.get());
    QVERIFY(action->start(file));

    // The half-way confirmation leaves the upload waiting, still short of the size.
    const QString half = QStringLiteral("upload: confirmed %1 / %2").arg(size / 2).arg(size);
    QTRY_VERIFY_WITH_TIMEOUT(capturedLog().filter(half).size() == 1, 60000);
    QVERIFY(action->isRunning());
    QCOMPARE(recorder.finishedCount, 0);

    // Lets the gateway send the confirmation it held back; until then the upload has to stay
    // running.
    _gateway.releaseConfirmation(token());
    QVERIFY(recorder.waitFinished());
    QCOMPARE(recorder.code, 0);
    QVERIFY(readFile(gatewayPath()) == content);
    QCOMPARE(capturedLog().filter(half).size(), 1);
    QCOMPARE(recorder.progress.last(), qMakePair(size, size));
    // No report but the last may show the full size, since a partial confirmation does not
    // complete the file.
    for (int i = 0; i < recorder.progress.size() - 1; ++i)
        QVERIFY(recorder.progress[i].first < size);
}

// One row for each way the exchange can go wrong. scripted tells whether the gateway knows the
// token at all, held is the number of bytes it has, and recordTotal is the size in the local
// record. Code 10003 covers refusals and malformed or impossible messages, 10005 a gateway that
// has nothing more to give.
void tst_UDTTransfer::protocolFaults_data()
{
    QTest::addColumn<bool>("download");
    QTest::addColumn<bool>("scripted");
    // The enum travels as an int, which Qt Test can store in a column without further
    // registration; the test casts it back.
    QTest::addColumn<int>("fault");
    QTest::addColumn<qint64>("held");
    QTest::addColumn<qint64>("recordTotal");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    const QString refused = QStringLiteral("UDT server refused connection");
    const QString bad = QStringLiteral("Bad message received");
    using G = FerrixGateway;
    // No script is registered for this token, so the refusal comes from the gateway's own lookup
    // and not from a fault.
    QTest::newRow("unknown token") << false << false << int(G::NoFault) << qint64(0) << qint64(1000) << 10003 << refused;
    QTest::newRow("BAD_TOKEN") << true << true << int(G::RefuseToken) << qint64(1000) << qint64(1000) << 10003 << refused;
    QTest::newRow("ConnectRes without count") << true << true << int(G::ConnectResWithoutCount) << qint64(1000)
                                              << qint64(1000) << 10003 << bad;
    QTest::newRow("prefix longer than 5 bytes") << false << true << int(G::LongLengthPrefix) << qint64(0)
                                                << qint64(1000) << 10003 << bad;
    QTest::newRow("prefix announcing 256 MiB") << true << true << int(G::HugeLengthPrefix) << qint64(1000)
                                               << qint64(1000) << 10003 << bad;
    QTest::newRow("truncated message") << true << true << int(G::TruncatedMessage) << qint64(1000) << qint64(1000)
                                       << 10003 << bad;
    QTest::newRow("negative count, upload") << false << true << int(G::NegativeAvailable) << qint64(0)
                                            << qint64(1000) << 10003 << bad;
    // With -1 the record has no size to measure the answer against, so the negative count has to
    // be caught on its own.
    QTest::newRow("negative count, download of unknown size") << true << true << int(G::NegativeAvailable)
                                                              << qint64(1000) << qint64(-1) << 10003 << bad;
    QTest::newRow("more offered than remains") << true << true << int(G::OfferTooMuch) << qint64(1000)
                                               << qint64(1000) << 10003 << bad;
    // The gateway knows the token but its file is empty. That is no protocol error, hence 10005
    // and not 10003.
    QTest::newRow("nothing available") << true << true << int(G::NoFault) << qint64(0) << qint64(1000) << 10005
                                       << QStringLiteral("Reached available bytes");
    // 1500 bytes held against a file of 1000 would put the upload offset past the end of the file.
    QTest::newRow("gateway holds more than the file") << false << true << int(G::NoFault) << qint64(1500)
                                                      << qint64(1000) << 10003 << bad;
    QTest::newRow("confirmation beyond the size") << false << true << int(G::ConfirmBeyondSize) << qint64(0)
                                                  << qint64(1000) << 10003 << bad;
    QTest::newRow("negative confirmation") << false << true << int(G::NegativeConfirmation) << qint64(0)
                                           << qint64(1000) << 10003 << bad;
    QTest::newRow("confirmation that does not parse") << false << true << int(G::BadConfirmation) << qint64(0)
                                                      << qint64(1000) << 10003 << bad;
}

void tst_UDTTransfer::protocolFaults()
{
    QFETCH(bool, download);
    QFETCH(bool, scripted);
    QFETCH(int, fault);
    QFETCH(qint64, held);
    QFETCH(qint64, recordTotal);
    QFETCH(int, code);
    QFETCH(QString, text);

    const QByteArray content = randomBytes(1000);
    // The content has 1000 bytes, so a prefix of it cannot fill the row that holds 1500; that row
    // gets random bytes of its own.
    if (scripted)
        setScript(held <= content.size() ? content.left(int(held)) : randomBytes(held), FerrixGateway::Fault(fault));
    auto file = localFile(download ? QByteArray() : content, recordTotal, 0);
    std::shared_ptr<UDTTransfer> action;
    if (download)
        action = std::make_shared<UDTDownload>(gatewayUrl(), token(), QByteArray());
    else
        action = std::make_shared<UDTUpload>(gatewayUrl(), token(), QByteArray());
    Recorder recorder(action.get());
    QVERIFY(action->start(file));
    QVERIFY(recorder.waitFinished());
    QCOMPARE(recorder.code, code);
    QCOMPARE(recorder.text, text);
    QCOMPARE(recorder.errorCount, 1);
    // error and finished must carry the same code and each arrive once.
    QCOMPARE(int(recorder.errorCode), code);
    QCOMPARE(recorder.finishedCount, 1);
    // A refused or malformed exchange must not leave bytes in the local file.
    if (download)
        QVERIFY(readFile(file->filePath()).isEmpty());
    if (text == QStringLiteral("UDT server refused connection")) {
        const QStringList lines = capturedLog();
        // The user sees the general text; the gateway's reason BAD_TOKEN must at least be found in
        // the log.
        QVERIFY(lines.filter(QStringLiteral("connected:")).filter(QStringLiteral("BAD_TOKEN")).size() >= 1);
    }
}

void tst_UDTTransfer::abortDuringBlockingRead()
{
    setScript(randomBytes(1000), FerrixGateway::StallData);
    auto file = localFile(QByteArray(), 1000, 0);
    auto action = std::make_shared<UDTDownload>(gatewayUrl(), token(), QByteArray());
    Recorder recorder(action.get());
    QVERIFY(action->start(file));
    // Once the gateway has noted the request, the client has sent it and has nothing to do but
    // wait for data that the script withholds. The extra 200 ms below give the worker time to
    // enter that read.
    QTRY_VERIFY_WITH_TIMEOUT(_gateway.received(token()).contains(QStringLiteral("Download offset=0")), 60000);
    QTest::qWait(200);
    QVERIFY(action->isRunning());

    // No events are processed between this call and the next checks, so the queued counters cannot
    // have moved yet. The atomic ones show what was emitted before abort returned.
    action->abort();
    // abort returns only once the worker has emitted finished.
    QCOMPARE(recorder.finishedEmitted.load(), 1);
    QCOMPARE(recorder.directCode.load(), 10000);
    QVERIFY(!action->isRunning());
    QVERIFY(recorder.waitFinished());
    QCOMPARE(recorder.code, 10000);
    QCOMPARE(recorder.text, QStringLiteral("Transfer Cancelled by the user"));

    // A second abort does nothing more.
    action->abort();
    // Gives a stray second signal the chance to arrive before the counts are checked.
    QTest::qWait(50);
    QCOMPARE(recorder.finishedCount, 1);
    QCOMPARE(recorder.errorCount, 1);
}

void tst_UDTTransfer::abortWhileAwaitingConfirmation()
{
    const QByteArray content = randomBytes(1 << 20);
    setScript(QByteArray(), FerrixGateway::StallData);
    auto file = localFile(content, content.size(), 0);
    auto action = std::make_shared<UDTUpload>(gatewayUrl(), token(), QByteArray());
    Recorder recorder(action.get());
    QVERIFY(action->start(file));
    // The gateway has noted all 1048576 bytes as stored, so nothing is left for the upload but the
    // confirmation, which never comes.
    QTRY_VERIFY_WITH_TIMEOUT(_gateway.received(token()).contains(QStringLiteral("stored %1").arg(content.size())),
                             60000);

    action.reset(); // destroying the action aborts it
    QCOMPARE(recorder.finishedEmitted.load(), 1);
    // The action is gone by now, but its queued signals are posted to the recorder and are still
    // delivered.
    QVERIFY(recorder.waitFinished());
    QCOMPARE(recorder.code, 10000);
    QCOMPARE(recorder.text, QStringLiteral("Transfer Cancelled by the user"));
}

// Covers both directions, each ended once by abort and once by releasing the last pointer, which
// has to stop the worker just as quickly.
void tst_UDTTransfer::abortWhileConnecting_data()
{
    QTest::addColumn<bool>("download");
    QTest::addColumn<bool>("destroy");
    QTest::newRow("upload, abort") << false << false;
    QTest::newRow("download, abort") << true << false;
    QTest::newRow("upload, destroyed") << false << true;
    QTest::newRow("download, destroyed") << true << true;
}

void tst_UDTTransfer::abortWhileConnecting()
{
    QFETCH(bool, download);
    QFETCH(bool, destroy);
    // A peer that takes the handshake's packets and never answers: the connect goes on for
    // seconds, and abort comes from the GUI thread.
    QUdpSocket silent;
    // Port 0 lets the system choose; the URL below takes the real port from localPort.
    QVERIFY(silent.bind(QHostAddress(QHostAddress::LocalHost), 0));
    auto file = localFile(download ? QByteArray() : randomBytes(1000), 1000, 0);
    auto action = makeAction(download, QUrl(QStringLiteral("udt://127.0.0.1:%1").arg(silent.localPort())));
    Recorder recorder(action.get());
    QVERIFY(action->start(file));
    // A waiting datagram shows that the host lookup is over and the handshake has begun. It is
    // never read or answered, so the connect cannot finish by itself.
    QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingDatagrams(), 10000);
    QVERIFY(action->isRunning());

    QElapsedTimer elapsed;
    elapsed.start();
    if (destroy)
        action.reset();
    else
        action->abort();
    const qint64 took = elapsed.elapsed();
    // The connect alone would go on for seconds, so staying below 200 ms shows that abort
    // interrupts it instead of waiting for it to time out.
    QVERIFY2(took < 200, qPrintable(QStringLiteral("took %1 ms").arg(took)));
    QCOMPARE(recorder.finishedEmitted.load(), 1);
    QCOMPARE(recorder.directCode.load(), 10000);
    QVERIFY(recorder.waitFinished());
    QCOMPARE(recorder.text, QStringLiteral("Transfer Cancelled by the user"));
}

void tst_UDTTransfer::destroyedWithoutAbort_data()
{
    QTest::addColumn<bool>("download");
    QTest::newRow("upload") << false;
    QTest::newRow("download") << true;
}

void tst_UDTTransfer::destroyedWithoutAbort()
{
    QFETCH(bool, download);
    // Released at once, the action meets its worker in every stage: not yet running, looking
    // the host up, connecting, exchanging. Each time the worker must be gone before the action.
    // Each round a token and a gateway file of its own: no round finds what another one stored.
    const QByteArray content = randomBytes(1000);
    // The moment at which the worker is met varies from run to run, so the many rounds are there
    // to hit each stage sooner or later.
    for (int round = 0; round < 200; ++round) {
        const QString roundToken = token() + QString::number(round);
        FerrixGateway::Script script;
        script.path = _dir->filePath(QStringLiteral("gateway-%1.bin").arg(round));
        script.fault = FerrixGateway::StallData;
        writeFile(script.path, download ? content : QByteArray());
        _gateway.setScript(roundToken, script);
        // Rewrites the same local.bin in every round. That relies on the worker of the previous
        // round having ended together with its action.
        auto file = localFile(download ? QByteArray() : content, 1000, 0);
        std::shared_ptr<UDTTransfer> action;
        if (download)
            action = std::make_shared<UDTDownload>(gatewayUrl(), roundToken, QByteArray());
        else
            action = std::make_shared<UDTUpload>(gatewayUrl(), roundToken, QByteArray());
        Recorder recorder(action.get());
        QVERIFY(action->start(file));
        // Every fourth round waits first, so that the worker gets further: round % 16 is then 3,
        // 7, 11 or 15, which gives 1500, 3500, 5500 or 7500 microseconds. The other rounds release
        // the action at once.
        if (round % 4 == 3)
            QThread::usleep(500 * (round % 16));
        action.reset();
        // Exactly one finished signal is due, even when the worker had hardly begun; none or two
        // would both be wrong.
        QCOMPARE(recorder.finishedEmitted.load(), 1);
        QCOMPARE(recorder.directCode.load(), 10000);
    }
}

// Records as a segmented download leaves them: saved maps a segment's number, counted from 1, to
// the bytes done in it. A UDT download has one offset, so it can resume only where the unbroken
// run of bytes from the start of the file ends. resumeAt is that point.
void tst_UDTTransfer::downloadAfterSegments_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QVariantMap>("saved");
    QTest::addColumn<qint64>("onDisk");      // bytes of the local file; -1: as far as the segments wrote
    QTest::addColumn<qint64>("transferred"); // the record's count; -1: the sum of the segments
    QTest::addColumn<qint64>("resumeAt");

    // Segments of 1000 bytes. The sum is 1400, but bytes 400 to 999 are missing, so the resume
    // point is 400 and the second segment is fetched again.
    QTest::newRow("hole after a partial first segment")
        << qint64(3000) << QVariantMap{{"1", 400}, {"2", 1000}, {"3", 0}} << qint64(-1) << qint64(-1) << qint64(400);
    // The first segment is full and the second has 300 bytes, which makes 1300; the finished third
    // segment does not touch that run.
    QTest::newRow("partial middle segment")
        << qint64(3000) << QVariantMap{{"1", 1000}, {"2", 300}, {"3", 1000}} << qint64(-1) << qint64(-1)
        << qint64(1300);
    QTest::newRow("empty first segment")
        << qint64(3000) << QVariantMap{{"1", 0}, {"2", 1000}, {"3", 1000}} << qint64(-1) << qint64(-1) << qint64(0);
    QTest::newRow("every segment complete")
        << qint64(3000) << QVariantMap{{"1", 1000}, {"2", 1000}, {"3", 1000}} << qint64(-1) << qint64(-1)
        << qint64(3000);
    // 2500 bytes in three: segments of 834, the last one 832.
    QTest::newRow("shorter last segment")
        << qint64(2500) << QVariantMap{{"1", 834}, {"2", 834}, {"3", 100}} << qint64(-1) << qint64(-1)
        << qint64(1768);
    // 5000 bytes cannot fit a segment of 1000, so that value counts for nothing and the download
    // starts over, although the record claims 3000.
    QTest::newRow("value beyond its segment")
        << qint64(3000) << QVariantMap{{"1", 5000}, {"2", 1000}, {"3", 1000}} << qint64(-1) << qint64(3000)
        << qint64(0);
    // The segments promise 3000 bytes but the file ends at 1500, so the disk decides.
    QTest::newRow("segments beyond the file on disk")
        << qint64(3000) << QVariantMap{{"1", 1000}, {"2", 1000}, {"3", 1000}} << qint64(1500) << qint64(-1)
        << qint64(1500);
    // Without segments the record's own count applies, again limited by the file: the smaller of
    // 2000 and 1200.
    QTest::newRow("no segments, record beyond the file on disk")
        << qint64(3000) << QVariantMap() << qint64(1200) << qint64(2000) << qint64(1200);
    const qint64 size = (5 << 20) + 3;
    // Rounded up: 5242883 bytes in six give 873814 per segment and 873813 for the last. The resume
    // point is two full segments and 1000 bytes, 2 * 873814 + 1000 = 1748628.
    const qint64 length = (size + 5) / 6;
    QTest::newRow("six segments, resumed mid-block")
        << size
        << QVariantMap{{"1", length}, {"2", length}, {"3", 1000}, {"4", length}, {"5", 0}, {"6", size - 5 * length}}
        << qint64(-1) << qint64(-1) << 2 * length + 1000;
}

void tst_UDTTransfer::downloadAfterSegments()
{
    QFETCH(qint64, size);
    QFETCH(QVariantMap, saved);
    QFETCH(qint64, onDisk);
    QFETCH(qint64, transferred);
    QFETCH(qint64, resumeAt);

    // What a segmented HTTP download left: each segment's bytes in place, zeros between them.
    const QByteArray content = randomBytes(size);
    QByteArray local;
    qint64 sum = 0;
    // Rounds up as the data rows do, so 2500 bytes in three give 834. An empty map is handled
    // apart, as it would mean dividing by zero.
    const qint64 length = saved.isEmpty() ? size : (size + saved.size() - 1) / saved.size();
    for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
        const qint64 start = (it.key().toLongLong() - 1) * length;
        const qint64 done = it.value().toLongLong();
        sum += done;
        // Empty segments write nothing, and a value beyond its segment is skipped as well, so its
        // range stays zero on disk or is absent.
        if (done <= 0 || done > std::min(length, size - start))
            continue;
        // Pads with zeros up to the end of this segment before its bytes are put in place. In the
        // first row the file grows from 400 to 2000 bytes, of which 400 to 999 remain zeros.
        if (local.size() < start + done)
            local.append(QByteArray(int(start + done - local.size()), '\0'));
        local.replace(int(start), int(done), content.mid(int(start), int(done)));
    }
    // Cuts the file to the size the row asks for. Without segments the loop above has built
    // nothing, so the start of the content is used instead.
    if (onDisk >= 0) {
        local = local.left(int(onDisk));
        if (saved.isEmpty())
            local = content.left(int(onDisk));
    }
    setScript(content);
    // In the first row this passes 1400, the plain sum, which is not a valid resume point; start
    // has to correct it.
    auto file = localFile(local, size, transferred >= 0 ? transferred : sum);
    file->segDownloadProgress = saved;

    auto action = std::make_shared<UDTDownload>(gatewayUrl(), token(), QByteArray());
    Recorder recorder(action.get());
    // The record is checked right after start returns and before any waiting, so the conversion
    // has to be done within start itself.
    QVERIFY(action->start(file));
    // The switch leaves one contiguous count behind; HTTP would resume from it, too.
    QCOMPARE(file->transferredBytes, resumeAt);
    QVERIFY(file->segDownloadProgress.isEmpty());
    QVERIFY(recorder.waitFinished());
    QCOMPARE(recorder.code, 0);
    QVERIFY(readFile(file->filePath()) == content);
    const QStringList received = _gateway.received(token());
    if (resumeAt < size) {
        // Entry 0 is the Connect and entry 1 the Download. If the file was already whole, the
        // Connect must be the only entry.
        QCOMPARE(received.value(1), QStringLiteral("Download offset=%1").arg(resumeAt));
        QCOMPARE(recorder.progress.first(), qMakePair(resumeAt, size));
    } else {
        QCOMPARE(received.size(), 1);
    }
}

void tst_UDTTransfer::progressOnlyCountsBytesOnDisk_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("dropAfter"); // 0: the whole file arrives
    QTest::newRow("small file") << qint64(1000) << qint64(0);
    QTest::newRow("dropped half-way") << qint64(1000) << qint64(500);
    // Breaks off at byte 2097229 of 3145728, after two full MiB and 77 bytes of the third.
    QTest::newRow("several blocks, dropped mid-block") << qint64(3 << 20) << qint64((2 << 20) + 77);
}

void tst_UDTTransfer::progressOnlyCountsBytesOnDisk()
{
    QFETCH(qint64, size);
    QFETCH(qint64, dropAfter);
    // The file record saves what progress reports: at every report the bytes must be in the
    // file, not in a write buffer that a crash would lose.
    const QByteArray content = randomBytes(size);
    setScript(content, dropAfter ? FerrixGateway::DropMidStream : FerrixGateway::NoFault, dropAfter);
    auto file = localFile(QByteArray(), size, 0);
    auto action = std::make_shared<UDTDownload>(gatewayUrl(), token(), QByteArray());
    Recorder recorder(action.get());
    // Guards behind, which the lambda fills in the thread that emits progress while the test's
    // thread reads it at the end.
    QMutex mutex;
    QStringList behind;
    // The direct connection makes the lambda run inside the emission, so it sees the file as it is
    // at the moment of the report. A queued one would look later, when more bytes may have been
    // written.
    QObject::connect(
        action.get(), &TransferAction::progress, action.get(),
        [&](TransferFileDataPtr, qlonglong i_done, qlonglong) {
            const QByteArray onDisk = readFile(file->filePath());
            // The length alone would not do: a file extended in advance could be long enough and
            // still lack the data, so the reported prefix is compared as well.
            if (onDisk.size() < i_done || onDisk.left(int(i_done)) != content.left(int(i_done))) {
                QMutexLocker locker(&mutex);
                behind << QStringLiteral("%1 reported, %2 on disk").arg(i_done).arg(onDisk.size());
            }
        },
        Qt::DirectConnection);
    QVERIFY(action->start(file));
    QVERIFY(recorder.waitFinished());
    QCOMPARE(recorder.code, dropAfter ? 10003 : 0);
    QVERIFY(!recorder.progress.isEmpty());
    // When the connection drops, the last report must still count everything that arrived, such as
    // 500 of 1000.
    QCOMPARE(recorder.progress.last().first, dropAfter ? dropAfter : size);
    QMutexLocker locker(&mutex);
    QVERIFY2(behind.isEmpty(), qPrintable(behind.join(QStringLiteral("; "))));
}

// A URL without a port and one with port 0 must both lead to port 12345.
void tst_UDTTransfer::defaultPort_data()
{
    QTest::addColumn<QString>("portText");
    QTest::newRow("no port") << QString();
    QTest::newRow("port 0") << QStringLiteral(":0");
}

void tst_UDTTransfer::defaultPort()
{
    QFETCH(QString, portText);
    // Port 12345 on an address of the loopback range of our own, so that nothing else collides.
    FerrixGateway gateway;
    QString host;
    for (int attempt = 0; attempt < 20 && host.isEmpty(); ++attempt) {
        // The value supplies the last three parts of the address: 0x0A0B0C gives 127.10.11.12.
        // Clearing the lowest bit keeps the last part from being 255, and a 0 there becomes 1, so
        // 0x0A0BFF gives 127.10.11.254.
        const quint32 value = QRandomGenerator::global()->bounded(1u, 0xFFFFFEu);
        const QString candidate = QStringLiteral("127.%1.%2.%3")
                                      .arg((value >> 16) & 0xFF)
                                      .arg((value >> 8) & 0xFF)
                                      .arg(qMax(1u, value & 0xFE));
        // A failed listen leaves host empty and the loop tries another address, up to 20 times;
        // after that the test is skipped, not failed.
        if (gateway.listen(candidate, 12345))
            host = candidate;
    }
    if (host.isEmpty())
        QSKIP("no loopback address with a free port 12345");

    const QByteArray content = randomBytes(1000);
    writeFile(gatewayPath(), content);
    FerrixGateway::Script script;
    script.path = gatewayPath();
    // Registered by hand, because the setScript helper of this class speaks to the shared _gateway
    // and not to this one.
    gateway.setScript(token(), script);
    auto file = localFile(QByteArray(), 1000, 0);
    auto action = std::make_shared<UDTDownload>(QUrl(QStringLiteral("udt://%1%2").arg(host, portText)), token(),
                                                QByteArray());
    Recorder recorder(action.get());
    QVERIFY(action->start(file));
    QVERIFY(recorder.waitFinished());
    QCOMPARE(recorder.code, 0);
    QVERIFY(readFile(file->filePath()) == content);
    QCOMPARE(gateway.connectionCount(token()), 1);
}

void tst_UDTTransfer::connectionQueuedBeforeGatewayAccepts()
{
    // On a loaded machine the client's handshake can complete before the gateway's accept thread
    // has run at all; the connection then waits in the gateway's queue and must still be served.
    FerrixGateway gateway;
    // Must come before listen, or the accept thread could take the connection before the hold is
    // in place.
    gateway.setAcceptHeld(true);
    QVERIFY(gateway.listen());
    const QByteArray content = randomBytes(1000);
    writeFile(gatewayPath(), content);
    FerrixGateway::Script script;
    script.path = gatewayPath();
    gateway.setScript(token(), script);
    auto file = localFile(QByteArray(), 1000, 0);
    auto action = std::make_shared<UDTDownload>(QUrl(QStringLiteral("udt://127.0.0.1:%1").arg(gateway.port())),
                                                token(), QByteArray());
    Recorder recorder(action.get());
    // The log still holds such lines from earlier tests, so the number before the start is the
    // baseline for the wait below.
    const int connectingBefore = capturedLog().filter(QStringLiteral("connecting:")).size();
    QVERIFY(action->start(file));
    // "connecting:" is logged once the handshake has completed.
    QTRY_VERIFY_WITH_TIMEOUT(capturedLog().filter(QStringLiteral("connecting:")).size() > connectingBefore, 60000);
    // The client's handshake is complete, yet the gateway has counted no connection for the token:
    // it is still waiting in the queue.
    QCOMPARE(gateway.connectionCount(token()), 0);

    // From here the gateway may accept, and the waiting connection must be served in full without
    // the client connecting again.
    gateway.setAcceptHeld(false);
    QVERIFY(recorder.waitFinished());
    QCOMPARE(recorder.code, 0);
    QCOMPARE(recorder.finishedEmitted.load(), 1);
    QVERIFY(readFile(file->filePath()) == content);
    QCOMPARE(gateway.connectionCount(token()), 1);
}

void tst_UDTTransfer::tokenNeverLoggedInFull()
{
    // A text of its own instead of token(), long and unusual enough that no other log line will
    // contain it by chance.
    const QString secret = QStringLiteral("Zq7sEcReT-0123456789abcdefghij");
    const QByteArray content = randomBytes(100);
    writeFile(gatewayPath(), QByteArray());
    FerrixGateway::Script script;
    script.path = gatewayPath();
    _gateway.setScript(secret, script);
    auto file = localFile(content, content.size(), 0);
    auto action = std::make_shared<UDTUpload>(gatewayUrl(), secret, QByteArray());
    Recorder recorder(action.get());
    QVERIFY(action->start(file));
    QVERIFY(recorder.waitFinished());
    QCOMPARE(recorder.code, 0);

    const QStringList lines = capturedLog();
    // Proves that the connection was logged and captured at all; without it the two checks for
    // absence could pass on an empty log.
    QVERIFY(lines.filter(QStringLiteral("connecting:")).size() >= 1);
    QVERIFY(lines.filter(secret).isEmpty());
    // Drops the first four characters, so a log line may show a short beginning of the token but
    // not the whole remainder.
    QVERIFY(lines.filter(secret.mid(4)).isEmpty());
}

void tst_UDTTransfer::unresolvableHost_data()
{
    QTest::addColumn<bool>("download");
    QTest::newRow("upload") << false;
    QTest::newRow("download") << true;
}

void tst_UDTTransfer::unresolvableHost()
{
    QFETCH(bool, download);
    // Empty labels make the resolver refuse the name without asking any name server. The
    // resolver's own code would collide with the data path's codes: it is a network failure.
    auto file = localFile(download ? QByteArray() : randomBytes(10), 10, 0);
    auto action = makeAction(download, QUrl(QStringLiteral("udt://bad..name:4000")));
    Recorder recorder(action.get());
    QVERIFY(action->start(file));
    QVERIFY(recorder.waitFinished());
    QCOMPARE(recorder.code, 10003);
    // The text is the resolver's own message for an unknown name, while the code stays the general
    // 10003.
    QCOMPARE(recorder.text, QString::fromLocal8Bit(gai_strerror(EAI_NONAME)));
    QCOMPARE(recorder.errorCount, 1);
    QCOMPARE(recorder.errorCode, uint(recorder.code));
    QCOMPARE(recorder.errorText, recorder.text);
}

void tst_UDTTransfer::unreadableFile()
{
    // Nothing creates missing.bin, so opening it for the upload has to fail.
    auto file = std::make_shared<LocalFileData>(_dir->filePath(QStringLiteral("missing.bin")));
    file->totalBytes = 10;
    auto action = std::make_shared<UDTUpload>(gatewayUrl(), token(), QByteArray());
    Recorder recorder(action.get());
    // start returns false, yet finished is still signalled, so a caller that waits for it is not
    // left hanging.
    QVERIFY(!action->start(file));
    QVERIFY(recorder.waitFinished());
    QCOMPARE(recorder.code, 11001);
    QVERIFY(recorder.text.startsWith(QStringLiteral("File open/seek error: ")));
    QVERIFY(!action->isRunning());
    // The gateway has seen no connection under this token: the file is opened before the network
    // is used.
    QCOMPARE(_gateway.connectionCount(token()), 0);
}

QTEST_GUILESS_MAIN(tst_UDTTransfer)
#include "tst_UDTTransfer.moc"
