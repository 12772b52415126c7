/*
 * Drives a chat user in a separate Python process, with commands going to its standard input and
 * events coming back on its standard output, one JSON object per line. start() launches the script
 * and waits for its ready event. Output is read only inside waitFor(), which stores what arrived
 * in m_events and searches there, so events() grows only while a test waits.
 */
#include "SlixmppPeer.h"

#include "ServerProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

namespace {
// Debian's own interpreter: the package installs for it, not for any other python3 on the path.
const QString python = QStringLiteral("/usr/bin/python3");
const QString script = QStringLiteral(HV_SUPPORT_DIR "/slixmpp_peer.py");
} // namespace

SlixmppPeer::SlixmppPeer() = default;

SlixmppPeer::~SlixmppPeer()
{
    stop();
}

bool SlixmppPeer::available()
{
    // The file check comes first, so no process is started where the interpreter is absent; a
    // failed import makes python exit with a non-zero code.
    return QFile::exists(python)
        && QProcess::execute(python, {QStringLiteral("-c"), QStringLiteral("import slixmpp")}) == 0;
}

bool SlixmppPeer::start(const QString& jid, const QString& password, quint16 port, const QString& caCertificatePath,
                        int timeoutMs)
{
    m_process = std::make_unique<ServerProcess>();
    m_process->start(python, {script, QStringLiteral("--jid"), jid, QStringLiteral("--password"), password,
                              QStringLiteral("--port"), QString::number(port), QStringLiteral("--ca"),
                              caCertificatePath});
    // Each of the two waits gets the full time limit: with 30000 ms, start() can take up to about
    // 60 seconds.
    if (!m_process->waitForStarted(timeoutMs))
        return false;
    return !waitFor([](const QVariantMap& e) { return e.value("event") == QLatin1String("ready"); }, timeoutMs)
                .isEmpty();
}

void SlixmppPeer::command(const QVariantMap& command)
{
    // Compact JSON holds no line breaks, so the added newline marks the end of exactly one
    // command. Without a process the command is dropped.
    if (m_process)
        m_process->write(QJsonDocument::fromVariant(command).toJson(QJsonDocument::Compact) + '\n');
}

void SlixmppPeer::sendChat(const QString& to, const QString& body)
{
    command({{QStringLiteral("do"), QStringLiteral("send")}, {QStringLiteral("to"), to}, {QStringLiteral("body"), body}});
}

void SlixmppPeer::readEvents()
{
    // A line still missing its newline stays in the process's buffer for a later call. Lines that
    // are not a JSON object are skipped.
    while (m_process && m_process->canReadLine()) {
        const QVariant event = QJsonDocument::fromJson(m_process->readLine()).toVariant();
        if (event.type() == QVariant::Map)
            m_events.append(event.toMap());
    }
}

QVariantMap SlixmppPeer::waitFor(const std::function<bool(const QVariantMap&)>& matches, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // Starts at the oldest stored event, so one that arrived before this call matches too. Within
    // the call, next keeps an event from being tested twice.
    int next = 0;
    while (m_process) {
        readEvents();
        for (; next < m_events.size(); ++next) {
            if (matches(m_events.at(next)))
                return m_events.at(next);
        }
        // Checked only after reading and matching, so even a limit of 0 looks once at what is
        // already there.
        if (timer.elapsed() >= timeoutMs || m_process->state() == QProcess::NotRunning)
            break;
        m_process->waitForReadyRead(20);
        // Lets objects living in the test's own thread go on working between the short waits of 20
        // ms.
        QCoreApplication::processEvents();
    }
    return QVariantMap();
}

QString SlixmppPeer::errors() const
{
    // Reading empties the buffer: a second call returns only what was written since the first.
    return m_process ? QString::fromUtf8(m_process->readAllStandardError()) : QString();
}

void SlixmppPeer::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        // Asks the script to quit by itself, and kills it only when it is still running after 5
        // seconds. The stored events stay readable afterwards.
        command({{QStringLiteral("do"), QStringLiteral("quit")}});
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    m_process.reset();
}
