// A program that crashes for real under the program's crash handler, for the crash-report tests:
//   hv-crash-child FOLDER HOW [KEY=VALUE ...]
// HOW is segv, bus, fpe, ill, abrt, simulate, thread (a fault on a second thread) or exit (a
// normal end). The metadata pairs are added before the handler starts, "late.KEY=VALUE" after it.
#include "crash/Faultcatch.h"

#include <QCoreApplication>
#include <QString>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {
volatile int zero = 0;

[[noreturn]] void segv()
{
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    std::abort();
}

// Reading a mapped page beyond the end of its file.
[[noreturn]] void bus(const QString& folder)
{
    const QByteArray path = (folder + QStringLiteral("/../bus-file")).toLocal8Bit();
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    volatile char c = static_cast<volatile char*>(page)[0];
    (void)c;
    std::abort();
}

[[noreturn]] void fpe()
{
    volatile int one = 1;
    volatile int result = one / zero;
    (void)result;
    std::abort();
}
} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3) {
        fprintf(stderr, "usage: hv-crash-child FOLDER HOW [KEY=VALUE ...]\n");
        return 2;
    }
    QCoreApplication application(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString how = QString::fromLocal8Bit(argv[2]);
    Faultcatch handler(QStringLiteral("crashpad_handler.exe"), folder, folder);
    QList<QPair<QString, QString>> late;
    for (int i = 3; i < argc; ++i) {
        const QString pair = QString::fromLocal8Bit(argv[i]);
        const int equals = pair.indexOf(QLatin1Char('='));
        if (pair.startsWith(QLatin1String("late.")))
            late << qMakePair(pair.mid(5, equals - 5), pair.mid(equals + 1));
        else
            handler.addMetaData(pair.left(equals), pair.mid(equals + 1));
    }
    if (!handler.startCrashHandler())
        return 3;
    for (const auto& pair : late)
        handler.addMetaData(pair.first, pair.second);
    fprintf(stdout, "ready\n");
    fflush(stdout);

    if (how == QLatin1String("segv"))
        segv();
    if (how == QLatin1String("bus"))
        bus(folder);
    if (how == QLatin1String("fpe"))
        fpe();
    if (how == QLatin1String("ill"))
        __builtin_trap();
    if (how == QLatin1String("abrt"))
        std::abort();
    if (how == QLatin1String("simulate"))
        handler.simulateCrash();
    if (how == QLatin1String("thread")) {
        std::thread worker([] { segv(); });
        worker.join();
    }
    return 0;
}
