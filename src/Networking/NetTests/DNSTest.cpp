/*
 * Resolves a host name and, if that fails behind a proxy, lets an HTTPS GET decide. start creates
 * the lookup, and lookupFinished either reports the result or hands over to the inherited probe.
 */
#include "Networking/NetTests/DNSTest.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QNetworkRequest>
#include <QUrl>

DNSTest::DNSTest(const QString& name, const QString& host, QDnsLookup::Type type)
    : HTTPProbeTest(name), m_host(host), m_type(type)
{
}

void DNSTest::start()
{
    // The lookup stays set after it has finished, so a second start does nothing.
    if (m_lookup)
        return;
    NetworkTest::start();
    m_lookup = new QDnsLookup(m_type, m_host, this);
    connect(m_lookup, &QDnsLookup::finished, this, &DNSTest::lookupFinished);
    m_lookup->lookup();
}

void DNSTest::abort()
{
    // Disconnected first, so that a late answer cannot report a result or start a probe after the
    // abort.
    if (m_lookup)
        m_lookup->disconnect(this);
    HTTPProbeTest::abort();
}

void DNSTest::lookupFinished()
{
    if (m_lookup->error() == QDnsLookup::NoError) {
        emitFinished(true);
        return;
    }
    qCDebug(lcNetCheck) << "DNSTest::lookupFinished: lookup failed:" << m_lookup->errorString();
    if (proxyApplies())
        get(QNetworkRequest(QUrl(QStringLiteral("https://") + m_host)));
    else
        emitFinished(false);
}

bool DNSTest::proxyApplies() const
{
    if (QNetworkProxy::applicationProxy().type() != QNetworkProxy::NoProxy)
        return true;
    // The application proxy was checked first; of the system's proxies only the first in the list
    // counts.
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(QUrl(QStringLiteral("https://") + m_host)));
    return !proxies.isEmpty() && proxies.constFirst().type() != QNetworkProxy::NoProxy;
}

