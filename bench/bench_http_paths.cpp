// The HTTP data paths at full speed, for bench/http_paths.sh:
//   bench_http_paths download URL OUTPUT SIZE   segmented download of URL into OUTPUT
//   bench_http_paths upload FILE URL            chunked upload of FILE to URL
//   bench_http_paths serve ROOT INFO [HOST]     the stand-in's storage routes over ROOT on HOST
//                                              (default 127.0.0.1); writes its address to INFO,
//                                              serves until SIGTERM
// The client modes print "ok SECONDS" or "failed CODE TEXT"; the script measures memory and CPU.
#include "BenchAction.h"
#include "BenchFile.h"
#include "BenchServe.h"
#include "Networking/DataPath/HTTPDownload.h"
#include "Networking/DataPath/HTTPUpload.h"
#include "ServiceStandIn.h"
#include "StorageRoutes.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>

#include <cstdio>
#include <cstring>
#include <memory>


namespace {

int usage()
{
    std::fprintf(stderr, "usage: bench_http_paths download URL OUTPUT SIZE | upload FILE URL | serve ROOT INFO [HOST]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const char* mode = argv[1];
    if (std::strcmp(mode, "serve") == 0 && (argc == 4 || argc == 5)) {
        const QString host = argc == 5 ? QString::fromLocal8Bit(argv[4]) : QStringLiteral("127.0.0.1");
        return serveUntilSignal<StorageRoutes>(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), host);
    }

    QCoreApplication app(argc, argv);
    QNetworkAccessManager manager;
    if (std::strcmp(mode, "download") == 0 && argc == 5) {
        auto file = std::make_shared<BenchFile>(QString::fromLocal8Bit(argv[3]));
        file->url = QUrl(QString::fromLocal8Bit(argv[2]));
        file->totalBytes = QByteArray(argv[4]).toLongLong();
        HTTPDownload download(&manager, TransferProtocolHTTP);
        return runBenchAction(download, file);
    }
    if (std::strcmp(mode, "upload") == 0 && argc == 4) {
        auto file = std::make_shared<BenchFile>(QString::fromLocal8Bit(argv[2]));
        file->url = QUrl(QString::fromLocal8Bit(argv[3]));
        file->totalBytes = QFile(file->filePath()).size();
        HTTPUpload upload(&manager, TransferProtocolHTTP);
        return runBenchAction(upload, file);
    }
    return usage();
}
