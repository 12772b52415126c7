/*
 * Starts a worker thread that times the connects, and reports its results from the test's own
 * thread once it has finished. m_worker marks a run in progress: start() sets it, workerFinished()
 * clears it, and the destructor checks it for a worker that must be left to end by itself.
 */
#include "Networking/NetTests/LatencyTest.h"

#include "Networking/NetTests/LatencyCheckThread.h"

LatencyTest::LatencyTest(const QString& name, const QString& host, int port)
    : NetworkTest(name), m_host(host), m_port(port)
{
}

LatencyTest::~LatencyTest()
{
    if (m_worker) {
        m_worker->disconnect(this);
        connect(m_worker, &QThread::finished, m_worker, &QObject::deleteLater);
        // It may have ended before the connection above was made.
        if (m_worker->isFinished())
            m_worker->deleteLater();
    }
}

void LatencyTest::start()
{
    if (m_worker)
        return;
    NetworkTest::start();
    // Made without a parent because it may outlive this test, and destroying a QThread that still
    // runs is fatal.
    m_worker = new LatencyCheckThread(m_host, m_port);
    connect(m_worker, &QThread::finished, this, &LatencyTest::workerFinished);
    m_worker->start();
}

void LatencyTest::abort() {}

void LatencyTest::workerFinished()
{
    LatencyCheckThread* worker = m_worker;
    m_worker = nullptr;
    // The deletion waits for the event loop, so the results can still be read below.
    worker->deleteLater();
    if (!worker->errorText().isEmpty()) {
        emitFinished(worker->errorText());
        return;
    }
    emitFinished(QVariantMap{{QStringLiteral("result"), QStringLiteral("ok")},
                             {QStringLiteral("connectionAttempted"), worker->connectionAttempted()},
                             {QStringLiteral("connectionFailure"), worker->connectionFailure()},
                             {QStringLiteral("minLatency"), worker->minLatency()},
                             {QStringLiteral("maxLatency"), worker->maxLatency()},
                             {QStringLiteral("avgLatency"), worker->avgLatency()}});
}
