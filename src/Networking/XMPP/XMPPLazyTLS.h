#pragma once

#include "utils/shipworks_global.h"

#include <gloox/tlsbase.h>

#include <memory>
#include <string>

namespace gloox {
class TLSDefault;
class TLSHandler;
}

// gloox's TLS client, except that a cleanup() is done when the session is next used. gloox's
// own cleanup readies the session for another handshake at once, loading the whole system trust
// store anew; a disconnect cleans up every TLS layer it closes (three over BOSH), and those
// connections are mostly thrown away next.
class SHIPWORKS_AUTOTEST_EXPORT XMPPLazyTLS : public gloox::TLSBase {
public:
    XMPPLazyTLS(gloox::TLSHandler* handler, const std::string& server);
    ~XMPPLazyTLS() override;

    bool init(const std::string& clientKey = gloox::EmptyString, const std::string& clientCerts = gloox::EmptyString,
              const gloox::StringList& cacerts = gloox::StringList()) override;
    bool encrypt(const std::string& data) override;
    int decrypt(const std::string& data) override;
    void cleanup() override;
    bool handshake() override;
    bool isSecure() const override;
    bool hasChannelBinding() const override;
    const std::string channelBinding() const override;
    void setCACerts(const gloox::StringList& cacerts) override;
    const gloox::CertInfo& fetchTLSInfo() const override;
    void setClientCert(const std::string& clientKey, const std::string& clientCerts) override;

private:
    // The cleanup put off, done before the session is used again.
    void cleanUpIfPending();

    std::unique_ptr<gloox::TLSDefault> m_tls;
    bool m_cleanupPending = false;
};
