#pragma once

#include "Networking/NetTests/NetworkTest.h"

class LatencyCheckThread;

// How long TCP connects to host and port take, measured by a worker thread; the report is built
// in the test's thread once the worker has finished.
class SHIPWORKS_AUTOTEST_EXPORT LatencyTest : public NetworkTest {
    Q_OBJECT
public:
    LatencyTest(const QString& name, const QString& host, int port);
    // A worker still running deletes itself when it has finished.
    ~LatencyTest() override;

    void start() override;
    // The worker cannot be stopped in a connect: it runs on and the test still reports.
    void abort() override;

private:
    void workerFinished();

    QString m_host;
    int m_port;
    LatencyCheckThread* m_worker = nullptr;
};
