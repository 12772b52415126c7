#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

// A process that runs in bursts, as a service over a congested link answers: stopped (SIGSTOP)
// for part of every period, then let go on (SIGCONT). Driven by the test's event loop; the
// process runs again when the bursts end or the object goes.
class ProcessBursts : public QObject {
    Q_OBJECT
public:
    explicit ProcessBursts(qint64 pid, int stoppedMs = 700, int runningMs = 300);
    ~ProcessBursts() override;

    void start();
    void stop();
    // Runs the action right after the next burst begins (the process let go on), waiting at most
    // timeoutMs for it; false when the bursts do not run or the time passed.
    bool atNextBurst(const std::function<void()>& action, int timeoutMs = 10000);

private:
    void turn();
    bool signal(int number);

    qint64 m_pid;
    int m_stoppedMs;
    int m_runningMs;
    bool m_stopped = false;
    QTimer m_timer;
    std::function<void()> m_atBurst;
};
