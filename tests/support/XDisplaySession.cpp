#include "XDisplaySession.h"

#include "ServerProcess.h"
#include "TestProcess.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <unistd.h>

XDisplaySession::XDisplaySession() = default;

XDisplaySession::~XDisplaySession()
{
    stop();
}

bool XDisplaySession::available()
{
    return TestProcess::exists(QStringLiteral("Xvfb")) && TestProcess::exists(QStringLiteral("trayer"))
           && TestProcess::exists(QStringLiteral("xwininfo"));
}

bool XDisplaySession::start(bool withTray, int timeoutMs)
{
    stop();
    m_server = std::make_unique<ServerProcess>();
    // The server picks a free display itself and writes its number to the given descriptor.
    m_server->start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                             QStringLiteral("0"), QStringLiteral("1024x768x24"),
                                             QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (!m_server->waitForStarted(timeoutMs))
        return fail(QStringLiteral("Xvfb did not start"));
    QElapsedTimer timer;
    timer.start();
    QByteArray number;
    while (!number.endsWith('\n')) {
        if (timer.elapsed() > timeoutMs || m_server->state() != QProcess::Running)
            return fail(QStringLiteral("Xvfb named no display: ") + QString::fromLocal8Bit(m_server->readAllStandardError()));
        m_server->waitForReadyRead(100);
        number += m_server->readAllStandardOutput();
    }
    m_display = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
    if (!withTray)
        return true;

    m_tray = std::make_unique<ServerProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    m_tray->setProcessEnvironment(environment);
    m_tray->start(QStringLiteral("trayer"),
                  {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
                   QStringLiteral("--widthtype"), QStringLiteral("pixel"), QStringLiteral("--width"), QStringLiteral("160"),
                   QStringLiteral("--height"), QStringLiteral("32"), QStringLiteral("--transparent"), QStringLiteral("false"),
                   QStringLiteral("--tint"), QStringLiteral("0x303030")});
    if (!m_tray->waitForStarted(timeoutMs))
        return fail(QStringLiteral("trayer did not start"));
    return waitForTray(timeoutMs - static_cast<int>(timer.elapsed()));
}

bool XDisplaySession::waitForTray(int timeoutMs)
{
    // trayer claims the tray selection while it builds its panel; the panel being mapped says
    // the claim is made.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        const auto result = TestProcess::run(QStringLiteral("xwininfo"),
                                             {QStringLiteral("-display"), m_display, QStringLiteral("-root"),
                                              QStringLiteral("-children")});
        if (result.standardOutput.contains("\"panel\": (\"panel\" \"trayer\")"))
            return true;
        if (m_tray->state() != QProcess::Running)
            return fail(QStringLiteral("trayer ended: ") + QString::fromLocal8Bit(m_tray->readAllStandardError()));
        QThread::msleep(100);
    }
    return fail(QStringLiteral("the tray did not appear"));
}

void XDisplaySession::stop()
{
    endProcess(m_tray.get());
    m_tray.reset();
    endProcess(m_server.get());
    m_server.reset();
    m_display.clear();
}

QProcessEnvironment XDisplaySession::environment(QProcessEnvironment base) const
{
    base.insert(QStringLiteral("DISPLAY"), m_display);
    base.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The page's renderer on a display without a GPU; as root it refuses to start sandboxed.
    base.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--disable-gpu"));
    if (::geteuid() == 0)
        base.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    return base;
}

bool XDisplaySession::screenshot(const QString& path) const
{
    const auto result = TestProcess::run(QStringLiteral("import"),
                                         {QStringLiteral("-display"), m_display, QStringLiteral("-window"),
                                          QStringLiteral("root"), path});
    return result.started && result.exitCode == 0;
}

bool XDisplaySession::fail(const QString& error)
{
    m_error = error;
    stop();
    return false;
}

void XDisplaySession::endProcess(QProcess* process)
{
    if (!process || process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    if (!process->waitForFinished(5000)) {
        process->kill();
        process->waitForFinished(5000);
    }
}
