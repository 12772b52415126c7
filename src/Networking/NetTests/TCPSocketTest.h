#pragma once

#include "Networking/NetTests/NetworkTest.h"

#include <QPointer>

class QTcpSocket;

// Can a TCP connection to host and port be opened: "ok" when it connects, "error" on any socket
// error, with the platform's own time-outs.
class SHIPWORKS_AUTOTEST_EXPORT TCPSocketTest : public NetworkTest {
    Q_OBJECT
public:
    TCPSocketTest(const QString& name, const QString& host, int port);

    void start() override;
    // No report: the socket's answer no longer reaches the test.
    void abort() override;

private:
    QString m_host;
    int m_port;
    QPointer<QTcpSocket> m_socket;
};
