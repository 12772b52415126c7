#pragma once

#include "HTTPProbeTest.h"

#include <QPointer>

class QDnsLookup;

// Does name resolution work: an IPv4 lookup of the host. When the lookup fails but a proxy
// applies to the host, resolving is the proxy's business: a GET of the host through the proxy
// decides instead.
class SHIPWORKS_EXPORT DNSTest : public HTTPProbeTest {
    Q_OBJECT
public:
    DNSTest(const QString& name, const QString& host);

    void start() override;
    // The lookup's answer no longer reaches the test; a running probe ends and reports "error".
    void abort() override;

protected:
    void replyFinished(QNetworkReply* reply) override;

private:
    void lookupFinished();
    bool proxyApplies() const;

    QString m_host;
    QPointer<QDnsLookup> m_lookup;
};
