// Throughput of the UDT data path against the limit of the library and against the HTTP paths:
// one file uploaded and downloaded through each, on loopback (or whatever link the caller set up
// around the process, see udt_paths.sh). Prints MB/s and CPU seconds per GiB (both ends, since
// both run in this process).
//
// Every variant runs once per round, the rounds interleaved; the table shows the medians, since
// UDT on a loaded loopback varies a lot from one run to the next.
//
//   bench_udt [--size BYTES] [--rounds N] [--dir FOLDER] [--label TEXT] [--no-http]

#include "BenchFile.h"
#include "FerrixGateway.h"
#include "Networking/DataPath/HTTPDownload.h"
#include "Networking/DataPath/HTTPUpload.h"
#include "Networking/DataPath/UDTDownload.h"
#include "Networking/DataPath/UDTSocket.h"
#include "Networking/DataPath/UDTUpload.h"
#include "ServiceStandIn.h"
#include "StorageRoutes.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <udt/udt.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Unit in bytes for generating, comparing, sending and receiving. makeSource fills it with 32-bit
// words, so it must stay a multiple of 4.
constexpr int Block = 1 << 20;

// Adds user and system time of the whole process, all threads included, so a difference of two
// readings also covers the server thread of barePair and the threads inside the library.
double cpuSeconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Compares block by block, so memory use does not grow with the file. The sizes are checked first,
// which lets the loop watch the end of just one file. A file that cannot be opened counts as
// different, while two empty files are equal.
bool sameContent(const QString& a, const QString& b)
{
    QFile first(a);
    QFile second(b);
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly) || first.size() != second.size())
        return false;
    while (!first.atEnd()) {
        if (first.read(Block) != second.read(Block))
            return false;
    }
    return true;
}

// The fixed seed gives the same bytes for the same size on each run, so results stay comparable.
// The last write is cut to what is left: for a size of 1572864 the second block writes 524288 of
// its 1048576 bytes.
void makeSource(const QString& path, qint64 size)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    std::vector<quint32> block(Block / 4);
    QRandomGenerator generator(7);
    for (qint64 done = 0; done < size; done += Block) {
        generator.fillRange(block.data(), block.size());
        file.write(reinterpret_cast<const char*>(block.data()), std::min<qint64>(Block, size - done));
    }
}

// Holds one run, and later the medians of a variant. Path and direction together are the key by
// which main groups the rounds; the note matters just when ok is false.
struct Row {
    QString path;
    QString direction;
    double mbPerSecond = 0;
    double cpuPerGiB = 0;
    bool ok = false;
    QString note;
};

// Runs one transfer; the function answers whether it succeeded (and a note when it did not).
Row measure(const QString& path, const QString& direction, qint64 size, const std::function<bool(QString&)>& run)
{
    Row row;
    row.path = path;
    row.direction = direction;
    // The CPU readings lie outside the timer, so the wall time covers nothing but the run itself.
    const double cpuBefore = cpuSeconds();
    QElapsedTimer timer;
    timer.start();
    row.ok = run(row.note);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const double cpu = cpuSeconds() - cpuBefore;
    // Speed uses decimal megabytes, CPU cost binary gibibytes. With 536870912 bytes in 2 s and 1.5
    // s of CPU, this gives 268.4 MB/s and 1.5 * 2 = 3.0 CPU seconds per GiB.
    row.mbPerSecond = double(size) / 1e6 / seconds;
    row.cpuPerGiB = cpu * double(1LL << 30) / double(size);
    std::fprintf(stderr, "%s %s: %.1f MB/s%s\n", qPrintable(path), qPrintable(direction), row.mbPerSecond,
                 row.ok ? "" : qPrintable(QStringLiteral(" FAILED ") + row.note));
    return row;
}

// Makes an asynchronous action blocking: starts it, then runs a local event loop until finished
// arrives. Code 0 is the one result that counts as success; another code goes into the note with
// its text.
bool runAction(TransferAction* action, const TransferFileDataPtr& file, QString& note)
{
    QEventLoop loop;
    int code = -1;
    QString text;
    // The queued connection delivers finished from inside loop.exec(), even if the signal comes
    // during start(). A direct call would then quit a loop that is not running yet, and exec()
    // would wait forever. With the loop as context, the connection ends before the captured locals
    // go away.
    QObject::connect(
        action, &TransferAction::finished, &loop,
        [&](TransferFileDataPtr, int i_code, QString i_text) {
            code = i_code;
            text = i_text;
            loop.quit();
        },
        Qt::QueuedConnection);
    if (!action->start(file)) {
        note = QStringLiteral("not started");
        return false;
    }
    loop.exec();
    if (code != 0)
        note = QStringLiteral("%1 %2").arg(code).arg(text);
    return code == 0;
}

// The bare pair: a plain libudt sender and receiver with the same options as the actions.
void configure(UDTSOCKET socket)
{
    // Both options have to be set before the socket is bound or connected. An accepted socket
    // takes them over from its listener, so barePair configures just the listener and the client.
    // The window is counted in packets, not bytes.
    const int mss = 1470;
    const int window = 25600;
    UDT::setsockopt(socket, 0, UDT_MSS, &mss, sizeof(mss));
    UDT::setsockopt(socket, 0, UDT_FC, &window, sizeof(window));
}

// Returns true once the library has taken all the data, which does not mean that it has arrived;
// barePair therefore waits for the receiver's byte afterwards. A read of 0 is the end of the file,
// a negative one an error.
bool sendFile(UDTSOCKET socket, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    std::vector<char> buffer(Block);
    while (true) {
        const qint64 count = file.read(buffer.data(), Block);
        if (count <= 0)
            return count == 0;
        // send may take less than it was offered. If it takes 400000 of 1048576 bytes, the next
        // call starts at offset 400000 with 648576 left.
        for (qint64 sent = 0; sent < count;) {
            const int n = UDT::send(socket, buffer.data() + sent, int(count - sent), 0);
            if (n == UDT::ERROR)
                return false;
            sent += n;
        }
    }
}

// The stream carries no length or end mark, so the caller must pass the exact size. Each request
// is capped at what is still due, and the loop ends when that many bytes have come in.
bool receiveFile(UDTSOCKET socket, const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    std::vector<char> buffer(Block);
    qint64 done = 0;
    while (done < size) {
        const int n = UDT::recv(socket, buffer.data(), int(std::min<qint64>(Block, size - done)), 0);
        if (n == UDT::ERROR)
            return false;
        file.write(buffer.data(), n);
        done += n;
    }
    // One byte back tells the sender that everything has arrived.
    UDT::send(socket, "k", 1, 0);
    return true;
}

// Runs both ends in this process: the server on its own thread, the client on the calling one. The
// server is the listener in both directions; clientSends just decides which end reads the source
// and which writes the target.
bool barePair(bool clientSends, const QString& source, const QString& target, qint64 size, QString& note)
{
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const UDTSOCKET listener = UDT::socket(AF_INET, SOCK_STREAM, 0);
    configure(listener);
    UDT::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    UDT::listen(listener, 1);
    // The port was left at 0, so the system picks a free one at bind. getsockname writes it back
    // into address, which the client then connects to.
    int length = sizeof(address);
    UDT::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    bool serverOk = false;
    std::thread server([&] {
        sockaddr_in peer;
        int peerLength = sizeof(peer);
        const UDTSOCKET accepted = UDT::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (accepted == UDT::INVALID_SOCK)
            return;
        if (clientSends) {
            serverOk = receiveFile(accepted, target, size);
        } else {
            char ack;
            // Waiting for the byte keeps the socket open until the receiver has everything, and
            // makes the measured time include the delivery, not just the filling of send buffers.
            serverOk = sendFile(accepted, source) && UDT::recv(accepted, &ack, 1, 0) == 1;
        }
        UDT::close(accepted);
    });

    const UDTSOCKET client = UDT::socket(AF_INET, SOCK_STREAM, 0);
    configure(client);
    bool clientOk = UDT::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != UDT::ERROR;
    if (clientOk) {
        if (clientSends) {
            char ack;
            clientOk = sendFile(client, source) && UDT::recv(client, &ack, 1, 0) == 1;
        } else {
            clientOk = receiveFile(client, target, size);
        }
    }
    UDT::close(client);
    // The thread uses locals of this function by reference and writes serverOk without a lock, so
    // it must be joined before that flag is read and before the listener is closed.
    server.join();
    UDT::close(listener);
    if (!clientOk || !serverOk)
        note = QString::fromLatin1(UDT::getlasterror_desc());
    return clientOk && serverOk;
}

} // namespace

// Creates the source once, runs the variants round by round, then reduces the rows to medians and
// prints them. The exit code is 0 even when transfers fail, so callers have to read the result
// column.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qint64 size = 1LL << 30;
    QString folder;
    QString label = QStringLiteral("loopback");
    bool http = true;
    int rounds = 3;
    const QStringList args = app.arguments();
    // An option that needs a value is ignored when it comes last, as are unknown ones. Rounds are
    // held to at least 1, because the number of rows is divided by it later; "--rounds 0" or a
    // word gives 1.
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--size") && i + 1 < args.size())
            size = args[++i].toLongLong();
        else if (args[i] == QLatin1String("--dir") && i + 1 < args.size())
            folder = args[++i];
        else if (args[i] == QLatin1String("--label") && i + 1 < args.size())
            label = args[++i];
        else if (args[i] == QLatin1String("--rounds") && i + 1 < args.size())
            rounds = std::max(1, args[++i].toInt());
        else if (args[i] == QLatin1String("--no-http"))
            http = false;
    }
    // The actions log a line per block; a bench wants figures only.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type >= QtWarningMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });

    // Source, target and the HTTP storage all live in this folder, which is removed with
    // everything in it when main returns.
    QTemporaryDir dir(folder.isEmpty() ? QDir::tempPath() + QStringLiteral("/bench_udt-XXXXXX")
                                       : folder + QStringLiteral("/bench_udt-XXXXXX"));
    const QString source = dir.filePath(QStringLiteral("source.bin"));
    const QString target = dir.filePath(QStringLiteral("target.bin"));
    makeSource(source, size);
    UDTSocket::startup();
    QList<Row> rows;

    // Checks the target after the timing is over, so the comparison costs the figures nothing.
    // Removing the target afterwards keeps a leftover from one variant from passing as the result
    // of the next.
    auto checked = [&](Row row) {
        if (row.ok && !sameContent(source, target)) {
            row.ok = false;
            row.note = QStringLiteral("content differs");
        }
        QFile::remove(target);
        rows.append(row);
    };

    for (int round = 0; round < rounds; ++round) {
        {
            // The scope limits the gateway to the two action variants, so it is gone before the
            // bare pair is measured.
            FerrixGateway gateway;
            gateway.listen();
            // The port is known only after listen().
            const QUrl url(QStringLiteral("udt://127.0.0.1:%1").arg(gateway.port()));
            FerrixGateway::Script script;
            script.path = target;
            QFile(target).open(QIODevice::WriteOnly | QIODevice::Truncate);
            gateway.setScript(QStringLiteral("bench-up"), script);
            script.path = source;
            gateway.setScript(QStringLiteral("bench-down"), script);

            checked(measure(QStringLiteral("UDT actions + gateway"), QStringLiteral("upload"), size, [&](QString& note) {
                // File object and action are created and destroyed inside the function, so their
                // setup and teardown count in the figures.
                auto file = std::make_shared<BenchFile>(source);
                file->totalBytes = size;
                UDTUpload action(url, QStringLiteral("bench-up"), QByteArray());
                return runAction(&action, file, note);
            }));
            checked(measure(QStringLiteral("UDT actions + gateway"), QStringLiteral("download"), size, [&](QString& note) {
                // The check after the upload removed the target, so an empty one is put in place
                // again.
                QFile(target).open(QIODevice::WriteOnly | QIODevice::Truncate);
                auto file = std::make_shared<BenchFile>(target);
                file->totalBytes = size;
                UDTDownload action(url, QStringLiteral("bench-down"), QByteArray());
                return runAction(&action, file, note);
            }));
        }

        checked(measure(QStringLiteral("bare libudt pair"), QStringLiteral("upload"), size,
                        [&](QString& note) { return barePair(true, source, target, size, note); }));
        checked(measure(QStringLiteral("bare libudt pair"), QStringLiteral("download"), size,
                        [&](QString& note) { return barePair(false, source, target, size, note); }));

        if (http) {
            QNetworkAccessManager manager;
            ServiceStandIn standIn;
            QTemporaryDir storage(dir.filePath(QStringLiteral("storage-XXXXXX")));
            StorageRoutes routes(storage.path());
            routes.install(standIn);
            standIn.start();
            const QUrl url(standIn.httpUrl() + StorageRoutes::pathFor(QStringLiteral("bench.bin")));
            const QString stored = routes.filePath(QStringLiteral("bench.bin"));

            // The upload ends in the storage folder, not in the target, so it is compared with the
            // stored file here instead of going through checked.
            Row up = measure(QStringLiteral("HTTP actions + stand-in"), QStringLiteral("upload"), size, [&](QString& note) {
                auto file = std::make_shared<BenchFile>(source);
                file->totalBytes = size;
                file->url = url;
                HTTPUpload action(&manager, TransferProtocolHTTP);
                return runAction(&action, file, note);
            });
            if (up.ok && !sameContent(source, stored)) {
                up.ok = false;
                up.note = QStringLiteral("content differs");
            }
            rows.append(up);

            // The download gets a hard link to the source, so it serves the right content even if
            // the upload failed, and no copy is needed. link() refuses an existing name, hence the
            // removal first; both names lie in the same temporary folder, as hard links cannot
            // cross file systems.
            QFile::remove(stored);
            ::link(source.toLocal8Bit().constData(), stored.toLocal8Bit().constData());
            checked(measure(QStringLiteral("HTTP actions + stand-in"), QStringLiteral("download"), size, [&](QString& note) {
                QFile(target).open(QIODevice::WriteOnly | QIODevice::Truncate);
                auto file = std::make_shared<BenchFile>(target);
                file->totalBytes = size;
                file->url = url;
                HTTPDownload action(&manager, TransferProtocolHTTP);
                return runAction(&action, file, note);
            }));
            standIn.stop();
        }
    }
    UDTSocket::cleanup();

    // Medians per path and direction, in the order of the first round.
    QList<Row> medians;
    // Each round appends the same variants in the same order, so the first share of the list names
    // them all: 18 rows from 3 rounds give 6 variants.
    for (const Row& first : rows.mid(0, rows.size() / rounds)) {
        QList<double> speeds;
        QList<double> cpus;
        Row median = first;
        for (const Row& row : rows) {
            if (row.path != first.path || row.direction != first.direction)
                continue;
            // One failed round marks the whole variant as failed, with the note of the last
            // failure. Its figures still enter the lists below.
            if (!row.ok) {
                median.ok = false;
                median.note = row.note;
            }
            speeds.append(row.mbPerSecond);
            cpus.append(row.cpuPerGiB);
        }
        std::sort(speeds.begin(), speeds.end());
        std::sort(cpus.begin(), cpus.end());
        // Speed and CPU are sorted separately, so the two medians may come from different rounds.
        // With 3 values index 1 is the middle; with 4, index 2 takes the upper of the two middle
        // ones. The lists hold at least the first round's own row.
        median.mbPerSecond = speeds[speeds.size() / 2];
        median.cpuPerGiB = cpus[cpus.size() / 2];
        medians.append(median);
    }
    rows = medians;

    std::printf("\n%s, %.0f MiB file, median of %d rounds\n", qPrintable(label), double(size) / double(1 << 20),
                rounds);
    std::printf("%-26s %-9s %10s %14s  %s\n", "path", "direction", "MB/s", "CPU s/GiB", "result");
    for (const Row& row : rows) {
        std::printf("%-26s %-9s %10.1f %14.2f  %s\n", qPrintable(row.path), qPrintable(row.direction),
                    row.mbPerSecond, row.cpuPerGiB, row.ok ? "identical" : qPrintable(row.note));
    }
    // Relates the actions to the bare pair: 300 against 400 MB/s prints 0.75. The prefixes below
    // must match the path names given to measure. When the bare pair failed, its speed stays 0 and
    // the line is left out, which also avoids a division by zero.
    for (const QString& direction : {QStringLiteral("upload"), QStringLiteral("download")}) {
        double actions = 0;
        double bare = 0;
        for (const Row& row : rows) {
            if (row.direction != direction || !row.ok)
                continue;
            if (row.path.startsWith(QLatin1String("UDT actions")))
                actions = row.mbPerSecond;
            else if (row.path.startsWith(QLatin1String("bare")))
                bare = row.mbPerSecond;
        }
        if (bare > 0)
            std::printf("UDT actions / bare pair, %s: %.2f\n", qPrintable(direction), actions / bare);
    }
    return 0;
}
