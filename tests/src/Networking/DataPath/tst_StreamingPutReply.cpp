/*
 * Runs real uploads through StreamingPutReply against peers on loopback and checks both ends: the
 * bytes the peer received and the signals, errors and progress the reply gave. Most tests follow
 * one path: a RawServer is told when and what to answer, a body device is handed to a reply, a
 * ReplyWatch records its signals, and the event loop turns until the reply finishes. The HTTPS and
 * proxy tests use one shared ServiceStandIn instead, whose list of requests must be cleared before
 * each use. RawServer lives in the test's own thread, so it accepts, reads and answers only while
 * a wait lets the event loop run.
 */
#include "LoopbackProxy.h"
#include "Networking/DataPath/ChunkedUploadFile.h"
#include "Networking/DataPath/HTTPPutConnection.h"
#include "Networking/DataPath/StreamingPutReply.h"
#include "ServiceStandIn.h"
#include "TempFileData.h"

#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QFile>
#include <QPointer>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>
#include <vector>

namespace {
const qint64 MiB = 1048576;
// Only a bound for waits: a healthy exchange on loopback takes a fraction of it.
const int WaitMs = 30000;
const QByteArray UserAgent = "Halvoren-test/1.0";

// Bytes that differ from one position to the next, so that a shifted window shows.
QByteArray pattern(qint64 size, quint32 seed)
{
    // The size goes through int, so a caller must stay below 2 GiB. The bytes start uninitialized
    // because the loop writes every position.
    QByteArray bytes(static_cast<int>(size), Qt::Uninitialized);
    // The shifts and XORs below can never leave a state of zero, so the added 1 keeps seed 0 from
    // giving a body of zeros. With seed 0 the state starts at 1, becomes 0x2001, stays so after
    // the right shift, then becomes 0x42021, and the first byte is its low one, 0x21. The same
    // seed gives the same bytes on every run.
    quint32 state = seed * 2654435761u + 1;
    for (int i = 0; i < bytes.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<char>(state);
    }
    return bytes;
}

// The buffer has no parent, so whoever receives it must delete it; the tests hand it to the reply,
// and destroyRunning checks that it is gone once the reply is. The data is set before open()
// because QBuffer refuses setData() while it is open.
QIODevice* bufferOf(const QByteArray& bytes)
{
    auto* buffer = new QBuffer;
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    return buffer;
}

// A window over a file as the upload actions make it: the file positioned at the window's start.
QIODevice* windowOver(const QString& path, qint64 first, qint64 length)
{
    // Gives null when the file cannot be opened or positioned, so callers check the result before
    // they build a reply. A start or length beyond the end of the file is not refused here:
    // bodyEndsEarly asks for 4 MiB from position 1000 of a 3000-byte file and relies on getting a
    // window.
    auto* source = new QFile(path);
    if (!source->open(QIODevice::ReadOnly) || !source->seek(first)) {
        delete source;
        return nullptr;
    }
    // The last position is inclusive. A window of 3 MiB at 1000 ends at 1000 + 3145728 - 1 =
    // 3146727, and an empty window at 1000 ends at 999, one before its start.
    auto* window = new ChunkedUploadFile(source, first, first + length - 1);
    // Makes the window the owner of the file, so deleting the window alone also closes and deletes
    // the file.
    source->setParent(window);
    window->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    return window;
}

// The announced length comes from the caller and is not measured from the device. bodyEndsEarly
// uses this to announce more bytes than its device can give.
QNetworkRequest putRequest(const QUrl& url, qint64 length)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentLengthHeader, length);
    request.setRawHeader("User-Agent", UserAgent);
    return request;
}

// One accepted connection of the raw server: what came in and whether it ended.
struct RawConnection {
    // Limits what a test keeps in memory: bodies of 32 and 48 MiB are counted in full but stored
    // only up to this size. A test that compares content through body() must keep head and body
    // together below 16 MiB.
    static constexpr int KeptBytes = 16 * 1048576;

    // The socket belongs to the QTcpServer that accepted it. The guarded pointer turns null if it
    // is deleted first, which is why each use checks it.
    QPointer<QTcpSocket> socket;
    QByteArray received; // the first KeptBytes
    qint64 receivedTotal = 0;
    // Stays -1 until the blank line has come in, then counts the head with its four closing bytes.
    // head() takes those four off again, and body() starts right after them.
    int headSize = -1;
    // Stays -1 when the head has no Content-Length. The body then counts as complete as soon as
    // the head is there, since 0 is already more than -1.
    qint64 announced = -1;
    bool answered = false;
    bool closed = false;

    QByteArray head() const { return headSize < 0 ? QByteArray() : received.left(headSize - 4); }
    QByteArray body() const { return headSize < 0 ? QByteArray() : received.mid(headSize); }
    // Works from the full count rather than the stored bytes, so it stays right beyond KeptBytes.
    // It also counts bytes sent past the announced length, which lets a test notice a body that is
    // too long.
    qint64 bodyReceived() const { return headSize < 0 ? 0 : receivedTotal - headSize; }
};

// A bare HTTP peer on loopback: records what a client sends and answers with exactly the bytes
// it was given, when it was told to, so that odd, broken and early answers can be served.
class RawServer : public QObject {
public:
    // AfterHead answers while the body may still be on its way, AfterBody waits for the announced
    // number of bytes, and Never leaves the client waiting. The choice and the answer should be
    // set before the client connects, because take() looks at them as bytes arrive.
    enum When { AfterHead, AfterBody, Never };
    enum Then { Stay, Close, Reset };

    When when = AfterBody;
    QByteArrayList answer; // written piece by piece, a little apart, so the client sees them split
    Then then = Stay;      // after the last piece
    bool stalled = false;  // takes nothing from its connections until resume()

    ~RawServer() override
    {
        for (auto& connection : m_connections) {
            if (connection->socket) {
                // Aborting a connected socket emits disconnected at once. Cutting the handlers
                // first keeps them from running on a server that is being destroyed.
                connection->socket->disconnect(this);
                connection->socket->abort();
            }
        }
    }

    bool listen()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this]() { accept(); });
        // Port 0 lets the system choose a free port, so port() and url() are meaningful only after
        // this call has succeeded.
        return m_server.listen(QHostAddress::LocalHost, 0);
    }

    quint16 port() const { return m_server.serverPort(); }
    QUrl url(const QString& pathAndQuery) const
    {
        // The path goes in last on purpose. Text put in by one arg() is searched by the next, so a
        // path holding %2F would lose its %2 to a later argument.
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(pathAndQuery));
    }

    int count() const { return static_cast<int>(m_connections.size()); }
    RawConnection& at(int index) { return *m_connections.at(static_cast<size_t>(index)); }
    // Also true when nobody has connected. That suits an upload cancelled before it reached the
    // server, but a test that needs a connection has to check count() as well.
    bool allClosed() const
    {
        for (const auto& connection : m_connections) {
            if (!connection->closed)
                return false;
        }
        return true;
    }

    void resume()
    {
        // The flag is cleared first because take() does nothing while it is set. A read buffer
        // size of 0 means no limit, and the direct call to take() fetches bytes already buffered,
        // for which readyRead may not come again. Only after this can a stalled socket read on to
        // the point where it sees that the client has gone.
        stalled = false;
        for (auto& connection : m_connections) {
            if (connection->socket) {
                connection->socket->setReadBufferSize(0);
                take(*connection);
            }
        }
    }

private:
    void accept()
    {
        // One newConnection signal may stand for several waiting clients, so the loop goes on
        // until none is pending.
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            m_connections.push_back(std::make_unique<RawConnection>());
            // The lambdas below keep this plain pointer. It stays valid when the vector grows,
            // because the vector moves only the unique_ptr and not the RawConnection it points to.
            RawConnection* connection = m_connections.back().get();
            connection->socket = socket;
            // A small buffer that is never emptied: the kernel's fill up and the sender stalls.
            if (stalled)
                socket->setReadBufferSize(64 * 1024);
            connect(socket, &QIODevice::readyRead, this, [this, connection]() { take(*connection); });
            connect(socket, &QAbstractSocket::disconnected, this, [connection]() { connection->closed = true; });
            // Bytes may have arrived before readyRead was connected, and no further signal is
            // certain for them.
            take(*connection);
        }
    }

    // Runs for every batch of bytes: counts them, stores what still fits, looks for the end of the
    // head until it is found, and starts the answer once its moment has come. While stalled it
    // leaves the bytes in the socket, so the counts do not move until resume().
    void take(RawConnection& connection)
    {
        if (stalled || !connection.socket)
            return;
        const QByteArray bytes = connection.socket->readAll();
        connection.receivedTotal += bytes.size();
        if (connection.received.size() < RawConnection::KeptBytes)
            connection.received += bytes.left(RawConnection::KeptBytes - connection.received.size());
        if (connection.headSize < 0) {
            // Searches everything stored so far and not just the new bytes, because the blank line
            // may be split over two reads.
            const int end = connection.received.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            connection.headSize = end + 4;
            // Splitting at the line feed leaves a carriage return on each line, which trimmed()
            // removes. The name is compared in lower case since header names ignore case.
            for (const QByteArray& line : connection.received.left(end).split('\n')) {
                const int colon = line.indexOf(':');
                if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
                    connection.announced = line.mid(colon + 1).trimmed().toLongLong();
            }
        }
        if (connection.answered || when == Never)
            return;
        // With 10000 bytes announced and a head of 200, an AfterBody answer starts when 10200
        // bytes have come in. The mark below is set before writing, so later bytes on this
        // connection cannot start a second answer.
        if (when == AfterHead || connection.bodyReceived() >= connection.announced) {
            connection.answered = true;
            writePiece(&connection, 0);
        }
    }

    // Writes one piece and leaves the next to a timer, then ends the connection as told after the
    // last one. With an empty answer it goes straight to the ending, which is how a test closes or
    // resets a connection without a reply.
    void writePiece(RawConnection* connection, int index)
    {
        if (!connection->socket)
            return;
        if (index < answer.size()) {
            connection->socket->write(answer.at(index));
            connection->socket->flush();
            if (index + 1 < answer.size()) {
                // The 20 ms gap and the flush before it make it likely that the client reads the
                // pieces separately. With the server as context object, the timer call is dropped
                // if the server is destroyed in the meantime.
                QTimer::singleShot(20, this, [this, connection, index]() { writePiece(connection, index + 1); });
                return;
            }
        }
        // disconnectFromHost() still sends what is waiting to be written, so the client gets the
        // whole answer before the close. abort() throws that away and drops the connection at
        // once.
        if (then == Close)
            connection->socket->disconnectFromHost();
        else if (then == Reset)
            connection->socket->abort();
    }

    // Declared before the server: its sockets go first, while their connections are still there.
    std::vector<std::unique_ptr<RawConnection>> m_connections;
    QTcpServer m_server;
};

// What a user of the reply sees of it, in order.
struct ReplyWatch {
    QStringList events; // "meta", "error", "finished"
    QList<qint64> sent;
    QList<qint64> totals;
    QList<QNetworkReply::NetworkError> errors;
    int finished = 0;
    QByteArray body; // read when finished, as users read it

    // Must be created before the event loop next runs, or early signals are missed. The lambdas
    // hold the address of this watch, so it may not move while the reply can still signal. It does
    // outlive the reply in destroyRunning, which reads the count after the deletion.
    explicit ReplyWatch(QNetworkReply* reply)
    {
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [this]() { events << "meta"; });
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [this](qint64 done, qint64 total) {
            sent << done;
            totals << total;
        });
        QObject::connect(reply, &QNetworkReply::errorOccurred, reply, [this](QNetworkReply::NetworkError error) {
            errors << error;
            events << "error";
        });
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply]() {
            ++finished;
            events << "finished";
            // An ended reply may already be closed, and reading a closed device only gives a
            // warning and no bytes.
            if (reply->isOpen())
                body += reply->readAll();
        });
    }
};

// Progress as a transfer bar shows it: never backwards, never past the total; complete: ends at it.
void checkProgress(const ReplyWatch& watch, qint64 total, bool complete)
{
    // A failed check returns from this helper only; the calling test goes on, though QtTest has
    // already marked it as failed. With no reports at all the loop passes, which is right for an
    // upload that failed before it sent anything.
    for (int i = 0; i < watch.sent.size(); ++i) {
        QCOMPARE(watch.totals.at(i), total);
        QVERIFY2(watch.sent.at(i) <= total, qPrintable(QStringLiteral("%1 of %2").arg(watch.sent.at(i)).arg(total)));
        if (i > 0)
            QVERIFY2(watch.sent.at(i) >= watch.sent.at(i - 1),
                     qPrintable(QStringLiteral("%1 after %2").arg(watch.sent.at(i)).arg(watch.sent.at(i - 1))));
    }
    if (complete) {
        // An empty body needs a report too: with a total of 0, the list must hold at least one
        // entry and end at 0.
        QVERIFY(!watch.sent.isEmpty());
        QCOMPARE(watch.sent.last(), total);
    }
}

// Returns the value of the first header with this name, or an empty array when there is none. The
// optional count tells how often the name occurs, which shows a header sent twice.
QByteArray headerIn(const QByteArray& head, const QByteArray& name, int* count = nullptr)
{
    QByteArray value;
    int found = 0;
    const QList<QByteArray> lines = head.split('\n');
    // Starts at 1 to pass over the request line, which is no header although its target may
    // contain a colon.
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0 && lines.at(i).left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
            if (found++ == 0)
                value = lines.at(i).mid(colon + 1).trimmed();
        }
    }
    if (count)
        *count = found;
    return value;
}
} // namespace

// QtTest runs the private slots in the order of their declaration, and a slot ending in _data
// fills the table for the one it is named after. Each row builds its own server and reply, so rows
// share nothing but the ServiceStandIn.
class tst_StreamingPutReply : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void wireFormat_data();
    void wireFormat();
    void hostHeader_data();
    void hostHeader();
    void answerForms_data();
    void answerForms();
    void earlyAnswerWhileSending();
    void connectionFaults_data();
    void connectionFaults();
    void bodyEndsEarly_data();
    void bodyEndsEarly();
    void abort_data();
    void abort();
    void abortAfterFinishedDoesNothing();
    void destroyRunning_data();
    void destroyRunning();
    void https_data();
    void https();
    void throughProxy_data();
    void throughProxy();

private:
    std::unique_ptr<ServiceStandIn> m_standIn;
};

// The point in an upload at which a test interferes. abort uses the first three; AfterFinished
// serves destroyRunning only.
enum Moment { BeforeConnected, WhileStalled, WhileAwaitingAnswer, AfterFinished };
// Lets the enum be stored in a QVariant, which addColumn and QFETCH need.
Q_DECLARE_METATYPE(Moment)

void tst_StreamingPutReply::initTestCase()
{
    qRegisterMetaType<QNetworkReply::NetworkError>();
    m_standIn = std::make_unique<ServiceStandIn>();
    m_standIn->addStreamingPutRoute(
        "/put/**", [](const httplib::Request&, httplib::Response& response, const ServiceStandIn::PathParts&,
                      const ServiceStandIn::BodyReader& readBody) {
            // If readBody returns false, the handler leaves without a status or text of its own. A
            // client that reads "stored" therefore knows that readBody succeeded; https and
            // throughProxy compare that text.
            if (!readBody(nullptr, true))
                return;
            response.status = 200;
            response.set_content("stored", "text/plain");
        });
    QVERIFY(m_standIn->start());
}

void tst_StreamingPutReply::cleanupTestCase()
{
    if (m_standIn)
        m_standIn->stop();
}

// The target column is what the request line must hold for the given address, and first and length
// choose the window of the file to send. The encoded slash in the signed query has to stay %2F,
// since decoding it would change the text that was signed.
void tst_StreamingPutReply::wireFormat_data()
{
    QTest::addColumn<QString>("pathAndQuery");
    QTest::addColumn<bool>("userInfo");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("length");

    QTest::newRow("signed query, 3 MiB window at 1000")
        << QStringLiteral("/bucket/key.bin?X-Amz-Signature=ab%2Fcd&X-Amz-Date=20261213T000000Z") << false
        << QByteArray("/bucket/key.bin?X-Amz-Signature=ab%2Fcd&X-Amz-Date=20261213T000000Z") << qint64(1000) << 3 * MiB;
    // A request line cannot carry an empty target, so an address without a path asks for a slash,
    // placed before the query if there is one.
    QTest::newRow("empty path") << QString() << false << QByteArray("/") << qint64(0) << qint64(4096);
    QTest::newRow("empty path with a query") << QStringLiteral("?uploadId=7") << false << QByteArray("/?uploadId=7")
                                             << qint64(5) << qint64(100);
    // The dot segments are resolved and the fragment stays on the client: /a/b/../c.bin#part is
    // requested as /a/c.bin. The one-byte body is the smallest that is not empty.
    QTest::newRow("fragment and dot segments") << QStringLiteral("/a/b/../c.bin#part") << false
                                               << QByteArray("/a/c.bin") << qint64(0) << qint64(1);
    QTest::newRow("user info stays out") << QStringLiteral("/private") << true << QByteArray("/private") << qint64(7)
                                         << qint64(2000);
    QTest::newRow("empty body") << QStringLiteral("/empty") << false << QByteArray("/empty") << qint64(1000) << qint64(0);
}

void tst_StreamingPutReply::wireFormat()
{
    QFETCH(QString, pathAndQuery);
    QFETCH(bool, userInfo);
    QFETCH(QByteArray, target);
    QFETCH(qint64, first);
    QFETCH(qint64, length);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("source.bin"));
    // The file goes on for 777 bytes after the window, so a body that runs too far is noticed just
    // as one that starts at the wrong place. For the first row this makes 1000 + 3145728 + 777 =
    // 3147505 bytes.
    const QByteArray content = pattern(first + length + 777, static_cast<quint32>(length + 3));
    {
        // The inner block closes the file, so its content is written out before windowOver opens
        // it again.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(content.size()));
    }

    RawServer server;
    server.answer = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    QVERIFY(server.listen());
    QUrl url = server.url(pathAndQuery);
    if (userInfo)
        url.setUserInfo(QStringLiteral("someone:secret-word"));
    QNetworkRequest request = putRequest(url, length);
    // The first row gives bytes 1000-3146727/3147505. The empty body gives bytes 1000-999/1777,
    // which is only compared as text here: what matters is that the header arrives unchanged.
    const QByteArray range = "bytes " + QByteArray::number(first) + "-" + QByteArray::number(first + length - 1) + "/"
                             + QByteArray::number(content.size());
    request.setRawHeader("Content-Range", range);
    request.setRawHeader("X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD");

    QIODevice* body = windowOver(path, first, length);
    QVERIFY(body);
    StreamingPutReply reply(request, body);
    ReplyWatch watch(&reply);
    // This wait drives the RawServer as well as the reply. Blocking the thread here would keep the
    // server from accepting the connection.
    QTRY_COMPARE_WITH_TIMEOUT(watch.finished, 1, WaitMs);
    QCOMPARE(reply.error(), QNetworkReply::NoError);

    QCOMPARE(server.count(), 1);
    const RawConnection& connection = server.at(0);
    const QByteArray head = connection.head();
    QCOMPARE(head.split('\n').value(0).trimmed(), "PUT " + target + " HTTP/1.1");
    QCOMPARE(headerIn(head, "Host"), "127.0.0.1:" + QByteArray::number(server.port()));
    QCOMPARE(headerIn(head, "User-Agent"), UserAgent);
    QCOMPARE(headerIn(head, "Content-Range"), range);
    QCOMPARE(headerIn(head, "X-Amz-Content-Sha256"), QByteArray("UNSIGNED-PAYLOAD"));
    int lengths = 0;
    // The request already carries a Content-Length, so the count makes sure that the connection
    // does not add a second one.
    QCOMPARE(headerIn(head, "Content-Length", &lengths).toLongLong(), length);
    QCOMPARE(lengths, 1);
    QVERIFY(!head.contains("secret-word"));
    QCOMPARE(connection.bodyReceived(), length);
    // The comparison needs the whole body in the stored bytes, which holds because the largest
    // window is 3 MiB and 16 MiB are kept.
    QVERIFY2(connection.body() == content.mid(static_cast<int>(first), static_cast<int>(length)),
             "the body is not the window's bytes");
    checkProgress(watch, length, true);
}

void tst_StreamingPutReply::hostHeader_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<QByteArray>("host");

    // The port appears only when it differs from the scheme's own: 443 vanishes on https, while 80
    // on https stays. No connection is made for these rows, so the names need not resolve.
    QTest::newRow("default http port") << QUrl("http://example.com/x") << QByteArray("example.com");
    QTest::newRow("other port") << QUrl("http://example.com:8080/x") << QByteArray("example.com:8080");
    QTest::newRow("443 on https") << QUrl("https://example.com:443/x") << QByteArray("example.com");
    QTest::newRow("80 on https") << QUrl("https://example.com:80/x") << QByteArray("example.com:80");
    QTest::newRow("upper case") << QUrl("http://EXAMPLE.com/") << QByteArray("example.com");
    // Names outside ASCII go on the wire in their encoded form, and the IPv6 rows below keep their
    // brackets, without which the port could not be told from the address.
    QTest::newRow("international name") << QUrl(QStringLiteral("http://b\u00fccher.example/"))
                                        << QByteArray("xn--bcher-kva.example");
    QTest::newRow("IPv6 with port") << QUrl("http://[::1]:9000/") << QByteArray("[::1]:9000");
    QTest::newRow("IPv6") << QUrl("https://[2001:db8::7]/") << QByteArray("[2001:db8::7]");
}

void tst_StreamingPutReply::hostHeader()
{
    QFETCH(QUrl, url);
    QFETCH(QByteArray, host);
    QCOMPARE(HTTPPutConnection::hostHeader(url), host);
}

// Each row gives the raw answer and what the reply must make of it. An empty headerName means that
// no header is checked, and closeAfter is true only where the close itself marks the end of the
// body.
void tst_StreamingPutReply::answerForms_data()
{
    QTest::addColumn<QByteArrayList>("answer");
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<QNetworkReply::NetworkError>("error");
    QTest::addColumn<int>("status"); // 0: no answer head came in
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("headerName");
    QTest::addColumn<QByteArray>("headerValue");

    const QByteArray errorBody = "<Error><Code>Refused</Code></Error>";
    // Ends with the blank line that closes the head, so the body can follow directly. The error
    // body is 35 bytes long, and that is the length announced.
    const QByteArray errorLength = "Content-Length: " + QByteArray::number(errorBody.size()) + "\r\n\r\n";

    QTest::newRow("content-length body")
        << QByteArrayList{"HTTP/1.1 200 OK\r\nETag: \"abc\"\r\nContent-Length: 5\r\n\r\nhello"} << false
        << QNetworkReply::NoError << 200 << QByteArray("OK") << QByteArray("hello") << QByteArray("ETag")
        << QByteArray("\"abc\"");
    // The cuts fall inside the reason phrase, inside a header name and inside the body, so a
    // parser that expects whole lines in one read would fail. The 11 bytes are "hello" and "
    // world".
    QTest::newRow("content-length body in pieces")
        << QByteArrayList{"HTTP/1.1 201 Cre", "ated\r\nContent-Le", "ngth: 11\r\n\r\nhello", " world"} << false
        << QNetworkReply::NoError << 201 << QByteArray("Created") << QByteArray("hello world")
        << QByteArray("content-length") << QByteArray("11");
    // The chunks hold 5, 1 and 6 bytes: "hello", a space and "world!". The second carries an
    // extension after its size, the third is split over two pieces, and a trailer follows the last
    // chunk; none of these may show up in the body.
    QTest::newRow("chunked with a trailer")
        << QByteArrayList{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
                          "1;name=value\r\n \r\n6\r\nwo", "rld!\r\n0\r\nX-Checksum: 1\r\n\r\n"}
        << false << QNetworkReply::NoError << 200 << QByteArray("OK") << QByteArray("hello world!")
        << QByteArray("Transfer-Encoding") << QByteArray("chunked");
    QTest::newRow("body until the connection closes")
        << QByteArrayList{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil ", "close"} << true
        << QNetworkReply::NoError << 200 << QByteArray("OK") << QByteArray("until close") << QByteArray("Connection")
        << QByteArray("close");
    // There is no length and the connection stays open, so the reply has to end on the status
    // alone. If it waited for a close, the test would run into its timeout.
    QTest::newRow("204 without a body, connection kept")
        << QByteArrayList{"HTTP/1.1 204 No Content\r\nETag: \"e\"\r\n\r\n"} << false << QNetworkReply::NoError << 204
        << QByteArray("No Content") << QByteArray() << QByteArray("ETag") << QByteArray("\"e\"");
    // The interim answer and the final one arrive together. The first must be passed over without
    // a signal, since the test expects a single "meta" and status 200.
    QTest::newRow("100 Continue first")
        << QByteArrayList{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"} << false
        << QNetworkReply::NoError << 200 << QByteArray("OK") << QByteArray("ok") << QByteArray("Content-Length")
        << QByteArray("2");
    QTest::newRow("100 Continue apart")
        << QByteArrayList{"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"} << false
        << QNetworkReply::NoError << 200 << QByteArray("OK") << QByteArray() << QByteArray() << QByteArray();
    // The two names differ in case but count as one header, and their values are joined in the
    // order of arrival.
    QTest::newRow("repeated headers joined")
        << QByteArrayList{"HTTP/1.1 200 OK\r\nX-Multi: a\r\nContent-Length: 0\r\nx-multi: b\r\n\r\n"} << false
        << QNetworkReply::NoError << 200 << QByteArray("OK") << QByteArray() << QByteArray("X-Multi")
        << QByteArray("a, b");
    QTest::newRow("HTTP/1.0, lower case names")
        << QByteArrayList{"HTTP/1.0 200 OK\r\ncontent-length: 2\r\n\r\nok"} << false << QNetworkReply::NoError << 200
        << QByteArray("OK") << QByteArray("ok") << QByteArray("Content-Length") << QByteArray("2");

    const struct {
        int status;
        const char* reason;
        QNetworkReply::NetworkError error;
    } statuses[] = {
        {400, "Bad Request", QNetworkReply::ProtocolInvalidOperationError},
        {401, "Unauthorized", QNetworkReply::AuthenticationRequiredError},
        {403, "Forbidden", QNetworkReply::ContentAccessDenied},
        {404, "Not Found", QNetworkReply::ContentNotFoundError},
        {409, "Conflict", QNetworkReply::ContentConflictError},
        {422, "Unprocessable Entity", QNetworkReply::UnknownContentError},
        {500, "Internal Server Error", QNetworkReply::InternalServerError},
        {502, "Bad Gateway", QNetworkReply::UnknownServerError},
        {503, "Service Unavailable", QNetworkReply::ServiceUnavailableError},
    };
    // These rows share one error body, which must still be readable although the reply ends in an
    // error. 422 and 502 are expected to give the general errors for their groups, Unknown content
    // and Unknown server.
    for (const auto& row : statuses) {
        QTest::addRow("status %d", row.status)
            << QByteArrayList{"HTTP/1.1 " + QByteArray::number(row.status) + " " + row.reason + "\r\n" + errorLength
                              + errorBody}
            << false << row.error << row.status << QByteArray(row.reason) << errorBody << QByteArray("Content-Length")
            << QByteArray::number(errorBody.size());
    }
    QTest::newRow("status 403, chunked body")
        << QByteArrayList{"HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n4\r\ndeni\r\n2\r\ned\r\n0\r\n\r\n"}
        << false << QNetworkReply::ContentAccessDenied << 403 << QByteArray("Forbidden") << QByteArray("denied")
        << QByteArray() << QByteArray();
    // With no reason phrase, the expected error text simply ends after "server replied: ".
    QTest::newRow("status 404 without a reason")
        << QByteArrayList{"HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n"} << false << QNetworkReply::ContentNotFoundError
        << 404 << QByteArray() << QByteArray() << QByteArray() << QByteArray();

    QTest::newRow("not HTTP") << QByteArrayList{"SSH-2.0-OpenSSH\r\n\r\n"} << false << QNetworkReply::ProtocolFailure
                              << 0 << QByteArray() << QByteArray() << QByteArray() << QByteArray();
    // The status holds two letters O instead of zeros. The head is refused as a whole, so status
    // is 0 and neither "meta" nor a status attribute is expected.
    QTest::newRow("status not a number")
        << QByteArrayList{"HTTP/1.1 2OO OK\r\nContent-Length: 0\r\n\r\n"} << false << QNetworkReply::ProtocolFailure
        << 0 << QByteArray() << QByteArray() << QByteArray() << QByteArray();
    // The head is complete here, so status 200 and "meta" come first; the failure follows when
    // "zz" cannot be read as a hexadecimal size.
    QTest::newRow("bad chunk size")
        << QByteArrayList{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"} << false
        << QNetworkReply::ProtocolFailure << 200 << QByteArray("OK") << QByteArray() << QByteArray() << QByteArray();
}

void tst_StreamingPutReply::answerForms()
{
    QFETCH(QByteArrayList, answer);
    QFETCH(bool, closeAfter);
    QFETCH(QNetworkReply::NetworkError, error);
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, headerName);
    QFETCH(QByteArray, headerValue);

    RawServer server;
    server.answer = answer;
    server.then = closeAfter ? RawServer::Close : RawServer::Stay;
    QVERIFY(server.listen());
    const QByteArray sent = pattern(10000, 7);
    const QUrl url = server.url(QStringLiteral("/bucket/object"));

    StreamingPutReply reply(putRequest(url, sent.size()), bufferOf(sent));
    ReplyWatch watch(&reply);
    QTRY_COMPARE_WITH_TIMEOUT(watch.finished, 1, WaitMs);

    QCOMPARE(reply.error(), error);
    QVERIFY(reply.isFinished());
    // The order is part of what users rely on: the head first if one came in, then the error if
    // there is one, and "finished" last. The row with the bad chunk size gives all three, a plain
    // 200 gives "meta" and "finished".
    QStringList events;
    if (status > 0)
        events << "meta";
    if (error != QNetworkReply::NoError)
        events << "error";
    events << "finished";
    QCOMPARE(watch.events, events);
    if (error != QNetworkReply::NoError)
        QCOMPARE(watch.errors, QList<QNetworkReply::NetworkError>{error});

    if (status > 0) {
        QCOMPARE(reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
        QCOMPARE(reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(), reason);
    } else {
        QVERIFY(!reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());
    }
    if (status >= 400)
        QCOMPARE(reply.errorString(), QStringLiteral("Error transferring %1 - server replied: %2")
                                          .arg(url.toString(), QString::fromLatin1(reason)));
    // After a protocol failure part of the body may or may not have been passed on, so it is not
    // compared.
    if (error != QNetworkReply::ProtocolFailure)
        QCOMPARE(watch.body, body);
    if (!headerName.isEmpty()) {
        QVERIFY(reply.hasRawHeader(headerName));
        QCOMPARE(reply.rawHeader(headerName), headerValue);
    }
    if (error == QNetworkReply::NoError) {
        QCOMPARE(server.at(0).bodyReceived(), qint64(sent.size()));
        checkProgress(watch, sent.size(), true);
    }

    // Late reports from the worker must not make a second ending.
    QTest::qWait(100);
    QCOMPARE(watch.finished, 1);
}

void tst_StreamingPutReply::earlyAnswerWhileSending()
{
    RawServer server;
    server.when = RawServer::AfterHead;
    server.answer = {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"};
    QVERIFY(server.listen());
    // Large enough that the client is still sending when the 403 arrives. The server goes on
    // reading, so the smaller count checked at the end shows that the client itself stopped.
    const qint64 size = 32 * MiB;
    const QUrl url = server.url(QStringLiteral("/denied"));

    StreamingPutReply reply(putRequest(url, size), bufferOf(QByteArray(static_cast<int>(size), 'x')));
    ReplyWatch watch(&reply);
    QTRY_COMPARE_WITH_TIMEOUT(watch.finished, 1, WaitMs);

    QCOMPARE(reply.error(), QNetworkReply::ContentAccessDenied);
    QCOMPARE(watch.errors, QList<QNetworkReply::NetworkError>{QNetworkReply::ContentAccessDenied});
    QCOMPARE(watch.events, (QStringList{"meta", "error", "finished"}));
    QCOMPARE(reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 403);
    QCOMPARE(reply.errorString(),
             QStringLiteral("Error transferring %1 - server replied: Forbidden").arg(url.toString()));
    // No complete upload is asked for: progress has to stay in order and within the total, but it
    // may end anywhere.
    checkProgress(watch, size, false);
    // The client stops sending and lets the connection go.
    QTRY_VERIFY_WITH_TIMEOUT(server.allClosed(), WaitMs);
    QVERIFY(server.at(0).bodyReceived() < size);
    QCOMPARE(watch.finished, 1);
}

// The server's enums travel as plain int because they are not declared as meta types;
// connectionFaults casts them back.
void tst_StreamingPutReply::connectionFaults_data()
{
    QTest::addColumn<QString>("scheme"); // "refused": to a port nobody listens on
    QTest::addColumn<int>("when");
    QTest::addColumn<QByteArrayList>("answer");
    QTest::addColumn<int>("then");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QNetworkReply::NetworkError>("error");

    QTest::newRow("connection refused") << QStringLiteral("refused") << int(RawServer::Never) << QByteArrayList()
                                        << int(RawServer::Stay) << qint64(1000) << QNetworkReply::ConnectionRefusedError;
    QTest::newRow("closed after the body, no answer")
        << QStringLiteral("http") << int(RawServer::AfterBody) << QByteArrayList() << int(RawServer::Close)
        << qint64(100000) << QNetworkReply::RemoteHostClosedError;
    // With an empty answer, AfterHead goes straight to the reset. That happens as soon as the head
    // is in, while most of the 32 MiB is still to be sent.
    QTest::newRow("reset in mid-body") << QStringLiteral("http") << int(RawServer::AfterHead) << QByteArrayList()
                                       << int(RawServer::Reset) << 32 * MiB << QNetworkReply::RemoteHostClosedError;
    QTest::newRow("closed inside the head")
        << QStringLiteral("http") << int(RawServer::AfterBody) << QByteArrayList{"HTTP/1.1 200 OK\r\nContent-Le"}
        << int(RawServer::Close) << qint64(1000) << QNetworkReply::RemoteHostClosedError;
    // Ten bytes are announced and three sent, so the close comes too early. Taken for an ordinary
    // end, it would pass off a cut answer as a whole one; the chunked row below does the same with
    // 3 of 5 bytes.
    QTest::newRow("closed before the announced body")
        << QStringLiteral("http") << int(RawServer::AfterBody)
        << QByteArrayList{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"} << int(RawServer::Close) << qint64(1000)
        << QNetworkReply::RemoteHostClosedError;
    QTest::newRow("closed inside a chunked body")
        << QStringLiteral("http") << int(RawServer::AfterBody)
        << QByteArrayList{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"} << int(RawServer::Close)
        << qint64(1000) << QNetworkReply::RemoteHostClosedError;
    QTest::newRow("unknown scheme") << QStringLiteral("ftp") << int(RawServer::Never) << QByteArrayList()
                                    << int(RawServer::Stay) << qint64(1000) << QNetworkReply::ProtocolUnknownError;
}

void tst_StreamingPutReply::connectionFaults()
{
    QFETCH(QString, scheme);
    QFETCH(int, when);
    QFETCH(QByteArrayList, answer);
    QFETCH(int, then);
    QFETCH(qint64, size);
    QFETCH(QNetworkReply::NetworkError, error);

    RawServer server;
    server.when = static_cast<RawServer::When>(when);
    server.answer = answer;
    server.then = static_cast<RawServer::Then>(then);
    QUrl url;
    if (scheme == QLatin1String("refused")) {
        // Listening for a moment finds a port that is free, and the end of this block closes it
        // again. By the time the reply is made, a connection to that port is refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        url = QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(closed.serverPort()));
    } else {
        QVERIFY(server.listen());
        url = server.url(QStringLiteral("/x"));
        url.setScheme(scheme);
    }

    StreamingPutReply reply(putRequest(url, size), bufferOf(QByteArray(static_cast<int>(size), 'y')));
    ReplyWatch watch(&reply);
    QTRY_COMPARE_WITH_TIMEOUT(watch.finished, 1, WaitMs);

    QCOMPARE(reply.error(), error);
    QCOMPARE(watch.errors, QList<QNetworkReply::NetworkError>{error});
    QVERIFY(watch.events.size() >= 2);
    // Only the last two events are fixed, because "meta" comes before them when the fault strikes
    // after a complete head.
    QCOMPARE(watch.events.mid(watch.events.size() - 2), (QStringList{"error", "finished"}));
    QVERIFY(!reply.errorString().isEmpty());
    // Tells a fault of the network from one of the local device. bodyEndsEarly checks the opposite
    // for the same flag.
    QVERIFY(!reply.bodyReadFailed());
    checkProgress(watch, size, false);
    QTest::qWait(100);
    QCOMPARE(watch.finished, 1);
}

void tst_StreamingPutReply::bodyEndsEarly_data()
{
    QTest::addColumn<QString>("device"); // "buffer", "window", "failing", "none", "closed"
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<QString>("text");

    const QString readFailed = QStringLiteral("QIODevice::read() failed");
    // The buffer holds 1000 bytes and 65536 are announced. In the next row the file has 2000 bytes
    // left after position 1000, far fewer than the 4 MiB of the window.
    QTest::newRow("buffer shorter than announced") << QStringLiteral("buffer") << 64 * 1024LL << readFailed;
    QTest::newRow("window past the end of the file") << QStringLiteral("window") << 4 * MiB << readFailed;
    // The disk's own reason reaches the reply.
    QTest::newRow("read error inside the window") << QStringLiteral("failing") << qint64(1500)
                                                  << QStringLiteral("Input/output error");
    QTest::newRow("no device") << QStringLiteral("none") << qint64(1000) << QStringLiteral("the body cannot be read");
    QTest::newRow("device not open") << QStringLiteral("closed") << qint64(1000)
                                     << QStringLiteral("the body cannot be read");
}

void tst_StreamingPutReply::bodyEndsEarly()
{
    QFETCH(QString, device);
    QFETCH(qint64, announced);
    QFETCH(QString, text);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("short.bin"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(pattern(3000, 5)), qint64(3000));
    }
    QIODevice* body = nullptr;
    if (device == QLatin1String("buffer")) {
        body = bufferOf(pattern(1000, 9));
    } else if (device == QLatin1String("window")) {
        body = windowOver(path, 1000, announced);
        QVERIFY(body);
    } else if (device == QLatin1String("failing")) {
        // The window covers 1000 to 2499 of 3000 bytes, so the end of the data cannot be what
        // stops it. The 2000 given to the device lies inside that window.
        auto* source = new FailingReadDevice(pattern(3000, 5), 2000);
        QVERIFY(source->open(QIODevice::ReadOnly | QIODevice::Unbuffered) && source->seek(1000));
        auto* window = new ChunkedUploadFile(source, 1000, 1000 + announced - 1);
        source->setParent(window);
        QVERIFY(window->open(QIODevice::ReadOnly | QIODevice::Unbuffered));
        body = window;
    } else if (device == QLatin1String("closed")) {
        body = new QBuffer;
    }

    RawServer server;
    // The server answers only once the announced number of bytes is in. A status on the reply
    // would mean that the missing bytes had been made up, which is why none may be there at the
    // end.
    server.answer = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    QVERIFY(server.listen());
    StreamingPutReply reply(putRequest(server.url(QStringLiteral("/short")), announced), body);
    ReplyWatch watch(&reply);
    QTRY_COMPARE_WITH_TIMEOUT(watch.finished, 1, WaitMs);

    QVERIFY(reply.error() != QNetworkReply::NoError);
    // A local fault, told apart from the network's.
    QVERIFY(reply.bodyReadFailed());
    QCOMPARE(reply.errorString(), text);
    QCOMPARE(watch.errors.size(), 1);
    QCOMPARE(watch.events.last(), QStringLiteral("finished"));
    QVERIFY(!reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());
    checkProgress(watch, announced, false);
    // The server never gets a whole body, and the connection is let go.
    for (int i = 0; i < server.count(); ++i)
        QVERIFY(server.at(i).bodyReceived() < announced);
    // Passes at once when there was no connection, as does the loop above, so a reply that gives
    // up before connecting is accepted too.
    QTRY_VERIFY_WITH_TIMEOUT(server.allClosed(), WaitMs);
}

void tst_StreamingPutReply::abort_data()
{
    QTest::addColumn<Moment>("moment");
    QTest::newRow("before it connects") << BeforeConnected;
    QTest::newRow("while the server stalls") << WhileStalled;
    QTest::newRow("while awaiting the answer") << WhileAwaitingAnswer;
}

void tst_StreamingPutReply::abort()
{
    QFETCH(Moment, moment);

    RawServer server;
    // Without an answer nothing but the abort can end these uploads.
    server.when = RawServer::Never;
    server.stalled = moment == WhileStalled;
    QVERIFY(server.listen());
    // A stalled server needs more data than the buffers between the two ends can take, or the
    // client would get rid of everything and not be stalled. The other moments need only a body
    // that arrives quickly.
    const qint64 size = moment == WhileStalled ? 48 * MiB : MiB;

    StreamingPutReply reply(putRequest(server.url(QStringLiteral("/held")), size),
                            bufferOf(QByteArray(static_cast<int>(size), 'z')));
    ReplyWatch watch(&reply);
    if (moment == WhileStalled) {
        QTRY_VERIFY_WITH_TIMEOUT(server.count() == 1 && !watch.sent.isEmpty(), WaitMs);
        QTest::qWait(300); // lets the buffers on the way fill up
        // Makes sure that the upload really is stuck, since otherwise the abort would be tested at
        // the wrong moment.
        QVERIFY(watch.sent.last() < size);
    } else if (moment == WhileAwaitingAnswer) {
        QTRY_VERIFY_WITH_TIMEOUT(server.count() == 1 && server.at(0).bodyReceived() == size, WaitMs);
    }

    // In the BeforeConnected row the event loop has not run since the reply was made, so the abort
    // meets an upload that has barely begun.
    reply.abort();
    // At once, without the event loop.
    QCOMPARE(watch.events, (QStringList{"error", "finished"}));
    QCOMPARE(watch.errors, QList<QNetworkReply::NetworkError>{QNetworkReply::OperationCanceledError});
    QCOMPARE(reply.error(), QNetworkReply::OperationCanceledError);
    QVERIFY(reply.isFinished());
    const int progressAtAbort = watch.sent.size();

    // A second abort must be silent: no further error, ending or progress.
    reply.abort();
    QTest::qWait(300); // late reports of the worker must not show
    QCOMPARE(watch.events, (QStringList{"error", "finished"}));
    QCOMPARE(watch.sent.size(), progressAtAbort);

    // The stalled socket has to be read before it can notice that the client has left. It then
    // takes only what was still on the way, which stays below the full size.
    server.resume();
    QTRY_VERIFY_WITH_TIMEOUT(server.allClosed(), WaitMs);
    if (moment == WhileStalled)
        QVERIFY(server.at(0).bodyReceived() < size);
}

void tst_StreamingPutReply::abortAfterFinishedDoesNothing()
{
    RawServer server;
    server.answer = {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"};
    QVERIFY(server.listen());
    StreamingPutReply reply(putRequest(server.url(QStringLiteral("/x")), 500), bufferOf(pattern(500, 2)));
    ReplyWatch watch(&reply);
    QTRY_COMPARE_WITH_TIMEOUT(watch.finished, 1, WaitMs);

    // The reply has its result already, so the abort may not turn it into a cancelled one: error,
    // status and events must stay as they were.
    reply.abort();
    QTest::qWait(100);
    QCOMPARE(watch.events, (QStringList{"meta", "finished"}));
    QCOMPARE(reply.error(), QNetworkReply::NoError);
    QCOMPARE(reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QCOMPARE(watch.body, QByteArray("done"));
}

void tst_StreamingPutReply::destroyRunning_data()
{
    QTest::addColumn<Moment>("moment");
    QTest::addColumn<bool>("later"); // deleteLater rather than delete

    QTest::newRow("delete before it connects") << BeforeConnected << false;
    QTest::newRow("delete while the server stalls") << WhileStalled << false;
    QTest::newRow("deleteLater while the server stalls") << WhileStalled << true;
    QTest::newRow("delete while awaiting the answer") << WhileAwaitingAnswer << false;
    QTest::newRow("deleteLater while awaiting the answer") << WhileAwaitingAnswer << true;
    QTest::newRow("delete after finished") << AfterFinished << false;
}

void tst_StreamingPutReply::destroyRunning()
{
    QFETCH(Moment, moment);
    QFETCH(bool, later);

    RawServer server;
    server.when = moment == AfterFinished ? RawServer::AfterBody : RawServer::Never;
    server.answer = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    // Matters only for the AfterFinished row, because with Never no answer is started and the
    // server does not close on its own.
    server.then = RawServer::Close;
    server.stalled = moment == WhileStalled;
    QVERIFY(server.listen());
    const qint64 size = moment == WhileStalled ? 48 * MiB : MiB;

    QIODevice* body = bufferOf(QByteArray(static_cast<int>(size), 'w'));
    auto bodyGone = std::make_shared<std::atomic<bool>>(false);
    // There is no context object, so the lambda runs in whichever thread deletes the device. The
    // flag is atomic for that reason, and shared so that it still exists if the deletion comes
    // after the test has returned.
    QObject::connect(body, &QObject::destroyed, [bodyGone]() { *bodyGone = true; });
    // The guarded pointer turns null when the reply is destroyed, which is what the deleteLater
    // branch waits for.
    QPointer<StreamingPutReply> reply = new StreamingPutReply(putRequest(server.url(QStringLiteral("/gone")), size), body);
    ReplyWatch watch(reply);
    if (moment == WhileStalled) {
        QTRY_VERIFY_WITH_TIMEOUT(server.count() == 1 && !watch.sent.isEmpty(), WaitMs);
        QTest::qWait(300); // lets the buffers on the way fill up
    } else if (moment == WhileAwaitingAnswer) {
        QTRY_VERIFY_WITH_TIMEOUT(server.count() == 1 && server.at(0).bodyReceived() == size, WaitMs);
    } else if (moment == AfterFinished) {
        QTRY_COMPARE_WITH_TIMEOUT(watch.finished, 1, WaitMs);
    }

    if (later) {
        // The deletion happens only when the event loop runs, so the wait is needed before the
        // device can be checked. A plain delete has to release the device before it returns.
        reply->deleteLater();
        QTRY_VERIFY_WITH_TIMEOUT(reply.isNull(), WaitMs);
    } else {
        delete reply;
    }
    // The device (the file, in an upload) is let go by the time the reply is gone.
    QVERIFY(bodyGone->load());

    server.resume();
    QTest::qWait(100); // a connection the worker began may still come in
    QTRY_VERIFY_WITH_TIMEOUT(server.allClosed(), WaitMs);
    if (moment == WhileStalled)
        QVERIFY(server.at(0).bodyReceived() < size);
    // Destroying a running reply must not report an ending, because its user may no longer be
    // ready to receive one.
    if (moment != AfterFinished)
        QCOMPARE(watch.finished, 0);
}

void tst_StreamingPutReply::https_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::newRow("test CA trusted") << true;
    QTest::newRow("test CA not trusted") << false;
}

void tst_StreamingPutReply::https()
{
    QFETCH(bool, trusted);

    // Other tests use the same service, and their requests would spoil the counts below.
    m_standIn->clearRequests();
    const QByteArray content = pattern(6 * MiB + 123, 11);
    QNetworkRequest request = putRequest(QUrl(m_standIn->httpsUrl() + QStringLiteral("/put/large.bin")), content.size());
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> authorities = QSslConfiguration::systemCaCertificates();
    if (trusted)
        authorities += QSslCertificate::fromData(m_standIn->caCertificatePem());
    tls.setCaCertificates(authorities);
    request.setSslConfiguration(tls);

    StreamingPutReply reply(request, bufferOf(content));
    ReplyWatch watch(&reply);
    QTRY_COMPARE_WITH_TIMEOUT(watch.finished, 1, WaitMs);

    if (!trusted) {
        QCOMPARE(reply.error(), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(watch.events, (QStringList{"error", "finished"}));
        // Gives a request that slipped through time to be recorded before the list is searched. A
        // failed handshake must not let the upload reach the service.
        QTest::qWait(100);
        for (const RecordedRequest& recorded : m_standIn->requests())
            QVERIFY(recorded.method != "PUT");
        return;
    }
    QCOMPARE(reply.error(), QNetworkReply::NoError);
    QCOMPARE(watch.events, (QStringList{"meta", "finished"}));
    QCOMPARE(reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QCOMPARE(watch.body, QByteArray("stored"));
    checkProgress(watch, content.size(), true);

    const QList<RecordedRequest> recorded = m_standIn->requests();
    // Exactly one request also shows that the upload was not repeated behind the user's back.
    QCOMPARE(recorded.size(), 1);
    QCOMPARE(recorded.first().method, QByteArray("PUT"));
    QCOMPARE(recorded.first().target, QByteArray("/put/large.bin"));
    QCOMPARE(recorded.first().body.size(), content.size());
    QVERIFY2(recorded.first().body == content, "the body arrived changed");
}

namespace {
// A manager's proxy factory that names one proxy for everything.
class OneProxyFactory : public QNetworkProxyFactory {
public:
    explicit OneProxyFactory(const QNetworkProxy& proxy) : m_proxy(proxy) {}
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery&) override { return {m_proxy}; }

private:
    QNetworkProxy m_proxy;
};
} // namespace

// Each row crosses a kind of proxy with a scheme, a place where the proxy is set and a login.
// firstLine is what the proxy must see first, and the error is what the user of the reply must
// see.
void tst_StreamingPutReply::throughProxy_data()
{
    QTest::addColumn<int>("type");              // QNetworkProxy::ProxyType
    QTest::addColumn<QString>("scheme");        // of the upload address
    QTest::addColumn<QString>("source");        // "manager", "factory" (the manager's) or "application"
    QTest::addColumn<QString>("asked");         // the login the proxy asks for ("user:password"), if any
    QTest::addColumn<QString>("given");         // the login in the proxy setting, if any
    QTest::addColumn<QByteArray>("firstLine");  // %HOST and %PORT: the upload address's; empty: none
    QTest::addColumn<QNetworkReply::NetworkError>("error");

    const int http = QNetworkProxy::HttpProxy;
    const int socks = QNetworkProxy::Socks5Proxy;
    const int caching = QNetworkProxy::HttpCachingProxy;
    // Over plain http the proxy receives the request itself, with the full address in its first
    // line. For https, and for SOCKS5 with either scheme, it is only asked for a tunnel to the
    // host and port and does not see the path in that line.
    const QByteArray whole = "PUT http://%HOST:%PORT/put/proxied.bin HTTP/1.1";
    const QByteArray tunnel = "CONNECT %HOST:%PORT HTTP/1.1";
    const QByteArray socksTunnel = "SOCKS5 CONNECT %HOST:%PORT";
    const QString login = QStringLiteral("halvoren:pr0xy word");
    const auto ok = QNetworkReply::NoError;
    const auto denied = QNetworkReply::ProxyAuthenticationRequiredError;

    QTest::newRow("HTTP proxy, http: the whole address") << http << "http" << "manager" << "" << "" << whole << ok;
    QTest::newRow("HTTP proxy, https: CONNECT") << http << "https" << "manager" << "" << "" << tunnel << ok;
    QTest::newRow("SOCKS5, http") << socks << "http" << "manager" << "" << "" << socksTunnel << ok;
    QTest::newRow("SOCKS5, https") << socks << "https" << "manager" << "" << "" << socksTunnel << ok;
    QTest::newRow("caching proxy, http") << caching << "http" << "manager" << "" << "" << whole << ok;
    // A proxy of this type takes requests but opens no tunnels, so no proxy is usable for https
    // and the upload must fail instead of going out directly.
    QTest::newRow("caching proxy cannot carry https")
        << caching << "https" << "manager" << "" << "" << QByteArray() << QNetworkReply::ProxyNotFoundError;
    QTest::newRow("HTTP proxy with login, http") << http << "http" << "manager" << login << login << whole << ok;
    QTest::newRow("HTTP proxy with login, https") << http << "https" << "manager" << login << login << tunnel << ok;
    QTest::newRow("SOCKS5 with login, https") << socks << "https" << "manager" << login << login << socksTunnel << ok;
    QTest::newRow("HTTP proxy, login missing, http (407)") << http << "http" << "manager" << login << "" << whole
                                                           << denied;
    QTest::newRow("HTTP proxy, login missing, https (407)") << http << "https" << "manager" << login << "" << tunnel
                                                            << denied;
    QTest::newRow("HTTP proxy, wrong login, https") << http << "https" << "manager" << login << "halvoren:guess"
                                                    << tunnel << denied;
    // The login is refused before a connection to the target is asked for, so no first line is
    // expected.
    QTest::newRow("SOCKS5, wrong login") << socks << "http" << "manager" << login << "halvoren:guess" << QByteArray()
                                         << denied;
    QTest::newRow("factory of the manager") << http << "http" << "factory" << "" << "" << whole << ok;
    // A name that only the proxy can reach: nothing goes around it.
    QTest::newRow("application proxy, HTTP") << http << "http" << "application" << "" << "" << whole << ok;
    QTest::newRow("application proxy, SOCKS5") << socks << "http" << "application" << "" << "" << socksTunnel << ok;
}

void tst_StreamingPutReply::throughProxy()
{
    QFETCH(int, type);
    QFETCH(QString, scheme);
    QFETCH(QString, source);
    QFETCH(QString, asked);
    QFETCH(QString, given);
    QFETCH(QByteArray, firstLine);
    QFETCH(QNetworkReply::NetworkError, error);

    // A caching proxy is served by the HTTP kind too. The login is split at its first colon, and
    // later colons would stay in the password; an empty login gives two empty strings.
    LoopbackProxy proxy(type == QNetworkProxy::Socks5Proxy ? LoopbackProxy::Kind::Socks5 : LoopbackProxy::Kind::Http,
                        asked.section(':', 0, 0), asked.section(':', 1));
    QVERIFY(proxy.listen());
    QNetworkProxy setting(static_cast<QNetworkProxy::ProxyType>(type), QStringLiteral("127.0.0.1"), proxy.port(),
                          given.section(':', 0, 0), given.section(':', 1));

    QUrl url(scheme == QLatin1String("https") ? m_standIn->httpsUrl() : m_standIn->httpUrl());
    if (source == QLatin1String("application"))
        url.setHost(QStringLiteral("halvoren.test"));
    url.setPath(QStringLiteral("/put/proxied.bin"));
    // Comes after the host has been set, so the expected line names the host the client will ask
    // for. An empty line stays empty and keeps its meaning of "none".
    firstLine.replace("%HOST", url.host().toLatin1()).replace("%PORT", QByteArray::number(url.port()));

    QNetworkAccessManager manager;
    if (source == QLatin1String("manager"))
        manager.setProxy(setting);
    else if (source == QLatin1String("factory"))
        manager.setProxyFactory(new OneProxyFactory(setting));
    else
        QNetworkProxy::setApplicationProxy(setting);
    // The application proxy is global and the check macros return early when they fail. Resetting
    // it in a destructor covers every way out, so that later uploads are not sent to a proxy that
    // no longer exists.
    struct ApplicationProxyReset {
        ~ApplicationProxyReset() { QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy); }
    } resetApplicationProxy;

    m_standIn->clearRequests();
    const QByteArray content = pattern(3 * MiB + 77, 21);
    QNetworkRequest request = putRequest(url, content.size());
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromData(m_standIn->caCertificatePem()));
    request.setSslConfiguration(tls);

    // The manager is passed so that the reply can find the proxy set on it or through its factory.
    // In the "application" rows the manager has no setting of its own.
    StreamingPutReply reply(request, bufferOf(content), &manager);
    ReplyWatch watch(&reply);
    QTRY_COMPARE_WITH_TIMEOUT(watch.finished, 1, WaitMs);

    QCOMPARE(reply.error(), error);
    // Where no line is expected, the proxy may still have noted something, but it must not be a
    // PUT.
    if (firstLine.isEmpty())
        QVERIFY(proxy.firstLines().isEmpty() || !proxy.firstLines().first().startsWith("PUT"));
    else
        QCOMPARE(proxy.firstLines().value(0), firstLine);
    if (error != QNetworkReply::NoError) {
        // A refused login or a missing proxy is not a fault of the body's device, and the flag has
        // to say so.
        QVERIFY(!reply.bodyReadFailed());
        QTest::qWait(100);
        for (const RecordedRequest& recorded : m_standIn->requests())
            QVERIFY(recorded.method != "PUT");
        return;
    }
    QCOMPARE(reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QCOMPARE(watch.body, QByteArray("stored"));
    checkProgress(watch, content.size(), true);
    const QList<RecordedRequest> recorded = m_standIn->requests();
    QCOMPARE(recorded.size(), 1);
    QCOMPARE(recorded.first().target, QByteArray("/put/proxied.bin"));
    QVERIFY2(recorded.first().body == content, "the body arrived changed");
    // The login is meant for the proxy alone and must not travel on to the server.
    QVERIFY(!recorded.first().hasHeader("Proxy-Authorization"));
    // Everything the server got came through the proxy.
    QVERIFY(proxy.forwarded() >= content.size());
}

// Gives a main() with a QCoreApplication, which has the event loop that sockets and timers need
// without a display. The include below brings in the meta-object code, needed here because the
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(tst_StreamingPutReply)
#include "tst_StreamingPutReply.moc"
