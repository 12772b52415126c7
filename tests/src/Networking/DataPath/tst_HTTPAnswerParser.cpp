/*
 * Feeds the raw bytes of HTTP answers to HTTPAnswerParser and compares what it made of them. A
 * table of answers runs through one routine, which gives each row a new parser, hands over the
 * bytes in pieces of the row's size, reports the end of the connection where the row asks for it,
 * and then checks state, status, body and error text. A separate test sends a body larger than the
 * parser keeps. No socket or event loop is involved, so a result depends only on the bytes and on
 * where they are split.
 */
#include "Networking/DataPath/HTTPAnswerParser.h"

#include <QtTest>

// QtTest keeps table cells as QVariant, so the state can be a column only once its type is
// declared to the meta-type system.
Q_DECLARE_METATYPE(HTTPAnswerParser::State)

class tst_HTTPAnswerParser : public QObject {
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
    void bodyIsKeptUpToItsCap();
};

void tst_HTTPAnswerParser::answers_data()
{
    using State = HTTPAnswerParser::State;
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("piece"); // fed in pieces of this size; 0: at once
    QTest::addColumn<bool>("closed"); // the connection ends after the bytes
    QTest::addColumn<State>("state");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const QByteArray chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    QTest::newRow("content length") << ok + "Content-Length: 5\r\n\r\nhello" << 0 << false << State::Complete << 200
                                    << QByteArray("hello");
    QTest::newRow("content length, byte by byte") << ok + "Content-Length: 5\r\n\r\nhello" << 1 << false
                                                  << State::Complete << 200 << QByteArray("hello");
    QTest::newRow("interim answer first")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n") << 7 << false
        << State::Complete << 201 << QByteArray();
    // What follows the semicolon is a chunk extension, not part of the size: 5 + 6 bytes give the
    // 11 of "hello world".
    QTest::newRow("chunks split anywhere") << chunked + "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n" << 3 << false
                                           << State::Complete << 200 << QByteArray("hello world");
    QTest::newRow("chunks with a trailer") << chunked + "2\r\nok\r\n0\r\nX-Check: 1\r\n\r\n" << 0 << false
                                           << State::Complete << 200 << QByteArray("ok");
    QTest::newRow("chunk without its line end") << chunked + "5\r\nhelloXX0\r\n\r\n" << 0 << false << State::Failed
                                                << 200 << QByteArray("hello");
    // A size is the server's word: the bytes are waited for, not made room for.
    QTest::newRow("huge chunk size, then the end") << chunked + "7fffffffffffffff\r\nabc" << 0 << true << State::Body
                                                   << 200 << QByteArray("abc");
    QTest::newRow("chunk size beyond 64 bits") << chunked + "fffffffffffffffffff\r\nabc" << 0 << false
                                               << State::Failed << 200 << QByteArray();
    QTest::newRow("bad chunk size") << chunked + "zz\r\nhello\r\n0\r\n\r\n" << 0 << false << State::Failed << 200
                                    << QByteArray();
    // Neither a length nor chunking is announced, so only closed() can turn this body into a
    // complete one.
    QTest::newRow("body up to the end of the connection") << ok + "\r\nabc" << 2 << true << State::Complete << 200
                                                          << QByteArray("abc");
    // Three of ten announced bytes: closed() leaves the state at Body, which tells a cut body from
    // a finished one.
    QTest::newRow("announced body cut by the end") << ok + "Content-Length: 10\r\n\r\nabc" << 0 << true << State::Body
                                                   << 200 << QByteArray("abc");
    QTest::newRow("204 has no body") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << 0 << false
                                     << State::Complete << 204 << QByteArray();
    QTest::newRow("head without its end") << ok + "Content-Length: 0\r\n" << 0 << true << State::Head << 0
                                          << QByteArray();
    QTest::newRow("head too long") << ok + "X-Long: " + QByteArray(70000, 'a') << 4096 << false << State::Failed << 0
                                   << QByteArray();
    QTest::newRow("not an HTTP answer") << QByteArray("SSH-2.0-server\r\n\r\n") << 0 << false << State::Failed << 0
                                        << QByteArray();
    QTest::newRow("status out of range") << QByteArray("HTTP/1.1 99999 Odd\r\n\r\n") << 0 << false << State::Failed
                                         << 0 << QByteArray();
    // Pieces of 5 make the parser complete in the middle of the input, so later feed() calls reach
    // a parser that is already done.
    QTest::newRow("bytes after the answer are left alone")
        << ok + "Content-Length: 2\r\n\r\nokHTTP/1.1 500 Oops\r\n\r\n" << 5 << false << State::Complete << 200
        << QByteArray("ok");
}

void tst_HTTPAnswerParser::answers()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, piece);
    QFETCH(bool, closed);
    QFETCH(HTTPAnswerParser::State, state);
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    HTTPAnswerParser parser;
    const int step = piece > 0 ? piece : bytes.size();
    for (int i = 0; i < bytes.size(); i += step)
        parser.feed(bytes.mid(i, step));
    if (closed)
        parser.closed();
    QCOMPARE(parser.state(), state);
    QCOMPARE(parser.answer().status, status);
    // Status 0 in the table stands for a head that was never accepted, so a row needs no column of
    // its own for headComplete().
    QCOMPARE(parser.headComplete(), status != 0);
    QCOMPARE(parser.answer().body, body);
    QCOMPARE(parser.errorText().isEmpty(), state != HTTPAnswerParser::State::Failed);
}

void tst_HTTPAnswerParser::bodyIsKeptUpToItsCap()
{
    const int size = HTTPAnswerParser::MaxBodyBytes + 5000;
    HTTPAnswerParser parser;
    parser.feed("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(size)
                + "\r\n\r\n");
    QCOMPARE(parser.answer().headers.value(0).second, QByteArray("text/plain"));
    QCOMPARE(parser.answer().reason, QByteArray("Bad Request"));
    for (int sent = 0; sent < size; sent += 65536)
        parser.feed(QByteArray(std::min(65536, size - sent), 'x'));
    QCOMPARE(parser.state(), HTTPAnswerParser::State::Complete);
    // The 5000 bytes over the cap are dropped but still counted against Content-Length; otherwise
    // the state above would never become Complete.
    QCOMPARE(parser.answer().body.size(), HTTPAnswerParser::MaxBodyBytes);
}

QTEST_APPLESS_MAIN(tst_HTTPAnswerParser)
#include "tst_HTTPAnswerParser.moc"
