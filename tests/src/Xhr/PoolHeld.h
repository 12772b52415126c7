#pragma once

#include "utils/WorkPool.h"

#include <QSemaphore>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace transfertest {

// Every thread of the program's pool busy until release. A call that waits for the pool would hang
// for good: the watchdog frees the pool after a long while, and says that it had to.
class PoolHeld {
public:
    PoolHeld()
    {
        QThreadPool* pool = WorkPool::instance();
        m_threads = pool->maxThreadCount();
        for (int i = 0; i < m_threads; ++i)
            pool->start([this] {
                m_started.release();
                m_gate.acquire();
            });
        m_started.acquire(m_threads);
        m_watchdog = std::thread([this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_ended.wait_for(lock, std::chrono::seconds(20), [this] { return m_released; })) {
                m_forced = true;
                m_released = true;
                m_gate.release(m_threads);
            }
        });
    }
    ~PoolHeld()
    {
        release();
        m_watchdog.join();
        WorkPool::instance()->waitForDone();
    }
    // Every holding task still waits: nothing has freed a thread.
    bool stillFull() const { return !m_forced && m_gate.available() == 0 && m_started.available() == 0; }
    bool forced() const { return m_forced; }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_released)
            return;
        m_released = true;
        m_gate.release(m_threads);
        m_ended.notify_all();
    }

private:
    int m_threads = 0;
    QSemaphore m_started;
    QSemaphore m_gate;
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_released = false;
    std::atomic<bool> m_forced{false};
    std::thread m_watchdog;
};


} // namespace transfertest
