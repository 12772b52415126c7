#pragma once

#include "ServiceStandIn.h"

#include <QByteArray>
#include <QSaveFile>
#include <QString>

#include <csignal>
#include <pthread.h>

// A bench server process: serves until SIGINT or SIGTERM, after writing its address to a file,
// so that a bench script can measure clients against it without counting the server in their
// figures.
class BenchServe {
public:
    // Blocks the stop signals before any server thread starts, so that only wait() takes them.
    BenchServe()
    {
        sigemptyset(&m_stopSignals);
        sigaddset(&m_stopSignals, SIGINT);
        sigaddset(&m_stopSignals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &m_stopSignals, nullptr);
    }

    static bool writeInfo(const QString& infoPath, const QString& address)
    {
        QSaveFile info(infoPath);
        const QByteArray line = address.toUtf8() + "\n";
        return info.open(QIODevice::WriteOnly) && info.write(line) == line.size() && info.commit();
    }

    void wait()
    {
        int received = 0;
        sigwait(&m_stopSignals, &received);
    }

private:
    sigset_t m_stopSignals;
};

// Serves one storage route group on a stand-in; plain HTTP listens on host.
template <typename Routes>
int serveUntilSignal(const QString& root, const QString& infoPath, const QString& host = QStringLiteral("127.0.0.1"))
{
    BenchServe serve;
    Routes storage(root);
    storage.setKeepRequestLog(false);
    ServiceStandIn standIn;
    storage.install(standIn);
    if (!standIn.start(host) || !BenchServe::writeInfo(infoPath, standIn.httpUrl()))
        return 1;
    serve.wait();
    storage.shutdown();
    standIn.stop();
    return 0;
}
