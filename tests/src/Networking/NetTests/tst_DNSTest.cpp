/*
 * Tests DNS lookups, and the HTTPS probe that follows a failed lookup when a proxy is set.
 * m_nameServer answers the lookups, a LoopbackProxy carries the probe and m_answerer replies to it
 * on port 443. The private network is entered during static initialization, before any test runs,
 * and initTestCase skips the whole program if that failed. The application proxy and both servers
 * are shared state that init resets. Without a proxy a failed lookup is final; with one, the
 * status of the probe decides the result.
 */
#include "LoopbackNameServer.h"
#include "LoopbackProxy.h"
#include "NetTestReports.h"
#include "Networking/NetTests/DNSTest.h"
#include "PrivateNetwork.h"
#include "TlsAnswerer.h"

#include <QDnsLookup>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QtTest>

namespace {

// Every lookup of this program goes to the name server below, and nothing leaves the machine.
const bool privateNetwork = PrivateNetwork::enter();

const int waitMs = 20000;
// Known to the name server.
const QByteArray knownName = "xmpp.example.test";
// Unknown to the name server but in the hosts file, which the system's own lookups read: a GET
// of it without a proxy would reach the answerer.
const QByteArray hostsOnlyName = "probe.example.test";
const QByteArray serviceName = "_xmpp-client._tcp.example.test";

// The setting is process-wide and outlives the caller's local proxy object, so init has to set
// NoProxy before the next test. Listening comes first because the port is needed for the setting.
bool useAsApplicationProxy(LoopbackProxy& proxy)
{
    if (!proxy.listen())
        return false;
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));
    return true;
}

} // namespace

class tst_DNSTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void lookupWithoutProxy_data();
    void lookupWithoutProxy();
    void failedLookupProbesThroughProxy_data();
    void failedLookupProbesThroughProxy();
    void abortBeforeLookupAnswers();
    void abortDuringProbeReportsError();

private:
    LoopbackNameServer m_nameServer;
    TlsAnswerer m_answerer;
};

void tst_DNSTest::initTestCase()
{
    // QSKIP in initTestCase skips the test functions as well, so no lookup is made outside the
    // private network.
    if (!privateNetwork)
        QSKIP(qPrintable(PrivateNetwork::errorString()));
    // Keeps a proxy configured in the caller's environment from influencing the tests, which set
    // the application proxy themselves.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        qunsetenv(name);
    QVERIFY(PrivateNetwork::setHosts("127.0.0.1 " + hostsOnlyName + "\n"));
    QVERIFY2(m_nameServer.listen(), qPrintable(m_nameServer.errorString()));
    m_nameServer.addAddress(knownName, QHostAddress(QHostAddress::LocalHost));
    m_nameServer.addService(serviceName, knownName, 5222);
    // The network is private: port 443 is free.
    QVERIFY2(m_answerer.start({QString::fromLatin1(hostsOnlyName)}, 443), qPrintable(m_answerer.errorText()));
    // Without this authority the probe's TLS handshake would fail, and even an answer of 200 would
    // end as "error".
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.addCaCertificates(QSslCertificate::fromData(m_answerer.authorityPem()));
    QSslConfiguration::setDefaultConfiguration(trusting);
}

// Undoes what the previous test left behind: a proxy that is gone, recorded requests, a status of
// 502 or a held answer. Clearing the name server must not drop its records, since initTestCase
// adds them only once.
void tst_DNSTest::init()
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    m_answerer.clear();
    m_nameServer.clear();
    m_answerer.setStatus(200);
    m_answerer.setHolding(false);
}

void tst_DNSTest::lookupWithoutProxy_data()
{
    QTest::addColumn<QByteArray>("host");
    // The lookup type goes through the table as an int, which needs no metatype declaration, and
    // is cast back in the test.
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("result");
    QTest::newRow("known name") << knownName << int(QDnsLookup::A) << "ok";
    QTest::newRow("unknown name") << hostsOnlyName << int(QDnsLookup::A) << "error";
    QTest::newRow("service record") << serviceName << int(QDnsLookup::SRV) << "ok";
    // Its service record is no address.
    QTest::newRow("service name as address") << serviceName << int(QDnsLookup::A) << "error";
}

void tst_DNSTest::lookupWithoutProxy()
{
    QFETCH(QByteArray, host);
    QFETCH(int, type);
    QFETCH(QString, result);
    NetTestReports reports(
        new DNSTest(QStringLiteral("DNS"), QString::fromLatin1(host), static_cast<QDnsLookup::Type>(type)));
    reports.test()->start();
    reports.test()->start();
    QVERIFY(reports.waitDeleted(waitMs));
    QCOMPARE(reports.reports, NetTestReports::resultOnly(result));
    QCOMPARE(reports.names, QStringList{"DNS"});
    QCOMPARE(reports.offThread, 0);
    // One query, although start was called twice. The empty request list below also covers the
    // failing rows: without a proxy no probe is sent.
    QCOMPARE(m_nameServer.asked(host), 1);
    QCOMPARE(m_answerer.requestLines(), QByteArrayList());
}

void tst_DNSTest::failedLookupProbesThroughProxy_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("result");
    // Both statuses come from the answerer behind the proxy. The tunnel itself opens in both rows,
    // as the CONNECT and GET lines checked below show.
    QTest::newRow("probe answered") << 200 << "ok";
    QTest::newRow("probe failed") << 502 << "error";
}

void tst_DNSTest::failedLookupProbesThroughProxy()
{
    QFETCH(int, status);
    QFETCH(QString, result);
    m_answerer.setStatus(status);
    LoopbackProxy proxy(LoopbackProxy::Kind::Http);
    QVERIFY(useAsApplicationProxy(proxy));

    // The name server does not know this name, so the lookup fails and the probe gets its turn.
    NetTestReports reports(new DNSTest(QStringLiteral("DNS"), QString::fromLatin1(hostsOnlyName)));
    reports.test()->start();
    QVERIFY(reports.waitDeleted(waitMs));
    QCOMPARE(reports.reports, NetTestReports::resultOnly(result));
    // The CONNECT line carries the name and not an address, so resolving is left to the proxy:
    // "CONNECT probe.example.test:443 HTTP/1.1".
    QCOMPARE(proxy.firstLines(), QByteArrayList{"CONNECT " + hostsOnlyName + ":443 HTTP/1.1"});
    QCOMPARE(m_answerer.requestLines(), QByteArrayList{"GET / HTTP/1.1"});
}

void tst_DNSTest::abortBeforeLookupAnswers()
{
    NetTestReports reports(new DNSTest(QStringLiteral("DNS"), QString::fromLatin1(knownName)));
    reports.test()->start();
    // Relies on the lookup being a child of the check and existing as soon as start has returned.
    QDnsLookup* lookup = reports.test()->findChild<QDnsLookup*>();
    QVERIFY(lookup);
    reports.test()->abort();
    // An answer that comes before the test is gone does not reach it.
    emit lookup->finished();
    QVERIFY(reports.waitDeleted(waitMs));
    QTest::qWait(200);
    QCOMPARE(reports.reports.size(), 0);
}

void tst_DNSTest::abortDuringProbeReportsError()
{
    // Keeps the probe open, so that the abort falls in the middle of it.
    m_answerer.setHolding(true);
    LoopbackProxy proxy(LoopbackProxy::Kind::Http);
    QVERIFY(useAsApplicationProxy(proxy));

    NetTestReports reports(new DNSTest(QStringLiteral("DNS"), QString::fromLatin1(hostsOnlyName)));
    reports.test()->start();
    // A recorded request line proves that the lookup has failed and the probe is under way. An
    // abort during the lookup would give no report at all, as the test above expects.
    QVERIFY(QTest::qWaitFor([this] { return !m_answerer.requestLines().isEmpty(); }, waitMs));
    reports.test()->abort();
    QVERIFY(reports.waitDeleted(waitMs));
    QCOMPARE(reports.reports, NetTestReports::resultOnly("error"));
}

QTEST_GUILESS_MAIN(tst_DNSTest)
#include "tst_DNSTest.moc"
