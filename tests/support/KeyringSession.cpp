/*
 * Starts a message bus, then a keyring daemon on that bus, both working in one temporary folder,
 * and only when both answer points this process's environment at them. The bus address read from
 * the first daemon goes into the environment that the second daemon and the readiness queries are
 * given. Each failure goes through fail(), which takes down whatever was already started, so
 * start() leaves either a complete session or none.
 */
#include "KeyringSession.h"

#include "ServerProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

namespace {

// Unlocks the login keyring; the data folder is new for each session, so no earlier keyring has to
// match it.
const char* const KeyringPassword = "hv-test-keyring";

// A bus of its own with no service activation, so nothing but the daemons started here runs.
QByteArray busConfig(const QString& socketPath)
{
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path=" + socketPath.toUtf8() + "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

} // namespace

KeyringSession::KeyringSession() = default;

KeyringSession::~KeyringSession()
{
    stop();
}

bool KeyringSession::available()
{
    for (const char* program : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
            return false;
    return true;
}

QString KeyringSession::folder() const
{
    return m_dir ? m_dir->path() : QString();
}

QProcessEnvironment KeyringSession::environment() const
{
    return m_environment;
}

bool KeyringSession::start(int timeoutMs)
{
    // A second start keeps the running session, and so the variables saved by the first.
    if (m_running)
        return true;
    m_error.clear();
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/hv-keyring-XXXXXX"));
    if (!m_dir->isValid())
        return fail(QStringLiteral("no temporary folder: ") + m_dir->errorString());

    const QDir root(m_dir->path());
    for (const char* sub : {"home", "data", "config", "cache", "runtime"})
        if (!root.mkpath(QString::fromLatin1(sub)))
            return fail(QStringLiteral("can not create ") + root.filePath(QString::fromLatin1(sub)));
    // The keyring refuses a runtime folder that others can enter.
    QFile::setPermissions(root.filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // The bus comes first because its address is part of the environment the keyring starts with.
    // The time limit applies to each wait separately, so the whole start can take longer than
    // timeoutMs.
    if (!startBus(timeoutMs))
        return false;

    m_environment = QProcessEnvironment::systemEnvironment();
    m_environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    m_environment.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
    m_environment.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
    m_environment.insert(QStringLiteral("XDG_CACHE_HOME"), root.filePath(QStringLiteral("cache")));
    m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("runtime")));

    if (!startKeyring(timeoutMs))
        return false;

    // Left until both daemons are up: a start that fails earlier has not touched this process's
    // variables.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                             "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
        setVariable(name, m_environment.value(QString::fromLatin1(name)).toLocal8Bit());
    m_running = true;
    return true;
}

bool KeyringSession::startBus(int timeoutMs)
{
    const QString configPath = QDir(m_dir->path()).filePath(QStringLiteral("bus.conf"));
    QFile config(configPath);
    if (!config.open(QIODevice::WriteOnly)
        || config.write(busConfig(QDir(m_dir->path()).filePath(QStringLiteral("bus")))) < 0)
        return fail(QStringLiteral("can not write ") + configPath);
    config.close();

    m_bus = std::make_unique<ServerProcess>();
    // Without forking the daemon stays the child that stop() can end, and the address is printed
    // to descriptor 1, its standard output, where the loop below reads it.
    m_bus->start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--config-file=") + configPath, QStringLiteral("--nofork"),
                  QStringLiteral("--print-address=1")});
    if (!m_bus->waitForStarted(timeoutMs))
        return fail(QStringLiteral("dbus-daemon did not start: ") + m_bus->errorString());
    const QDeadlineTimer deadline(timeoutMs);
    // Output may arrive in pieces, so it waits for a whole line rather than for the first bytes.
    while (!m_bus->canReadLine()) {
        if (deadline.hasExpired() || !m_bus->waitForReadyRead(int(deadline.remainingTime())))
            return fail(QStringLiteral("dbus-daemon gave no address: ")
                        + QString::fromLocal8Bit(m_bus->readAllStandardError()));
    }
    m_busAddress = QString::fromUtf8(m_bus->readLine()).trimmed();
    return true;
}

bool KeyringSession::startKeyring(int timeoutMs)
{
    m_keyring = std::make_unique<ServerProcess>();
    m_keyring->setProcessEnvironment(m_environment);
    // In the foreground it remains our child; with --unlock it reads the password from standard
    // input up to its end.
    m_keyring->start(QStringLiteral("gnome-keyring-daemon"),
                     {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                      QStringLiteral("--components=secrets")});
    if (!m_keyring->waitForStarted(timeoutMs))
        return fail(QStringLiteral("gnome-keyring-daemon did not start: ") + m_keyring->errorString());
    // No event loop runs here: push the password out before closing its standard input.
    m_keyring->write(KeyringPassword);
    m_keyring->waitForBytesWritten(timeoutMs);
    m_keyring->closeWriteChannel();

    // Ready once the unlocked login keyring is the default collection.
    const QDeadlineTimer deadline(timeoutMs);
    // Polls every 50 ms. A daemon that has ended is noticed first, so its own message is reported
    // instead of a timeout.
    while (!defaultCollectionReady()) {
        if (m_keyring->state() != QProcess::Running)
            return fail(QStringLiteral("gnome-keyring-daemon ended: ")
                        + QString::fromLocal8Bit(m_keyring->readAllStandardError()));
        if (deadline.hasExpired())
            return fail(QStringLiteral("the Secret Service did not appear on the bus"));
        QThread::msleep(50);
    }
    return true;
}

bool KeyringSession::defaultCollectionReady()
{
    QProcess query;
    query.setProcessEnvironment(m_environment);
    query.start(QStringLiteral("dbus-send"),
                {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                 QStringLiteral("--reply-timeout=5000"),
                 QStringLiteral("--dest=org.freedesktop.secrets"),
                 QStringLiteral("/org/freedesktop/secrets"),
                 QStringLiteral("org.freedesktop.Secret.Service.ReadAlias"),
                 QStringLiteral("string:default")});
    // Killed and waited for, so that no query is left running; the caller simply asks again until
    // its deadline.
    if (!query.waitForFinished(10000)) {
        query.kill();
        query.waitForFinished();
        return false;
    }
    // A successful reply is not enough: while no collection has the alias, the service answers
    // with the path "/", which does not contain this prefix.
    return query.exitCode() == 0
           && query.readAllStandardOutput().contains("/org/freedesktop/secrets/collection/");
}

void KeyringSession::stop()
{
    // The reverse of the start: the keyring ends while its bus is still there, and the folder goes
    // last, once neither daemon uses it. Each step accepts what was never started, so this also
    // serves a partial start and a repeated call.
    endProcess(m_keyring.get());
    m_keyring.reset();
    endProcess(m_bus.get());
    m_bus.reset();
    restoreVariables();
    m_dir.reset();
    m_busAddress.clear();
    m_running = false;
}

bool KeyringSession::fail(const QString& error)
{
    // stop() leaves m_error alone. Callers build the message before this call, since it often
    // quotes a process or folder that stop() destroys.
    stop();
    m_error = error;
    return false;
}

void KeyringSession::setVariable(const char* name, const QByteArray& value)
{
    SavedVariable saved;
    saved.name = name;
    // qgetenv gives an empty value both for an unset and for an empty variable, so the difference
    // is kept apart for the restore.
    saved.wasSet = qEnvironmentVariableIsSet(name);
    saved.value = qgetenv(name);
    m_saved.append(saved);
    qputenv(name, value);
}

void KeyringSession::restoreVariables()
{
    for (const SavedVariable& saved : qAsConst(m_saved)) {
        if (saved.wasSet)
            qputenv(saved.name.constData(), saved.value);
        else
            qunsetenv(saved.name.constData());
    }
    // Emptied so that a later stop() does not write these old values over newer ones.
    m_saved.clear();
}

void KeyringSession::endProcess(QProcess* process)
{
    if (!process || process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    // Asks first and gives the process 5 seconds to end by itself before it is killed. The wait
    // after the kill collects it before its QProcess is destroyed.
    if (!process->waitForFinished(5000)) {
        process->kill();
        process->waitForFinished();
    }
}
