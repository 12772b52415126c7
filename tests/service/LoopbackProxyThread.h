#pragma once

#include <QByteArray>
#include <QHash>
#include <QThread>

#include <condition_variable>
#include <mutex>

class QEventLoop;

// A LoopbackProxy (HTTP, routed hosts only) in a thread of its own with an event loop, for a
// program whose main thread runs none. A QCoreApplication must exist.
class LoopbackProxyThread {
public:
    explicit LoopbackProxyThread(const QHash<QByteArray, quint16>& routes);
    ~LoopbackProxyThread();
    LoopbackProxyThread(const LoopbackProxyThread&) = delete;
    LoopbackProxyThread& operator=(const LoopbackProxyThread&) = delete;

    // Returns once the proxy listens on loopback; its port, 0 when it could not listen.
    quint16 start();
    void stop();

private:
    void run();

    const QHash<QByteArray, quint16> m_routes;
    QThread* m_thread = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_listening;
    bool m_started = false;
    quint16 m_port = 0;
    QEventLoop* m_loop = nullptr;
};
