/*
 * Carries a stop signal out of the handler as one byte: the handler writes its number to end 0 of
 * a socket pair, the notifier wakes the event loop on end 1, and readSignal emits it. The pair is
 * shared by the whole process, so only one watcher may exist at a time.
 */
#include "app/StopSignalWatcher.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Written from the signal handler, read in the GUI thread: only async-signal-safe calls there.
int signalPipe[2] = {-1, -1};
} // namespace

StopSignalWatcher::StopSignalWatcher(QObject* parent)
    : QObject(parent)
{
    // Without the pair no handler is installed, and both signals keep their previous action.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    ::fcntl(signalPipe[0], F_SETFL, O_NONBLOCK);
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    m_notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &StopSignalWatcher::readSignal);

    struct sigaction action = {};
    action.sa_handler = &StopSignalWatcher::handle;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

StopSignalWatcher::~StopSignalWatcher()
{
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // Default handling is back by now, so no later signal writes to a closed descriptor.
    if (signalPipe[0] >= 0) {
        ::close(signalPipe[0]);
        ::close(signalPipe[1]);
        signalPipe[0] = signalPipe[1] = -1;
    }
}

void StopSignalWatcher::handle(int signal)
{
    const unsigned char number = static_cast<unsigned char>(signal);
    if (signalPipe[0] >= 0) {
        const ssize_t written = ::write(signalPipe[0], &number, 1);
        static_cast<void>(written);
    }
}

void StopSignalWatcher::readSignal()
{
    unsigned char number = 0;
    // Emits once per waiting byte; being non-blocking, the read fails when none is left and ends
    // the loop.
    while (::read(signalPipe[1], &number, 1) == 1)
        emit stopRequested(number);
}
