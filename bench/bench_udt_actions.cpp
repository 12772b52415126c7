// The UDT transfer actions as separate processes, for bench/lossy_link.sh:
//   bench_udt_actions serve HOST FOLDER SOURCE INFO   a gateway stand-in on HOST: token "bench-up"
//                                                    stores into FOLDER/up.bin (truncate it before
//                                                    each upload), "bench-down" serves SOURCE;
//                                                    writes udt://HOST:PORT to INFO, serves until
//                                                    SIGTERM
//   bench_udt_actions upload URL TOKEN FILE           UDT upload of FILE
//   bench_udt_actions download URL TOKEN FILE SIZE    UDT download into FILE
// The client modes print "ok SECONDS" or "failed CODE TEXT".
#include "BenchAction.h"
#include "BenchFile.h"
#include "BenchServe.h"
#include "FerrixGateway.h"
#include "Networking/DataPath/UDTDownload.h"
#include "Networking/DataPath/UDTSocket.h"
#include "Networking/DataPath/UDTUpload.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

int serve(const QString& host, const QString& folder, const QString& source, const QString& infoPath)
{
    BenchServe serve;
    FerrixGateway gateway;
    if (!gateway.listen(host))
        return 1;
    FerrixGateway::Script script;
    script.path = QDir(folder).filePath(QStringLiteral("up.bin"));
    QFile(script.path).open(QIODevice::WriteOnly | QIODevice::Truncate);
    gateway.setScript(QStringLiteral("bench-up"), script);
    script.path = source;
    gateway.setScript(QStringLiteral("bench-down"), script);
    if (!BenchServe::writeInfo(infoPath, QStringLiteral("udt://%1:%2").arg(host).arg(gateway.port())))
        return 1;
    serve.wait();
    gateway.close();
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: bench_udt_actions serve HOST FOLDER SOURCE INFO | upload URL TOKEN FILE"
                         " | download URL TOKEN FILE SIZE\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const char* mode = argv[1];
    // The actions log a line per block; a bench wants figures only.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type >= QtWarningMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });
    UDTSocket::startup();
    int result = -1;
    if (std::strcmp(mode, "serve") == 0 && argc == 6) {
        result = serve(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                       QString::fromLocal8Bit(argv[4]), QString::fromLocal8Bit(argv[5]));
    } else if (std::strcmp(mode, "upload") == 0 && argc == 5) {
        QCoreApplication app(argc, argv);
        auto file = std::make_shared<BenchFile>(QString::fromLocal8Bit(argv[4]));
        file->totalBytes = QFile(file->filePath()).size();
        UDTUpload upload(QUrl(QString::fromLocal8Bit(argv[2])), QString::fromLocal8Bit(argv[3]), QByteArray());
        result = runBenchAction(upload, file);
    } else if (std::strcmp(mode, "download") == 0 && argc == 6) {
        QCoreApplication app(argc, argv);
        auto file = std::make_shared<BenchFile>(QString::fromLocal8Bit(argv[4]));
        QFile(file->filePath()).open(QIODevice::WriteOnly | QIODevice::Truncate);
        file->totalBytes = QByteArray(argv[5]).toLongLong();
        UDTDownload download(QUrl(QString::fromLocal8Bit(argv[2])), QString::fromLocal8Bit(argv[3]), QByteArray());
        result = runBenchAction(download, file);
    }
    UDTSocket::cleanup();
    return result < 0 ? usage() : result;
}
