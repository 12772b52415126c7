/*
 * Tests UDTSocket and UDTEpoll against a peer driven through the raw UDT API in the same process
 * and thread. LoopbackPeer connects a UDTSocket to its listener and keeps the accepted end, so a
 * test can send from one side and check the other. The tests then look at return values,
 * lastErrorCode and lastErrorText for sockets without a handle, connected, closed, watched by an
 * epoll and non-blocking. The library is started before the first test and cleaned up after the
 * last, and the sockets live within single tests between the two.
 */
#include "Networking/DataPath/UDTEpoll.h"
#include "Networking/DataPath/UDTSocket.h"

#include <QtTest>

#include <udt/udt.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <vector>

// A UDT peer on loopback: a listener on a free port and the one connection it accepted.
class LoopbackPeer {
public:
    LoopbackPeer()
    {
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener = UDT::socket(AF_INET, SOCK_STREAM, 0);
        // The port is still 0 from the memset, so the system picks a free one.
        UDT::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        UDT::listen(listener, 4);
        int length = sizeof(address);
        // Overwrites address with the port that bind really got; connect() passes this same field
        // to the socket, so it must be read back first.
        UDT::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    }
    ~LoopbackPeer()
    {
        if (accepted != UDT::INVALID_SOCK)
            UDT::close(accepted);
        UDT::close(listener);
    }

    // Connects the socket to this peer and accepts the connection.
    bool connect(UDTSocket& socket)
    {
        // Returning early matters: without a completed connect there may be nothing in the
        // listener's queue, and the blocking accept below would wait for good. In the good case
        // the handshake is done before accept runs, which is why one thread is enough for both
        // ends.
        if (!socket.create() || !socket.connect(reinterpret_cast<const sockaddr*>(&address), sizeof(address)))
            return false;
        sockaddr_in peer;
        int length = sizeof(peer);
        accepted = UDT::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
        return accepted != UDT::INVALID_SOCK;
    }

    sockaddr_in address;
    UDTSOCKET listener = UDT::INVALID_SOCK;
    UDTSOCKET accepted = UDT::INVALID_SOCK;
};

// Waits in short steps until the epoll reports the socket readable (or writable), however slowly
// the machine runs; the sets hold what the successful wait reported.
bool waitReported(UDTEpoll& epoll, const std::shared_ptr<SocketImpl>& socket, bool writing,
                  std::set<std::shared_ptr<SocketImpl>>& readable, std::set<std::shared_ptr<SocketImpl>>& writable)
{
    const QDeadlineTimer deadline(60000);
    do {
        readable.clear();
        writable.clear();
        // A wait of 100 ms that times out is just tried again. Asking for this very socket in the
        // wanted set keeps a report of the other kind from counting as success.
        if (epoll.wait(readable, writable, 100) >= 1 && (writing ? writable : readable).count(socket))
            return true;
    } while (!deadline.hasExpired());
    return false;
}

class tst_UDTSocket : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void withoutHandle();
    void connectedSocket();
    void closedSocket();
    void epollTimeoutAndEvents();
    void nonBlockingWouldBlock();
};

void tst_UDTSocket::initTestCase()
{
    QVERIFY(UDTSocket::startup());
}

void tst_UDTSocket::cleanupTestCase()
{
    UDTSocket::cleanup();
}

void tst_UDTSocket::withoutHandle()
{
    UDTSocket socket;
    QVERIFY(!socket.isValid());
    char buffer[4] = {};
    QCOMPARE(socket.recv(buffer, 4), -1);
    QCOMPARE(socket.lastErrorCode, 130000);
    QCOMPARE(socket.lastErrorText, std::string("init wasn't called"));

    // Reset so that the next check proves that send sets the code itself and does not find the one
    // recv left.
    socket.lastErrorCode = 0;
    QCOMPARE(socket.send(buffer, 4), -1);
    QCOMPARE(socket.lastErrorCode, 130000);

    socket.lastErrorCode = 0;
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    QVERIFY(!socket.connect(reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    QCOMPARE(socket.lastErrorCode, 130000);
    QCOMPARE(socket.lastErrorText, std::string("init wasn't called"));

    QVERIFY(socket.statistics().isEmpty());
    QCOMPARE(socket.perfmon().packetsSent, 0);
    // Options without a handle do nothing, and neither does closing.
    socket.setMSS(1470);
    socket.setFlowWindow(25600);
    socket.close();
    QVERIFY(!socket.isValid());
}

void tst_UDTSocket::connectedSocket()
{
    LoopbackPeer peer;
    UDTSocket socket;
    // The handle does not exist yet, as peer.connect creates it; setting the option this early
    // must not spoil the connection.
    socket.setMSS(1470);
    QVERIFY(peer.connect(socket));
    QVERIFY(socket.isValid());
    QCOMPARE(socket.lastErrorCode, 0);

    QCOMPARE(UDT::send(peer.accepted, "hello", 5, 0), 5);
    // The library counts what is waiting in packets, not bytes.
    QTRY_VERIFY_WITH_TIMEOUT(socket.bytesAvailable() > 0, 60000);
    char buffer[16] = {};
    QCOMPARE(socket.recv(buffer, sizeof(buffer)), 5);
    QCOMPARE(QByteArray(buffer, 5), QByteArray("hello"));

    QCOMPARE(socket.send("answer", 6), 6);
    // The accepted end is in blocking mode, so this waits until the answer has crossed the
    // loopback.
    QCOMPARE(UDT::recv(peer.accepted, buffer, sizeof(buffer), 0), 6);
    QCOMPARE(QByteArray(buffer, 6), QByteArray("answer"));

    const QVariantMap statistics = socket.statistics();
    QCOMPARE(statistics.size(), 25);
    QCOMPARE(statistics.value("mbpsSendRate").type(), QVariant::Double);
    QCOMPARE(statistics.value("pktRecvTotal").type(), QVariant::LongLong);
    QVERIFY(statistics.value("pktRecvTotal").toLongLong() > 0);
    QVERIFY(statistics.contains("byteAvailRcvBuf"));
    const SocketImpl::Perf perf = socket.perfmon();
    QVERIFY(perf.packetsSent > 0);
    QVERIFY(perf.packetsReceived > 0);
}

void tst_UDTSocket::closedSocket()
{
    LoopbackPeer peer;
    UDTSocket socket;
    QVERIFY(peer.connect(socket));
    socket.close();
    QVERIFY(!socket.isValid());
    QVERIFY(socket.statistics().isEmpty());
    const SocketImpl::Perf perf = socket.perfmon();
    QCOMPARE(perf.packetsSent, 0);
    QCOMPARE(perf.packetsReceived, 0);
    QCOMPARE(perf.rttMs, 0.0);
    // Closing twice must be harmless, and afterwards recv reports the same 130000 as a socket that
    // was never created.
    socket.close();
    char buffer[4];
    QCOMPARE(socket.recv(buffer, 4), -1);
    QCOMPARE(socket.lastErrorCode, 130000);
}

void tst_UDTSocket::epollTimeoutAndEvents()
{
    LoopbackPeer peer;
    auto socket = std::make_shared<UDTSocket>();
    QVERIFY(peer.connect(*socket));
    UDTEpoll epoll;
    std::set<std::shared_ptr<SocketImpl>> readable;
    std::set<std::shared_ptr<SocketImpl>> writable;

    // Registered for reading but not for writing. A fresh connection could be written to at once,
    // so the timeout shows that the missing writing interest is respected.
    epoll.add(socket, true, false, true);
    QCOMPARE(epoll.wait(readable, writable, 100), -1);
    QCOMPARE(epoll.lastErrorCode, 130001);
    QCOMPARE(epoll.lastErrorText, std::string("timeout"));
    QVERIFY(readable.empty());
    QVERIFY(writable.empty());

    epoll.add(socket, true, true, true);
    QVERIFY(waitReported(epoll, socket, true, readable, writable));
    // The timeout above left 130001 here; a successful wait sets it back to 0.
    QCOMPARE(epoll.lastErrorCode, 0);
    QVERIFY(readable.empty());

    // Registering again with fewer events really drops the writing interest.
    readable.clear();
    writable.clear();
    epoll.add(socket, true, false, true);
    QCOMPARE(epoll.wait(readable, writable, 100), -1);
    QVERIFY(writable.empty());

    QCOMPARE(UDT::send(peer.accepted, "x", 1, 0), 1);
    QVERIFY(waitReported(epoll, socket, false, readable, writable));
    QVERIFY(writable.empty());

    readable.clear();
    epoll.remove(socket);
    // The byte "x" was never read, so the socket would still count as readable; the timeout shows
    // that remove took it out of the epoll.
    QCOMPARE(epoll.wait(readable, writable, 100), -1);
    QVERIFY(readable.empty());
}

void tst_UDTSocket::nonBlockingWouldBlock()
{
    LoopbackPeer peer;
    UDTSocket socket;
    QVERIFY(peer.connect(socket));
    // Switched after connecting, because peer.connect counts on a connect that returns with the
    // handshake finished.
    socket.setNonBlocking();
    char buffer[16];
    QCOMPARE(socket.recv(buffer, sizeof(buffer)), -1);
    QCOMPARE(socket.lastErrorCode, 130002);
    QCOMPARE(socket.lastErrorText, std::string("read would block"));

    // The peer never reads: the buffers fill up and sending would block.
    std::vector<char> block(1 << 20, 'b');
    int result = 0;
    // Each call offers 1 MiB, so at most 200 MiB are offered before the test gives up. Partial
    // sends return a positive count and keep the loop going; the first -1 ends it with the error
    // fields still describing that call.
    for (int i = 0; i < 200 && result >= 0; ++i)
        result = socket.send(block.data(), int(block.size()));
    QCOMPARE(result, -1);
    QCOMPARE(socket.lastErrorCode, 130003);
    QCOMPARE(socket.lastErrorText, std::string("write would block"));
}

QTEST_GUILESS_MAIN(tst_UDTSocket)
#include "tst_UDTSocket.moc"
