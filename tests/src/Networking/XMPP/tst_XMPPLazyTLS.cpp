#include "XmppRig.h"

#include "Networking/XMPP/XMPPLazyTLS.h"
#include "TrustStoreLoads.h"

#include <gloox/connectiondatahandler.h>
#include <gloox/connectiontcpclient.h>
#include <gloox/connectiontls.h>
#include <gloox/logsink.h>

using namespace xmpprig;

namespace {
const bool privateTrustStore = PrivateTrustStore::enter();

// What the HTTPS connection under BOSH reports upwards.
class Recorder : public gloox::ConnectionDataHandler {
public:
    int connects = 0;
    std::string received;

    void handleReceivedData(const gloox::ConnectionBase*, const std::string& data) override { received += data; }
    void handleConnect(const gloox::ConnectionBase*) override { ++connects; }
    void handleDisconnect(const gloox::ConnectionBase*, gloox::ConnectionError) override {}
};

// HTTPS as BOSH runs it, with the session under test.
class LazyTLSConnection : public gloox::ConnectionTLS {
public:
    using gloox::ConnectionTLS::ConnectionTLS;

protected:
    gloox::TLSBase* getTLSBase(gloox::TLSHandler* handler, const std::string server) override
    {
        return new XMPPLazyTLS(handler, server);
    }
};
} // namespace

// The TLS of the messaging connections puts off the clean-up of a closed session until it is
// used again: a closed connection is mostly thrown away, and gloox's clean-up loads the whole
// trust store for a next handshake.
class tst_XMPPLazyTLS : public QObject {
    Q_OBJECT
private:
    Server m_server;

    bool pumpUntil(gloox::ConnectionBase& connection, const std::function<bool()>& done)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < waitMs)
            connection.recv(20);
        return done();
    }

    // One request over the connection, and whether the server's answer came back through it.
    bool answered(gloox::ConnectionBase& connection, Recorder& recorder)
    {
        recorder.received.clear();
        if (!connection.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"))
            return false;
        return pumpUntil(connection, [&] { return recorder.received.find("\r\n\r\n") != std::string::npos; })
            && recorder.received.compare(0, 9, "HTTP/1.1 ") == 0;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(privateTrustStore, "needs root: a private mount namespace for the test CA");
        QVERIFY(m_server.start());
        QVERIFY(trust({&m_server}));
    }

    void closingLoadsNothingAndReopeningHandshakesAnew()
    {
        gloox::LogSink log;
        Recorder recorder;
        LazyTLSConnection https(&recorder, new gloox::ConnectionTCPClient(log, "127.0.0.1", m_server.prosody.httpsPort()),
                                log);
        QCOMPARE(https.connect(), gloox::ConnNoError);
        QVERIFY(pumpUntil(https, [&] { return recorder.connects == 1; }));
        QVERIFY(answered(https, recorder));

        const int loadsBeforeClose = TrustStoreLoads::count();
        https.disconnect();
        QCOMPARE(TrustStoreLoads::count() - loadsBeforeClose, 0);

        // The same connection opened again: a new session, with the trust store to check the server.
        QCOMPARE(https.connect(), gloox::ConnNoError);
        QVERIFY(pumpUntil(https, [&] { return recorder.connects == 2; }));
        QVERIFY(TrustStoreLoads::count() > loadsBeforeClose);
        QVERIFY(answered(https, recorder));
    }
};

QTEST_GUILESS_MAIN(tst_XMPPLazyTLS)
#include "tst_XMPPLazyTLS.moc"
