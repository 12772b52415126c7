// hv-harness-crash KIND: starts one of the test harness's servers (prosody, keyring, xvfb,
// display), prints one "pid N" line for every program it started, then crashes. The test that
// runs it checks that none of those programs outlives it.
#include "KeyringSession.h"
#include "ProsodyServer.h"
#include "TestCertificateAuthority.h"
#include "XDisplaySession.h"
#include "XvfbDisplay.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// Every process whose parent is this one.
QList<qint64> children()
{
    QList<qint64> found;
    const QString self = QString::number(::getpid());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!number || !stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold blanks, so read after its last ")".
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1) == self.toLatin1())
            found << pid;
    }
    return found;
}

bool startProsody(ProsodyServer& prosody, TestCertificateAuthority& ca, QTemporaryDir& certificates)
{
    if (!ca.generate(certificates.path(), {QStringLiteral("localhost")}))
        return false;
    ProsodyServer::Options options;
    options.certificatePath = ca.serverCertificatePath();
    options.keyPath = ca.serverKeyPath();
    return prosody.start(options);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString kind = app.arguments().value(1);
    TestCertificateAuthority ca;
    QTemporaryDir certificates;
    ProsodyServer prosody;
    KeyringSession keyring;
    XvfbDisplay xvfb;
    XDisplaySession display;
    bool started = false;
    if (kind == QLatin1String("prosody"))
        started = startProsody(prosody, ca, certificates);
    else if (kind == QLatin1String("keyring"))
        started = keyring.start();
    else if (kind == QLatin1String("xvfb"))
        started = xvfb.start();
    else if (kind == QLatin1String("display"))
        started = display.start(true);
    if (!started) {
        std::fprintf(stderr, "hv-harness-crash: %s did not start\n", qPrintable(kind));
        return 2;
    }
    for (qint64 pid : children())
        std::printf("pid %lld\n", static_cast<long long>(pid));
    std::fflush(stdout);
    std::abort();
}
