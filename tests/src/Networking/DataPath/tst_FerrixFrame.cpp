/*
 * Checks the framing of protobuf messages, where a variable-length prefix holding the message's
 * size comes before its bytes. Prefixes are written and read back, whole messages are framed and
 * parsed, and a buffer is consumed frame by frame as a receiver would do it. The cases centre on
 * the borders: incomplete input, lengths at and above the bound, and prefixes that are too long.
 */
#include "Networking/DataPath/FerrixFrame.h"
#include "ferrix.pb.h"

#include <QtTest>

class tst_FerrixFrame : public QObject {
    Q_OBJECT
private slots:
    void prefixOfLength_data();
    void prefixOfLength();
    void frameOfMessage_data();
    void frameOfMessage();
    void readPrefix_data();
    void readPrefix();
    void takeMessageFromBuffer();
    void requiredFieldsDecideParsing();
};

void tst_FerrixFrame::prefixOfLength_data()
{
    QTest::addColumn<quint32>("length");
    QTest::addColumn<QByteArray>("prefix");
    QTest::newRow("0") << 0u << QByteArray::fromHex("00");
    QTest::newRow("5") << 5u << QByteArray::fromHex("05");
    QTest::newRow("127") << 127u << QByteArray::fromHex("7f");
    // From 128 on a second byte is needed: each byte carries 7 bits, lowest group first, and its
    // top bit says that more follow. So 128 is 80 01, and 200 is 48 with the top bit set, c8, then
    // 01.
    QTest::newRow("128") << 128u << QByteArray::fromHex("8001");
    QTest::newRow("200") << 200u << QByteArray::fromHex("c801");
    QTest::newRow("16384") << 16384u << QByteArray::fromHex("808001");
    // Four full groups take 28 bits and the last 4 bits give 0f. The value does not fit an int, so
    // reading it back must fail.
    QTest::newRow("max 32-bit") << 0xFFFFFFFFu << QByteArray::fromHex("ffffffff0f");
}

void tst_FerrixFrame::prefixOfLength()
{
    QFETCH(quint32, length);
    QFETCH(QByteArray, prefix);
    char out[FerrixFrame::MaxPrefixBytes];
    // The prefix is not a terminated string; the returned size alone tells how much of out is
    // filled.
    const int size = FerrixFrame::writePrefix(length, out);
    QCOMPARE(QByteArray(out, size), prefix);

    // And back again, where the length is within the bound.
    int readLength = -1;
    int prefixSize = 0;
    const auto status = FerrixFrame::readPrefix(prefix.constData(), prefix.size(), std::numeric_limits<int>::max(),
                                                readLength, prefixSize);
    if (length <= quint32(std::numeric_limits<int>::max())) {
        QCOMPARE(status, FerrixFrame::Complete);
        QCOMPARE(quint32(readLength), length);
        QCOMPARE(prefixSize, prefix.size());
    } else {
        QCOMPARE(status, FerrixFrame::Bad);
    }
}

void tst_FerrixFrame::frameOfMessage_data()
{
    QTest::addColumn<int>("tokenLength");
    QTest::addColumn<int>("messageLength");
    QTest::addColumn<QByteArray>("prefix");
    // Connect {token, totalBytes = 5}: 2 bytes for totalBytes, 1 tag and the length for the token.
    QTest::newRow("5-byte message") << 1 << 5 << QByteArray::fromHex("05");
    // A token of 195 bytes needs two length bytes, so the message has 2 + 1 + 2 + 195 = 200 bytes.
    QTest::newRow("200-byte message") << 195 << 200 << QByteArray::fromHex("c801");
}

void tst_FerrixFrame::frameOfMessage()
{
    QFETCH(int, tokenLength);
    QFETCH(int, messageLength);
    QFETCH(QByteArray, prefix);
    ferrix::Connect message;
    message.set_token(std::string(size_t(tokenLength), 'k'));
    message.set_totalbytes(5);
    // Confirms the sizes worked out in the table before the prefix is judged by them.
    QCOMPARE(int(message.ByteSizeLong()), messageLength);

    const QByteArray framed = FerrixFrame::frame(message);
    QCOMPARE(framed.left(prefix.size()), prefix);
    QCOMPARE(framed.size(), prefix.size() + messageLength);
    ferrix::Connect parsed;
    QVERIFY(parsed.ParseFromArray(framed.constData() + prefix.size(), messageLength));
    QCOMPARE(parsed.token(), message.token());
}

void tst_FerrixFrame::readPrefix_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("length");
    QTest::newRow("empty") << QByteArray() << 100 << int(FerrixFrame::Incomplete) << -1;
    // The top bit of c8 announces another byte, so this is a wait for more input and not an error.
    QTest::newRow("continuation only") << QByteArray::fromHex("c8") << 1000 << int(FerrixFrame::Incomplete) << -1;
    QTest::newRow("two bytes") << QByteArray::fromHex("c801") << 1000 << int(FerrixFrame::Complete) << 200;
    QTest::newRow("at the bound") << QByteArray::fromHex("c801") << 200 << int(FerrixFrame::Complete) << 200;
    // c9 01 is 201, one above the bound of 200.
    QTest::newRow("above the bound") << QByteArray::fromHex("c901") << 200 << int(FerrixFrame::Bad) << -1;
    // The fifth byte adds 1 shifted by 28 bits, which makes 268435456.
    QTest::newRow("huge 5-byte length") << QByteArray::fromHex("8080808001") << FerrixFrame::MaxMessageBytes
                                        << int(FerrixFrame::Bad) << -1;
    QTest::newRow("sixth byte needed") << QByteArray::fromHex("808080808001") << FerrixFrame::MaxMessageBytes
                                       << int(FerrixFrame::Bad) << -1;
    // Bad and not Incomplete: after five bytes that all announce another, no further input could
    // make the prefix valid.
    QTest::newRow("five continuation bytes") << QByteArray::fromHex("8080808080") << FerrixFrame::MaxMessageBytes
                                             << int(FerrixFrame::Bad) << -1;
    // The groups after the 5 are all zero. Such a longer spelling of a small number is accepted.
    QTest::newRow("redundant zero groups") << QByteArray::fromHex("8580808000") << FerrixFrame::MaxMessageBytes
                                           << int(FerrixFrame::Complete) << 5;
}

void tst_FerrixFrame::readPrefix()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, maxLength);
    QFETCH(int, status);
    QFETCH(int, length);
    // Starts at -1, so rows that expect -1 also check that a length is not handed out unless the
    // prefix is Complete.
    int readLength = -1;
    int prefixSize = 0;
    QCOMPARE(int(FerrixFrame::readPrefix(bytes.constData(), bytes.size(), maxLength, readLength, prefixSize)), status);
    QCOMPARE(readLength, length);
}

void tst_FerrixFrame::takeMessageFromBuffer()
{
    ferrix::UploadRes first;
    first.set_confirmedbytes(1000);
    ferrix::UploadRes second;
    second.set_confirmedbytes(300000);
    const QByteArray secondFrame = FerrixFrame::frame(second);
    // The buffer holds one whole frame and a second one cut by a byte, as a stream may deliver
    // them.
    QByteArray buffer = FerrixFrame::frame(first) + secondFrame.left(secondFrame.size() - 1);

    int start = 0;
    int length = 0;
    QCOMPARE(FerrixFrame::takeMessage(buffer.constData(), buffer.size(), 4091, start, length), FerrixFrame::Complete);
    ferrix::UploadRes parsed;
    QVERIFY(parsed.ParseFromArray(buffer.constData() + start, length));
    QCOMPARE(parsed.confirmedbytes(), 1000);

    // The second frame lacks its last byte: nothing is taken until it arrives.
    const int rest = start + length;
    QCOMPARE(FerrixFrame::takeMessage(buffer.constData() + rest, buffer.size() - rest, 4091, start, length),
             FerrixFrame::Incomplete);
    buffer.append(secondFrame.right(1));
    // append may move the buffer's memory, so constData is asked for again.
    QCOMPARE(FerrixFrame::takeMessage(buffer.constData() + rest, buffer.size() - rest, 4091, start, length),
             FerrixFrame::Complete);
    QVERIFY(parsed.ParseFromArray(buffer.constData() + rest + start, length));
    QCOMPARE(parsed.confirmedbytes(), 300000);
}

void tst_FerrixFrame::requiredFieldsDecideParsing()
{
    // A ConnectRes with its status alone lacks the required availableBytes.
    ferrix::ConnectRes answer;
    QVERIFY(!answer.ParseFromArray("\x08\x00", 2));
    // 08 02 sets field 1, the status, to 2, and 18 0a sets field 3, availableBytes, to 10. With
    // both present the message parses.
    QVERIFY(answer.ParseFromArray("\x08\x02\x18\x0a", 4));
    QCOMPARE(answer.status(), ferrix::ConnectRes::BAD_TOKEN);
    QCOMPARE(answer.availablebytes(), 10);

    // A message too large for any frame is not framed at all.
    ferrix::Connect huge;
    // The token alone fills MaxMessageBytes, so its tag and length and the totalBytes field push
    // the message over the limit. The empty result is how frame reports this.
    huge.set_token(std::string(size_t(FerrixFrame::MaxMessageBytes), 'x'));
    huge.set_totalbytes(1);
    QVERIFY(FerrixFrame::frame(huge).isEmpty());
}

QTEST_APPLESS_MAIN(tst_FerrixFrame)
#include "tst_FerrixFrame.moc"
