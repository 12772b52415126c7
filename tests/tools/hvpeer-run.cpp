// hvpeer-run: one user of the product as a program, for tests that need two users on two
// engines (the engine is one per process). Fetches the environment of the middle tier named by
// the data folder's Config.cfg (whose own settings come first), signs in through it and its
// messaging server, then takes commands as JSON lines on standard input and writes what the
// engine tells the page as JSON lines on standard output.
//
// Commands: {"op": "route", "route": R, "id": n, "params": [...], "body": {...}} with R one of
// getDownloads, putDownload, deleteDownload, getUploads, putUpload, postUploads, deleteUpload;
// {"op": "quit"}. Events: {"event": "online", "online": b, "error": e}, {"event": "reply",
// "route": R, "id": n, "body": {...}, "conflict": b}, {"event": "push", "body": {...}},
// {"event": "downloadAdded", ...}, {"event": "awaitingAcceptance", "sender": s},
// {"event": "completed"}, {"event": "fileAlreadyExists", "fileName": n, "filePath": p, "fileSize": s},
// {"event": "bye"}.
#include "FakeSessionConfig.h"
#include "LoggedInUserInterface.h"
#include "TransferContainerInterface.h"
#include "shipworks.h"
#include "shipworks_session.h"
#include "shipworks_session_impl.h"
#include "utils/QtJson.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>

#include <unistd.h>

namespace {

class PeerConfig : public FakeSessionConfig {
public:
    QString downloads;
    bool autoAccept = false;
    int protocol = 0;
    QString jobsAutoAcceptLocation() override { return downloads; }
    bool removeFilesWhenTransferCanceled() override { return true; }
    bool autoAcceptTransfers() override { return autoAccept; }
    int transferProtocol() override { return protocol; }
};

void emitEvent(const QVariantMap& event)
{
    const QByteArray line = QtJson::serialize(event) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

using Route = void (TransferContainerInterface::*)(int, QueryItems, QStringList, QVariantMap);

int usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s --data FOLDER --login LOGIN --password PASSWORD --downloads FOLDER\n"
                 "          [--protocol N] [--auto-accept] [--ping-period MS]\n",
                 program);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Halvoren"));
    QString data;
    QString login;
    QString password;
    PeerConfig config;
    int pingPeriod = 0;
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        const bool hasValue = i + 1 < args.size();
        if (arg == QLatin1String("--data") && hasValue)
            data = args.at(++i);
        else if (arg == QLatin1String("--login") && hasValue)
            login = args.at(++i);
        else if (arg == QLatin1String("--password") && hasValue)
            password = args.at(++i);
        else if (arg == QLatin1String("--downloads") && hasValue)
            config.downloads = args.at(++i);
        else if (arg == QLatin1String("--protocol") && hasValue)
            config.protocol = args.at(++i).toInt();
        else if (arg == QLatin1String("--auto-accept"))
            config.autoAccept = true;
        else if (arg == QLatin1String("--ping-period") && hasValue)
            pingPeriod = args.at(++i).toInt();
        else
            return usage(argv[0]);
    }
    if (data.isEmpty() || login.isEmpty())
        return usage(argv[0]);
    config.buckets.autoS3BucketDiscover = true;

    bool environmentLoaded = false;
    std::unique_ptr<shipworks> engine(shipworks::create(QStringLiteral("live"), data));
    // The middle tier's environment first, as the program has it before it makes the session;
    // one that does not come leaves the data folder's and the built-in one.
    engine->environmentLoadedCallbacks.append([&environmentLoaded] { environmentLoaded = true; });
    engine->fetchEnvironment();
    QDeadlineTimer loading(30000);
    while (!environmentLoaded && !loading.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    std::unique_ptr<shipworks_session> session(engine->createSession(&config));
    TransferContainerInterface* transfers = session ? session->transfers() : nullptr;
    if (!transfers) {
        std::fprintf(stderr, "hvpeer-run: the session has no transfers container\n");
        return 1;
    }
    LoggedInUserInterface* user = session->loggedInUser();
    user->setLogin(login);
    user->setUsername(login);
    user->setPassword(password);
    user->setAuthSource(QStringLiteral("src-1"));
    // A keep-alive sooner than the program's, so that a test of a lost server does not wait minutes.
    if (auto* impl = dynamic_cast<shipworks_session_impl*>(session.get()); impl && pingPeriod > 0)
        impl->setPingPeriod(pingPeriod);

    QObject::connect(session.get(), &shipworks_session::online, [](bool online, shipworks_session::Error error) {
        emitEvent({{"event", "online"}, {"online", online}, {"error", int(error)}});
    });
    const auto replies = [](const char* route) {
        return [route](int id, QVariantMap body, bool conflict) {
            emitEvent({{"event", "reply"}, {"route", route}, {"id", id}, {"body", body}, {"conflict", conflict}});
        };
    };
    transfers->getDownloadsReadyCallbacks.append(replies("getDownloads"));
    transfers->putDownloadReadyCallbacks.append(replies("putDownload"));
    transfers->deleteDownloadReadyCallbacks.append(replies("deleteDownload"));
    transfers->getUploadsReadyCallbacks.append(replies("getUploads"));
    transfers->putUploadReadyCallbacks.append(replies("putUpload"));
    transfers->postUploadsReadyCallbacks.append(replies("postUploads"));
    transfers->deleteUploadReadyCallbacks.append(replies("deleteUpload"));
    transfers->transfersPushCallbacks.append([](QVariantMap body) { emitEvent({{"event", "push"}, {"body", body}}); });
    transfers->downloadAddedCallbacks.append([](QString name, QString sender, QString uniqueId) {
        emitEvent({{"event", "downloadAdded"}, {"name", name}, {"sender", sender}, {"uniqueID", uniqueId}});
    });
    transfers->downloadAwaitingAcceptanceCallbacks.append(
        [](QString sender) { emitEvent({{"event", "awaitingAcceptance"}, {"sender", sender}}); });
    transfers->transferCompletedCallbacks.append([] { emitEvent({{"event", "completed"}}); });
    // The program would ask the user; the question stays unanswered.
    transfers->fileAlreadyExistsCallbacks.append([](QString fileName, QString filePath, qlonglong fileSize) {
        emitEvent({{"event", "fileAlreadyExists"}, {"fileName", fileName}, {"filePath", filePath}, {"fileSize", fileSize}});
    });

    const QMap<QString, Route> routes{
        {QStringLiteral("getDownloads"), &TransferContainerInterface::getDownloads},
        {QStringLiteral("putDownload"), &TransferContainerInterface::putDownload},
        {QStringLiteral("deleteDownload"), &TransferContainerInterface::deleteDownload},
        {QStringLiteral("getUploads"), &TransferContainerInterface::getUploads},
        {QStringLiteral("putUpload"), &TransferContainerInterface::putUpload},
        {QStringLiteral("deleteUpload"), &TransferContainerInterface::deleteUpload},
    };

    bool quitting = false;
    const auto quit = [&] {
        if (quitting)
            return;
        quitting = true;
        QObject::connect(session.get(), &shipworks_session::logOutFinished, &app, &QCoreApplication::quit);
        session->logOut(true);
        // A sign-out that does not finish still ends the program.
        QTimer::singleShot(20000, &app, &QCoreApplication::quit);
    };

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[65536];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false);
            quit();
            return;
        }
        pending.append(buffer, int(got));
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            QJsonParseError error{};
            const QVariantMap command = QtJson::parse(QString::fromUtf8(line), error).toMap();
            const QString op = command.value("op").toString();
            if (op == QLatin1String("quit")) {
                quit();
            } else if (op == QLatin1String("route")) {
                const QString route = command.value("route").toString();
                const int id = command.value("id").toInt();
                const QStringList params = command.value("params").toStringList();
                const QVariantMap body = command.value("body").toMap();
                // As in the program's route table: a failed operation leaves the request unanswered.
                try {
                    if (route == QLatin1String("postUploads"))
                        transfers->postUploads(id, QueryItems(), params, body);
                    else if (routes.contains(route))
                        (transfers->*routes.value(route))(id, QueryItems(), params, body);
                    else
                        std::fprintf(stderr, "hvpeer-run: unknown route %s\n", qPrintable(route));
                } catch (const std::exception& failure) {
                    std::fprintf(stderr, "hvpeer-run: %s failed: %s\n", qPrintable(route), failure.what());
                }
            } else {
                std::fprintf(stderr, "hvpeer-run: unknown command %s\n", line.constData());
            }
        }
    });

    session->authenticate(QString());
    const int result = app.exec();
    session.reset();
    emitEvent({{"event", "bye"}});
    engine.reset();
    return result;
}
