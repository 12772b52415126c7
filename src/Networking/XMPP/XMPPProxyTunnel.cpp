/*
 * Settles how a connection attempt gets through a proxy: one is picked for the target, the TCP
 * connection is pointed at it, and a tunnel is laid over that connection. The same proxy value
 * must serve all these steps, or the socket would reach one place while the tunnel expects
 * another.
 */
#include "Networking/XMPP/XMPPProxyTunnel.h"

#include <gloox/connectionhttpproxy.h>
#include <gloox/connectionsocks5proxy.h>

#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>

QNetworkProxy XMPPProxyTunnel::resolve(const QString& host, int port)
{
    QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    if (proxy.type() != QNetworkProxy::NoProxy)
        return proxy;
    const QList<QNetworkProxy> system = QNetworkProxyFactory::systemProxyForQuery(
        QNetworkProxyQuery(host, port, QString(), QNetworkProxyQuery::TcpSocket));
    // Qt lists the proxies by preference; only the first is used, with no fallback to the others.
    return system.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : system.first();
}

namespace {
bool usesTunnel(const QNetworkProxy& proxy)
{
    // Must name the same types that wrap() builds a tunnel for.
    return proxy.type() == QNetworkProxy::Socks5Proxy || proxy.type() == QNetworkProxy::HttpProxy;
}
} // namespace

QString XMPPProxyTunnel::connectHost(const QNetworkProxy& proxy, const QString& host)
{
    return usesTunnel(proxy) ? proxy.hostName() : host;
}

int XMPPProxyTunnel::connectPort(const QNetworkProxy& proxy, int port)
{
    // With an HTTP proxy on port 3128 and a target port of 5222 this gives 3128; wrap() still
    // needs the 5222.
    return usesTunnel(proxy) ? proxy.port() : port;
}

gloox::ConnectionBase* XMPPProxyTunnel::wrap(gloox::ConnectionBase* connection, const QNetworkProxy& proxy,
                                             const QString& host, int port, gloox::ConnectionDataHandler* handler,
                                             const gloox::LogSink& log)
{
    const std::string target = host.toStdString();
    if (proxy.type() == QNetworkProxy::Socks5Proxy) {
        // The tunnel owns the connection from here and deletes it with itself, so the caller keeps
        // only the returned pointer.
        auto* tunnel = new gloox::ConnectionSOCKS5Proxy(handler, connection, log, target, port, false);
        tunnel->setProxyAuth(proxy.user().toStdString(), proxy.password().toStdString());
        return tunnel;
    }
    if (proxy.type() == QNetworkProxy::HttpProxy) {
        auto* tunnel = new gloox::ConnectionHTTPProxy(handler, connection, log, target, port);
        tunnel->setProxyAuth(proxy.user().toStdString(), proxy.password().toStdString());
        return tunnel;
    }
    return connection;
}
