#pragma once

#include <QByteArray>
#include <QObject>
#include <QStringList>
#include <QTcpServer>

class QTcpSocket;

// A small proxy on loopback that speaks HTTP CONNECT and SOCKS5 (without or with a user name
// and password) and tunnels only to loopback targets. It records each tunnel it opened.
class TunnelProxy : public QObject {
    Q_OBJECT
public:
    struct Tunnel {
        QByteArray protocol; // "http" or "socks5"
        QString target;      // host:port as asked
        QByteArray credentials;
    };

    bool listen();
    quint16 port() const { return m_server.serverPort(); }
    QList<Tunnel> tunnels;

private:
    void accept();
    void readRequest(QTcpSocket* client);
    bool handleHttp(QTcpSocket* client);
    bool handleSocks(QTcpSocket* client);
    void open(QTcpSocket* client, const Tunnel& tunnel, const QString& host, quint16 port, const QByteArray& reply);

    QTcpServer m_server;
};
