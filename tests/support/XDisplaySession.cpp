/*
 * Runs an X server and, when asked, a tray program as its client, and hands out what other
 * programs need to appear on that display. start() brings up the server first because the tray
 * needs its display number, then polls the window list until the panel shows. A failing step goes
 * through fail(), which takes down whatever was already running, so a failed start leaves no
 * process behind.
 */
#include "XDisplaySession.h"

#include "ServerProcess.h"
#include "TestProcess.h"

#include <QElapsedTimer>
#include <QProcess>

#include <unistd.h>

// Defined here, where QProcess is a complete type; the header only declares it, which is not
// enough for the unique_ptr member.
XDisplaySession::XDisplaySession() = default;

XDisplaySession::~XDisplaySession()
{
    stop();
}

bool XDisplaySession::available()
{
    // The import tool is not asked for here; only screenshot() needs it.
    return TestProcess::exists(QStringLiteral("Xvfb")) && TestProcess::exists(QStringLiteral("trayer"))
           && TestProcess::exists(QStringLiteral("xwininfo"));
}

bool XDisplaySession::start(bool withTray, int timeoutMs)
{
    // Makes a second start() begin afresh: the earlier tray and server end before new ones are
    // launched.
    stop();
    QElapsedTimer timer;
    timer.start();
    // launch() leaves this process's own DISPLAY alone, so the number has to be passed to each
    // client, through its environment or a -display argument.
    if (!m_server.launch(m_screen, timeoutMs))
        return fail(m_server.errorString());
    if (!withTray)
        return true;

    m_tray = std::make_unique<ServerProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display());
    m_tray->setProcessEnvironment(environment);
    m_tray->start(QStringLiteral("trayer"),
                  {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
                   QStringLiteral("--widthtype"), QStringLiteral("pixel"), QStringLiteral("--width"), QStringLiteral("160"),
                   QStringLiteral("--height"), QStringLiteral("32"), QStringLiteral("--transparent"), QStringLiteral("false"),
                   QStringLiteral("--tint"), QStringLiteral("0x303030")});
    if (!m_tray->waitForStarted(timeoutMs))
        return fail(QStringLiteral("trayer did not start"));
    // The tray gets what is left of the time: if 4000 of 30000 ms are used up by now, it has 26000
    // ms. With nothing left, the wait fails without looking.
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
                                             {QStringLiteral("-display"), display(), QStringLiteral("-root"),
                                              QStringLiteral("-children")});
        // In xwininfo's listing the title comes first, then instance and class in brackets, so a
        // window merely titled "panel" by another program does not match. A probe that failed has
        // no such line and counts as "not yet".
        if (result.standardOutput.contains("\"panel\": (\"panel\" \"trayer\")"))
            return true;
        if (m_tray->state() != QProcess::Running)
            return fail(QStringLiteral("trayer ended: ") + QString::fromLocal8Bit(m_tray->readAllStandardError()).trimmed());
        // Waiting on the process, not sleeping: only then does it learn that trayer has ended.
        m_tray->waitForFinished(100);
    }
    return fail(QStringLiteral("the tray did not appear"));
}

void XDisplaySession::stop()
{
    // The tray is a client of the server, so it ends first, while its display still exists. Both
    // steps accept that nothing is running, which lets stop() be called repeatedly.
    endProcess(m_tray.get());
    m_tray.reset();
    m_server.stop();
}

QProcessEnvironment XDisplaySession::environment(QProcessEnvironment base) const
{
    // base is a copy, so the caller's environment stays as it was. Call this after a successful
    // start(): display() is empty before.
    base.insert(QStringLiteral("DISPLAY"), display());
    base.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The page's renderer on a display without a GPU; as root it refuses to start sandboxed.
    base.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--disable-gpu"));
    if (::geteuid() == 0)
        base.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    return base;
}

bool XDisplaySession::screenshot(const QString& path) const
{
    // Naming the root window captures the whole screen at once; without -window, import waits for
    // someone to pick an area with the mouse.
    const auto result = TestProcess::run(QStringLiteral("import"),
                                         {QStringLiteral("-display"), display(), QStringLiteral("-window"),
                                          QStringLiteral("root"), path});
    return result.started && result.exitCode == 0;
}

bool XDisplaySession::fail(const QString& error)
{
    // stop() leaves m_error alone, so the reason can still be read after the processes are gone.
    m_error = error;
    stop();
    return false;
}

void XDisplaySession::endProcess(QProcess* process)
{
    if (!process || process->state() == QProcess::NotRunning)
        return;
    // SIGTERM first, then SIGKILL after 5 seconds, so ending one process can block for about 10
    // seconds at worst.
    process->terminate();
    if (!process->waitForFinished(5000)) {
        process->kill();
        process->waitForFinished(5000);
    }
}
