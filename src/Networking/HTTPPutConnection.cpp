/*
 * Runs a PUT as a chain of socket signals: start() validates and connects, connected() writes the
 * head, and sendMore() tops up the socket from the body each time some bytes have left. Incoming
 * bytes gather in _incoming, where parseHead() and then parseBody() consume them, possibly while
 * the body is still going out. Whatever ends the transfer goes through finish(), which sets _done;
 * the handlers test that flag because a nested call or a callback may have ended the request
 * meanwhile.
 */
#include "HTTPPutConnection.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QUrl>

#include <algorithm>
#include <limits>

namespace {

QNetworkReply::NetworkError networkError(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError:
        return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
        return QNetworkReply::SslHandshakeFailedError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

// A decimal or hexadecimal count of an answer; -1 when it is not one.
qint64 parseCount(const QByteArray& text, int base)
{
    // For example, "1a" in base 16 gives 26, while "-5", an empty text and a number too large for
    // 64 bits give -1.
    const QByteArray trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return -1;
    bool ok = false;
    const qlonglong value = trimmed.toLongLong(&ok, base);
    return ok && value >= 0 ? value : -1;
}

} // namespace

// Takes ownership of the body; a negative length counts as 0, so that only the head is sent.
HTTPPutConnection::HTTPPutConnection(const QNetworkRequest& request, QIODevice* body, qint64 length,
                                     Callbacks callbacks)
    : _request(request)
    , _body(body)
    , _length(std::max<qint64>(length, 0))
    , _callbacks(std::move(callbacks))
{
}

HTTPPutConnection::~HTTPPutConnection()
{
    // Disconnecting first keeps the signals of abort() from reaching an object that is being
    // destroyed. No callback is called here, so a PUT destroyed midway ends without a report.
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
    // An empty path would leave the request line without a target, so it becomes "/". Otherwise
    // dot segments are resolved; the query stays in either case.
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
    // The port is named only when it differs from the scheme's default: https on 443 gives the
    // bare host, https on 8443 gives the host followed by ":8443".
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
    const int port = url.port(defaultPort);
    if (port != defaultPort)
        host += ':' + QByteArray::number(port);
    return host;
}

QByteArray HTTPPutConnection::requestHead() const
{
    const QUrl url = _request.url();
    QByteArray head = "PUT " + requestTarget(url) + " HTTP/1.1\r\nHost: " + hostHeader(url) + "\r\n";
    for (const QByteArray& name : _request.rawHeaderList()) {
        // Both are ours to say: the length is what will be sent.
        if (name.compare("Host", Qt::CaseInsensitive) != 0 && name.compare("Content-Length", Qt::CaseInsensitive) != 0)
            head += name + ": " + _request.rawHeader(name) + "\r\n";
    }
    head += "Content-Length: " + QByteArray::number(_length) + "\r\n";
    head += "\r\n";
    return head;
}

void HTTPPutConnection::start()
{
    const QUrl url = _request.url();
    _secure = url.scheme() == QLatin1String("https");
    if (!url.isValid() || url.host().isEmpty() || (!_secure && url.scheme() != QLatin1String("http"))) {
        finish(QNetworkReply::ProtocolUnknownError, QStringLiteral("Protocol \"%1\" is unknown").arg(url.scheme()));
        return;
    }
    // Checked before connecting, so that a missing or closed body costs no connection.
    if (!_body || !_body->isOpen()) {
        finish(QNetworkReply::UnknownContentError, QStringLiteral("the body cannot be read"));
        return;
    }
    _socket = new QSslSocket(this);
    connect(_socket, &QAbstractSocket::errorOccurred, this, &HTTPPutConnection::socketError);
    connect(_socket, &QIODevice::readyRead, this, &HTTPPutConnection::readAnswer);
    connect(_socket, &QIODevice::bytesWritten, this, [this](qint64 written) {
        // The head went first: only what lies beyond it is body.
        _written += written;
        // With a head of 200 bytes and a body of 1000, 150 bytes written give 0 and 700 give 500.
        // The clamp to _length and the comparison with _sent make progress rise strictly, with no
        // report for the head.
        const qint64 body = std::min(std::max<qint64>(0, _written - _headBytes), _length);
        if (body > _sent) {
            _sent = body;
            if (_callbacks.progress)
                _callbacks.progress(_sent);
        }
        sendMore();
    });
    const int port = url.port(_secure ? 443 : 80);
    if (_secure) {
        // The configuration has to be in place before the handshake, which
        // connectToHostEncrypted() begins by itself once connected.
        _socket->setSslConfiguration(_request.sslConfiguration());
        connect(_socket, &QSslSocket::encrypted, this, &HTTPPutConnection::connected);
        // Over TLS, bytesWritten tells of plain bytes, but pendingBytes() also counts encrypted
        // ones. Their leaving must wake sendMore() too, or sending could stall with the encrypted
        // buffer full.
        connect(_socket, &QSslSocket::encryptedBytesWritten, this, &HTTPPutConnection::sendMore);
        _socket->connectToHostEncrypted(url.host(), static_cast<quint16>(port));
    } else {
        connect(_socket, &QAbstractSocket::connected, this, &HTTPPutConnection::connected);
        _socket->connectToHost(url.host(), static_cast<quint16>(port));
    }
}

void HTTPPutConnection::cancel()
{
    // Also works before start(): there is no socket to abort yet, and a later start() finds the
    // body released and stops without a second report.
    finish(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
}

void HTTPPutConnection::connected()
{
    if (_done)
        return;
    const QByteArray head = requestHead();
    // Set before anything is written, since sendMore() takes 0 to mean that the head has not gone
    // out and the bytesWritten handler subtracts it.
    _headBytes = head.size();
    _socket->write(head);
    sendMore();
}

qint64 HTTPPutConnection::pendingBytes() const
{
    // Plain bytes wait to be encrypted and encrypted bytes wait for the network; over TLS both
    // occupy memory, so both count towards the limit.
    return _socket->bytesToWrite() + (_secure ? _socket->encryptedBytesToWrite() : 0);
}

void HTTPPutConnection::sendMore()
{
    if (_done || _headBytes == 0)
        return;
    // The limit is tested before a block is added, so the queue can exceed MaxPendingBytes by
    // almost one block. A body of 2.5 MiB goes out as blocks of 1, 1 and 0.5 MiB, and the loop
    // never reads past _length even if the device holds more.
    while (_read < _length && pendingBytes() < MaxPendingBytes) {
        QByteArray block(static_cast<int>(std::min(BlockBytes, _length - _read)), Qt::Uninitialized);
        const qint64 got = _body->read(block.data(), block.size());
        if (got <= 0) {
            // A file that ends early would send less than the request announced.
            finish(QNetworkReply::UnknownContentError, QStringLiteral("the body cannot be read: %1").arg(_body->errorString()));
            return;
        }
        // A device may return less than was asked for; without the cut, uninitialised bytes would
        // be sent.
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
    if (_done)
        return;
    _incoming += _socket->readAll();
    // Several heads may arrive together, as interim answers come before the final one. parseHead()
    // returns false both when more bytes are needed and when it has ended the request.
    while (!_headComplete) {
        if (!parseHead())
            return;
    }
    if (parseBody())
        finish(QNetworkReply::NoError, QString());
}

// Consumes one complete head from _incoming. True means that a head was taken, though
// _headComplete is set only for a final answer, so callers loop on that flag.
bool HTTPPutConnection::parseHead()
{
    const int end = _incoming.indexOf("\r\n\r\n");
    if (end < 0) {
        // Bounds the memory spent on a server that never ends its header.
        if (_incoming.size() > 65536)
            finish(QNetworkReply::ProtocolFailure, QStringLiteral("answer header too long"));
        return false;
    }
    const QList<QByteArray> lines = _incoming.left(end).split('\n');
    _incoming.remove(0, end + 4);
    const QByteArray statusLine = lines.value(0).trimmed();
    const QList<QByteArray> words = statusLine.split(' ');
    const qint64 status = words.size() >= 2 && statusLine.startsWith("HTTP/1.") ? parseCount(words.at(1), 10) : -1;
    if (status < 100 || status > 999) {
        finish(QNetworkReply::ProtocolFailure, QStringLiteral("bad status line in the answer"));
        return false;
    }
    if (status < 200)
        return true; // an interim answer ("100 Continue"): the real one follows
    Answer answer;
    answer.status = static_cast<int>(status);
    // The reason is all that follows the second space: "HTTP/1.1 404 Not Found" gives "Not Found".
    // With no second space the search yields -1 and mid(0) returns the entire line, which is why
    // it is cleared below.
    answer.reason = statusLine.mid(statusLine.indexOf(' ', statusLine.indexOf(' ') + 1) + 1);
    if (words.size() < 3)
        answer.reason.clear();
    for (int i = 1; i < lines.size(); ++i) {
        // Lines were split at '\n' alone; trimming removes the '\r' left at the end.
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        answer.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    for (const auto& header : answer.headers) {
        if (header.first.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0
            && header.second.toLower().contains("chunked"))
            _chunked = true;
        else if (header.first.compare("Content-Length", Qt::CaseInsensitive) == 0)
            _bodyLength = parseCount(header.second, 10);
    }
    // These statuses carry no body by the protocol; waiting for one would hold the request open
    // until the connection closes.
    if (answer.status == 204 || answer.status == 304)
        _bodyLength = 0;
    _answer = answer;
    _headComplete = true;
    if (_callbacks.headersReceived)
        _callbacks.headersReceived(_answer);
    return true;
}

// Returns true once the whole body has arrived. It can be called again as more bytes come in,
// because incomplete data stays in _incoming.
bool HTTPPutConnection::parseBody()
{
    // The headersReceived callback has run by now and may have cancelled the request.
    if (_done)
        return false;
    auto keep = [this](const QByteArray& bytes) {
        const int room = MaxAnswerBodyBytes - _answer.body.size();
        if (room > 0)
            _answer.body += bytes.left(room);
        // Counts dropped bytes too: of a 3 MiB answer 1 MiB is kept, but the end is recognised
        // only at 3 MiB.
        _bodySeen += bytes.size();
    };
    if (!_chunked) {
        // With no usable length everything is taken and the result is never true; socketError()
        // completes such an answer when the server closes.
        const qint64 wanted = _bodyLength < 0 ? std::numeric_limits<qint64>::max() : _bodyLength - _bodySeen;
        const QByteArray bytes = _incoming.left(static_cast<int>(std::min<qint64>(wanted, _incoming.size())));
        keep(bytes);
        _incoming.remove(0, bytes.size());
        return _bodyLength >= 0 && _bodySeen >= _bodyLength;
    }
    for (;;) {
        const int lineEnd = _incoming.indexOf("\r\n");
        if (lineEnd < 0)
            return false;
        // A chunk extension after ';' is ignored: "1a;x=y" means 26 bytes.
        const QByteArray sizeText = _incoming.left(lineEnd).split(';').value(0);
        const qint64 size = parseCount(sizeText, 16);
        if (size < 0) {
            finish(QNetworkReply::ProtocolFailure, QStringLiteral("bad chunk in the answer"));
            return false;
        }
        if (size == 0) {
            // The last chunk; trailers, if any, end with an empty line.
            const QByteArray rest = _incoming.mid(lineEnd + 2);
            return rest.startsWith("\r\n") || rest.contains("\r\n\r\n");
        }
        // The chunk is taken only when its size line, data and closing line break are all there.
        // For "1a" that is 2 + 2 + 26 + 2 = 32 bytes.
        if (_incoming.size() < lineEnd + 2 + size + 2)
            return false;
        keep(_incoming.mid(lineEnd + 2, static_cast<int>(size)));
        _incoming.remove(0, static_cast<int>(lineEnd + 2 + size + 2));
    }
}

// Handles socket errors and a short write in sendMore(). A complete answer outweighs the error, so
// a server that replies early and closes still yields its status.
void HTTPPutConnection::socketError()
{
    if (_done)
        return;
    // What the server said before it closed counts: an answer may come before the whole body went.
    _incoming += _socket->readAll();
    while (!_headComplete && !_done) {
        if (!parseHead())
            break;
    }
    if (_done)
        return;
    const QAbstractSocket::SocketError error = _socket->error();
    if (_headComplete) {
        const bool complete = parseBody();
        if (_done)
            return;
        // A close by the server is a regular end only when neither a length nor chunks mark the
        // end of the body; otherwise the answer was cut short.
        if (complete || (error == QAbstractSocket::RemoteHostClosedError && _bodyLength < 0 && !_chunked)) {
            finish(QNetworkReply::NoError, QString());
            return;
        }
    }
    QString text = _socket->errorString();
    if (error == QAbstractSocket::SslHandshakeFailedError) {
        QStringList reasons;
        for (const QSslError& sslError : _socket->sslHandshakeErrors())
            reasons << sslError.errorString();
        text = QStringLiteral("SSL handshake failed") + (reasons.isEmpty() ? QString() : ": " + reasons.join(", "));
    } else if (error == QAbstractSocket::RemoteHostClosedError) {
        text = QStringLiteral("Connection closed");
    }
    finish(networkError(error), text);
}

void HTTPPutConnection::finish(QNetworkReply::NetworkError error, const QString& text)
{
    if (_done)
        return;
    // Set before the socket and the callback are touched, so that anything they trigger finds the
    // request ended and cannot report twice.
    _done = true;
    if (_socket) {
        _socket->disconnect(this);
        _socket->abort();
    }
    _body.reset();
    Outcome outcome;
    outcome.error = error;
    outcome.errorText = text;
    // Whatever was parsed goes along even with an error, so status and headers may be filled in
    // then.
    outcome.answer = _answer;
    if (_callbacks.done)
        _callbacks.done(outcome);
}
