/*
 * Runs a proxy on a second thread and hands its port back to the caller. start() blocks until
 * run() has published the port and the loop pointer under the mutex, and stop() ends the loop and
 * joins the thread. The destructor calls stop(), so the thread does not outlive this object.
 */
#include "LoopbackProxyThread.h"

#include "LoopbackProxy.h"

#include <QEventLoop>
#include <QMetaObject>

LoopbackProxyThread::LoopbackProxyThread(const QHash<QByteArray, quint16>& routes) : m_routes(routes) {}

LoopbackProxyThread::~LoopbackProxyThread()
{
    stop();
}

quint16 LoopbackProxyThread::start()
{
    if (m_thread)
        return m_port;
    m_thread = QThread::create([this] { run(); });
    m_thread->start();
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers a notification sent before this wait began.
    m_listening.wait(lock, [this] { return m_started; });
    return m_port;
}

void LoopbackProxyThread::run()
{
    // Made, used and destroyed in this thread: its sockets belong to this thread's event loop.
    LoopbackProxy proxy(LoopbackProxy::Kind::Http);
    for (auto it = m_routes.constBegin(); it != m_routes.constEnd(); ++it)
        proxy.route(it.key(), it.value());
    const bool listening = proxy.listen();
    QEventLoop loop;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_port = listening ? proxy.port() : 0;
        m_loop = listening ? &loop : nullptr;
        m_started = true;
    }
    m_listening.notify_all();
    if (listening)
        loop.exec();
}

void LoopbackProxyThread::stop()
{
    if (!m_thread)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A queued quit is handled inside exec(), so it also works if stop() arrives before the
        // loop has started; a direct call would be lost then.
        if (m_loop)
            QMetaObject::invokeMethod(m_loop, "quit", Qt::QueuedConnection);
    }
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
}
