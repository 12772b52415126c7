/*
 * Runs a prosody XMPP server as a child process for tests, with its configuration, data and log in
 * a temporary folder and its ports on loopback. Starting with options writes a fresh folder and
 * picks new ports, then launches the server and waits until both ports accept connections;
 * starting with just a time limit launches it again on the existing folder, so accounts and stored
 * data survive a stop. The log is more than a diagnosis: it is searched to find out whether a port
 * was lost to another program, which decides on a retry. Failures leave their text in one shared
 * error string.
 */
#include "ProsodyServer.h"

#include "LoopbackPort.h"
#include "ServerProcess.h"
#include "TestProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <signal.h>
#include <sys/types.h>

namespace {
QString luaString(const QString& text)
{
    QString quoted = text;
    // Backslashes go first; otherwise those added before the quotes would be doubled as well. The
    // text a\b"c becomes "a\\b\"c".
    quoted.replace(QLatin1String("\\"), QLatin1String("\\\\")).replace(QLatin1String("\""), QLatin1String("\\\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}
} // namespace

ProsodyServer::ProsodyServer() = default;

ProsodyServer::~ProsodyServer()
{
    stop(false);
}

bool ProsodyServer::available()
{
    return TestProcess::exists(QStringLiteral("prosody")) && TestProcess::exists(QStringLiteral("prosodyctl"));
}

quint16 ProsodyServer::freePort()
{
    return LoopbackPort::unused();
}

QString ProsodyServer::folder() const
{
    return m_dir ? m_dir->path() : QString();
}

QString ProsodyServer::configPath() const
{
    return QDir(folder()).filePath(QStringLiteral("prosody.cfg.lua"));
}

// Returns false so that callers can record the error and leave in one statement.
bool ProsodyServer::fail(const QString& error)
{
    m_error = error;
    return false;
}

bool ProsodyServer::writeConfig()
{
    // Replacing m_dir deletes the folder of an earlier attempt with its log, so portTaken() does
    // not see an old failure when start() tries again.
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid())
        return fail(QStringLiteral("ProsodyServer: no temporary folder"));
    // freePort() reserves nothing, so two draws can give the same number, while the two listeners
    // need different ones.
    m_clientPort = freePort();
    m_httpsPort = freePort();
    while (m_httpsPort == m_clientPort)
        m_httpsPort = freePort();
    if (!m_clientPort || !m_httpsPort)
        return fail(QStringLiteral("ProsodyServer: no free port"));
    const QDir dir(folder());
    dir.mkpath(QStringLiteral("data"));
    // Both paths go in through one arg() call, so a "%2" inside the first path is not taken for a
    // placeholder.
    const QString ssl = QStringLiteral("{ certificate = %1, key = %2 }")
                            .arg(luaString(m_options.certificatePath), luaString(m_options.keyPath));
    QStringList modules = {"roster", "saslauth", "tls", "disco", "ping", "presence", "bosh",
                           "smacks", "offline", "vcard", "posix"};
    modules += m_options.extraModules;
    QStringList quotedModules;
    for (const QString& module : modules)
        quotedModules << luaString(module);

    QString config;
    // In the foreground prosody remains the direct child, so the process id that pause() and
    // resume() signal, and the state that isRunning() reads, are those of the server itself.
    config += QStringLiteral("daemonize = false\nrun_as_root = true\n");
    config += QStringLiteral("pidfile = %1\n").arg(luaString(dir.filePath(QStringLiteral("prosody.pid"))));
    config += QStringLiteral("data_path = %1\n").arg(luaString(dir.filePath(QStringLiteral("data"))));
    config += QStringLiteral("certificates = %1\n").arg(luaString(dir.filePath(QStringLiteral("certs"))));
    config += QStringLiteral("log = { debug = %1 }\n").arg(luaString(dir.filePath(QStringLiteral("prosody.log"))));
    config += QStringLiteral("interfaces = { \"127.0.0.1\" }\n");
    config += QStringLiteral("http_interfaces = { \"127.0.0.1\" }\nhttps_interfaces = { \"127.0.0.1\" }\n");
    config += QStringLiteral("c2s_ports = { %1 }\n").arg(m_clientPort);
    // Empty lists switch these listeners off, which leaves the client port and the HTTPS port to
    // wait for.
    config += QStringLiteral("c2s_direct_tls_ports = {}\ns2s_ports = {}\nhttp_ports = {}\n");
    config += QStringLiteral("https_ports = { %1 }\n").arg(m_httpsPort);
    config += QStringLiteral("modules_enabled = { %1 }\n").arg(quotedModules.join(QStringLiteral(", ")));
    config += QStringLiteral("modules_disabled = { \"s2s\" }\n");
    config += QStringLiteral("authentication = \"internal_hashed\"\nstorage = \"internal\"\n");
    config += QStringLiteral("c2s_require_encryption = true\n");
    config += QStringLiteral("ssl = %1\nhttps_ssl = %1\n").arg(ssl);
    // HV_PROSODY_MODULES has to be a string literal defined by the build; it names the folder in
    // which prosody looks for hv_search.
    if (!m_options.searchComponent.isEmpty())
        config += QStringLiteral("plugin_paths = { %1 }\n").arg(luaString(QStringLiteral(HV_PROSODY_MODULES)));
    config += m_options.extraGlobalConfig + QLatin1Char('\n');
    // Settings after a VirtualHost line belong to that host, up to the next host or component.
    // Global options therefore have to stand above it, and extraHostConfig directly below.
    config += QStringLiteral("VirtualHost %1\n  ssl = %2\n").arg(luaString(m_options.domain), ssl);
    config += m_options.extraHostConfig + QLatin1Char('\n');
    if (!m_options.searchComponent.isEmpty())
        config += QStringLiteral("Component %1 \"hv_search\"\n  search_user_host = %2\n")
                      .arg(luaString(m_options.searchComponent), luaString(m_options.domain));

    QFile file(configPath());
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0)
        return fail(QStringLiteral("ProsodyServer: cannot write ") + configPath());
    return true;
}

bool ProsodyServer::start(const Options& options, int timeoutMs)
{
    m_options = options;
    m_error.clear();
    if (!available())
        return fail(QStringLiteral("ProsodyServer: prosody is not installed"));
    // A port drawn free may be taken by another test before prosody binds it; prosody then runs
    // on without it. Such a start is made again on other ports.
    for (int attempt = 1;; ++attempt) {
        if (!writeConfig())
            return false;
        // Tries at most three times, and again only when the log blames a port; another failure
        // would just repeat. A failed start has set m_error, a successful one leaves it empty, so
        // the return value fits both.
        if (start(timeoutMs) || attempt == 3 || !portTaken())
            return m_error.isEmpty();
        m_error.clear();
    }
}

// Launches on the folder and ports that the last writeConfig() made. It needs an earlier start
// with options and does nothing if the server already runs.
bool ProsodyServer::start(int timeoutMs)
{
    if (!m_dir)
        return fail(QStringLiteral("ProsodyServer: start(options) first"));
    if (isRunning())
        return true;
    m_process = std::make_unique<ServerProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // Appending keeps the output of earlier runs when the server is started again in the same
    // folder.
    m_process->setStandardOutputFile(QDir(folder()).filePath(QStringLiteral("prosody.out")), QIODevice::Append);
    m_process->start(QStringLiteral("prosody"), {QStringLiteral("--config"), configPath()});
    if (!m_process->waitForStarted(timeoutMs))
        return fail(QStringLiteral("ProsodyServer: prosody did not start"));
    // The limit applies to each port separately, so both waits together can take twice timeoutMs.
    // The server is stopped before log() is read, so the text holds its last messages.
    if (!waitForPort(m_clientPort, timeoutMs) || !waitForPort(m_httpsPort, timeoutMs)) {
        stop(false);
        return fail(QStringLiteral("ProsodyServer: prosody did not listen; log:\n") + log());
    }
    return true;
}

bool ProsodyServer::waitForPort(quint16 port, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        // Gives up early when prosody has exited or reported a lost port. The check comes before
        // connecting, because another program holding the port would accept the connection too.
        if (m_process->state() != QProcess::Running || portTaken())
            return false;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(1000))
            return true;
        // A refused connection returns almost at once; the pause keeps the loop from spinning
        // while prosody loads.
        QThread::msleep(50);
    }
    return false;
}

// Ends the process but keeps the folder, ports and options, so start(timeoutMs) can bring the same
// server back. Does nothing when there is no process.
void ProsodyServer::stop(bool graceful)
{
    if (!m_process)
        return;
    // A frozen server takes no SIGTERM until it runs again; SIGKILL ends it as it is, without
    // letting it answer what waits.
    if (graceful)
        resume();
    if (m_process->state() != QProcess::NotRunning) {
        if (graceful) {
            m_process->terminate();
            if (!m_process->waitForFinished(10000))
                m_process->kill();
        } else {
            m_process->kill();
        }
        // Waits for the end after a kill; after a graceful exit the process is already gone and
        // this returns at once.
        m_process->waitForFinished(10000);
    }
    m_process.reset();
    m_paused = false;
}

// Freezes the process without closing its sockets. The kernel goes on accepting connections and
// buffering data, so clients meet a silent server, not a closed one. isRunning() stays true
// meanwhile.
bool ProsodyServer::pause()
{
    if (!isRunning() || ::kill(pid_t(m_process->processId()), SIGSTOP) != 0)
        return fail(QStringLiteral("ProsodyServer: could not stop prosody's process"));
    m_paused = true;
    return true;
}

// Succeeds without a signal when nothing is paused, so stop() can call it in either state.
bool ProsodyServer::resume()
{
    if (!m_paused)
        return true;
    if (!isRunning() || ::kill(pid_t(m_process->processId()), SIGCONT) != 0)
        return fail(QStringLiteral("ProsodyServer: could not let prosody's process go on"));
    m_paused = false;
    return true;
}

bool ProsodyServer::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

bool ProsodyServer::registerUser(const QString& user, const QString& password)
{
    if (!m_dir)
        return fail(QStringLiteral("ProsodyServer: start(options) first"));
    // prosodyctl reads the same configuration as the server, so the account lands in this folder's
    // data, under the configured domain.
    const TestProcess::Result result = TestProcess::run(
        QStringLiteral("prosodyctl"),
        {QStringLiteral("--config"), configPath(), QStringLiteral("register"), user, m_options.domain, password});
    if (!result.started || result.exitCode != 0)
        return fail(QStringLiteral("ProsodyServer: prosodyctl register failed: ")
                    + QString::fromUtf8(result.standardOutput + result.standardError));
    return true;
}

bool ProsodyServer::portTaken() const
{
    // Prosody reports a port it could not bind only in its log. The search covers what log()
    // returns, so the message must lie within the last 8000 bytes.
    return log().contains(QLatin1String("Failed to open server port"));
}

// Empty while prosody has not created the file yet, which portTaken() reads as no failure so far.
// A shorter log is returned whole.
QString ProsodyServer::log() const
{
    QFile file(QDir(folder()).filePath(QStringLiteral("prosody.log")));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray all = file.readAll();
    return QString::fromUtf8(all.right(8000));
}
