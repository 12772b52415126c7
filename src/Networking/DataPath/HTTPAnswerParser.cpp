/*
 * Cuts one HTTP answer out of bytes that arrive in pieces of any size. feed appends to _incoming;
 * parseHead and parseBody take from its front what they have understood, and an unfinished rest
 * waits for the next call. parseHead settles the framing in _chunked and _bodyLength, and
 * parseBody follows it, with _chunkLeft and _chunkEndDue marking its place between calls. Nothing
 * resets the state, so each answer needs a new parser.
 */
#include "Networking/DataPath/HTTPAnswerParser.h"

#include <algorithm>
#include <limits>

namespace {

// A decimal or hexadecimal count of an answer; -1 when it is not one.
qint64 parseCount(const QByteArray& text, int base)
{
    const QByteArray trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return -1;
    bool ok = false;
    const qlonglong value = trimmed.toLongLong(&ok, base);
    // A number too large for 64 bits clears ok and is refused like any other bad text.
    return ok && value >= 0 ? value : -1;
}

} // namespace

HTTPAnswerParser::State HTTPAnswerParser::feed(const QByteArray& bytes)
{
    // Both states are final: bytes that come later are dropped.
    if (_state == State::Complete || _state == State::Failed)
        return _state;
    _incoming += bytes;
    // An interim head returns true with the state still Head, and the next head may already be in
    // the buffer. False means that bytes are missing or that the parser has failed.
    while (_state == State::Head) {
        if (!parseHead())
            return _state;
    }
    if (_state == State::Body && parseBody())
        _state = State::Complete;
    return _state;
}

HTTPAnswerParser::State HTTPAnswerParser::closed()
{
    // Only a body without length or chunks ends with the connection; anything else was cut.
    if (_state == State::Body && !_chunked && _bodyLength < 0)
        _state = State::Complete;
    // A cut answer stays in Head or Body, which is how the caller recognises it.
    return _state;
}

HTTPAnswerParser::State HTTPAnswerParser::fail(const QString& text)
{
    _errorText = text;
    _state = State::Failed;
    _incoming.clear();
    return _state;
}

bool HTTPAnswerParser::parseHead()
{
    const int end = _incoming.indexOf("\r\n\r\n");
    if (end < 0) {
        if (_incoming.size() > MaxHeadBytes)
            fail(QStringLiteral("answer header too long"));
        return false;
    }
    // Checked again because the end of an overlong head can arrive together with the bytes that
    // pass the limit.
    if (end > MaxHeadBytes) {
        fail(QStringLiteral("answer header too long"));
        return false;
    }
    const QList<QByteArray> lines = _incoming.left(end).split('\n');
    _incoming.remove(0, end + 4);
    const QByteArray statusLine = lines.value(0).trimmed();
    const QList<QByteArray> words = statusLine.split(' ');
    const qint64 status = words.size() >= 2 && statusLine.startsWith("HTTP/1.") ? parseCount(words.at(1), 10) : -1;
    if (status < 100 || status > 999) {
        fail(QStringLiteral("bad status line in the answer"));
        return false;
    }
    if (status < 200)
        return true; // an interim answer: the real one follows
    Answer answer;
    answer.status = static_cast<int>(status);
    // The reason is all that follows the second space and may hold spaces itself: "HTTP/1.1 404
    // Not Found" gives "Not Found".
    if (words.size() >= 3)
        answer.reason = statusLine.mid(statusLine.indexOf(' ', statusLine.indexOf(' ') + 1) + 1);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        answer.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    for (const auto& header : answer.headers) {
        // When both headers are present chunked coding wins, since parseBody looks at _chunked
        // first.
        if (header.first.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0
            && header.second.toLower().contains("chunked"))
            _chunked = true;
        else if (header.first.compare("Content-Length", Qt::CaseInsensitive) == 0)
            _bodyLength = parseCount(header.second, 10);
    }
    // A 304 may name the length of a body it does not carry; the parser would wait for those
    // bytes.
    if (answer.status == 204 || answer.status == 304)
        _bodyLength = 0;
    _answer = answer;
    _headComplete = true;
    _state = State::Body;
    return true;
}

void HTTPAnswerParser::keep(const QByteArray& bytes)
{
    const int room = MaxBodyBytes - _answer.body.size();
    if (room > 0)
        _answer.body += bytes.left(room);
    // Counts dropped bytes too, because the end of the body is found by this number and not by
    // what was kept.
    _bodySeen += bytes.size();
}

bool HTTPAnswerParser::parseBody()
{
    if (!_chunked) {
        // With a length of 10, 7 bytes seen and 5 waiting, 3 are taken and 2 stay in _incoming.
        // Without a length everything is taken.
        const qint64 wanted = _bodyLength < 0 ? std::numeric_limits<qint64>::max() : _bodyLength - _bodySeen;
        const QByteArray bytes = _incoming.left(static_cast<int>(std::min<qint64>(wanted, _incoming.size())));
        keep(bytes);
        _incoming.remove(0, bytes.size());
        return _bodyLength >= 0 && _bodySeen >= _bodyLength;
    }
    for (;;) {
        // A chunk's data is taken as it comes: its size is the server's to say and may be huge.
        if (_chunkLeft > 0) {
            const int count = static_cast<int>(std::min<qint64>(_chunkLeft, _incoming.size()));
            keep(_incoming.left(count));
            _incoming.remove(0, count);
            _chunkLeft -= count;
            if (_chunkLeft > 0)
                return false;
            _chunkEndDue = true;
        }
        // The flag outlives the call because the two bytes of the line end may arrive in separate
        // pieces.
        if (_chunkEndDue) {
            if (_incoming.size() < 2)
                return false;
            if (!_incoming.startsWith("\r\n")) {
                fail(QStringLiteral("bad chunk in the answer"));
                return false;
            }
            _incoming.remove(0, 2);
            _chunkEndDue = false;
        }
        const int lineEnd = _incoming.indexOf("\r\n");
        if (lineEnd < 0) {
            if (_incoming.size() > MaxHeadBytes)
                fail(QStringLiteral("bad chunk in the answer"));
            return false;
        }
        // Anything after a semicolon is a chunk extension and is ignored: "1a;x=y" means 26 bytes.
        const qint64 size = parseCount(_incoming.left(lineEnd).split(';').value(0), 16);
        if (size < 0) {
            fail(QStringLiteral("bad chunk in the answer"));
            return false;
        }
        if (size == 0) {
            // The last chunk; trailers, if any, end with an empty line.
            const QByteArray rest = _incoming.mid(lineEnd + 2);
            if (rest.size() > MaxHeadBytes) {
                fail(QStringLiteral("answer trailer too long"));
                return false;
            }
            // The size line is left in _incoming, so the next feed reads it again and tests the
            // trailer with more bytes at hand.
            return rest.startsWith("\r\n") || rest.contains("\r\n\r\n");
        }
        _incoming.remove(0, lineEnd + 2);
        _chunkLeft = size;
    }
}
