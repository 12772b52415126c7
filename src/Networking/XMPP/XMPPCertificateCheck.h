#pragma once

#include "utils/shipworks_global.h"

#include <QString>

namespace gloox {
struct CertInfo;
}

// The one rule for the XMPP server's certificates, on the stream's STARTTLS and on the HTTPS
// under BOSH alike: accepted only when the system trusts its chain, it is valid now, and it
// names the host it was checked against (the TLS layer checks the name it was given).
class SHIPWORKS_AUTOTEST_EXPORT XMPPCertificateCheck {
public:
    static bool accepts(const gloox::CertInfo& info);
    // The reasons of a refusal, for the log.
    static QString describe(const gloox::CertInfo& info);
};
