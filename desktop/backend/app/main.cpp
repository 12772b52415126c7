#include "BuildInfo.h"
#include "app/ConfigurationName.h"
#include "app/DesktopApplication.h"
#include "instance/LocalPeer.h"
#include "instance/NamedMutex.h"
#include "shell/ShellEnvironment.h"
#include "app/StopSignalWatcher.h"
#include "shell/UserSettings.h"
#include "shipworks_env.h"
#include "utils/ExternalEnvironment.h"
#include "utils/Logger.h"
#include "utils/StandardFolders.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QString>

#include <memory>

namespace {
int forwardToRunningInstance(LocalPeer& peer, int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    qInfo() << "attempted to start the application but it was already running at the same location";
    const QStringList arguments = application.arguments().mid(1);
    if (arguments.isEmpty())
        peer.sendToRunningInstance(QString());
    for (const QString& argument : arguments)
        peer.sendToRunningInstance(argument);
    return 0;
}

// The web engine reads its flags when the first web view is made. The page's short-lived objects
// (a history's answer, each push) get a young space of 2 MB rather than 16: collected more often,
// they no longer keep the renderer some 30 MB larger after a long history is read.
void addWebEngineFlags()
{
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (flags.contains("--js-flags"))
        return;
    flags += " --js-flags=--max-semi-space-size=2";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.trimmed());
}

// The web engine's processes are started with the program's environment (and so are its other
// children, whose allocator it only keeps at its usual start). The renderer gets a long history as
// messages of megabytes that its channel copies several times; glibc then raises its mmap threshold
// to the size of those copies and keeps them, once freed, on its heaps: the renderer stayed some
// 40 MB larger once 1,000 transfers had been read. A fixed threshold (glibc's starting one) gives
// such buffers back when they are freed. GLIBC_TUNABLES would do the same, but glibc rewrites that
// variable, and the renderer then cannot put its kind into its command line.
void fixWebEngineMmapThreshold()
{
    if (!qEnvironmentVariableIsSet("MALLOC_MMAP_THRESHOLD_"))
        qputenv("MALLOC_MMAP_THRESHOLD_", "131072");
}
} // namespace

int main(int argc, char* argv[])
{
    // "--version" is answered before anything is set up: no instance check, no application object.
    if (argc > 1 && QString::fromLocal8Bit(argv[1]) == QLatin1String("--version")) {
        qDebug() << QString::fromUtf8(BuildInfo::Version) << QString::fromUtf8(BuildInfo::ReleaseBranch);
        return 0;
    }

    // Destroyed last, in reverse order: the peer's lock ends the instance.
    const NamedMutex runningMutex(QStringLiteral("HalvorenIsRunningMutex"));
    const NamedMutex globalRunningMutex(QStringLiteral("Global\\HalvorenIsRunningMutex"));
    LocalPeer peer(QStringLiteral("Halvoren"));
    if (peer.isAnotherInstanceRunning())
        return forwardToRunningInstance(peer, argc, argv);

    QCoreApplication::setApplicationName(QStringLiteral("Halvoren"));
    QCoreApplication::setApplicationVersion(QString::fromUtf8(BuildInfo::Version));
    QCoreApplication::setOrganizationName(QStringLiteral("Morvanta"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("morvanta.com"));
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    addWebEngineFlags();
    fixWebEngineMmapThreshold();
    // Before the engine exists: its first request already goes through the user's proxy.
    ShellEnvironment::applyProxySettings();

    const QString dataFolder = FindSpecialFolder(AppDataFolder) + QLatin1Char('/') + QCoreApplication::applicationName();
    const QString configPath = dataFolder + QStringLiteral("/Config.cfg");
    const bool overridden = QFileInfo::exists(configPath);
    const QString name = readConfigurationName(configPath);
    UserSettings::instance()->setConfiguration(name);
    const QString file = shipworks_env::findConfigurationFile(QString::fromUtf8(BuildInfo::EnvironmentName));
    ExternalEnvironment::init(file, dataFolder);

    int code = 0;
    {
        Logger logger(dataFolder, argc, argv);
        qInfo().noquote() << QStringLiteral("Application using ") + name + QStringLiteral(" configuration")
                                 + (overridden ? QStringLiteral(" with Config.cfg override") : QString());
        DesktopApplication application(&peer, argc, argv);
        StopSignalWatcher stopSignals;
        QObject::connect(&stopSignals, &StopSignalWatcher::stopRequested, &application, [&application](int signal) {
            qInfo() << "received stop signal" << signal << "; quitting";
            application.exit();
        });
        code = application.runEventLoop();
    }
    return code;
}
