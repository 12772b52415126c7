/*
 * A single-shot timer alternates between a running and a stopped interval: at each expiry turn()
 * sends SIGSTOP or SIGCONT and arms the timer again. The turns come only while the test's event
 * loop runs.
 */
#include "ProcessBursts.h"

#include <QDeadlineTimer>
#include <QtTest>

#include <signal.h>

ProcessBursts::ProcessBursts(qint64 pid, int stoppedMs, int runningMs)
    : m_pid(pid), m_stoppedMs(stoppedMs), m_runningMs(runningMs)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ProcessBursts::turn);
}

ProcessBursts::~ProcessBursts()
{
    stop();
}

void ProcessBursts::start()
{
    if (m_pid <= 0 || m_timer.isActive())
        return;
    m_timer.start(m_runningMs);
}

void ProcessBursts::stop()
{
    m_timer.stop();
    if (m_stopped)
        signal(SIGCONT);
    m_stopped = false;
}

bool ProcessBursts::signal(int number)
{
    return m_pid > 0 && ::kill(static_cast<pid_t>(m_pid), number) == 0;
}

void ProcessBursts::turn()
{
    if (!m_stopped) {
        // A failed SIGSTOP leaves m_stopped false, so the next turn tries to stop the process
        // again.
        m_stopped = signal(SIGSTOP);
        m_timer.start(m_stoppedMs);
        return;
    }
    signal(SIGCONT);
    m_stopped = false;
    m_timer.start(m_runningMs);
    if (m_atBurst) {
        // Moved out and cleared before the call, so the action runs once even when it spins the
        // event loop and turn() comes again.
        const std::function<void()> action = std::move(m_atBurst);
        m_atBurst = nullptr;
        action();
    }
}

bool ProcessBursts::atNextBurst(const std::function<void()>& action, int timeoutMs)
{
    if (!m_timer.isActive())
        return false;
    bool done = false;
    m_atBurst = [&done, action] {
        action();
        done = true;
    };
    QDeadlineTimer deadline(timeoutMs);
    while (!done && !deadline.hasExpired())
        QTest::qWait(5);
    m_atBurst = nullptr;
    return done;
}
