// The HTTP data paths at full speed, for bench/http_paths.sh:
//   bench_http_paths download URL OUTPUT SIZE   segmented download of URL into OUTPUT
//   bench_http_paths upload FILE URL            chunked upload of FILE to URL
//   bench_http_paths serve ROOT INFO            the stand-in's storage routes over ROOT; writes
//                                              its address to INFO, serves until SIGTERM
// The client modes print "ok SECONDS" or "failed CODE TEXT"; the script measures memory and CPU.
#include "BenchFile.h"
#include "BenchServe.h"
#include "HTTPDownload.h"
#include "HTTPUpload.h"
#include "ServiceStandIn.h"
#include "StorageRoutes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>

#include <cstdio>
#include <cstring>
#include <memory>


namespace {

int runAction(TransferAction& action, const TransferFileDataPtr& file)
{
    int code = -1;
    QElapsedTimer clock;
    QObject::connect(&action, &TransferAction::finished, [&](TransferFileDataPtr, int i_code, QString i_text) {
        code = i_code;
        if (code == 0)
            std::printf("ok %.3f\n", static_cast<double>(clock.nsecsElapsed()) / 1e9);
        else
            std::printf("failed %d %s\n", code, qPrintable(i_text));
        QCoreApplication::quit();
    });
    clock.start();
    if (!action.start(file))
        return 1;
    QCoreApplication::exec();
    return code == 0 ? 0 : 1;
}

int usage()
{
    std::fprintf(stderr, "usage: bench_http_paths download URL OUTPUT SIZE | upload FILE URL | serve ROOT INFO\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const char* mode = argv[1];
    if (std::strcmp(mode, "serve") == 0 && argc == 4)
        return serveUntilSignal<StorageRoutes>(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));

    QCoreApplication app(argc, argv);
    QNetworkAccessManager manager;
    if (std::strcmp(mode, "download") == 0 && argc == 5) {
        auto file = std::make_shared<BenchFile>(QString::fromLocal8Bit(argv[3]));
        file->url = QUrl(QString::fromLocal8Bit(argv[2]));
        file->totalBytes = QByteArray(argv[4]).toLongLong();
        HTTPDownload download(&manager, TransferProtocolHTTP);
        return runAction(download, file);
    }
    if (std::strcmp(mode, "upload") == 0 && argc == 4) {
        auto file = std::make_shared<BenchFile>(QString::fromLocal8Bit(argv[2]));
        file->url = QUrl(QString::fromLocal8Bit(argv[3]));
        file->totalBytes = QFile(file->filePath()).size();
        HTTPUpload upload(&manager, TransferProtocolHTTP);
        return runAction(upload, file);
    }
    return usage();
}
