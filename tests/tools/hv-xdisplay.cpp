// hv-xdisplay [--tray] [--screen WxHxD]: starts a private X display (with --tray, a tray on it
// too), prints "display :N" and "pid P" (its X server) once the display is ready, and keeps it
// until it is ended by SIGTERM, SIGINT or SIGHUP; the display's programs end with it.
#include "XDisplaySession.h"
#include "XvfbDisplay.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onEndSignal(int)
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const bool withTray = arguments.contains(QStringLiteral("--tray"));
    const int screenAt = arguments.indexOf(QStringLiteral("--screen"));
    const QString screen = screenAt > 0 ? arguments.value(screenAt + 1) : QStringLiteral("1024x768x24");

    // Handled before the start, so that an end asked for while it runs still stops the display.
    if (::pipe2(signalPipe, O_CLOEXEC) != 0)
        return 2;
    struct sigaction action {};
    action.sa_handler = onEndSignal;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    QSocketNotifier ended(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&ended, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    XvfbDisplay plain;
    XDisplaySession session;
    session.setScreen(screen);
    const bool started = withTray ? session.start(true) : plain.launch(screen, 30000);
    if (!started) {
        std::fprintf(stderr, "hv-xdisplay: %s\n", qPrintable(withTray ? session.errorString() : plain.errorString()));
        return 1;
    }
    std::printf("display %s\npid %lld\n", qPrintable(withTray ? session.display() : plain.display()),
                static_cast<long long>(withTray ? session.serverPid() : plain.serverPid()));
    std::fflush(stdout);
    return app.exec();
}
