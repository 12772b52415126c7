#pragma once

#include <QProcess>

// A process a test starts to serve it (a messaging server, a bus, a display): it ends with the
// test program, also when the program crashes or is killed, so that no server outlives its test.
// The kernel sends it SIGTERM when the thread that started it ends: start it from the test's
// main thread.
class ServerProcess : public QProcess {
public:
    explicit ServerProcess(QObject* parent = nullptr);

protected:
    void setupChildProcess() override;

private:
    qint64 m_parent;
};
