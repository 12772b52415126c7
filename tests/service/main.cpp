// hvservice-run: the local stand-in of the hosted service as a program, for scripts/run and the
// benches. Prints its endpoints, one per line, and serves until SIGINT or SIGTERM.
#include "S3Routes.h"
#include "ServiceStandIn.h"

#include <QSaveFile>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <cstring>

#include <pthread.h>

namespace {
int usage(const char* program)
{
    std::fprintf(stderr, "usage: %s [--info FILE]\n", program);
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    QString infoPath;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--info") == 0 && i + 1 < argc)
            infoPath = QString::fromLocal8Bit(argv[++i]);
        else
            return usage(argv[0]);
    }

    // Blocked before any thread starts, so that every thread inherits the mask and the signals
    // reach sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // S3-style storage: parts and objects live as long as the program.
    QTemporaryDir s3Folder;
    S3Routes s3(s3Folder.path());
    ServiceStandIn standIn;
    s3.install(standIn);
    if (!standIn.start()) {
        std::fprintf(stderr, "hvservice-run: the stand-in did not start\n");
        return 1;
    }
    const QByteArray info = "http=" + standIn.httpUrl().toUtf8() + "\nhttps=" + standIn.httpsUrl().toUtf8()
                            + "\nca=" + standIn.caCertificatePath().toLocal8Bit() + "\n";
    std::fwrite(info.constData(), 1, static_cast<size_t>(info.size()), stdout);
    std::fflush(stdout);
    if (!infoPath.isEmpty()) {
        // Written whole or not at all, so that a script waiting for the file never reads half.
        QSaveFile file(infoPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(info) != info.size() || !file.commit()) {
            std::fprintf(stderr, "hvservice-run: could not write %s\n", qPrintable(infoPath));
            return 1;
        }
    }

    int received = 0;
    sigwait(&stopSignals, &received);
    s3.shutdown();
    standIn.stop();
    return 0;
}
