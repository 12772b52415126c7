// The S3 multipart upload at full speed, for bench/s3_upload.sh:
//   bench_s3 upload FILE MIDDLETIER INFLIGHT   registers FILE with the middle tier at MIDDLETIER,
//                                             sends its parts with INFLIGHT actions at a time and
//                                             completes the upload
//   bench_s3 serve ROOT INFO                  the stand-in's S3 routes over ROOT; writes its
//                                             address to INFO, serves until SIGTERM
// The upload prints "ok PARTS_SECONDS TOTAL_SECONDS FILEID" or "failed CODE TEXT"; the script
// measures memory and CPU.
#include "BenchS3Uploader.h"
#include "BenchServe.h"
#include "Networking/MTServices/MTServices.h"
#include "S3Routes.h"
#include "ServiceStandIn.h"
#include "shipworks.h"
#include "shipworks_impl.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSaveFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <memory>


namespace {

int upload(const QString& path, const QString& middleTier, int inFlight)
{
    QTemporaryDir data;
    QSaveFile config(data.filePath(QStringLiteral("Config.cfg")));
    const QByteArray settings = QJsonDocument(QJsonObject{{QStringLiteral("MiddleTier"), middleTier},
                                                          {QStringLiteral("numOfConcurrentHTTPReqs"), inFlight}})
                                    .toJson();
    if (!data.isValid() || !config.open(QIODevice::WriteOnly) || config.write(settings) != settings.size()
        || !config.commit())
        return 1;
    std::unique_ptr<shipworks> engine(shipworks::create(QStringLiteral("bench"), data.path()));
    QNetworkAccessManager* manager = static_cast<shipworks_impl*>(engine.get())->networkManager();
    int code = 1;
    {
        MTServices services(*manager);
        BenchS3Uploader uploader(manager, &services, inFlight);
        code = uploader.run(path);
    }
    return code;
}

int usage()
{
    std::fprintf(stderr, "usage: bench_s3 upload FILE MIDDLETIER INFLIGHT | serve ROOT INFO\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const char* mode = argv[1];
    if (std::strcmp(mode, "serve") == 0 && argc == 4)
        return serveUntilSignal<S3Routes>(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (std::strcmp(mode, "upload") == 0 && argc == 5) {
        QCoreApplication app(argc, argv);
        return upload(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), QByteArray(argv[4]).toInt());
    }
    return usage();
}
