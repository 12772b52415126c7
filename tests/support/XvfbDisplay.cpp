#include "XvfbDisplay.h"

#include "ServerProcess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

XvfbDisplay::XvfbDisplay() = default;

XvfbDisplay::~XvfbDisplay()
{
    stop();
}

bool XvfbDisplay::available()
{
    return !QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty();
}

bool XvfbDisplay::start(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (int number = 90; number < 190 && !deadline.hasExpired(); ++number) {
        // A lock file or socket means another server has (or had) this number.
        if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))
            || QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)))
            continue;
        std::unique_ptr<QProcess> process = std::make_unique<ServerProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(number), QStringLiteral("-screen"),
                                                QStringLiteral("0"), QStringLiteral("1280x1024x24"),
                                                QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (!process->waitForStarted(5000)) {
            m_error = QStringLiteral("Xvfb did not start");
            return false;
        }
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
        while (!deadline.hasExpired() && process->state() == QProcess::Running && !QFile::exists(socket))
            QThread::msleep(20);
        if (process->state() != QProcess::Running)
            continue; // lost the race for this number
        if (!QFile::exists(socket)) {
            process->kill();
            process->waitForFinished(2000);
            break;
        }
        m_process = std::move(process);
        m_display = QStringLiteral(":%1").arg(number);
        qputenv("DISPLAY", m_display.toLatin1());
        qputenv("QT_QPA_PLATFORM", "xcb");
        return true;
    }
    m_error = QStringLiteral("no free display for Xvfb");
    return false;
}

void XvfbDisplay::stop()
{
    if (!m_process)
        return;
    m_process->terminate();
    if (!m_process->waitForFinished(5000)) {
        m_process->kill();
        m_process->waitForFinished(2000);
    }
    m_process.reset();
    m_display.clear();
}
