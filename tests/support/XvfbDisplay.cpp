#include "XvfbDisplay.h"

#include "ServerProcess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Display numbers from here up; well away from the desktop's own.
constexpr int firstNumber = 90;
constexpr int numbers = 100;

// Another server's, as far as can be seen before starting one: servers started without
// -displayfd keep a lock file, and a server of another network namespace shows only its socket
// file.
bool held(int number)
{
    using Socket = XvfbDisplay::Socket;
    return QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))
           || XvfbDisplay::listenerOf(number, Socket::Abstract) != 0 || XvfbDisplay::listenerOf(number, Socket::File) != 0;
}

} // namespace

XvfbDisplay::XvfbDisplay() = default;

XvfbDisplay::~XvfbDisplay()
{
    stop();
}

int XvfbDisplay::connectTo(int number, Socket socket)
{
    const QByteArray path = "/tmp/.X11-unix/X" + QByteArray::number(number);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = socket == Socket::Abstract ? 1 : 0;
    std::memcpy(address.sun_path + offset, path.constData(), static_cast<size_t>(path.size()));
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + static_cast<size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

qint64 XvfbDisplay::listenerOf(int number, Socket socket)
{
    const int fd = connectTo(number, socket);
    if (fd < 0)
        return 0;
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    ::close(fd);
    return known ? peer.pid : 0;
}

bool XvfbDisplay::available()
{
    return !QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty();
}

bool XvfbDisplay::start(int timeoutMs)
{
    if (!launch(QStringLiteral("1280x1024x24"), timeoutMs))
        return false;
    qputenv("DISPLAY", m_display.toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    return true;
}

bool XvfbDisplay::launch(const QString& screen, int timeoutMs)
{
    stop();
    const QDeadlineTimer deadline(timeoutMs);
    m_error = QStringLiteral("no free display for Xvfb");
    for (int number = firstNumber; number < firstNumber + numbers && !deadline.hasExpired(); ++number) {
        if (held(number))
            continue;
        // Told a number, the server still takes it only if its abstract socket is free in this
        // network namespace (else it ends), and writes it to -displayfd once it takes connections.
        // Without -noreset it would reset whenever its last running client leaves (a probe such as
        // xwininfo), dropping every connection still being set up then (a tray that is starting).
        auto process = std::make_unique<ServerProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(number), QStringLiteral("-displayfd"), QStringLiteral("1"),
                                                QStringLiteral("-screen"), QStringLiteral("0"), screen,
                                                QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
        if (!process->waitForStarted(5000)) {
            m_error = QStringLiteral("Xvfb did not start");
            return false;
        }
        QByteArray written;
        while (!written.endsWith('\n') && process->state() == QProcess::Running && !deadline.hasExpired()) {
            process->waitForReadyRead(100);
            written += process->readAllStandardOutput();
        }
        if (!written.endsWith('\n')) {
            m_error = process->state() == QProcess::Running ? QStringLiteral("Xvfb :%1 took no connections in time").arg(number)
                                                            : QStringLiteral("Xvfb :%1 ended before it took connections").arg(number);
            process->kill();
            process->waitForFinished(2000);
            continue; // another server took the number since it looked free
        }
        m_process = std::move(process);
        m_number = number;
        if (written.trimmed().toInt() != number || !answersFromOwnServer(number)) {
            // A server of another network namespace took the socket file meanwhile.
            m_error = QStringLiteral("display :%1 does not answer from its own server").arg(number);
            stop();
            continue;
        }
        m_display = QStringLiteral(":%1").arg(number);
        m_error.clear();
        return true;
    }
    return false;
}

bool XvfbDisplay::answersFromOwnServer(int number) const
{
    const qint64 own = serverPid();
    return own != 0 && listenerOf(number, Socket::Abstract) == own && listenerOf(number, Socket::File) == own;
}

qint64 XvfbDisplay::serverPid() const
{
    return m_process ? m_process->processId() : 0;
}

void XvfbDisplay::stop()
{
    if (!m_process)
        return;
    // A server that ends removes the socket file of its number: once another server holds that
    // file, this one is killed instead.
    if (listenerOf(m_number, Socket::File) == serverPid())
        m_process->terminate();
    else
        m_process->kill();
    if (!m_process->waitForFinished(5000)) {
        m_process->kill();
        m_process->waitForFinished(2000);
    }
    m_process.reset();
    m_display.clear();
    m_number = -1;
}
