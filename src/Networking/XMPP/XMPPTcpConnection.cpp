/*
 * Sends data over a gloox TCP socket and carries a write error over to the receive side. send()
 * loops until the whole buffer is out; on an error failWrite() sets a flag, which recv() turns
 * into a single handleDisconnect() with ConnIoError. Until recv(), connect() or disconnect()
 * clears that flag, further sends fail without touching the socket. The failure count is not reset
 * with it.
 */
#include "Networking/XMPP/XMPPTcpConnection.h"

#include "Networking/XMPP/XMPPGlooxLog.h"

#include <gloox/connectiondatahandler.h>

#include <QDebug>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

XMPPTcpConnection::XMPPTcpConnection(gloox::ConnectionDataHandler* handler, const gloox::LogSink& log,
                                     const std::string& server, int port, WriteFailuresPtr failures)
    : gloox::ConnectionTCPClient(handler, log, server, port)
    , m_failures(failures ? std::move(failures) : std::make_shared<WriteFailures>())
{
}

XMPPTcpConnection::XMPPTcpConnection(const gloox::LogSink& log, const std::string& server, int port,
                                     WriteFailuresPtr failures)
    : gloox::ConnectionTCPClient(log, server, port)
    , m_failures(failures ? std::move(failures) : std::make_shared<WriteFailures>())
{
}

gloox::ConnectionBase* XMPPTcpConnection::newInstance() const
{
    // Handing m_failures on keeps both connections on one counter; a null pointer would make the
    // constructor start a separate one.
    return new XMPPTcpConnection(m_handler, m_logInstance, m_server, m_port, m_failures);
}

gloox::ConnectionError XMPPTcpConnection::connect()
{
    m_writeFailed = false;
    return gloox::ConnectionTCPClient::connect();
}

void XMPPTcpConnection::disconnect()
{
    // The client's own disconnect reports itself; nothing is left to report afterwards.
    m_writeFailed = false;
    gloox::ConnectionTCPClient::disconnect();
}

gloox::ConnectionError XMPPTcpConnection::recv(int timeout)
{
    if (!m_writeFailed)
        return gloox::ConnectionTCPClient::recv(timeout);
    // Reported once, as a failed read would be.
    m_writeFailed = false;
    if (m_handler)
        m_handler->handleDisconnect(this, gloox::ConnIoError);
    return gloox::ConnIoError;
}

bool XMPPTcpConnection::send(const std::string& data)
{
    // Error 0 counts this lost write too, but logs nothing.
    if (m_writeFailed)
        return failWrite(0);
    m_sendMutex.lock();
    // An empty buffer or a missing socket returns false without counting as a write failure.
    if (data.empty() || m_socket < 0) {
        m_sendMutex.unlock();
        return false;
    }
    size_t done = 0;
    int error = 0;
    // A socket may take only part: of 10 bytes with 4 sent, the next round sends 6 from offset 4.
    while (done < data.size()) {
        // No SIGPIPE for a peer that has gone: the error comes back here instead.
        const ssize_t sent = ::send(m_socket, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0) {
            // A return of 0 sets no errno, so EPIPE stands in; failWrite() would not log a 0.
            error = sent < 0 ? errno : EPIPE;
            break;
        }
        done += size_t(sent);
    }
    m_totalBytesOut += long(done);
    // Shut down but not closed, so the descriptor stays valid for the receive side.
    if (done < data.size())
        ::shutdown(m_socket, SHUT_RDWR);
    m_sendMutex.unlock();
    return done == data.size() || failWrite(error);
}

bool XMPPTcpConnection::failWrite(int error)
{
    if (!m_writeFailed && error)
        qCDebug(lcXmpp).noquote() << "XMPPTcpConnection: write failed," << QString::fromLocal8Bit(std::strerror(error));
    m_writeFailed = true;
    ++m_failures->count;
    return false;
}
