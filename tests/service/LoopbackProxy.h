#pragma once

#include <QByteArrayList>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTcpServer>

#include <memory>
#include <vector>

class QTcpSocket;

// A proxy on loopback for tests: HTTP (requests that carry the whole address, and CONNECT
// tunnels) or SOCKS5, asking for a user name and password when it is given one. Whatever host a
// client names, the proxy connects to 127.0.0.1 at the named port: names that resolve nowhere
// reach the local stand-in, and only through the proxy. Records the first line of every request
// ("SOCKS5 CONNECT host:port" for a SOCKS5 request). Works in the thread that made it, whose event
// loop must run.
class LoopbackProxy : public QObject {
public:
    enum class Kind { Http, Socks5 };

    explicit LoopbackProxy(Kind kind, const QString& user = QString(), const QString& password = QString());
    ~LoopbackProxy() override;

    // A tunnel to host (as the client names it, whatever port it asks for) goes to this port on
    // loopback; once a host is routed, tunnels to hosts that are not are refused. For a program
    // that reaches a public host name which stands for a local server.
    void route(const QByteArray& host, quint16 port);

    bool listen();
    quint16 port() const { return m_server.serverPort(); }

    QByteArrayList firstLines() const { return m_firstLines; }
    // Requests turned away for missing or wrong credentials.
    int refused() const { return m_refused; }
    // Bytes that went from clients to servers.
    qint64 forwarded() const { return m_forwarded; }

private:
    struct Link;

    void accept();
    void take(Link& link);
    bool takeHttp(Link& link);
    bool takeSocks(Link& link);
    void refuse(Link& link, const QByteArray& answer);
    void open(Link& link, quint16 port, const QByteArray& greeting, const QByteArray& first);
    void pipe(QTcpSocket* from, QTcpSocket* to);
    bool credentialsMatch(const QByteArray& user, const QByteArray& password) const;

    Kind m_kind;
    QByteArray m_user;
    QByteArray m_password;
    QByteArrayList m_firstLines;
    int m_refused = 0;
    qint64 m_forwarded = 0;
    QHash<QByteArray, quint16> m_routes;
    std::vector<std::unique_ptr<Link>> m_links;
    QTcpServer m_server;
};
