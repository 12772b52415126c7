#include "Networking/XMPP/XMPPCheckedTLSConnection.h"

#include "Networking/XMPP/XMPPCertificateCheck.h"
#include "Networking/XMPP/XMPPGlooxLog.h"
#include "Networking/XMPP/XMPPLazyTLS.h"

#include <QDebug>

XMPPCheckedTLSConnection::XMPPCheckedTLSConnection(gloox::ConnectionDataHandler* handler,
                                                   gloox::ConnectionBase* connection, const gloox::LogSink& log,
                                                   const std::string& expectedHost)
    : gloox::ConnectionTLS(handler, connection, log)
    , m_expectedHost(expectedHost)
{
}

gloox::ConnectionBase* XMPPCheckedTLSConnection::newInstance() const
{
    return new XMPPCheckedTLSConnection(m_handler, m_connection ? m_connection->newInstance() : nullptr, m_log,
                                        m_expectedHost);
}

gloox::TLSBase* XMPPCheckedTLSConnection::getTLSBase(gloox::TLSHandler* handler, const std::string /*server*/)
{
    // The name is checked against the host we meant to reach, whatever a proxy below says.
    return new XMPPLazyTLS(handler, m_expectedHost);
}

void XMPPCheckedTLSConnection::handleHandshakeResult(const gloox::TLSBase* tls, bool success,
                                                     gloox::CertInfo& certinfo)
{
    if (success && !XMPPCertificateCheck::accepts(certinfo)) {
        qCWarning(lcXmpp).noquote() << "XMPPCheckedTLSConnection: certificate refused,"
                                    << XMPPCertificateCheck::describe(certinfo);
        m_state = gloox::StateDisconnected;
        cleanup();
        if (m_handler)
            m_handler->handleDisconnect(this, gloox::ConnTlsFailed);
        return;
    }
    gloox::ConnectionTLS::handleHandshakeResult(tls, success, certinfo);
}
