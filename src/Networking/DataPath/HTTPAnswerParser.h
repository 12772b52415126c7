#pragma once

#include "utils/shipworks_global.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// Reads one HTTP/1.1 answer from the bytes of a connection as they arrive: interim answers
// ("100 Continue") are passed over, then the head, then a body framed by its Content-Length, by
// chunked coding or by the end of the connection. Of the body only the first MaxBodyBytes are
// kept; answers to an upload are short. Knows nothing of sockets, so it can be fed any bytes.
class SHIPWORKS_AUTOTEST_EXPORT HTTPAnswerParser {
public:
    using RawHeaders = QList<QPair<QByteArray, QByteArray>>;

    struct Answer {
        int status = 0;
        QByteArray reason;
        RawHeaders headers;
        QByteArray body;
    };

    enum class State {
        Head,     // the head is not complete yet
        Body,     // the head is in, the body is not complete yet
        Complete, // the whole answer is in
        Failed,   // not an HTTP answer; errorText says why
    };

    static constexpr int MaxHeadBytes = 65536;
    static constexpr int MaxBodyBytes = 1048576;

    // Takes the next bytes of the connection; answers the state after them.
    State feed(const QByteArray& bytes);
    // The connection has ended: a body that runs to the end of the connection is complete now.
    State closed();

    State state() const { return _state; }
    // The head was read (also when the body then turned out malformed).
    bool headComplete() const { return _headComplete; }
    // The head (and, once complete, the kept part of the body).
    const Answer& answer() const { return _answer; }
    QString errorText() const { return _errorText; }

private:
    bool parseHead();
    bool parseBody();
    void keep(const QByteArray& bytes);
    State fail(const QString& text);

    State _state = State::Head;
    bool _headComplete = false;
    QByteArray _incoming;
    Answer _answer;
    qint64 _bodyLength = -1; // -1: until the connection closes
    bool _chunked = false;
    qint64 _bodySeen = 0;
    qint64 _chunkLeft = 0;     // data of the current chunk still to come
    bool _chunkEndDue = false; // the line end after a chunk's data
    QString _errorText;
};
