/*
 * Creates connectivity tests through the factories of PerformanceTestSession and checks which
 * names, ports and requests they use and what they report. Their targets are servers in this
 * program: a name server that records DNS questions, a TLS answerer on port 443 that records
 * request lines, and a plain listener for other ports. A test function calls useEnvironment() to
 * set up the engine, then make(), then starts the test and waits for its deletion before it checks
 * the results. The servers live for the whole run, while the session is renewed for each data row.
 */
#include "LoopbackNameServer.h"
#include "NetTestReports.h"
#include "Networking/NetTests/PerformanceTestSession.h"
#include "PrivateNetwork.h"
#include "SpeedTestRig.h"
#include "TlsAnswerer.h"
#include "shipworks.h"
#include "shipworks_env.h"

#include <QJsonObject>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The tests reach their targets by the names and ports the environment gives, in a network of
// this program's own: ports 443 and 5222 are free, and no lookup leaves the machine.
const bool privateNetwork = PrivateNetwork::enter();

const int waitMs = 30000;
const QByteArray xmppName = "xmpp.example.test";
const QByteArray middleTierName = "mt.example.test";

} // namespace

class tst_ConnectivityFactories : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void dnsTarget_data();
    void dnsTarget();
    void xmppPort_data();
    void xmppPort();
    void targets_data();
    void targets();
    void latencyToStorage();

private:
    // A fresh engine, since a setting the environment has taken stays.
    bool useEnvironment(const QString& xmppHost, int xmppPort = -1);
    NetworkTest* make(const char* factory);

    QTemporaryDir m_data;
    std::unique_ptr<shipworks> m_engine;
    speedtest::RigSession m_session;
    std::unique_ptr<PerformanceTestSession> m_tests;
    LoopbackNameServer m_nameServer;
    TlsAnswerer m_answerer;
    QSslConfiguration m_trusting;
};

void tst_ConnectivityFactories::initTestCase()
{
    // A skip here skips all test functions: without the private network, the ports and names they
    // rely on cannot be counted on.
    if (!privateNetwork)
        QSKIP(qPrintable(PrivateNetwork::errorString()));
    QVERIFY(PrivateNetwork::setHosts("127.0.0.1 " + xmppName + "\n127.0.0.1 " + middleTierName + "\n"));
    QVERIFY2(m_nameServer.listen(), qPrintable(m_nameServer.errorString()));
    m_nameServer.addAddress(xmppName, QHostAddress(QHostAddress::LocalHost));
    QVERIFY2(m_answerer.start({QString::fromLatin1(xmppName), QString::fromLatin1(middleTierName)}, 443),
             qPrintable(m_answerer.errorText()));
    // Adds the answerer's authority to the default certificates, so that connections to it can
    // pass verification. useEnvironment() puts this configuration into force.
    m_trusting = QSslConfiguration::defaultConfiguration();
    m_trusting.addCaCertificates(QSslCertificate::fromData(m_answerer.authorityPem()));
}

void tst_ConnectivityFactories::cleanupTestCase()
{
    // Either may be unset after a skip, and resetting an empty pointer does nothing.
    m_tests.reset();
    m_engine.reset();
}

void tst_ConnectivityFactories::init()
{
    // Earlier questions and request lines must be gone, since the tests compare exactly what was
    // recorded.
    m_nameServer.clear();
    m_answerer.clear();
    m_tests = std::make_unique<PerformanceTestSession>(&m_session, nullptr);
    // Watched or not, a connectivity test is the same.
    m_tests->beginSession(false);
}

void tst_ConnectivityFactories::cleanup()
{
    m_tests.reset();
}

bool tst_ConnectivityFactories::useEnvironment(const QString& xmppHost, int xmppPort)
{
    m_engine.reset();
    m_engine.reset(shipworks::create(QStringLiteral("nettest"), m_data.path()));
    if (!m_engine)
        return false;
    // A port of -1, the default argument, stands for none configured; xmppPort_data() expects it
    // to end as 5222.
    m_engine->env()->loadEnvironment(QJsonObject{{"XMPP", xmppHost},
                                                 {"XmppDefaultPort", xmppPort},
                                                 {"MiddleTier", "https://" + QString::fromLatin1(middleTierName)}});
    // The default applies to connections set up later, so this must come before the test starts.
    QSslConfiguration::setDefaultConfiguration(m_trusting);
    return true;
}

NetworkTest* tst_ConnectivityFactories::make(const char* factory)
{
    // Stays null when the invocation fails, for instance on a misspelled factory name; callers
    // check it through reports.test(). The call is direct because a queued one could not return
    // the test.
    NetworkTest* test = nullptr;
    // The page calls them over the web channel.
    QMetaObject::invokeMethod(m_tests.get(), factory, Qt::DirectConnection, Q_RETURN_ARG(NetworkTest*, test));
    return test;
}

void tst_ConnectivityFactories::dnsTarget_data()
{
    QTest::addColumn<QString>("xmppHost");
    QTest::addColumn<bool>("publicService");
    QTest::newRow("name") << QString::fromLatin1(xmppName) << false;
    QTest::newRow("IPv4 address") << "10.20.30.40" << true;
    QTest::newRow("empty") << "" << true;
    // Begins with a full IPv4 address, but more follows, so it must be looked up as a name.
    QTest::newRow("address and more") << "10.20.30.40.example.test" << false;
    QTest::newRow("three numbers") << "10.20.30" << false;
}

void tst_ConnectivityFactories::dnsTarget()
{
    QFETCH(QString, xmppHost);
    QFETCH(bool, publicService);
    QVERIFY(useEnvironment(xmppHost));
    NetTestReports reports(make("createDNSTest"));
    QVERIFY(reports.test());
    QCOMPARE(reports.test()->name(), QStringLiteral("DNS"));
    reports.test()->start();
    // Waiting for the deletion and not just for the first report lets a second report show up in
    // the count.
    QVERIFY(reports.waitDeleted(waitMs));
    QCOMPARE(reports.reports.size(), 1);

    const QList<LoopbackNameServer::Question> questions = m_nameServer.questions();
    QCOMPARE(questions.size(), 1);
    if (publicService) {
        QVERIFY2(questions.first().name.startsWith("_xmpp-client._tcp."), questions.first().name.constData());
        QCOMPARE(questions.first().type, quint16(LoopbackNameServer::SRV));
    } else {
        QCOMPARE(questions.first().name, xmppHost.toLatin1());
        QCOMPARE(questions.first().type, quint16(LoopbackNameServer::A));
    }
    // The name server was given an address for this name alone, so the result of the other rows is
    // not checked.
    if (xmppHost == QString::fromLatin1(xmppName))
        QCOMPARE(reports.report().value("result").toString(), QStringLiteral("ok"));
}

void tst_ConnectivityFactories::xmppPort_data()
{
    QTest::addColumn<int>("configured");
    QTest::addColumn<int>("used");
    // Both -1 and 0 give way to the standard client port 5222; the other values are used as given.
    QTest::newRow("none") << -1 << 5222;
    QTest::newRow("zero") << 0 << 5222;
    QTest::newRow("443") << 443 << 443;
    QTest::newRow("5223") << 5223 << 5223;
}

// Only the port in use listens (443 is the answerer's).
void tst_ConnectivityFactories::xmppPort()
{
    QFETCH(int, configured);
    QFETCH(int, used);
    QTcpServer listener;
    // The listener closes at the end of each row, so in the 5223 row nothing listens on 5222, and
    // a connect that ignored the setting would be refused and not report ok.
    if (used != 443)
        QVERIFY(listener.listen(QHostAddress::LocalHost, static_cast<quint16>(used)));
    QVERIFY(useEnvironment(QString::fromLatin1(xmppName), configured));
    NetTestReports reports(make("createXMPPTCPConnectTest"));
    QVERIFY(reports.test());
    QCOMPARE(reports.test()->name(), QStringLiteral("TCP_AUTHENTICATION_CONNECTION"));
    reports.test()->start();
    QVERIFY(reports.waitDeleted(waitMs));
    // The whole list is compared: exactly one report, with no key besides result.
    QCOMPARE(reports.reports, NetTestReports::resultOnly("ok"));
}

void tst_ConnectivityFactories::targets_data()
{
    QTest::addColumn<QByteArray>("factory");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("requestLine"); // what the answerer on 443 was asked, if anything
    QTest::addColumn<QString>("result");         // empty: either
    QTest::newRow("interface") << QByteArray("createNetworkInterfaceTest") << "LOCAL_NETWORK_CONNECTION"
                               << QByteArray() << QString();
    // The query is a percent-encoded body element with rid 1. The request has to arrive, yet error
    // is the expected result.
    QTest::newRow("bosh") << QByteArray("createXMPPBOSHConnectTest") << "BOSH_AUTHENTICATION_CONNECTION"
                          << QByteArray("GET /http-bind/?%3Cbody%20rid=%221%22/%3E HTTP/1.1") << "error";
    QTest::newRow("middle tier") << QByteArray("createHalvorenNetworkTest") << "HALVOREN_NETWORK"
                                 << QByteArray("GET /config HTTP/1.1") << "ok";
    // The session's storage host is 127.0.0.1.
    QTest::newRow("storage connect") << QByteArray("createRelayHTTPConnectTest") << "PROTOCOL_CONNECTION_HTTP"
                                     << QByteArray() << "ok";
}

void tst_ConnectivityFactories::targets()
{
    QFETCH(QByteArray, factory);
    QFETCH(QString, name);
    QFETCH(QByteArray, requestLine);
    QFETCH(QString, result);
    QVERIFY(useEnvironment(QString::fromLatin1(xmppName)));
    NetTestReports reports(make(factory.constData()));
    QVERIFY(reports.test());
    QCOMPARE(reports.test()->name(), name);
    reports.test()->start();
    QVERIFY(reports.waitDeleted(waitMs));
    QCOMPARE(reports.reports.size(), 1);
    if (!result.isEmpty())
        QCOMPARE(reports.report(), (QVariantMap{{"result", result}}));
    // An empty request line means that the answerer must have recorded no request, so the storage
    // row passes with a bare connect.
    QCOMPARE(m_answerer.requestLines(), requestLine.isEmpty() ? QByteArrayList() : QByteArrayList{requestLine});
}

// Five connects to the session's storage host at 443, where the answerer listens.
void tst_ConnectivityFactories::latencyToStorage()
{
    QVERIFY(useEnvironment(QString::fromLatin1(xmppName)));
    NetTestReports reports(make("createLatencyTest"));
    QVERIFY(reports.test());
    QCOMPARE(reports.test()->name(), QStringLiteral("LATENCY"));
    reports.test()->start();
    QVERIFY(reports.waitDeleted(waitMs));
    QCOMPARE(reports.report().value("result").toString(), QStringLiteral("ok"));
    // One report sums up the five connects, and a failed one would show in connectionFailure. The
    // values are compared one by one, so further keys in the report do not matter.
    QCOMPARE(reports.report().value("connectionAttempted").toInt(), 5);
    QCOMPARE(reports.report().value("connectionFailure").toInt(), 0);
}

QTEST_GUILESS_MAIN(tst_ConnectivityFactories)
#include "tst_ConnectivityFactories.moc"
