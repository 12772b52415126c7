#include "XmppRig.h"
#include "tst_XMPPProxyTunnel_TunnelProxy.h"

#include "TrustStoreLoads.h"

#include <QNetworkProxy>

using namespace xmpprig;

namespace {
const bool privateTrustStore = PrivateTrustStore::enter();
} // namespace

// The client reaches the server through the application's proxy: an HTTP CONNECT or SOCKS5
// tunnel, with the proxy's user name and password.
class tst_XMPPProxyTunnel : public QObject {
    Q_OBJECT
private:
    Server m_server;
    mtfixture::StandInEngine m_engine;

private slots:
    void initTestCase()
    {
        QVERIFY2(privateTrustStore, "needs root: a private mount namespace for the test CA");
        QVERIFY(startWithAccounts(m_server));
    }

    void cleanup() { QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy)); }

    void signsInThroughTheProxy_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("bosh");
        QTest::addColumn<QByteArray>("credentials");
        QTest::newRow("http, tcp") << int(QNetworkProxy::HttpProxy) << false << QByteArray("Basic dXNlcjpwdw==");
        QTest::newRow("http, bosh") << int(QNetworkProxy::HttpProxy) << true << QByteArray("Basic dXNlcjpwdw==");
        QTest::newRow("socks5, tcp") << int(QNetworkProxy::Socks5Proxy) << false << QByteArray("user:pw");
        QTest::newRow("socks5, bosh") << int(QNetworkProxy::Socks5Proxy) << true << QByteArray("user:pw");
    }
    void signsInThroughTheProxy()
    {
        QFETCH(int, type);
        QFETCH(bool, bosh);
        QFETCH(QByteArray, credentials);
        TunnelProxy proxy;
        QVERIFY(proxy.listen());
        const int closed = ProsodyServer::freePort();
        const int tcpPort = bosh ? closed : m_server.prosody.clientPort();
        QVERIFY(makeEngine(m_engine, tcpPort, m_server.prosody.httpsPort()));
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::ProxyType(type), QStringLiteral("127.0.0.1"),
                                                         proxy.port(), QStringLiteral("user"), QStringLiteral("pw")));
        Client client;
        QVERIFY(client.signInAndWait(alice, alicePassword));
        QVERIFY(!proxy.tunnels.isEmpty());
        const QString target = bosh ? QStringLiteral("localhost:%1").arg(m_server.prosody.httpsPort())
                                    : QStringLiteral("127.0.0.1:%1").arg(tcpPort);
        QCOMPARE(proxy.tunnels.last().target, target);
        QCOMPARE(proxy.tunnels.last().credentials, credentials);
        // The stop waits out the sign-out's second after the presence just sent, then closes;
        // the rest of the limit is room for a loaded machine. Closing loads no trust store for a
        // handshake that will never come: each load parses every certificate of the store, and
        // a checking build on a busy machine took seconds over the layers of a BOSH link.
        const int loadsBefore = TrustStoreLoads::count();
        QVERIFY(client.stop(3000));
        QCOMPARE(TrustStoreLoads::count() - loadsBefore, 0);
    }
};

QTEST_GUILESS_MAIN(tst_XMPPProxyTunnel)
#include "tst_XMPPProxyTunnel.moc"
