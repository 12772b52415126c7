// The S3 multipart upload at full speed, for bench/s3_upload.sh:
//   bench_s3 upload FILE MIDDLETIER INFLIGHT   registers FILE with the middle tier at MIDDLETIER,
//                                             sends its parts with INFLIGHT actions at a time and
//                                             completes the upload
//   bench_s3 serve ROOT INFO                  the stand-in's S3 routes over ROOT; writes its
//                                             address to INFO, serves until SIGTERM
// The upload prints "ok PARTS_SECONDS TOTAL_SECONDS FILEID" or "failed CODE TEXT"; the script
// measures memory and CPU.
#include "BenchFile.h"
#include "BenchServe.h"
#include "CompleteUploadRequest.h"
#include "HTTPS3Upload.h"
#include "MTServices.h"
#include "RegisterNewUpload.h"
#include "S3Routes.h"
#include "ServiceStandIn.h"
#include "shipworks.h"
#include "shipworks_impl.h"

#include <QCoreApplication>
#include <QElapsedTimer>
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
#include <set>


namespace {

// Plays the owner's part: keeps up to inFlight part actions running, then completes.
class Uploader : public QObject {
public:
    Uploader(QNetworkAccessManager* manager, MTServices* services, int inFlight)
        : m_manager(manager), m_services(services), m_inFlight(inFlight)
    {
    }

    int run(const QString& path)
    {
        m_file = std::make_shared<BenchFile>(path);
        m_file->totalBytes = QFileInfo(path).size();
        m_total.start();
        auto* registration = new RegisterNewUpload(m_services, path, static_cast<quint64>(m_file->totalBytes),
                                                   QString(), QStringLiteral("bench"), QStringLiteral("bench-bucket"),
                                                   false);
        connect(registration, &RegisterNewUpload::finished, this, [this](QVariant result, int error, QString text) {
            registered(result.toMap(), error, text);
        });
        registration->start();
        QCoreApplication::exec();
        return m_code;
    }

private:
    void registered(const QVariantMap& answer, int error, const QString& text)
    {
        if (error != 0)
            return fail(error, text);
        m_file->fileId = answer.value(QStringLiteral("fileId")).toString();
        m_file->bucketId = QStringLiteral("bench-bucket");
        m_file->isMultiPart = answer.value(QStringLiteral("isMultipart")).toBool();
        m_file->partSize = m_file->isMultiPart ? answer.value(QStringLiteral("partSize")).toLongLong() : m_file->totalBytes;
        m_file->partsCount = m_file->isMultiPart ? answer.value(QStringLiteral("parts")).toInt() : 1;
        for (const QVariant& entry : answer.value(QStringLiteral("urlList")).toList())
            m_urls.append(entry.toMap());
        m_parts.start();
        fill();
    }

    void fill()
    {
        while (static_cast<int>(m_running.size()) < m_inFlight
               && m_file->uploadedParts.size() + static_cast<int>(m_file->partsInFlight.size()) < m_file->partsCount) {
            auto* action = new HTTPS3Upload(m_manager, m_services, false, this);
            m_running.insert(action);
            connect(action, &TransferAction::finished, this, [this, action](TransferFileDataPtr, int code, QString text) {
                m_running.erase(action);
                action->deleteLater();
                if (code != 0)
                    return fail(code, text);
                if (m_file->uploadedParts.size() == m_file->partsCount)
                    return complete();
                fill();
            });
            if (!m_urls.isEmpty()) {
                const QVariantMap entry = m_urls.takeFirst();
                action->start(m_file, entry.value(QStringLiteral("part")).toInt(),
                              entry.value(QStringLiteral("url")).toString());
            } else {
                action->start(m_file);
            }
        }
    }

    void complete()
    {
        if (!m_running.empty() || m_completing)
            return;
        m_completing = true;
        m_partSeconds = static_cast<double>(m_parts.nsecsElapsed()) / 1e9;
        auto* request = new CompleteUploadRequest(m_services, false, m_file->fileId, m_file->uploadedParts);
        connect(request, &CompleteUploadRequest::finished, this, [this](int error, QString text) {
            if (error != 0)
                return fail(error, text);
            std::printf("ok %.3f %.3f %s\n", m_partSeconds, static_cast<double>(m_total.nsecsElapsed()) / 1e9,
                        qPrintable(m_file->fileId));
            m_code = 0;
            QCoreApplication::quit();
        });
        request->start();
    }

    void fail(int code, const QString& text)
    {
        if (m_code != -1)
            return;
        std::printf("failed %d %s\n", code, qPrintable(text));
        m_code = 1;
        for (HTTPS3Upload* action : std::set<HTTPS3Upload*>(m_running))
            action->abort();
        QCoreApplication::quit();
    }

    QNetworkAccessManager* m_manager;
    MTServices* m_services;
    int m_inFlight;
    std::shared_ptr<BenchFile> m_file;
    QList<QVariantMap> m_urls;
    std::set<HTTPS3Upload*> m_running;
    QElapsedTimer m_total;
    QElapsedTimer m_parts;
    double m_partSeconds = 0;
    bool m_completing = false;
    int m_code = -1;
};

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
        Uploader uploader(manager, &services, inFlight);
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
