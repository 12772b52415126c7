#include "Networking/XMPP/XMPPLazyTLS.h"

#include <gloox/tlsdefault.h>

XMPPLazyTLS::XMPPLazyTLS(gloox::TLSHandler* handler, const std::string& server)
    : gloox::TLSBase(handler, server)
    , m_tls(std::make_unique<gloox::TLSDefault>(handler, server, gloox::TLSDefault::VerifyingClient))
{
}

XMPPLazyTLS::~XMPPLazyTLS() = default;

void XMPPLazyTLS::cleanUpIfPending()
{
    if (!m_cleanupPending)
        return;
    m_cleanupPending = false;
    m_tls->cleanup();
}

bool XMPPLazyTLS::init(const std::string& clientKey, const std::string& clientCerts, const gloox::StringList& cacerts)
{
    // gloox's cleanup ends in an init without a client certificate or extra authorities: a second
    // init on top would make a new session over the one just made, which nothing then frees. A
    // failure of that init shows as a failed handshake.
    const bool plain = clientKey.empty() && clientCerts.empty() && cacerts.empty();
    if (m_cleanupPending && plain) {
        cleanUpIfPending();
        return true;
    }
    cleanUpIfPending();
    return m_tls->init(clientKey, clientCerts, cacerts);
}

bool XMPPLazyTLS::encrypt(const std::string& data)
{
    cleanUpIfPending();
    return m_tls->encrypt(data);
}

int XMPPLazyTLS::decrypt(const std::string& data)
{
    cleanUpIfPending();
    return m_tls->decrypt(data);
}

void XMPPLazyTLS::cleanup()
{
    m_cleanupPending = true;
}

bool XMPPLazyTLS::handshake()
{
    cleanUpIfPending();
    return m_tls->handshake();
}

bool XMPPLazyTLS::isSecure() const
{
    // What a cleaned-up session says.
    return !m_cleanupPending && m_tls->isSecure();
}

bool XMPPLazyTLS::hasChannelBinding() const
{
    return m_tls->hasChannelBinding();
}

const std::string XMPPLazyTLS::channelBinding() const
{
    return m_tls->channelBinding();
}

void XMPPLazyTLS::setCACerts(const gloox::StringList& cacerts)
{
    m_tls->setCACerts(cacerts);
}

const gloox::CertInfo& XMPPLazyTLS::fetchTLSInfo() const
{
    return m_tls->fetchTLSInfo();
}

void XMPPLazyTLS::setClientCert(const std::string& clientKey, const std::string& clientCerts)
{
    m_tls->setClientCert(clientKey, clientCerts);
}
