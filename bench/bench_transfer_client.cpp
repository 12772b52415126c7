// The data paths bare and through the transfer client, side by side on loopback:
//   bench_transfer_client [SIZE_MB [RUNS [PATH]]]   (defaults 256, 3 and every path; PATH picks
//                                                    the paths whose name holds it, e.g. "S3")
// One process serves the middle tier, storage, S3 and the UDT gateway; for each path the bare
// action (or, for S3, the bench's own part loop) and the client take turns on the same file,
// each going first in every other round.
// Prints the median MB/s of each and the client's figure as a share of the bare one. The client
// figures include its middle-tier requests (download URL, registration, completion) and, for
// UDT, the HTTP request that is offered the switch.
#include "../tests/src/Xhr/TestTransferSite.h"
#include "BenchFile.h"
#include "BenchS3Uploader.h"
#include "FerrixGateway.h"
#include "Networking/DataPath/HTTPDownload.h"
#include "Networking/DataPath/HTTPUpload.h"
#include "Networking/DataPath/UDTDownload.h"
#include "Networking/DataPath/UDTSocket.h"
#include "Networking/DataPath/UDTUpload.h"
#include "Networking/MTServices/MTServices.h"
#include "S3Routes.h"
#include "ServiceStandIn.h"
#include "StorageRoutes.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/TransfersHistory.h"
#include "Xhr/Transfers/Upload.h"
#include "shipworks.h"
#include "shipworks_impl.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

// A transfer that hands each verdict of the client to the bench.
template <class Base>
class BenchTransfer : public Base {
public:
    explicit BenchTransfer(TransferSite* site) : Base(site) {}
    // The base's own handling is not called, so whatever follows a verdict is up to the callback;
    // clientS3Upload uses this to start the next part itself.
    void actionFinished(const TransferFilePtr& file, const TransferClient::Result& result) override
    {
        if (onResult)
            onResult(file, result);
    }
    std::function<void(const TransferFilePtr&, const TransferClient::Result&)> onResult;
};

// A retry verdict counts as a failure here: the bench never repeats an action, so a run that would
// need a second try yields -1 instead of a time.
bool succeeded(const TransferClient::Result& result)
{
    return !result.aborted && !result.failed && !result.retry;
}

// Holds both ends of each transfer: the servers, the engine and the client's site. Runs need a
// successful setUp() and must not follow tearDown(), which destroys the engine that m_manager
// comes from. They share one source file, and its hash is what received copies are compared with.
class ClientBench {
public:
    bool setUp(qint64 size)
    {
        m_size = size;
        if (!m_dir.isValid() || !QDir().mkpath(path("storage")) || !QDir().mkpath(path("s3"))
            || !QDir().mkpath(path("data")))
            return false;
        m_storage = std::make_unique<StorageRoutes>(path("storage"));
        m_storage->setKeepRequestLog(false);
        m_storage->install(m_standIn);
        m_s3 = std::make_unique<S3Routes>(path("s3"));
        m_s3->setKeepRequestLog(false);
        m_s3->install(m_standIn);
        if (!m_standIn.start() || !m_gateway.listen())
            return false;
        const QByteArray config = QJsonDocument(QJsonObject{{"MiddleTier", m_standIn.httpUrl()},
                                                            {"numOfConcurrentHTTPReqs", InFlight}})
                                      .toJson();
        // The config goes into the folder that the engine is created on, so it has to be there
        // before shipworks::create.
        if (!write(path("data/Config.cfg"), config))
            return false;
        m_engine.reset(shipworks::create(QStringLiteral("bench"), path("data")));
        m_manager = static_cast<shipworks_impl*>(m_engine.get())->networkManager();
        m_services = std::make_unique<MTServices>(*m_manager);
        m_history = std::make_unique<TransfersHistory>();
        if (!m_history->openFile(path("transfers")))
            return false;
        m_site = std::make_unique<TestTransferSite>(m_manager, m_services.get(), TransferProtocolHTTP);
        m_storage->setUpgradeOffer(true, QStringLiteral("udt://127.0.0.1:%1/{name}").arg(m_gateway.port()).toUtf8());

        // The source: served by storage and the gateway, uploaded by every upload.
        QFile source(path("storage/source"));
        if (!source.open(QIODevice::WriteOnly))
            return false;
        // Left uninitialized because each pass of the loop fills the whole block before writing
        // from it.
        QByteArray block(4 << 20, Qt::Uninitialized);
        // The last pass writes only what is left. For 10 MiB, left runs 10, 6, 2 and the writes
        // are 4, 4 and 2 MiB; left then drops to -2 MiB and ends the loop.
        for (qint64 left = size; left > 0; left -= block.size()) {
            // fillRange counts 32-bit words, not bytes, hence the division: 4194304 bytes are
            // 1048576 words.
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
            source.write(block.constData(), std::min<qint64>(left, block.size()));
        }
        // Closing flushes QFile's buffer; hashOf opens the file anew and would otherwise miss
        // bytes still held there.
        source.close();
        m_sourceHash = hashOf(path("storage/source"));
        // Under the token "source" the gateway serves the same file as storage does, so the HTTP
        // and UDT downloads are checked against one hash.
        FerrixGateway::Script script;
        script.path = path("storage/source");
        m_gateway.setScript(QStringLiteral("source"), script);
        return true;
    }

    // Takes things down from the users to what they use: the site, then the history and services,
    // then the engine that provides the network manager, and the servers last. It dereferences the
    // routes, so it may only follow a setUp() that succeeded.
    void tearDown()
    {
        m_site.reset();
        // No event loop runs at this point, so objects waiting for deleteLater() would stay. A
        // null receiver covers the objects of this thread, and they go while the engine still
        // exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_history.reset();
        m_services.reset();
        m_engine.reset();
        m_gateway.close();
        m_storage->shutdown();
        m_s3->shutdown();
        m_standIn.stop();
    }

    // Seconds of one run, or -1 when it failed or its bytes differ.
    using Run = std::function<double(int)>;

    // Goes straight to the storage address, with no middle-tier request. The downloads of all
    // paths reuse the name out-RUN, which works because checked() removes the file after each run.
    double bareHttpDownload(int run)
    {
        const QString out = path(QStringLiteral("out-%1").arg(run));
        auto file = std::make_shared<BenchFile>(out);
        file->url = QUrl(m_standIn.httpUrl() + StorageRoutes::pathFor(QStringLiteral("source")));
        file->totalBytes = m_size;
        HTTPDownload action(m_manager, TransferProtocolHTTP);
        return checked(runAction(action, file), out);
    }

    double clientHttpDownload(int run) { return clientDownload(run, TransferProtocolHTTP, QStringLiteral("source")); }

    // The source is read in place and storage keeps the copy under a name of its own for each run;
    // that copy is what gets hashed and removed.
    double bareHttpUpload(int run)
    {
        const QString name = QStringLiteral("bare-up-%1").arg(run);
        auto file = std::make_shared<BenchFile>(path("storage/source"));
        file->url = QUrl(m_standIn.httpUrl() + StorageRoutes::pathFor(name));
        file->totalBytes = m_size;
        HTTPUpload action(m_manager, TransferProtocolHTTP);
        return checked(runAction(action, file), path("storage/" + name));
    }

    double clientHttpUpload(int run)
    {
        const QString name = QStringLiteral("client-up-%1").arg(run);
        return clientPlainUpload(name, TransferProtocolHTTP, path("storage/" + name));
    }

    // The uploader registers and completes through the middle tier too and keeps its own clock, so
    // the time is taken from it and not measured here. run() returns 0 for success.
    double bareS3Upload(int)
    {
        BenchS3Uploader uploader(m_manager, m_services.get(), InFlight);
        uploader.setQuiet(true);
        if (uploader.run(path("storage/source")) != 0)
            return -1;
        return uploader.totalSeconds();
    }

    // Keeps up to InFlight part actions going on one file. With 10 parts, six start at once, the
    // first four verdicts each start one more, the next five find no free part and start nothing,
    // and the tenth finds the file complete and ends the loop.
    double clientS3Upload(int)
    {
        auto* upload = new BenchTransfer<Upload>(m_site.get());
        upload->setIsS3Transfer(true);
        const TransferFilePtr file = sourceFile(upload);
        TransferClient* client = m_site->transferClient();
        QEventLoop loop;
        bool failed = false;
        // The run loop's part: a part action that went up is followed by one for a part still
        // to send; the last one's end completes the file.
        upload->onResult = [&](const TransferFilePtr& done, const TransferClient::Result& result) {
            // The flag stays set, so after one failure no further part is started and the loop
            // ends.
            if (!succeeded(result))
                failed = true;
            if (failed || done->complete())
                loop.quit();
            else if (TransferClient::freeParts(*done) > 0)
                client->startUpload(done, TransferProtocolHTTP);
        };
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < InFlight; ++i)
            client->startUpload(file, TransferProtocolHTTP);
        loop.exec();
        const double seconds = clock.nsecsElapsed() / 1e9;
        // sourceFile() sets no fileId, so the id that locates the stored object is the one the
        // file received during the upload.
        const QString stored = m_s3->objectPath(file->fileId);
        delete upload;
        return failed ? -1 : checked(seconds, stored);
    }

    double bareUdtDownload(int run)
    {
        const QString out = path(QStringLiteral("out-%1").arg(run));
        // The target exists and is empty before the action starts, as gatewayTarget() arranges for
        // uploads.
        write(out, QByteArray());
        auto file = std::make_shared<BenchFile>(out);
        file->totalBytes = m_size;
        UDTDownload action(gatewayUrl(), QStringLiteral("source"), QByteArray());
        return checked(runAction(action, file), out);
    }

    // The upgrade offer stands for all runs; the protocol argument is what sets this run apart
    // from clientHttpDownload().
    double clientUdtDownload(int run) { return clientDownload(run, TransferProtocolUDT, QStringLiteral("source")); }

    double bareUdtUpload(int run)
    {
        // The token has to be known to the gateway before the action starts, and must be the same
        // string that the action is given below.
        const QString stored = gatewayTarget(QStringLiteral("bare-udt-%1").arg(run));
        auto file = std::make_shared<BenchFile>(path("storage/source"));
        file->totalBytes = m_size;
        UDTUpload action(gatewayUrl(), QStringLiteral("bare-udt-%1").arg(run), QByteArray());
        return checked(runAction(action, file), stored);
    }

    double clientUdtUpload(int run)
    {
        // The offer names the storage file as the token.
        const QString name = QStringLiteral("client-udt-%1").arg(run);
        // The gateway writes to NAME.gw, whereas a plain PUT to storage ends up in NAME. The .gw
        // file starts empty, so the hash matches only if the bytes really went through the
        // gateway.
        const QString stored = gatewayTarget(name);
        return clientPlainUpload(name, TransferProtocolUDT, stored);
    }

private:
    // Shared by the engine's config, the bare uploader and the client's part loop, so that both
    // sides run with equal concurrency. The S3 path's title in main() spells out the 6 and has to
    // change with it.
    static constexpr int InFlight = 6;

    QString path(const QString& name) const { return m_dir.filePath(name); }
    QUrl gatewayUrl() const { return QUrl(QStringLiteral("udt://127.0.0.1:%1").arg(m_gateway.port())); }

    // QSaveFile replaces the target only on commit, so a failed or short write leaves an earlier
    // file as it was.
    static bool write(const QString& file, const QByteArray& content)
    {
        QSaveFile out(file);
        return out.open(QIODevice::WriteOnly) && out.write(content) == content.size() && out.commit();
    }

    // A file that cannot be read gives an empty array, which equals no MD5 digest, so a missing
    // copy fails the check.
    static QByteArray hashOf(const QString& file)
    {
        QFile in(file);
        QCryptographicHash hash(QCryptographicHash::Md5);
        return in.open(QIODevice::ReadOnly) && hash.addData(&in) ? hash.result() : QByteArray();
    }

    // The run's figure when the bytes arrived intact; the copy goes, to keep the disk free.
    double checked(double seconds, const QString& stored) const
    {
        // A failed run is not hashed at all. The seconds were taken before this call, so the
        // hashing never counts as transfer time.
        const bool same = seconds >= 0 && hashOf(stored) == m_sourceHash;
        // The source must survive, since every later upload reads it and both servers hand it out.
        if (stored != path("storage/source"))
            QFile::remove(stored);
        return same ? seconds : -1;
    }

    QString gatewayTarget(const QString& token)
    {
        FerrixGateway::Script script;
        script.path = path("storage/" + token + ".gw");
        write(script.path, QByteArray());
        m_gateway.setScript(token, script);
        return script.path;
    }

    // Runs one action to its end in a local event loop and returns seconds, or -1. It relies on
    // finished arriving after start() has returned, because a quit() before exec() has no effect.
    static double runAction(TransferAction& action, const TransferFileDataPtr& file)
    {
        QEventLoop loop;
        int code = -1;
        // With the loop as context object the connection ends when this function returns, so a
        // late signal cannot reach the captured locals.
        QObject::connect(&action, &TransferAction::finished, &loop, [&](TransferFileDataPtr, int i_code, QString i_text) {
            code = i_code;
            if (code != 0)
                std::fprintf(stderr, "failed %d %s\n", code, qPrintable(i_text));
            loop.quit();
        });
        QElapsedTimer clock;
        clock.start();
        if (!action.start(file))
            return -1;
        loop.exec();
        return code == 0 ? clock.nsecsElapsed() / 1e9 : -1;
    }

    // The source is uploaded in place, without a copy. The file is appended to its transfer and
    // registered with the site before the client is asked to start it.
    TransferFilePtr sourceFile(Transfer* transfer)
    {
        auto file = std::make_shared<TransferFile>(transfer);
        file->setFileName(path("storage/source"));
        file->totalBytes = m_size;
        file->bucketId = QStringLiteral("bench-bucket");
        transfer->appendFile(file);
        m_site->registerFile(file, transfer);
        return file;
    }

    // Waits for the transfer's first verdict; seconds from start, -1 unless it is success.
    static double waitVerdict(BenchTransfer<Upload>* upload, BenchTransfer<Download>* download,
                              const std::function<void()>& start)
    {
        QEventLoop loop;
        bool ok = false;
        const auto done = [&](const TransferFilePtr&, const TransferClient::Result& result) {
            ok = succeeded(result);
            loop.quit();
        };
        // Callers pass exactly one of the two; they are separate parameters because the two
        // template instances have no common base that holds onResult. The callback refers to
        // locals of this function, so the transfer must deliver nothing after the return; both
        // callers delete it next.
        if (upload)
            upload->onResult = done;
        if (download)
            download->onResult = done;
        // Started before the request is made, so the middle-tier round trips are part of the
        // client's figure.
        QElapsedTimer clock;
        clock.start();
        start();
        loop.exec();
        return ok ? clock.nsecsElapsed() / 1e9 : -1;
    }

    double clientDownload(int run, TransferProtocol protocol, const QString& stored)
    {
        // Run and protocol together make the id unique, so the redirect scripted for one run
        // cannot answer the request of another.
        const QString fileId = QStringLiteral("down-%1-%2").arg(run).arg(int(protocol));
        const QByteArray location = (m_standIn.httpUrl() + StorageRoutes::pathFor(stored)).toUtf8();
        m_standIn.script("GET", "/v2/transfers/s3/files/" + fileId.toUtf8(),
                         ScriptedAnswer(302).header("Location", location).once());
        auto* download = new BenchTransfer<Download>(m_site.get());
        download->setSender(QStringLiteral("peer\\40example.org@halvoren"));
        auto file = std::make_shared<TransferFile>(download);
        const QString out = path(QStringLiteral("out-%1").arg(run));
        file->setFileName(out);
        file->totalBytes = m_size;
        file->fileId = fileId;
        file->bucketId = QStringLiteral("bench-bucket");
        download->appendFile(file);
        m_site->registerFile(file, download);
        TransferClient* client = m_site->transferClient();
        const double seconds = waitVerdict(nullptr, download, [&]() { client->startDownload(file, protocol); });
        delete download;
        return checked(seconds, out);
    }

    // Registration hands out the storage file name as the address to PUT to.
    double clientPlainUpload(const QString& name, TransferProtocol protocol, const QString& stored)
    {
        const QByteArray target = (m_standIn.httpUrl() + StorageRoutes::pathFor(name)).toUtf8();
        // Plays the registration reply: the name serves as file id and the list holds a single
        // address. The name goes into the JSON unescaped, which is fine for letters, digits and
        // hyphens such as client-up-0, but not for quotes or backslashes.
        m_standIn.script("POST", "/v2/transfers/s3/files/upload",
                         ScriptedAnswer(200, "{\"fileId\": \"" + name.toUtf8() + "\", \"urlList\": [{\"url\": \"" + target
                                                 + "\"}]}")
                             .once());
        // Answers the completion request, whose path ends in the file id handed out by the
        // registration above.
        m_standIn.script("PUT", "/v2/transfers/s3/files/upload/" + name.toUtf8(), ScriptedAnswer(200, "{}").once());
        auto* upload = new BenchTransfer<Upload>(m_site.get());
        const TransferFilePtr file = sourceFile(upload);
        TransferClient* client = m_site->transferClient();
        const double seconds = waitVerdict(upload, nullptr, [&]() { client->startUpload(file, protocol); });
        // A good verdict is not enough: the file must also count as complete.
        const bool complete = file->complete();
        delete upload;
        return complete ? checked(seconds, stored) : -1;
    }

    // Declared first and so destroyed last: the folder goes only after everything that uses files
    // in it. If setUp() fails, tearDown() is not called and the reverse order of these members
    // does the clean-up.
    QTemporaryDir m_dir;
    qint64 m_size = 0;
    QByteArray m_sourceHash;
    std::unique_ptr<StorageRoutes> m_storage;
    std::unique_ptr<S3Routes> m_s3;
    ServiceStandIn m_standIn;
    FerrixGateway m_gateway;
    std::unique_ptr<shipworks> m_engine;
    // Borrowed from the engine and valid only as long as m_engine is.
    QNetworkAccessManager* m_manager = nullptr;
    std::unique_ptr<MTServices> m_services;
    std::unique_ptr<TransfersHistory> m_history;
    std::unique_ptr<TestTransferSite> m_site;
};

// Takes a copy so that sorting leaves the caller's order alone. An even count gives the upper of
// the two middle values: for 4, 1, 3, 2 the result is 3.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // The actions log a line per block; a bench wants figures only.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        // Warnings are dropped along with the debug lines, so a failing run explains itself only
        // through critical messages or the line that runAction() prints.
        if (type == QtCriticalMsg || type == QtFatalMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });
    QCoreApplication app(argc, argv);
    // Text that is no number converts to 0 and is caught by the check below, which prints the
    // usage.
    const qint64 sizeMb = argc > 1 ? QByteArray(argv[1]).toLongLong() : 256;
    const int runs = argc > 2 ? QByteArray(argv[2]).toInt() : 3;
    const QString only = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
    if (sizeMb <= 0 || runs <= 0 || argc > 4) {
        std::fprintf(stderr, "usage: bench_transfer_client [SIZE_MB [RUNS [PATH]]]\n");
        return 2;
    }
    UDTSocket::startup();
    int code = 0;
    {
        // The inner scope makes sure that the bench and its gateway are destroyed before
        // UDTSocket::cleanup() at the end.
        ClientBench bench;
        const qint64 size = sizeMb << 20;
        if (!bench.setUp(size)) {
            std::fprintf(stderr, "set-up failed\n");
            UDTSocket::cleanup();
            return 1;
        }
        struct Path {
            const char* name;
            ClientBench::Run bare;
            ClientBench::Run client;
        };
        using namespace std::placeholders;
        const std::vector<Path> paths{
            {"HTTP segmented download", std::bind(&ClientBench::bareHttpDownload, &bench, _1),
             std::bind(&ClientBench::clientHttpDownload, &bench, _1)},
            {"HTTP chunked upload", std::bind(&ClientBench::bareHttpUpload, &bench, _1),
             std::bind(&ClientBench::clientHttpUpload, &bench, _1)},
            {"S3 multipart upload, 6 parts at once", std::bind(&ClientBench::bareS3Upload, &bench, _1),
             std::bind(&ClientBench::clientS3Upload, &bench, _1)},
            {"UDT download", std::bind(&ClientBench::bareUdtDownload, &bench, _1),
             std::bind(&ClientBench::clientUdtDownload, &bench, _1)},
            {"UDT upload", std::bind(&ClientBench::bareUdtUpload, &bench, _1),
             std::bind(&ClientBench::clientUdtUpload, &bench, _1)},
        };
        std::printf("%lld MiB, median of %d runs each, taken in turns\n", sizeMb, runs);
        std::printf("%-38s %12s %12s %8s\n", "path", "bare MB/s", "client MB/s", "client");
        for (const Path& path : paths) {
            // The match is case-sensitive and may pick several paths: "UDT" picks two and "upload"
            // three. Without PATH the filter is empty and matches every name.
            if (!QString::fromLatin1(path.name).contains(only))
                continue;
            std::vector<double> bare;
            std::vector<double> client;
            // Each goes first in every other round: a run pays for the disk writes of the one
            // before it.
            for (int run = 0; run < runs; ++run) {
                if (run % 2 == 0) {
                    bare.push_back(path.bare(run));
                    client.push_back(path.client(run));
                } else {
                    client.push_back(path.client(run));
                    bare.push_back(path.bare(run));
                }
            }
            // Comparing with -1.0 is exact because failures return that literal. One failed run
            // discards the whole path: a -1 would sort to the front and shift the median.
            const bool failed = std::count(bare.begin(), bare.end(), -1.0) + std::count(client.begin(), client.end(), -1.0) > 0;
            // The size is in MiB but the rate in decimal megabytes: 256 MiB are 268435456 bytes,
            // which in 2 seconds gives 134.2 MB/s.
            const double bareRate = size / 1e6 / median(bare);
            const double clientRate = size / 1e6 / median(client);
            if (failed) {
                std::printf("%-38s failed\n", path.name);
                // The other paths still run; the failure shows in the exit code.
                code = 1;
                continue;
            }
            std::printf("%-38s %12.1f %12.1f %7.1f%%\n", path.name, bareRate, clientRate, 100.0 * clientRate / bareRate);
            // Shows each result as soon as it is there, even when the output goes to a pipe or a
            // file.
            std::fflush(stdout);
        }
        bench.tearDown();
    }
    UDTSocket::cleanup();
    return code;
}
