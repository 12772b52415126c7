// The transfers container at the size of a long-used client, for bench/container_load.sh:
//   bench_container load HISTORY TRIM     puts a copy of the history file HISTORY (made by
//                                         bench_history make) in place for a user, opens it and
//                                         loads it through the container (TRIM 1: held to 500 of
//                                         each kind, the rest deleted); prints
//                                         "ok OPEN_SECONDS LOAD_SECONDS SETTLED_SECONDS TRANSFERS DELETED CPU_SECONDS"
//   bench_container ui FILES TRANSFERS TICKS
//                                         FILES running files spread over TRANSFERS uploads; the
//                                         page's progress outlet is run TICKS times over all of
//                                         them; prints "ok MEAN_MS MAX_MS PUSHED_KEYS"
//   bench_container map FILES REPEATS     the page's map of one transfer of FILES files, built
//                                         REPEATS times; prints "ok MEAN_MS MAX_MS BYTES"
//   bench_container put TRANSFERS REPEATS
//                                         TRANSFERS listed uploads; the page's PUT of one of them,
//                                         by its number, REPEATS times (a stale version: answered at
//                                         once); prints "ok MEAN_MS MAX_MS ANSWERED"
#include "../tests/support/FakeLoggedInUser.h"
#include "../tests/support/FakeSessionConfig.h"
#include "TransfersContainerHelper.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/TransfersContainer.h"
#include "Xhr/Transfers/Upload.h"
#include "shipworks.h"
#include "utils/PathUtils.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <cstdio>
#include <ctime>
#include <memory>

namespace {

double cpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

class Helper : public TransfersContainerHelper {
public:
    FakeSessionConfig settings;
    FakeLoggedInUser user;

    shipworks_session_config* config() override { return &settings; }
    LoggedInUserInterface* loggedInUser() override { return &user; }
    MTServices* services() override { return nullptr; }
    QString selectedS3BucketId() override { return QString(); }
    QString s3BucketHost() override { return QString(); }
    QJsonObject fileMetadata(const QString&) override { return QJsonObject(); }
};

int load(const QString& history, bool trim)
{
    // Beside the history: the process ends without tidying up, the script removes the folder.
    const QString data = QFileInfo(history).absolutePath() + QStringLiteral("/data") + (trim ? "1" : "0");
    std::unique_ptr<shipworks> engine(shipworks::create(QStringLiteral("bench"), data));
    Helper helper;
    helper.user.userName = QStringLiteral("bench@example.com");
    QDir folder;
    if (!openHistoryDir(folder, data, helper.user.jabberId())
        || !QFile::copy(history, folder.filePath(QStringLiteral("transfers"))))
        return 1;
    auto* container = new TransfersContainer(&helper, nullptr);
    int deleted = 0;
    container->deleteDownloadReadyCallbacks.append([&deleted](int, QVariantMap, bool) { ++deleted; });
    container->deleteUploadReadyCallbacks.append([&deleted](int, QVariantMap, bool) { ++deleted; });

    const double cpuBefore = cpuSeconds();
    QElapsedTimer timer;
    timer.start();
    container->openHistory();
    const double openSeconds = timer.nsecsElapsed() / 1e9;
    container->loadTransfers(trim);
    const double loadSeconds = timer.nsecsElapsed() / 1e9 - openSeconds;
    // Until every stored status is applied and the trimmed rows are gone, as after a sign-in.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const double settledSeconds = timer.nsecsElapsed() / 1e9 - openSeconds - loadSeconds;
    const double cpu = cpuSeconds() - cpuBefore;
    const int transfers = container->downloads().size() + container->uploads().size();
    std::printf("ok %.3f %.3f %.3f %d %d %.3f\n", openSeconds, loadSeconds, settledSeconds, transfers, deleted, cpu);
    std::fflush(stdout);
    std::_Exit(0);
}

// Files of uploads as the data path leaves them while they run.
QList<Upload*> runningUploads(TransfersContainer* container, int files, int transfers)
{
    QList<Upload*> uploads;
    for (int t = 0; t < transfers; ++t) {
        auto* upload = new Upload(container);
        upload->setUniqueID(QUuid::createUuid());
        upload->setName(QStringLiteral("Upload %1").arg(t));
        upload->setRowId(t + 1);
        upload->setRecipients({{QStringLiteral("bob\\40example.com@halvoren"), QVariantMap()}});
        uploads << upload;
    }
    for (int f = 0; f < files; ++f) {
        Upload* upload = uploads.at(f % transfers);
        auto file = std::make_shared<TransferFile>(upload);
        file->setFileName(QStringLiteral("/home/user/Pictures/Photos/2019/IMG_%1.CR2").arg(f));
        file->setRelativePath(QStringLiteral("Photos/2019"));
        file->totalBytes = 734003200;
        file->transferredBytes = 1000 * f;
        file->bucketId = QStringLiteral("eu-west-1");
        upload->appendFile(file);
    }
    for (Upload* upload : uploads) {
        upload->changeStatus(TransferStatus(TransferStatus::Running));
        upload->registerFilesWithSite();
    }
    return uploads;
}

int ui(int files, int transfers, int ticks)
{
    Helper helper;
    auto* container = new TransfersContainer(&helper, nullptr);
    int keys = 0;
    container->transfersPushCallbacks.append([&keys](QVariantMap body) { keys = body.size(); });
    const QList<Upload*> uploads = runningUploads(container, files, transfers);
    std::vector<TransferFilePtr> batch;
    for (Upload* upload : uploads) {
        for (const TransferFilePtr& file : upload->fileList())
            batch.push_back(file);
    }
    double total = 0;
    double worst = 0;
    for (int i = 0; i < ticks; ++i) {
        for (const TransferFilePtr& file : batch)
            file->transferredBytes += 65536;
        QElapsedTimer timer;
        timer.start();
        QMetaObject::invokeMethod(container, "uiProgress", Q_ARG(std::vector<TransferFilePtr>, batch));
        const double ms = timer.nsecsElapsed() / 1e6;
        total += ms;
        worst = qMax(worst, ms);
    }
    std::printf("ok %.3f %.3f %d\n", total / ticks, worst, keys);
    std::fflush(stdout);
    std::_Exit(0);
}

int map(int files, int repeats)
{
    Helper helper;
    auto* container = new TransfersContainer(&helper, nullptr);
    Upload* upload = runningUploads(container, files, 1).first();
    double total = 0;
    double worst = 0;
    int bytes = 0;
    for (int i = 0; i < repeats; ++i) {
        QElapsedTimer timer;
        timer.start();
        const QVariantMap built = transferToXhrMap(upload);
        const double ms = timer.nsecsElapsed() / 1e6;
        total += ms;
        worst = qMax(worst, ms);
        if (i == 0)
            bytes = QJsonDocument(QJsonObject::fromVariantMap(built)).toJson(QJsonDocument::Compact).size();
    }
    std::printf("ok %.3f %.3f %d\n", total / repeats, worst, bytes);
    std::fflush(stdout);
    std::_Exit(0);
}

// The page names a transfer by its number: the cost of finding it among many.
int put(int transfers, int repeats)
{
    Helper helper;
    auto* container = new TransfersContainer(&helper, nullptr);
    int answered = 0;
    container->putUploadReadyCallbacks.append([&answered](int, QVariantMap, bool conflict) { answered += conflict; });
    for (int t = 0; t < transfers; ++t) {
        auto* upload = new Upload(container);
        upload->setUniqueID(QUuid::createUuid());
        upload->setRowId(t + 1);
        container->connectTransfer(upload);
        upload->changeStatus(TransferStatus(TransferStatus::Paused));
    }
    double total = 0;
    double worst = 0;
    for (int i = 0; i < repeats; ++i) {
        // Spread over the list, not the same few.
        const QString number = QString::number(qlonglong(i) * 7919 % transfers + 1);
        const QVariantMap body{{QStringLiteral("uploads/") + number,
                                QVariantMap{{QStringLiteral("_"), QVariantMap{{QStringLiteral("version"), -1}}}}}};
        QElapsedTimer timer;
        timer.start();
        container->putUpload(i, {}, {number}, body);
        const double ms = timer.nsecsElapsed() / 1e6;
        total += ms;
        worst = qMax(worst, ms);
    }
    std::printf("ok %.4f %.4f %d\n", total / repeats, worst, answered);
    std::fflush(stdout);
    std::_Exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 4 && args[1] == QLatin1String("load"))
        return load(args[2], args[3] == QLatin1String("1"));
    if (args.size() >= 5 && args[1] == QLatin1String("ui"))
        return ui(args[2].toInt(), args[3].toInt(), args[4].toInt());
    if (args.size() >= 4 && args[1] == QLatin1String("map"))
        return map(args[2].toInt(), args[3].toInt());
    if (args.size() >= 4 && args[1] == QLatin1String("put"))
        return put(args[2].toInt(), args[3].toInt());
    std::fprintf(stderr,
                 "usage: bench_container load HISTORY TRIM | ui FILES TRANSFERS TICKS | map FILES REPEATS"
                 " | put TRANSFERS REPEATS\n");
    return 2;
}
