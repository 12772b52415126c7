// The history database at the size of a long-used client, for bench/history_load.sh:
//   bench_history make FILE N    writes a history of N transfers (half uploads, half downloads)
//                                with 5 files each, through the engine's own schema
//   bench_history load FILE      opens it and loads every transfer with its files into the model,
//                                as the transfers container does; prints
//                                "ok OPEN_SECONDS LOAD_SECONDS TRANSFERS FILES GROWTH_KIB CPU_SECONDS"
//   bench_history plain FILE     reads the same rows with the SQLite C API; prints
//                                "ok SECONDS ROWS BYTES CPU_SECONDS"
//   bench_history batch FILE N   loads the history, changes the progress of N files and writes
//                                them as one deferred batch; prints "ok MILLISECONDS N CPU_MILLISECONDS"
// The script runs each in a process of its own for its peak memory.
#include "../tests/src/Xhr/TestTransferSite.h"
#include "LongHistory.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Store/HVDjangoModelProxy.h"
#include "Xhr/Transfers/TransferSite.h"
#include "Xhr/Transfers/TransfersHistory.h"
#include "Xhr/Transfers/Upload.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

double cpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

int make(const QString& path, int count)
{
    QString error;
    if (!LongHistory::write(path, count, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::printf("ok %d %d\n", count, count * LongHistory::FilesPerTransfer);
    return 0;
}

int load(const QString& path)
{
    const qint64 before = residentKiB();
    const double cpuBefore = cpuSeconds();
    QElapsedTimer timer;
    timer.start();
    auto* history = new TransfersHistory;
    if (!history->openFile(path))
        return 1;
    const double openSeconds = timer.nsecsElapsed() / 1e9;
    TestTransferSite site(nullptr);
    const QList<Download*> downloads = TransferSite::loadDownloads(&site);
    const QList<Upload*> uploads = TransferSite::loadUploads(&site);
    // The stored statuses are applied from the event loop, as on sign-in.
    QCoreApplication::processEvents();
    const double loadSeconds = timer.nsecsElapsed() / 1e9 - openSeconds;
    int files = 0;
    for (Transfer* transfer : downloads)
        files += transfer->fileList().size();
    for (Transfer* transfer : uploads)
        files += transfer->fileList().size();
    const double cpu = cpuSeconds() - cpuBefore;
    const qint64 growth = residentKiB() - before;
    std::printf("ok %.3f %.3f %d %d %lld %.3f\n", openSeconds, loadSeconds, int(downloads.size() + uploads.size()),
                files, growth, cpu);
    std::fflush(stdout);
    // The process ends here; tearing down 60,000 objects is not part of the figure.
    std::_Exit(0);
}

int plain(const QString& path)
{
    QElapsedTimer timer;
    timer.start();
    const double cpuBefore = cpuSeconds();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return 1;
    qlonglong rows = 0;
    qlonglong bytes = 0;
    for (const char* table : {"dbversion", "download", "upload", "transferfile", "fileindownload", "fileinupload"}) {
        sqlite3_stmt* statement = nullptr;
        const QByteArray sql = QByteArray("SELECT * FROM ") + table;
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) != SQLITE_OK)
            return 1;
        const int columns = sqlite3_column_count(statement);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            ++rows;
            for (int c = 0; c < columns; ++c) {
                switch (sqlite3_column_type(statement, c)) {
                case SQLITE_INTEGER:
                    bytes += sqlite3_column_int64(statement, c) & 1;
                    break;
                case SQLITE_BLOB:
                    sqlite3_column_blob(statement, c);
                    bytes += sqlite3_column_bytes(statement, c);
                    break;
                default:
                    sqlite3_column_text(statement, c);
                    bytes += sqlite3_column_bytes(statement, c);
                }
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    std::printf("ok %.3f %lld %lld %.3f\n", timer.nsecsElapsed() / 1e9, rows, bytes, cpuSeconds() - cpuBefore);
    return 0;
}

int batch(const QString& path, int count)
{
    auto* history = new TransfersHistory;
    if (!history->openFile(path))
        return 1;
    TestTransferSite site(nullptr);
    const QList<Download*> downloads = TransferSite::loadDownloads(&site);
    QCoreApplication::processEvents();
    QList<TransferFilePtr> files;
    for (Download* download : downloads) {
        for (const TransferFilePtr& file : download->fileList()) {
            if (files.size() < count)
                files << file;
        }
    }
    QElapsedTimer timer;
    timer.start();
    const double cpuBefore = cpuSeconds();
    for (const TransferFilePtr& file : files) {
        file->transferredBytes -= 4096;
        HVDjangoModelProxy::saveLater(file.get());
    }
    const bool ok = HVDjangoModelProxy::saveAll();
    const double ms = timer.nsecsElapsed() / 1e6;
    std::printf("%s %.1f %d %.1f\n", ok ? "ok" : "failed", ms, int(files.size()), (cpuSeconds() - cpuBefore) * 1000);
    std::fflush(stdout);
    std::_Exit(ok ? 0 : 1);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 4 && args[1] == QLatin1String("make"))
        return make(args[2], args[3].toInt());
    if (args.size() >= 3 && args[1] == QLatin1String("load"))
        return load(args[2]);
    if (args.size() >= 3 && args[1] == QLatin1String("plain"))
        return plain(args[2]);
    if (args.size() >= 4 && args[1] == QLatin1String("batch"))
        return batch(args[2], args[3].toInt());
    std::fprintf(stderr, "usage: bench_history make FILE N | load FILE | plain FILE | batch FILE N\n");
    return 2;
}
