/*
 * Sends hand-written HTTP requests over real TCP sockets to a StorageRoutes instance installed on
 * a local ServiceStandIn, so that ranges, chunk framing and the point where a connection breaks
 * are set byte by byte. init builds a fresh folder, routes and server, and cleanup takes them
 * down. The tests compare the status read by statusOf, the file left in the folder and the
 * server's request log.
 */
#include "ServiceStandIn.h"
#include "StorageRoutes.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
const int ioTimeoutMs = 10000;

// The i / 251 term breaks the 256-byte period of i * 7: byte 256 is seed + 1792 + 1, which wraps
// to seed + 1 and so differs from byte 0. This helps a misplaced block to show.
QByteArray bytes(int size, char seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>(seed + i * 7 + i / 251);
    return data;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The status of the answer, or 0 when the connection closed without one.
int statusOf(QTcpSocket& socket)
{
    QByteArray answer;
    // The header may arrive in pieces, so they are gathered up to its blank line. Bytes read along
    // with it are dropped. A wait of ioTimeoutMs without new bytes also gives 0.
    while (!answer.contains("\r\n\r\n")) {
        if (!socket.waitForReadyRead(ioTimeoutMs))
            return 0;
        answer += socket.readAll();
    }
    // In "HTTP/1.1 201 Created" the version and the space take 9 characters, so the three at index
    // 9 give 201.
    return answer.mid(9, 3).toInt();
}
} // namespace

// PUT bodies reach the storage files as they arrive, past httplib, while every other PUT route
// still gets its body whole.
class tst_StorageRoutes : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void putBodies_data();
    void putBodies();
    void cutChunkStoresNothing();
    void ordinaryPutRoutesGetWholeBodies();
    void logOffKeepsNoBody();

private:
    // Sends the bytes on a new connection and returns the answer's status.
    int send(const QByteArray& request);
    QString storedPath(const QString& name) const { return m_storage->filePath(name); }

    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<StorageRoutes> m_storage;
    std::unique_ptr<ServiceStandIn> m_standIn;
    // The /other handler fills both fields before its answer goes out, so a test reads them after
    // send has returned the status.
    QByteArray m_otherBody;
    size_t m_otherFiles = 0;
};

void tst_StorageRoutes::init()
{
    m_folder = std::make_unique<QTemporaryDir>();
    QVERIFY(m_folder->isValid());
    m_storage = std::make_unique<StorageRoutes>(m_folder->path());
    m_standIn = std::make_unique<ServiceStandIn>();
    m_storage->install(*m_standIn);
    m_standIn->addRoute("PUT", "/other", [this](const httplib::Request& request, httplib::Response& response) {
        m_otherBody = QByteArray::fromStdString(request.body);
        m_otherFiles = request.files.size();
        response.status = 204;
    });
    QVERIFY(m_standIn->start());
}

void tst_StorageRoutes::cleanup()
{
    m_storage->shutdown();
    m_standIn->stop();
    // The server goes before the routes it calls, and the routes go before the folder they write
    // to.
    m_standIn.reset();
    m_storage.reset();
    m_folder.reset();
}

// Gives -1 without a connection and 0 without an answer, so neither can pass for an HTTP status.
// write may only queue the bytes; the waits in statusOf push out the rest.
int tst_StorageRoutes::send(const QByteArray& request)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(m_standIn->httpPort()));
    if (!socket.waitForConnected(ioTimeoutMs))
        return -1;
    socket.write(request);
    return statusOf(socket);
}

void tst_StorageRoutes::putBodies_data()
{
    QTest::addColumn<QByteArray>("stored");   // already in the file
    QTest::addColumn<QByteArray>("headers");  // besides the request line and Host
    QTest::addColumn<QByteArray>("body");     // as sent
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("expected"); // the file afterwards
    QTest::addColumn<QByteArray>("recorded"); // the logged body

    const QByteArray big = bytes(600000, 1); // more than the connection reads at once
    // The range starts at 0 in an empty file and stops short of the total of 700000, hence 200 and
    // not 201.
    QTest::newRow("first chunk") << QByteArray() << QByteArray("Content-Range: bytes 0-599999/700000\r\nContent-Length: 600000\r\n")
                                 << big << 200 << big << big;
    // Starts at 600000, where the stored bytes end, and reaches the last of 600010, hence 201. The
    // log holds only this request's 10 bytes.
    QTest::newRow("last chunk") << big << QByteArray("Content-Range: bytes 600000-600009/600010\r\nContent-Length: 10\r\n")
                                << QByteArray("0123456789") << 201 << big + "0123456789" << QByteArray("0123456789");
    // Chunks of 2 and 4 bytes make up the 6 bytes of range 3-8. Their size lines must reach
    // neither the file nor the log.
    QTest::newRow("chunked coding") << QByteArray("abc")
                                    << QByteArray("Content-Range: bytes 3-8/9\r\nTransfer-Encoding: chunked\r\n")
                                    << QByteArray("2\r\nde\r\n4\r\nfghi\r\n0\r\n\r\n") << 201 << QByteArray("abcdefghi")
                                    << QByteArray("defghi");
    QTest::newRow("whole file replaced") << QByteArray("old content") << QByteArray("Content-Length: 3\r\n")
                                         << QByteArray("new") << 201 << QByteArray("new") << QByteArray("new");
    // The file ends at 3 but the range starts at 5, which would leave a gap. The refused body is
    // still logged.
    QTest::newRow("not at the stored length") << QByteArray("abc")
                                              << QByteArray("Content-Range: bytes 5-6/9\r\nContent-Length: 2\r\n")
                                              << QByteArray("xy") << 416 << QByteArray("abc") << QByteArray("xy");
    QTest::newRow("range and body differ") << QByteArray() << QByteArray("Content-Range: bytes 0-9/10\r\nContent-Length: 4\r\n")
                                           << QByteArray("abcd") << 400 << QByteArray() << QByteArray("abcd");
}

void tst_StorageRoutes::putBodies()
{
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QByteArray, expected);
    QFETCH(QByteArray, recorded);

    QFile file(storedPath(QStringLiteral("f.bin")));
    // WriteOnly creates or empties the file, so a row with nothing stored starts from an existing
    // file of 0 bytes, which the HEAD below can find.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(stored) == stored.size());
    file.close();

    // A second request on the same connection shows that the body was taken exactly.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(m_standIn->httpPort()));
    QVERIFY(socket.waitForConnected(ioTimeoutMs));
    socket.write("PUT /storage/f.bin HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body);
    QCOMPARE(statusOf(socket), status);
    QVERIFY(readFile(storedPath(QStringLiteral("f.bin"))) == expected);
    // Body bytes left unread would be parsed as the start of this request and spoil its status.
    socket.write("HEAD /storage/f.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    QCOMPARE(statusOf(socket), 200);

    const QList<RecordedRequest> requests = m_standIn->requests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.first().method, QByteArray("PUT"));
    QVERIFY(requests.first().body == recorded);
}

void tst_StorageRoutes::cutChunkStoresNothing()
{
    QFile file(storedPath(QStringLiteral("cut.bin")));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("abc") == 3);
    file.close();
    {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(m_standIn->httpPort()));
        QVERIFY(socket.waitForConnected(ioTimeoutMs));
        socket.write("PUT /storage/cut.bin HTTP/1.1\r\nHost: x\r\nContent-Range: bytes 3-400002/400003\r\n"
                     "Content-Length: 400000\r\n\r\n"
                     + bytes(300000, 5));
        // Returns once some bytes are out; the event loop that QTRY_COMPARE runs sends the rest.
        QVERIFY(socket.waitForBytesWritten(ioTimeoutMs));
        // Growth to 300003 bytes while 100000 are still due shows that the body is written as it
        // arrives, and makes the abort hit a half-stored chunk.
        QTRY_COMPARE(QFileInfo(storedPath(QStringLiteral("cut.bin"))).size(), qint64(3 + 300000));
        socket.abort();
        QCOMPARE(statusOf(socket), 0);
    }
    // The chunk is stored whole or not at all, and the next try starts where the file ends.
    QTRY_COMPARE(QFileInfo(storedPath(QStringLiteral("cut.bin"))).size(), qint64(3));
    QVERIFY(m_standIn->requests().isEmpty());
    // Range 3-5 fits only a file that is back at 3 bytes; any other length would be refused.
    QCOMPARE(send("PUT /storage/cut.bin HTTP/1.1\r\nHost: x\r\nContent-Range: bytes 3-5/6\r\nContent-Length: 3\r\n\r\ndef"), 201);
    QCOMPARE(readFile(storedPath(QStringLiteral("cut.bin"))), QByteArray("abcdef"));
}

void tst_StorageRoutes::ordinaryPutRoutesGetWholeBodies()
{
    const QByteArray body = bytes(300000, 9);
    QCOMPARE(send("PUT /other HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + body), 204);
    QVERIFY(m_otherBody == body);
    QVERIFY(m_standIn->requests().first().body == body);

    // httplib sorts the parts of a multipart body into request.files, so this single part must
    // give one entry.
    const QByteArray form = "--b\r\nContent-Disposition: form-data; name=\"part\"\r\n\r\nvalue\r\n--b--\r\n";
    QCOMPARE(send("PUT /other HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: "
                  + QByteArray::number(form.size()) + "\r\n\r\n" + form),
             204);
    QCOMPARE(m_otherFiles, size_t(1));

    // A script still comes before the storage route, and the body is logged whole.
    m_standIn->script("PUT", "/storage/s.bin", ScriptedAnswer(507));
    QCOMPARE(send("PUT /storage/s.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"), 507);
    QCOMPARE(m_standIn->requests().last().body, QByteArray("hello"));
    QVERIFY(!QFile::exists(storedPath(QStringLiteral("s.bin"))));
}

void tst_StorageRoutes::logOffKeepsNoBody()
{
    // init builds a new StorageRoutes, so this setting does not carry over to other test
    // functions.
    m_storage->setKeepRequestLog(false);
    const QByteArray body = bytes(500000, 3);
    QCOMPARE(send("PUT /storage/quiet.bin HTTP/1.1\r\nHost: x\r\nContent-Range: bytes 0-499999/500000\r\n"
                  "Content-Length: 500000\r\n\r\n"
                  + body),
             201);
    QVERIFY(readFile(storedPath(QStringLiteral("quiet.bin"))) == body);
    const QList<RecordedRequest> requests = m_standIn->requests();
    QCOMPARE(requests.size(), 1);
    // The request is still logged with its headers; only the body is left out.
    QCOMPARE(requests.first().header("Content-Length"), QByteArray("500000"));
    QVERIFY(requests.first().body.isEmpty());
}

QTEST_GUILESS_MAIN(tst_StorageRoutes)
#include "tst_StorageRoutes.moc"
