#pragma once

#include "utils/shipworks_global.h"

#include <QString>
#include <QThread>

// Times five blocking TCP connects to the first IPv4 address of host and port, one second
// apart. Only run() writes the results; read them after finished().
class SHIPWORKS_AUTOTEST_EXPORT LatencyCheckThread : public QThread {
    Q_OBJECT
public:
    static constexpr int Attempts = 5;

    LatencyCheckThread(const QString& host, int port);

    int connectionAttempted() const { return m_connectionAttempted; }
    int connectionFailure() const { return m_connectionFailure; }
    // Milliseconds; -1 when no connect succeeded.
    float minLatency() const { return m_minLatency; }
    float maxLatency() const { return m_maxLatency; }
    float avgLatency() const { return m_avgLatency; }
    // The system's text when the host did not resolve; empty otherwise.
    QString errorText() const { return m_errorText; }

protected:
    void run() override;

private:
    // Milliseconds of one connect; negative when it failed.
    static float timeConnect(const struct addrinfo& address);

    QString m_host;
    int m_port;
    int m_connectionAttempted = 0;
    int m_connectionFailure = 0;
    float m_minLatency = -1;
    float m_maxLatency = -1;
    float m_avgLatency = -1;
    QString m_errorText;
};
