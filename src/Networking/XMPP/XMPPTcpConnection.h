#pragma once

#include <gloox/connectiontcpclient.h>

#include <memory>
#include <string>

// The TCP connection under every messaging link (stream TLS, BOSH's HTTPS, the proxy tunnels).
// gloox's own connection reports a failed write by tearing the whole link down from inside
// send(), which it is often called from the TLS layer's record write: the TLS session is then
// freed under the write that is still using it. Here a failed write only shuts the socket down,
// counts the failure and returns false; the next receive reports the disconnect on the normal
// path, outside any TLS call.
class XMPPTcpConnection : public gloox::ConnectionTCPClient {
public:
    // Shared by every connection of one client, so that a sender can tell that its write was
    // lost whichever connection BOSH picked.
    struct WriteFailures {
        unsigned long long count = 0;
    };
    using WriteFailuresPtr = std::shared_ptr<WriteFailures>;

    XMPPTcpConnection(gloox::ConnectionDataHandler* handler, const gloox::LogSink& log, const std::string& server,
                      int port, WriteFailuresPtr failures);
    XMPPTcpConnection(const gloox::LogSink& log, const std::string& server, int port, WriteFailuresPtr failures);

    gloox::ConnectionError connect() override;
    gloox::ConnectionError recv(int timeout = -1) override;
    void disconnect() override;
    bool send(const std::string& data) override;
    gloox::ConnectionBase* newInstance() const override;

    bool writeFailed() const { return m_writeFailed; }

private:
    bool failWrite(int error);

    WriteFailuresPtr m_failures;
    bool m_writeFailed = false;
};
