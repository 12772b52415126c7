#include "NetCheckLog.h"
#include "NetTestReports.h"
#include "Networking/NetTests/MiddleTierTest.h"
#include "Networking/NetTests/NICTest.h"
#include "Networking/NetTests/TCPSocketTest.h"
#include "Networking/NetTests/XMPPBOSHTest.h"
#include "ServiceStandIn.h"
#include "shipworks.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QtTest>

#include <memory>

namespace {

const int waitMs = 20000;
// Compared byte for byte with the recorded target, so the encoding counts too: angle brackets,
// space and quotes are escaped, while the equals sign and the slash stay as they are.
const QByteArray boshTarget = "/http-bind/?%3Cbody%20rid=%221%22/%3E";
const QString sslErrorPrefix = QStringLiteral("MiddleTierTest::start: SSL error: ");

// At file scope because a Qt message handler is a plain function that can capture nothing.
QStringList loggedSslErrors;
QtMessageHandler previousHandler = nullptr;

void collectSslErrors(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // The prefix is cut off so that an entry can be compared directly with the bare
    // QSslError::errorString() texts gathered by the probe.
    if (message.startsWith(sslErrorPrefix))
        loggedSslErrors << message.mid(sslErrorPrefix.size());
    previousHandler(type, context, message);
}

// listen() without a port lets the system pick a free one, and the server's destructor closes it
// on return. Nothing listens on the returned port any more, so a connect to it is refused.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

} // namespace

class tst_ConnectivityTests : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void interfaceReportsOnce();
    void tcpConnect_data();
    void tcpConnect();
    void abortBeforeAnswer_data();
    void abortBeforeAnswer();

    void boshAnswer_data();
    void boshAnswer();
    void middleTierAnswer_data();
    void middleTierAnswer();
    void middleTierUntrustedLogsEachSslError();
    void abortDuringExchangeReportsError_data();
    void abortDuringExchangeReportsError();
    void deletedDuringExchange();

private:
    NetworkTest* makeExchangeTest(const QString& kind);

    std::unique_ptr<ServiceStandIn> m_standIn;
    QSslConfiguration m_plainTls;
};

void tst_ConnectivityTests::initTestCase()
{
    m_standIn = std::make_unique<ServiceStandIn>();
    QVERIFY(m_standIn->start());
    m_plainTls = QSslConfiguration::defaultConfiguration();
    // The default configuration is process-wide, so changing it is enough for connections that the
    // checks open themselves. The copy in m_plainTls has to be taken first.
    QSslConfiguration trusting = m_plainTls;
    trusting.addCaCertificates(QSslCertificate::fromData(m_standIn->caCertificatePem()));
    QSslConfiguration::setDefaultConfiguration(trusting);
}

void tst_ConnectivityTests::cleanupTestCase()
{
    m_standIn->stop();
}

// QtTest calls this before every test function and every data row, so a request count of 1 refers
// to that row alone.
void tst_ConnectivityTests::init()
{
    m_standIn->clearScripts();
    m_standIn->clearRequests();
}

void tst_ConnectivityTests::interfaceReportsOnce()
{
    NetTestReports reports(new NICTest(QStringLiteral("LOCAL_NETWORK_CONNECTION")));
    reports.test()->start();
    // The second start must change nothing: exactly one name is expected below.
    reports.test()->start();
    QVERIFY(reports.waitDeleted(waitMs));
    QCOMPARE(reports.names, QStringList{QStringLiteral("LOCAL_NETWORK_CONNECTION")});
    // Whether this machine has a working interface is not known here, so both results pass. What
    // is fixed is the form, a single key named "result".
    QVERIFY2(QStringList({"ok", "error"}).contains(reports.report().value("result").toString()),
             qPrintable(reports.report().value("result").toString()));
    QCOMPARE(reports.report().keys(), QStringList{"result"});
    QCOMPARE(reports.offThread, 0);
}

void tst_ConnectivityTests::tcpConnect_data()
{
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QString>("result");
    QTest::newRow("connects") << true << "ok";
    QTest::newRow("refused") << false << "error";
}

void tst_ConnectivityTests::tcpConnect()
{
    QFETCH(bool, listening);
    QFETCH(QString, result);
    // Declared outside the block below so that it keeps listening until the function ends. In the
    // refused row it never listens, and the closed port is used.
    QTcpServer server;
    quint16 port = closedPort();
    if (listening) {
        QVERIFY(server.listen(QHostAddress::LocalHost));
        port = server.serverPort();
    }
    NetTestReports reports(new TCPSocketTest(QStringLiteral("TCP_AUTHENTICATION_CONNECTION"),
                                             QStringLiteral("127.0.0.1"), port));
    reports.test()->start();
    reports.test()->start();
    QVERIFY(reports.waitDeleted(waitMs));
    QCOMPARE(reports.reports, NetTestReports::resultOnly(result));
    QCOMPARE(reports.names, QStringList{QStringLiteral("TCP_AUTHENTICATION_CONNECTION")});
    QCOMPARE(reports.offThread, 0);
    if (listening) {
        // One connection: the second start changed nothing.
        QVERIFY(QTest::qWaitFor([&server] { return server.hasPendingConnections(); }, waitMs));
        // Gives a second connection time to arrive. Counting right after the first one could miss
        // it.
        QTest::qWait(100);
        int connections = 0;
        while (server.hasPendingConnections()) {
            // Taking the socket out of the queue is what ends the loop.
            delete server.nextPendingConnection();
            ++connections;
        }
        QCOMPARE(connections, 1);
    }
}

// The answer is forced out of the test's own object right after abort, before the test is gone.
void tst_ConnectivityTests::abortBeforeAnswer_data()
{
    QTest::addColumn<QString>("kind");
    // answerer is the class of an object inside the check, and answer is the name of the signal to
    // fire on it.
    QTest::addColumn<QByteArray>("answerer");
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("interface") << "interface" << QByteArray("QNetworkConfigurationManager")
                               << QByteArray("updateCompleted");
    QTest::newRow("tcp") << "tcp" << QByteArray("QTcpSocket") << QByteArray("connected");
}

// Fires the answer by hand to fix the order: start, abort, answer, all before the event loop runs
// again. A real answer could come on either side of the abort.
void tst_ConnectivityTests::abortBeforeAnswer()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, answerer);
    QFETCH(QByteArray, answer);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    // The cast gives both branches a common type, since TCPSocketTest* and NICTest* do not convert
    // to each other.
    NetworkTest* test = kind == "tcp"
        ? static_cast<NetworkTest*>(new TCPSocketTest("TCP", QStringLiteral("127.0.0.1"), server.serverPort()))
        : new NICTest("NIC");
    NetTestReports reports(test);
    test->start();
    QObject* source = nullptr;
    // Finds the object by its class among the check's children. If a check stopped owning such a
    // child, source would stay null and the row would fail.
    for (QObject* child : test->findChildren<QObject*>()) {
        if (child->inherits(answerer.constData()))
            source = child;
    }
    QVERIFY(source);
    test->abort();
    // A direct call runs connected slots before it returns, so the answer arrives while the check
    // still exists. The deletion follows only once waitDeleted runs the event loop.
    QVERIFY(QMetaObject::invokeMethod(source, answer.constData(), Qt::DirectConnection));
    QVERIFY(reports.waitDeleted(waitMs));
    QTest::qWait(100);
    QCOMPARE(reports.reports.size(), 0);
}

void tst_ConnectivityTests::boshAnswer_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("result");
    QTest::newRow("bosh") << 200 << QByteArray() << QByteArray("_BOSH_ 1.6") << "ok";
    // The marker is in the body but not at its start, and that is expected to fail.
    QTest::newRow("other body") << 200 << QByteArray() << QByteArray("<body type='terminate'/>_BOSH_") << "error";
    QTest::newRow("empty body") << 200 << QByteArray() << QByteArray() << "error";
    // The target would pass: a followed redirect would show.
    QTest::newRow("redirect") << 302 << QByteArray("/moved") << QByteArray("_BOSH_") << "error";
    // The body alone would pass here, so the error has to come from the status.
    QTest::newRow("not found") << 404 << QByteArray() << QByteArray("_BOSH_") << "error";
}

void tst_ConnectivityTests::boshAnswer()
{
    QFETCH(int, status);
    QFETCH(QByteArray, location);
    QFETCH(QByteArray, body);
    QFETCH(QString, result);
    ScriptedAnswer scripted(status, body);
    if (!location.isEmpty())
        scripted.header("Location", m_standIn->httpsUrl().toUtf8() + location);
    m_standIn->script("GET", "/http-bind/", scripted);
    // Scripted in every row, though only a followed redirect would ask for it. That would be a
    // second recorded request and break the count of 1 below.
    m_standIn->script("GET", "/moved", ScriptedAnswer(200, "_BOSH_"));

    // The port travels inside the host string: port 8443 would give "localhost:8443".
    const QString host = QStringLiteral("localhost:%1").arg(m_standIn->httpsPort());
    NetTestReports reports(new XMPPBOSHTest(QStringLiteral("BOSH_AUTHENTICATION_CONNECTION"), host));
    reports.test()->start();
    reports.test()->start();
    QVERIFY(reports.waitDeleted(waitMs));
    QCOMPARE(reports.reports, NetTestReports::resultOnly(result));
    QCOMPARE(reports.offThread, 0);
    const QList<RecordedRequest> requests = m_standIn->requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().method, QByteArray("GET"));
    QCOMPARE(requests.first().target, boshTarget);
}

void tst_ConnectivityTests::middleTierAnswer_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("result");
    QTest::newRow("answers") << 200 << "ok";
    QTest::newRow("server error") << 503 << "error";
}

void tst_ConnectivityTests::middleTierAnswer()
{
    QFETCH(int, status);
    QFETCH(QString, result);
    m_standIn->script("GET", "/config", ScriptedAnswer(status, "{}"));
    // Exists before the check is created, so that its messages are caught. "Service Unavailable"
    // is the standard reason phrase of status 503, expected in one line for that row and in none
    // for 200.
    NetCheckLog log;
    NetTestReports reports(new MiddleTierTest(QStringLiteral("HALVOREN_NETWORK"), m_standIn->httpsUrl() + "/config"));
    reports.test()->start();
    QVERIFY(reports.waitDeleted(waitMs));
    QCOMPARE(reports.reports, NetTestReports::resultOnly(result));
    // A failure says why.
    QCOMPARE(log.lines().filter("Service Unavailable").size(), status == 200 ? 0 : 1);
    const QList<RecordedRequest> requests = m_standIn->requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().header("User-Agent"), shipworks::UserAgent().toUtf8());
}

void tst_ConnectivityTests::middleTierUntrustedLogsEachSslError()
{
    // What a client that does not know the stand-in's authority is told about it.
    const QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    // Must come before the probe is constructed, because a QSslSocket takes over the default
    // configuration at that moment.
    QSslConfiguration::setDefaultConfiguration(m_plainTls);
    QSslSocket probe;
    QStringList expected;
    connect(&probe, qOverload<const QList<QSslError>&>(&QSslSocket::sslErrors), this,
            [&expected](const QList<QSslError>& errors) {
                for (const QSslError& error : errors)
                    expected << error.errorString();
            });
    probe.connectToHostEncrypted(QStringLiteral("localhost"), static_cast<quint16>(m_standIn->httpsPort()));
    // Nothing ignores the errors, so the handshake has to fail. An empty list is ruled out next,
    // as comparing two empty lists would prove nothing.
    QVERIFY(!probe.waitForEncrypted(waitMs));
    QVERIFY(!expected.isEmpty());
    m_standIn->script("GET", "/config", ScriptedAnswer(200, "{}"));

    loggedSslErrors.clear();
    previousHandler = qInstallMessageHandler(collectSslErrors);
    NetTestReports reports(new MiddleTierTest(QStringLiteral("HALVOREN_NETWORK"), m_standIn->httpsUrl() + "/config"));
    reports.test()->start();
    // Kept in a variable because QVERIFY returns on failure, and that would leave the handler and
    // the plain configuration in place for later tests.
    const bool deleted = reports.waitDeleted(waitMs);
    qInstallMessageHandler(previousHandler);
    QSslConfiguration::setDefaultConfiguration(trusting);

    QVERIFY(deleted);
    QCOMPARE(reports.reports, NetTestReports::resultOnly("error"));
    // List equality covers number, text and order: two errors in the handshake need two log
    // entries in the same order.
    QCOMPARE(loggedSslErrors, expected);
    // Nothing was sent over the untrusted connection.
    for (const RecordedRequest& request : m_standIn->requests())
        QVERIFY(request.path() != "/config");
}

NetworkTest* tst_ConnectivityTests::makeExchangeTest(const QString& kind)
{
    if (kind == "bosh")
        return new XMPPBOSHTest("BOSH", QStringLiteral("localhost:%1").arg(m_standIn->httpsPort()));
    return new MiddleTierTest("MT", m_standIn->httpsUrl() + "/config");
}

void tst_ConnectivityTests::abortDuringExchangeReportsError_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("bosh") << "bosh" << QByteArray("/http-bind/");
    QTest::newRow("middle tier") << "middle tier" << QByteArray("/config");
}

void tst_ConnectivityTests::abortDuringExchangeReportsError()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, path);
    // Status 200 with this body would satisfy either check, so an "error" can only come from the
    // abort.
    m_standIn->script("GET", path, ScriptedAnswer(200, "_BOSH_").holdUntilReleased("held"));
    NetTestReports reports(makeExchangeTest(kind));
    reports.test()->start();
    // The request must have arrived before the abort, otherwise the exchange would not be under
    // way yet.
    QVERIFY(m_standIn->waitForRequests(1, waitMs));
    reports.test()->abort();
    QVERIFY(reports.waitDeleted(waitMs));
    QCOMPARE(reports.reports, NetTestReports::resultOnly("error"));
    // Let go only after the report has been compared, so the answer had no part in it.
    m_standIn->release("held");
}

void tst_ConnectivityTests::deletedDuringExchange()
{
    m_standIn->script("GET", "/config", ScriptedAnswer(200, "{}").holdUntilReleased("held"));
    NetTestReports reports(makeExchangeTest("middle tier"));
    reports.test()->start();
    QVERIFY(m_standIn->waitForRequests(1, waitMs));
    // Deletes the check directly, without an abort, while its request is open. The answer released
    // next finds no receiver and must not lead to a report.
    delete reports.test();
    m_standIn->release("held");
    QTest::qWait(200);
    QCOMPARE(reports.reports.size(), 0);
}

QTEST_GUILESS_MAIN(tst_ConnectivityTests)
#include "tst_ConnectivityTests.moc"
