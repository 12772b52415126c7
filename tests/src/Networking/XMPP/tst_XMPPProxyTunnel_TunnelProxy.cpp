/*
 * Accepts proxy connections on a loopback port, tells from the first byte whether a client speaks
 * SOCKS5 or HTTP, and relays bytes both ways to the target it asked for. Each read goes through
 * readRequest(), which passes the collected bytes to one of two handlers until that handler has
 * settled the request; open() then records it and connects to the target. The state of a
 * connection lives in dynamic properties of its client socket and goes away with it. All of it
 * runs on signals, so nothing moves without an event loop.
 */
#include "tst_XMPPProxyTunnel_TunnelProxy.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QtEndian>

namespace {
const char* const bufferProperty = "tunnelBuffer";
const char* const stageProperty = "tunnelStage";

bool isLoopback(const QString& host)
{
    // The name is matched as text because QHostAddress parses only literal addresses; another name
    // gives a null address, which is not loopback.
    return host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
}
} // namespace

bool TunnelProxy::listen()
{
    connect(&m_server, &QTcpServer::newConnection, this, &TunnelProxy::accept);
    // Port 0 lets the system pick a free port, which port() then reports.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

void TunnelProxy::accept()
{
    // One signal can stand for several waiting clients, so the queue is emptied.
    while (QTcpSocket* client = m_server.nextPendingConnection()) {
        client->setParent(this);
        connect(client, &QTcpSocket::readyRead, this, [this, client] { readRequest(client); });
        // This also deletes the upstream socket, which open() makes a child of the client.
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }
}

void TunnelProxy::readRequest(QTcpSocket* client)
{
    // A request can arrive in pieces, so the bytes not yet consumed go in front of the new ones.
    QByteArray buffer = client->property(bufferProperty).toByteArray() + client->readAll();
    client->setProperty(bufferProperty, buffer);
    if (buffer.isEmpty())
        return;
    // The first byte tells the protocol; later reads continue it.
    if (!client->property("tunnelSocks").isValid())
        client->setProperty("tunnelSocks", buffer.at(0) == 5);
    const bool done = client->property("tunnelSocks").toBool() ? handleSocks(client) : handleHttp(client);
    // A settled request ends this reader; otherwise it would take the tunnel's bytes before the
    // relay in open() could.
    if (done)
        disconnect(client, &QTcpSocket::readyRead, this, nullptr);
}

bool TunnelProxy::handleHttp(QTcpSocket* client)
{
    const QByteArray buffer = client->property(bufferProperty).toByteArray();
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QList<QByteArray> request = lines.first().trimmed().split(' ');
    Tunnel tunnel{"http", QString(), QByteArray()};
    for (const QByteArray& line : lines) {
        if (line.toLower().startsWith("proxy-authorization:"))
            tunnel.credentials = line.mid(line.indexOf(':') + 1).trimmed();
    }
    if (request.size() < 2 || request.first() != "CONNECT") {
        client->disconnectFromHost();
        return true;
    }
    // What follows the headers already belongs to the tunnel and waits in the buffer for open() to
    // forward it.
    client->setProperty(bufferProperty, buffer.mid(end + 4));
    tunnel.target = QString::fromLatin1(request.at(1));
    const int colon = tunnel.target.lastIndexOf(QLatin1Char(':'));
    // For "localhost:5281" the last colon is at index 9, which gives the host "localhost" and the
    // port 5281.
    open(client, tunnel, tunnel.target.left(colon), quint16(tunnel.target.mid(colon + 1).toUInt()),
         "HTTP/1.1 200 Connection established\r\n\r\n");
    return true;
}

// Goes through as many stages as the bytes allow in one call and returns false to wait for more.
// The stage and the unconsumed bytes are stored on the socket, so the next call resumes where this
// one stopped.
bool TunnelProxy::handleSocks(QTcpSocket* client)
{
    QByteArray buffer = client->property(bufferProperty).toByteArray();
    int stage = client->property(stageProperty).toInt();
    auto consume = [&](int count) {
        buffer.remove(0, count);
        client->setProperty(bufferProperty, buffer);
    };
    if (stage == 0) { // greeting: version, method count, methods
        if (buffer.size() < 2 || buffer.size() < 2 + quint8(buffer.at(1)))
            return false;
        const bool password = buffer.mid(2, quint8(buffer.at(1))).contains('\x02');
        consume(2 + quint8(buffer.at(1)));
        client->write(password ? QByteArray("\x05\x02", 2) : QByteArray("\x05\x00", 2));
        stage = password ? 1 : 2;
        client->setProperty(stageProperty, stage);
    }
    QByteArray credentials = client->property("tunnelCredentials").toByteArray();
    if (stage == 1) { // user name and password
        if (buffer.size() < 2)
            return false;
        // With "user" and "pw" the message is 1, 4, "user", 2, "pw": the password length is at
        // index 6 and the whole takes 3 + 4 + 2 = 9 bytes.
        const int userLength = quint8(buffer.at(1));
        if (buffer.size() < 3 + userLength || buffer.size() < 3 + userLength + quint8(buffer.at(2 + userLength)))
            return false;
        const int passwordLength = quint8(buffer.at(2 + userLength));
        credentials = buffer.mid(2, userLength) + ':' + buffer.mid(3 + userLength, passwordLength);
        client->setProperty("tunnelCredentials", credentials);
        consume(3 + userLength + passwordLength);
        client->write(QByteArray("\x01\x00", 2));
        stage = 2;
        client->setProperty(stageProperty, stage);
    }
    if (stage == 2) { // connect request: 5 1 0 type address port
        if (buffer.size() < 5)
            return false;
        QString host;
        int length = 0;
        if (buffer.at(3) == 3) {
            const int nameLength = quint8(buffer.at(4));
            length = 5 + nameLength + 2;
            if (buffer.size() < length)
                return false;
            host = QString::fromLatin1(buffer.mid(5, nameLength));
        } else if (buffer.at(3) == 1) {
            length = 4 + 4 + 2;
            if (buffer.size() < length)
                return false;
            host = QHostAddress(qFromBigEndian<quint32>(buffer.constData() + 4)).toString();
        } else {
            client->disconnectFromHost();
            return true;
        }
        // The port is the last two bytes: for the name "localhost" the length is 5 + 9 + 2 = 16
        // and the port starts at 14; for an IPv4 address they are 10 and 8.
        const quint16 port = qFromBigEndian<quint16>(buffer.constData() + length - 2);
        consume(length);
        const Tunnel tunnel{"socks5", host + QLatin1Char(':') + QString::number(port), credentials};
        open(client, tunnel, host, port, QByteArray("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        return true;
    }
    return false;
}

void TunnelProxy::open(QTcpSocket* client, const Tunnel& tunnel, const QString& host, quint16 port,
                       const QByteArray& reply)
{
    // Recorded before the loopback check, so a target that is turned away is listed too.
    tunnels.append(tunnel);
    if (!isLoopback(host)) {
        client->disconnectFromHost();
        return;
    }
    auto* upstream = new QTcpSocket(client);
    connect(upstream, &QTcpSocket::connected, client, [client, upstream, reply] {
        client->setProperty("tunnelOpen", true);
        client->write(reply);
        const QByteArray early = client->property(bufferProperty).toByteArray();
        if (!early.isEmpty())
            upstream->write(early);
        QObject::connect(client, &QTcpSocket::readyRead, upstream, [client, upstream] { upstream->write(client->readAll()); });
        QObject::connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
        // Bytes that came while the upstream was connecting found no reader; without this they
        // would wait for the client's next packet.
        if (client->bytesAvailable())
            upstream->write(client->readAll());
    });
    connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
    connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
    // A target that refuses: the proxy's own refusal, then the end.
    const QByteArray refusal = tunnel.protocol == "http" ? QByteArray("HTTP/1.1 403 Forbidden\r\n\r\n")
                                                         : QByteArray("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    // This signal also comes when the target closes an open tunnel; "tunnelOpen" then keeps the
    // refusal out of the tunnelled data.
    connect(upstream, &QTcpSocket::errorOccurred, client, [client, upstream, refusal] {
        if (upstream->state() != QAbstractSocket::ConnectedState && !client->property("tunnelOpen").toBool())
            client->write(refusal);
        client->disconnectFromHost();
    });
    upstream->connectToHost(host == QLatin1String("localhost") ? QStringLiteral("127.0.0.1") : host, port);
}
