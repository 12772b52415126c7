#pragma once

#include <QNetworkProxy>
#include <QString>

namespace gloox {
class ConnectionBase;
class ConnectionDataHandler;
class LogSink;
}

// The proxy a connection attempt goes through, and the tunnel that carries it.
class XMPPProxyTunnel {
public:
    // The application's proxy, or when there is none the system's choice for a TCP
    // connection to host and port.
    static QNetworkProxy resolve(const QString& host, int port);
    // SOCKS5 or HTTP CONNECT over the connection (which reaches the proxy) to host and port;
    // any other proxy type returns the connection itself. The tunnel reports to handler.
    static gloox::ConnectionBase* wrap(gloox::ConnectionBase* connection, const QNetworkProxy& proxy,
                                       const QString& host, int port, gloox::ConnectionDataHandler* handler,
                                       const gloox::LogSink& log);
    // Where the TCP connection goes: the proxy when one applies, else host and port.
    static QString connectHost(const QNetworkProxy& proxy, const QString& host);
    static int connectPort(const QNetworkProxy& proxy, int port);
};
