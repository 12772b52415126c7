#include "Networking/NetTests/TCPSocketTest.h"

#include <QTcpSocket>

TCPSocketTest::TCPSocketTest(const QString& name, const QString& host, int port)
    : NetworkTest(name), m_host(host), m_port(port)
{
}

void TCPSocketTest::start()
{
    if (m_socket)
        return;
    NetworkTest::start();
    m_socket = new QTcpSocket(this);
    connect(m_socket, &QTcpSocket::connected, this, [this] { emitFinished(true); });
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this] { emitFinished(false); });
    // A port outside the valid range must not wrap round to another one: port 0 is refused.
    const quint16 port = m_port > 0 && m_port <= 65535 ? static_cast<quint16>(m_port) : 0;
    m_socket->connectToHost(m_host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void TCPSocketTest::abort()
{
    if (m_socket)
        m_socket->disconnect(this);
    deleteLater();
}
