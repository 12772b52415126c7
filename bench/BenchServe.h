#pragma once

#include "ServiceStandIn.h"

#include <QByteArray>
#include <QSaveFile>
#include <QString>

#include <csignal>
#include <pthread.h>

// Serves one storage route group on a stand-in in this process until SIGINT or SIGTERM, after
// writing the stand-in's address to infoPath, so that a bench script can measure clients against
// it without counting the server in their figures.
template <typename Routes>
int serveUntilSignal(const QString& root, const QString& infoPath)
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Routes storage(root);
    storage.setKeepRequestLog(false);
    ServiceStandIn standIn;
    storage.install(standIn);
    if (!standIn.start())
        return 1;
    QSaveFile info(infoPath);
    const QByteArray url = standIn.httpUrl().toUtf8() + "\n";
    if (!info.open(QIODevice::WriteOnly) || info.write(url) != url.size() || !info.commit())
        return 1;
    int received = 0;
    sigwait(&stopSignals, &received);
    storage.shutdown();
    standIn.stop();
    return 0;
}
