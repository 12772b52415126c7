/*
 * Sends one PUT over a socket driven by signals. start() checks the request, picks a route and
 * connects; connected() writes the head, and sendMore() then tops up the socket from the body each
 * time written bytes leave room. Arriving bytes go through the parser, and a complete answer ends
 * the PUT even if body is left to send. Every ending passes through finish(), whose _done flag
 * makes the first result the one reported and stops the handlers that may still run.
 */
#include "Networking/DataPath/HTTPPutConnection.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QUrl>

#include <algorithm>

namespace {

// toProxy: the socket itself goes to a proxy, so its failures to reach the peer are the proxy's.
QNetworkReply::NetworkError networkError(QAbstractSocket::SocketError error, bool toProxy)
{
    // Only refusal and failed lookup depend on toProxy. With a tunnel the socket knows its proxy
    // and reports the proxy's faults under codes of their own.
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return toProxy ? QNetworkReply::ProxyConnectionRefusedError : QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError:
        return toProxy ? QNetworkReply::ProxyNotFoundError : QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
        return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::ProxyAuthenticationRequiredError:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case QAbstractSocket::ProxyConnectionRefusedError:
        return QNetworkReply::ProxyConnectionRefusedError;
    case QAbstractSocket::ProxyConnectionClosedError:
        return QNetworkReply::ProxyConnectionClosedError;
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return QNetworkReply::ProxyTimeoutError;
    case QAbstractSocket::ProxyNotFoundError:
        return QNetworkReply::ProxyNotFoundError;
    case QAbstractSocket::ProxyProtocolError:
        return QNetworkReply::UnknownProxyError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

} // namespace

// Nothing is checked or opened before start(). A negative length counts as 0, so the head
// announces an empty body and sendMore() reads nothing.
HTTPPutConnection::HTTPPutConnection(const QNetworkRequest& request, QIODevice* body, qint64 length,
                                     const QList<QNetworkProxy>& proxies, Callbacks callbacks)
    : _request(request)
    , _body(body)
    , _length(std::max<qint64>(length, 0))
    , _proxies(proxies)
    , _callbacks(std::move(callbacks))
{
}

HTTPPutConnection::~HTTPPutConnection()
{
    // Disconnecting comes first: abort() can emit signals, and their slots must not run on an
    // object being destroyed.
    if (_socket) {
        _socket->disconnect(this);
        _socket->abort();
    }
}

QByteArray HTTPPutConnection::requestTarget(const QUrl& url)
{
    QUrl copy = url;
    QUrl::FormattingOptions format =
        QUrl::RemoveFragment | QUrl::RemoveUserInfo | QUrl::FullyEncoded | QUrl::RemoveScheme | QUrl::RemoveAuthority;
    if (copy.path().isEmpty())
        copy.setPath(QStringLiteral("/"));
    else
        format |= QUrl::NormalizePathSegments;
    return copy.toEncoded(format);
}

QByteArray HTTPPutConnection::hostHeader(const QUrl& url)
{
    // Names go out in their ASCII form; addresses as they are, IPv6 in brackets.
    const QHostAddress address(url.host());
    QByteArray host = address.isNull() ? QUrl::toAce(url.host()) : url.host().toLatin1();
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        host = '[' + host + ']';
    // The port is named only when it differs from the scheme's default: https on 8443 gives
    // "name:8443", https on 443 just "name".
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
    const int port = url.port(defaultPort);
    if (port != defaultPort)
        host += ':' + QByteArray::number(port);
    return host;
}

QList<QNetworkProxy> HTTPPutConnection::proxiesFor(const QNetworkAccessManager* manager, const QUrl& url)
{
    // In the manager's order of precedence.
    const QNetworkProxyQuery query(url);
    QList<QNetworkProxy> proxies;
    // A factory outranks a fixed proxy. DefaultProxy means that the manager has no setting of its
    // own, so the application's is asked.
    if (manager && manager->proxyFactory())
        proxies = manager->proxyFactory()->queryProxy(query);
    else if (manager && manager->proxy().type() != QNetworkProxy::DefaultProxy)
        proxies << manager->proxy();
    else
        proxies = QNetworkProxyFactory::proxyForQuery(query);
    // chooseRoute() fails on an empty list, so no candidates is turned into an explicit direct
    // connection.
    if (proxies.isEmpty())
        proxies << QNetworkProxy(QNetworkProxy::NoProxy);
    return proxies;
}

// Sets _forward or _tunnel, never both, from the first candidate that fits. It reads _secure, so
// start() must set that first. False means that no candidate can carry the request.
bool HTTPPutConnection::chooseRoute()
{
    // As the manager chooses: plain http may go to any HTTP proxy that takes whole addresses;
    // otherwise only a tunnel will do.
    for (const QNetworkProxy& proxy : _proxies) {
        const QNetworkProxy::ProxyType type = proxy.type();
        if (!_secure && (type == QNetworkProxy::HttpProxy || type == QNetworkProxy::HttpCachingProxy)
            && (proxy.capabilities() & QNetworkProxy::CachingCapability)) {
            _forward = proxy;
            return true;
        }
        // Qt counts NoProxy as able to tunnel, so a direct entry is accepted here and leaves
        // _tunnel at NoProxy. An HTTP proxy met with an https address also lands here and is used
        // through CONNECT.
        if (type != QNetworkProxy::DefaultProxy && proxy.isTransparentProxy()) {
            _tunnel = proxy;
            return true;
        }
    }
    return false;
}

QByteArray HTTPPutConnection::requestHead() const
{
    const QUrl url = _request.url();
    const bool forward = _forward.type() != QNetworkProxy::NoProxy;
    // A proxy is given the whole address.
    const QByteArray target = (forward ? "http://" + hostHeader(url) : QByteArray()) + requestTarget(url);
    QByteArray head = "PUT " + target + " HTTP/1.1\r\nHost: " + hostHeader(url) + "\r\n";
    for (const QByteArray& name : _request.rawHeaderList()) {
        // Both are ours to say: the length is what will be sent.
        if (name.compare("Host", Qt::CaseInsensitive) != 0 && name.compare("Content-Length", Qt::CaseInsensitive) != 0)
            head += name + ": " + _request.rawHeader(name) + "\r\n";
    }
    // Sent unasked with the first request, because no code here answers a proxy's challenge. User
    // "a" with password "b" goes out as "YTpi". For a tunnel the socket itself uses the login held
    // in _tunnel.
    if (forward && !_forward.user().isEmpty()) {
        const QByteArray credentials = (_forward.user() + ':' + _forward.password()).toUtf8();
        head += "Proxy-Authorization: Basic " + credentials.toBase64() + "\r\n";
    }
    head += "Content-Length: " + QByteArray::number(_length) + "\r\n";
    head += "\r\n";
    return head;
}

void HTTPPutConnection::start()
{
    const QUrl url = _request.url();
    _secure = url.scheme() == QLatin1String("https");
    // The checks below can end the PUT at once, so done may be called before start() returns.
    if (!url.isValid() || url.host().isEmpty() || (!_secure && url.scheme() != QLatin1String("http"))) {
        finish(QNetworkReply::ProtocolUnknownError, QStringLiteral("Protocol \"%1\" is unknown").arg(url.scheme()));
        return;
    }
    if (!_body || !_body->isOpen()) {
        finishBodyFault(QStringLiteral("the body cannot be read"));
        return;
    }
    if (!chooseRoute()) {
        finish(QNetworkReply::ProxyNotFoundError, QStringLiteral("No suitable proxy found"));
        return;
    }
    // As a child of this object the socket must be created in the object's own thread, so start()
    // has to run there. Until connectToHostEncrypted() is called it acts as a plain TCP socket.
    _socket = new QSslSocket(this);
    connect(_socket, &QAbstractSocket::errorOccurred, this, &HTTPPutConnection::socketError);
    connect(_socket, &QIODevice::readyRead, this, &HTTPPutConnection::readAnswer);
    connect(_socket, &QIODevice::bytesWritten, this, [this](qint64 written) {
        // The head went first: only what lies beyond it is body.
        _written += written;
        // With a head of 300 bytes and 1000 written, 700 are body. While the head is still going
        // out the difference is negative and counts as 0, so no progress is reported.
        const qint64 body = std::min(std::max<qint64>(0, _written - _headBytes), _length);
        if (body > _sent) {
            _sent = body;
            if (_callbacks.progress)
                _callbacks.progress(_sent);
        }
        sendMore();
    });
    const quint16 port = static_cast<quint16>(url.port(_secure ? 443 : 80));
    if (_forward.type() != QNetworkProxy::NoProxy) {
        // The request line names the server; the connection is the proxy's.
        _socket->setProxy(QNetworkProxy::NoProxy);
        connect(_socket, &QAbstractSocket::connected, this, &HTTPPutConnection::connected);
        _socket->connectToHost(_forward.hostName(), _forward.port());
        return;
    }
    // Never the socket's own lookup: it asks for a raw TCP proxy, not the one for this address.
    _socket->setProxy(_tunnel);
    if (_secure) {
        _socket->setSslConfiguration(_request.sslConfiguration());
        // The head waits for the finished handshake, not for the bare connection. Certificate
        // errors are not ignored, so they end the connection and arrive in socketError().
        connect(_socket, &QSslSocket::encrypted, this, &HTTPPutConnection::connected);
        // Over TLS bytesWritten tells that data was encrypted, not that it left. pendingBytes()
        // also counts the encrypted backlog, so without this signal sending could stop at the
        // limit with nothing to resume it.
        connect(_socket, &QSslSocket::encryptedBytesWritten, this, &HTTPPutConnection::sendMore);
        _socket->connectToHostEncrypted(url.host(), port);
    } else {
        connect(_socket, &QAbstractSocket::connected, this, &HTTPPutConnection::connected);
        _socket->connectToHost(url.host(), port);
    }
}

void HTTPPutConnection::cancel()
{
    finish(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
}

void HTTPPutConnection::connected()
{
    if (_done)
        return;
    const QByteArray head = requestHead();
    // Set before the write, since the bytesWritten handler subtracts it and sendMore() takes a
    // non-zero value as leave to send the body.
    _headBytes = head.size();
    _socket->write(head);
    sendMore();
}

qint64 HTTPPutConnection::pendingBytes() const
{
    // Over TLS data waits twice, first as plain text and then encrypted; counting one queue alone
    // would let the other grow unchecked.
    return _socket->bytesToWrite() + (_secure ? _socket->encryptedBytesToWrite() : 0);
}

void HTTPPutConnection::sendMore()
{
    // The handshake's own bytes already trigger this through encryptedBytesWritten; the body must
    // not go out before the head.
    if (_done || _headBytes == 0)
        return;
    // The limit is tested before a block is added, so the backlog can pass it by up to one block.
    // A length of 2500000 goes as blocks of 1048576, 1048576 and 402848 bytes if each read is
    // full.
    while (_read < _length && pendingBytes() < MaxPendingBytes) {
        QByteArray block(static_cast<int>(std::min(BlockBytes, _length - _read)), Qt::Uninitialized);
        const qint64 got = _body->read(block.data(), block.size());
        if (got <= 0) {
            // A file that fails or ends early would send less than the request announced.
            finishBodyFault(got < 0 ? _body->errorString() : QStringLiteral("QIODevice::read() failed"));
            return;
        }
        // A read may return less than asked; the uninitialised rest of the block must not be sent.
        block.truncate(static_cast<int>(got));
        _read += got;
        if (_socket->write(block) != got) {
            socketError();
            return;
        }
    }
}

void HTTPPutConnection::readAnswer()
{
    // The HTTP status is not examined: a complete answer ends with NoError even when the server
    // refused the PUT, and the receiver must look at the outcome's answer.
    if (!_done && takeAnswerBytes())
        finish(QNetworkReply::NoError, QString());
}

// What the socket holds goes to the parser; true once the answer is complete. A malformed answer
// ends the PUT.
bool HTTPPutConnection::takeAnswerBytes()
{
    // Remembered before feeding, so that headersReceived is called only on the feed that completes
    // the head.
    const bool hadHead = _parser.headComplete();
    const HTTPAnswerParser::State state = _parser.feed(_socket->readAll());
    if (!hadHead && _parser.headComplete() && _callbacks.headersReceived)
        _callbacks.headersReceived(_parser.answer());
    if (state == HTTPAnswerParser::State::Failed) {
        finish(QNetworkReply::ProtocolFailure, _parser.errorText());
        return false;
    }
    return state == HTTPAnswerParser::State::Complete;
}

void HTTPPutConnection::socketError()
{
    if (_done)
        return;
    // What the server said before it closed counts: an answer may come before the whole body went.
    if (takeAnswerBytes()) {
        finish(QNetworkReply::NoError, QString());
        return;
    }
    // A malformed answer has already ended the PUT inside takeAnswerBytes(), which returns false
    // for that as well as for an unfinished answer.
    if (_done)
        return;
    const QAbstractSocket::SocketError error = _socket->error();
    // An HTTP answer without a stated length ends when the server closes, so the parser is asked
    // whether the close completes it.
    if (error == QAbstractSocket::RemoteHostClosedError && _parser.closed() == HTTPAnswerParser::State::Complete) {
        finish(QNetworkReply::NoError, QString());
        return;
    }
    // Read before finish(), which aborts the socket.
    QString text = _socket->errorString();
    if (error == QAbstractSocket::SslHandshakeFailedError) {
        QStringList reasons;
        for (const QSslError& sslError : _socket->sslHandshakeErrors())
            reasons << sslError.errorString();
        text = QStringLiteral("SSL handshake failed") + (reasons.isEmpty() ? QString() : ": " + reasons.join(", "));
    } else if (error == QAbstractSocket::RemoteHostClosedError) {
        text = QStringLiteral("Connection closed");
    }
    finish(networkError(error, _forward.type() != QNetworkProxy::NoProxy), text);
}

void HTTPPutConnection::finishBodyFault(const QString& text)
{
    // Must precede finish(), which copies the flag into the outcome; it tells the receiver that
    // the fault is local.
    _bodyReadFailed = true;
    finish(QNetworkReply::UnknownNetworkError, text);
}

void HTTPPutConnection::finish(QNetworkReply::NetworkError error, const QString& text)
{
    if (_done)
        return;
    // Set before anything else, so that a handler entered during the teardown returns at once.
    _done = true;
    if (_socket) {
        _socket->disconnect(this);
        _socket->abort();
    }
    // Frees the device before done is called, so the file is no longer held open by it. Callers
    // must return after finish(), as _body is now null.
    _body.reset();
    Outcome outcome;
    outcome.error = error;
    outcome.errorText = text;
    outcome.bodyReadFailed = _bodyReadFailed;
    outcome.answer = _parser.answer();
    if (_callbacks.done)
        _callbacks.done(outcome);
}
