#include "Networking/XMPP/XMPPCertificateCheck.h"

#include <gloox/gloox.h>

#include <QStringList>

bool XMPPCertificateCheck::accepts(const gloox::CertInfo& info)
{
    // The status holds the system store's verdict on the chain and the host-name check.
    return info.status == gloox::CertOk;
}

QString XMPPCertificateCheck::describe(const gloox::CertInfo& info)
{
    static const struct {
        int flag;
        const char* text;
    } reasons[] = {
        {gloox::CertInvalid, "not trusted"},
        {gloox::CertSignerUnknown, "unknown signer"},
        {gloox::CertRevoked, "revoked"},
        {gloox::CertExpired, "expired"},
        {gloox::CertNotActive, "not yet valid"},
        {gloox::CertWrongPeer, "names another host"},
        {gloox::CertSignerNotCa, "signer is no CA"},
    };
    QStringList found;
    for (const auto& reason : reasons) {
        if (info.status & reason.flag)
            found << QString::fromLatin1(reason.text);
    }
    return QStringLiteral("subject \"%1\" issuer \"%2\": %3")
        .arg(QString::fromStdString(info.server), QString::fromStdString(info.issuer),
             found.isEmpty() ? QStringLiteral("ok") : found.join(QStringLiteral(", ")));
}
