#pragma once

#include "Networking/NetTests/HTTPProbeTest.h"

#include <QDnsLookup>
#include <QPointer>

// Does name resolution work: a lookup of the host, of IPv4 addresses unless another record type
// is asked for. When the lookup fails but a proxy applies to the host, resolving is the proxy's
// business: a GET of the host through the proxy decides instead.
class SHIPWORKS_AUTOTEST_EXPORT DNSTest : public HTTPProbeTest {
    Q_OBJECT
public:
    DNSTest(const QString& name, const QString& host, QDnsLookup::Type type = QDnsLookup::A);

    void start() override;
    // The lookup's answer no longer reaches the test; a running probe ends and reports "error".
    void abort() override;

private:
    void lookupFinished();
    bool proxyApplies() const;

    QString m_host;
    QDnsLookup::Type m_type;
    QPointer<QDnsLookup> m_lookup;
};
