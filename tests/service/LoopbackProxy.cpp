/*
 * Accepts client connections, reads the proxy handshake or request head, and then copies bytes
 * both ways between the client and a server on loopback. Each connection has a Link whose step
 * decides what take() does with arriving bytes: takeHttp() or takeSocks() parses them until open()
 * switches to piping or refuse() ends the exchange. Socket signals drive all of it in one thread,
 * so Links and counters need no lock. Routes are looked up when a tunnel request arrives, so they
 * should be set before clients connect.
 */
#include "LoopbackProxy.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QUrl>

#include <cstring>

struct LoopbackProxy::Link {
    enum class Step { Head, Greeting, Login, Request, Piping, Over };

    // Both pointers turn null when their socket is deleted; server is also null until open() has
    // run.
    QPointer<QTcpSocket> client;
    QPointer<QTcpSocket> server;
    QByteArray pending; // from the client, not yet handled
    Step step = Step::Head;
};

LoopbackProxy::LoopbackProxy(Kind kind, const QString& user, const QString& password)
    : m_kind(kind), m_user(user.toUtf8()), m_password(password.toUtf8())
{
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackProxy::accept);
}

LoopbackProxy::~LoopbackProxy()
{
    for (auto& link : m_links) {
        for (QTcpSocket* socket : {link->client.data(), link->server.data()}) {
            if (socket) {
                // Cutting the signals first keeps abort() from running the disconnected handlers,
                // which use the Link being torn down.
                socket->disconnect(this);
                socket->abort();
                delete socket;
            }
        }
    }
}

void LoopbackProxy::route(const QByteArray& host, quint16 port)
{
    // Stored in lower case because takeHttp() lowers the requested host before the lookup.
    m_routes.insert(host.toLower(), port);
}

bool LoopbackProxy::listen()
{
    // Port 0 lets the system pick a free port, which port() then reports.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

void LoopbackProxy::accept()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        // Without a parent the socket is not deleted along with m_server; the destructor above
        // deletes it instead.
        socket->setParent(nullptr);
        m_links.push_back(std::make_unique<Link>());
        // The handlers below keep this raw pointer. It stays valid when the vector grows because
        // the Link itself is on the heap, and Links are not removed before the proxy is destroyed.
        Link* link = m_links.back().get();
        link->client = socket;
        link->step = m_kind == Kind::Http ? Link::Step::Head : Link::Step::Greeting;
        connect(socket, &QIODevice::readyRead, this, [this, link]() { take(*link); });
        connect(socket, &QAbstractSocket::disconnected, this, [link]() {
            if (link->server)
                link->server->disconnectFromHost();
        });
    }
}

void LoopbackProxy::take(Link& link)
{
    if (!link.client)
        return;
    if (link.step == Link::Step::Piping) {
        pipe(link.client, link.server);
        return;
    }
    if (link.step == Link::Step::Over) {
        link.client->readAll();
        return;
    }
    link.pending += link.client->readAll();
    // One read may hold several SOCKS messages, so parsing goes on until a step needs more bytes,
    // or the link is piping or over.
    while (link.step != Link::Step::Piping && link.step != Link::Step::Over) {
        const bool progressed = m_kind == Kind::Http ? takeHttp(link) : takeSocks(link);
        if (!progressed)
            break;
    }
}

bool LoopbackProxy::credentialsMatch(const QByteArray& user, const QByteArray& password) const
{
    // An empty configured user name turns the check off, whatever the client sent.
    return m_user.isEmpty() || (user == m_user && password == m_password);
}

bool LoopbackProxy::takeHttp(Link& link)
{
    // An incomplete head stays in pending, and the next readyRead tries again with more bytes.
    const int end = link.pending.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    const QList<QByteArray> lines = link.pending.left(end).split('\n');
    // Body bytes that arrived with the head have already left the socket's buffer, so they must be
    // passed on explicitly.
    const QByteArray rest = link.pending.mid(end + 4);
    link.pending.clear();
    const QByteArray first = lines.value(0).trimmed();
    // Recorded before the credentials are checked, so refused requests show up in firstLines()
    // too.
    m_firstLines << first;

    QByteArray user;
    QByteArray password;
    QByteArray forwardedHead;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        const QByteArray name = line.left(colon).trimmed().toLower();
        if (name == "proxy-authorization") {
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (value.startsWith("Basic ")) {
                const QByteArray pair = QByteArray::fromBase64(value.mid(6));
                // The first colon separates the two, so a password may contain colons: "u:a:b"
                // gives user "u" and password "a:b".
                user = pair.left(pair.indexOf(':'));
                password = pair.mid(pair.indexOf(':') + 1);
            }
        } else if (!name.startsWith("proxy-") && name != "connection") {
            // Headers meant for the proxy itself stop here, and the client's Connection header is
            // dropped because the new head below sets its own.
            forwardedHead += line + "\r\n";
        }
    }
    if (!credentialsMatch(user, password)) {
        refuse(link, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"loopback\"\r\n"
                     "Content-Length: 0\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n");
        return false;
    }

    const QList<QByteArray> words = first.split(' ');
    if (words.value(0) == "CONNECT") {
        const QByteArray authority = words.value(1);
        // The last colon marks the port, so an IPv6 authority such as "[::1]:443" still splits
        // into "[::1]" and 443.
        const QByteArray host = authority.left(authority.lastIndexOf(':')).toLower();
        quint16 port = static_cast<quint16>(authority.mid(authority.lastIndexOf(':') + 1).toUInt());
        // With no routes the named port is used as it is. With "example.test" routed to 5000, a
        // CONNECT to example.test:443 goes to 5000 and one to another host gets 403.
        if (!m_routes.isEmpty()) {
            if (!m_routes.contains(host)) {
                refuse(link, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return false;
            }
            port = m_routes.value(host);
        }
        open(link, port, "HTTP/1.1 200 Connection established\r\n\r\n", rest);
        return true;
    }
    // One request per connection: the server is told to close after its answer, and so the
    // client's next request comes on a new connection, through here again.
    const QUrl url(QString::fromLatin1(words.value(1)));
    const QByteArray head = words.value(0) + ' ' + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) + ' '
                            + words.value(2) + "\r\n" + forwardedHead + "Connection: close\r\n\r\n";
    open(link, static_cast<quint16>(url.port(80)), QByteArray(), head + rest);
    return true;
}

// Handles one SOCKS5 message per call and returns true when the next may follow. False means that
// bytes are missing or the client was refused; an incomplete message is left in pending untouched.
bool LoopbackProxy::takeSocks(Link& link)
{
    QByteArray& in = link.pending;
    switch (link.step) {
    case Link::Step::Greeting: {
        // The second byte counts the methods that follow, so 05 01 00 is complete at 3 bytes. The
        // cast to uchar keeps counts above 127 from turning negative.
        if (in.size() < 2 || in.size() < 2 + static_cast<uchar>(in.at(1)))
            return false;
        const QByteArray methods = in.mid(2, static_cast<uchar>(in.at(1)));
        in.remove(0, 2 + methods.size());
        // Method 0 is "no authentication" and 2 is "user name and password"; the client must have
        // offered the one this proxy needs.
        const char wanted = m_user.isEmpty() ? 0x00 : 0x02;
        if (!methods.contains(wanted)) {
            refuse(link, QByteArray("\x05\xff", 2));
            return false;
        }
        link.client->write(QByteArray("\x05", 1) + wanted);
        link.step = m_user.isEmpty() ? Link::Step::Request : Link::Step::Login;
        return true;
    }
    case Link::Step::Login: {
        if (in.size() < 2)
            return false;
        const int userSize = static_cast<uchar>(in.at(1));
        // The first test must come first: it guarantees that the password's length byte can be
        // read. With a one-letter name and password the message is 3 + 1 + 1 = 5 bytes.
        if (in.size() < 3 + userSize || in.size() < 3 + userSize + static_cast<uchar>(in.at(2 + userSize)))
            return false;
        const QByteArray user = in.mid(2, userSize);
        const int passwordSize = static_cast<uchar>(in.at(2 + userSize));
        const QByteArray password = in.mid(3 + userSize, passwordSize);
        in.remove(0, 3 + userSize + passwordSize);
        if (!credentialsMatch(user, password)) {
            refuse(link, QByteArray("\x01\x01", 2));
            return false;
        }
        link.client->write(QByteArray("\x01\x00", 2));
        link.step = Link::Step::Request;
        return true;
    }
    case Link::Step::Request: {
        if (in.size() < 5)
            return false;
        const char type = in.at(3);
        // A host name is preceded by its length byte, which counts as part of the address:
        // "a.test" gives 7, so the port is at offsets 11 and 12. The wait for 5 bytes above makes
        // that length byte readable.
        const int addressSize = type == 0x01 ? 4 : type == 0x04 ? 16 : 1 + static_cast<uchar>(in.at(4));
        if (in.size() < 4 + addressSize + 2)
            return false;
        QByteArray host;
        if (type == 0x03) {
            host = in.mid(5, addressSize - 1);
        } else if (type == 0x04) {
            Q_IPV6ADDR address;
            std::memcpy(address.c, in.constData() + 4, 16);
            host = QHostAddress(address).toString().toLatin1();
        } else {
            quint32 address = 0;
            for (int i = 0; i < 4; ++i)
                address = (address << 8) | static_cast<uchar>(in.at(4 + i));
            host = QHostAddress(address).toString().toLatin1();
        }
        // The port comes high byte first: 01 BB is 443.
        const quint16 port = static_cast<quint16>((static_cast<uchar>(in.at(4 + addressSize)) << 8)
                                                  | static_cast<uchar>(in.at(5 + addressSize)));
        const QByteArray rest = in.mid(6 + addressSize);
        in.clear();
        m_firstLines << "SOCKS5 CONNECT " + host + ':' + QByteArray::number(port);
        // The host is recorded but not used to connect. The success reply, with its bound address
        // and port left at zero, is held back until the server connection stands.
        open(link, port, QByteArray("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10), rest);
        return true;
    }
    default:
        return false;
    }
}

void LoopbackProxy::refuse(Link& link, const QByteArray& answer)
{
    ++m_refused;
    // Set before writing, so that take() discards whatever else the client sends.
    link.step = Link::Step::Over;
    link.pending.clear();
    link.client->write(answer);
    // An HTTP client may still be sending its body: the rest is taken and dropped until the
    // client has read the answer and goes, as a server lingers before it closes. Closing at once
    // would reset the connection and could destroy the answer on its way.
    if (m_kind == Kind::Socks5)
        link.client->disconnectFromHost();
}

// Starts the connection to the server. Once it stands, greeting goes to the client and first to
// the server; until then both wait in the handler, which copies them because it runs after this
// call has returned.
void LoopbackProxy::open(Link& link, quint16 port, const QByteArray& greeting, const QByteArray& first)
{
    link.step = Link::Step::Piping;
    auto* server = new QTcpSocket;
    // With the proxy set as the application's proxy, its own way out must not lead back into it.
    server->setProxy(QNetworkProxy::NoProxy);
    link.server = server;
    Link* raw = &link;
    connect(server, &QAbstractSocket::connected, this, [this, raw, greeting, first]() {
        if (!raw->client)
            return;
        // The greeting must precede any server bytes, or the client would take tunnel data for the
        // proxy's answer.
        if (!greeting.isEmpty())
            raw->client->write(greeting);
        m_forwarded += first.size();
        raw->server->write(first);
        // Fetches what the client sent while the server was still connecting.
        pipe(raw->client, raw->server);
    });
    connect(server, &QIODevice::readyRead, this, [this, raw]() { pipe(raw->server, raw->client); });
    connect(server, &QAbstractSocket::disconnected, this, [raw]() {
        if (raw->client)
            raw->client->disconnectFromHost();
    });
    connect(server, &QAbstractSocket::errorOccurred, this, [raw](QAbstractSocket::SocketError error) {
        // A server that closes normally is left to the disconnected handler, which lets written
        // bytes drain first. Other errors, such as a refused connection, may come without a
        // disconnected signal, so the client is dropped here instead of waiting forever.
        if (error != QAbstractSocket::RemoteHostClosedError && raw->client)
            raw->client->abort();
    });
    server->connectToHost(QHostAddress::LocalHost, port);
}

void LoopbackProxy::pipe(QTcpSocket* from, QTcpSocket* to)
{
    // Returning before readAll() leaves the bytes in the source socket's buffer, so nothing is
    // lost while the server is connecting.
    if (!from || !to || to->state() != QAbstractSocket::ConnectedState)
        return;
    const QByteArray bytes = from->readAll();
    to->write(bytes);
    // Only bytes read from a client socket count as forwarded; answers from the server match no
    // Link's client.
    for (const auto& link : m_links) {
        if (link->client == from)
            m_forwarded += bytes.size();
    }
}
