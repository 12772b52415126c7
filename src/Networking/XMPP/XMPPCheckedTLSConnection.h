#pragma once

#include <gloox/connectiontls.h>

#include <string>

// TLS under the BOSH connection. gloox's own TLS connection accepts any certificate; this one
// checks the peer's certificate against the system's trust and the expected host name, closes
// the connection when the check fails, and makes further connections (BOSH opens more than one)
// with the same check.
class XMPPCheckedTLSConnection : public gloox::ConnectionTLS {
public:
    XMPPCheckedTLSConnection(gloox::ConnectionDataHandler* handler, gloox::ConnectionBase* connection,
                             const gloox::LogSink& log, const std::string& expectedHost);

    gloox::ConnectionBase* newInstance() const override;
    void handleHandshakeResult(const gloox::TLSBase* tls, bool success, gloox::CertInfo& certinfo) override;

protected:
    gloox::TLSBase* getTLSBase(gloox::TLSHandler* handler, const std::string server) override;

private:
    std::string m_expectedHost;
};
