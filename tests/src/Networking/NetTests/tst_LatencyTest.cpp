/*
 * Measures connect times to loopback ports and checks the statistics that LatencyTest reports, for
 * an open port, a closed port and a name that does not resolve. The first test runs two checks at
 * the same time and reads their reports after both are deleted. The last one needs the private
 * network, entered during static initialization, because its query must end at the local name
 * server.
 */
#include "LoopbackNameServer.h"
#include "NetTestReports.h"
#include "Networking/NetTests/LatencyTest.h"
#include "PrivateNetwork.h"

#include <QTcpServer>
#include <QtTest>

#include <netdb.h>

namespace {

// Names that do not resolve are asked of the name server below, never of another host.
const bool privateNetwork = PrivateNetwork::enter();

// Five connects one second apart, each to loopback.
const int waitMs = 30000;

// The server closes when it goes out of scope, so the returned port refuses connects.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

} // namespace

class tst_LatencyTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void timesConnects();
    void unresolvableHostReportsSystemText();
};

void tst_LatencyTest::initTestCase()
{
    // Skipping here skips both tests; the unresolvable name would otherwise be asked of the
    // machine's real name servers.
    if (!privateNetwork)
        QSKIP(qPrintable(PrivateNetwork::errorString()));
}

// Both run at once, each on its worker; the second is aborted, which does not stop it.
void tst_LatencyTest::timesConnects()
{
    QTcpServer listening; // the kernel completes connects that nobody accepts
    QVERIFY(listening.listen(QHostAddress::LocalHost));
    NetTestReports open(new LatencyTest(QStringLiteral("LATENCY"), QStringLiteral("127.0.0.1"), listening.serverPort()));
    NetTestReports closed(new LatencyTest(QStringLiteral("LATENCY"), QStringLiteral("127.0.0.1"), closedPort()));
    open.test()->start();
    open.test()->start();
    closed.test()->start();
    closed.test()->abort();

    QVERIFY(open.waitDeleted(waitMs));
    QVERIFY(closed.waitDeleted(waitMs));
    // The double start must not add a report, and the abort must not suppress the one of the
    // worker already running.
    QCOMPARE(open.reports.size(), 1);
    QCOMPARE(closed.reports.size(), 1);
    QCOMPARE(open.names, QStringList{"LATENCY"});
    QCOMPARE(open.offThread + closed.offThread, 0);

    const QVariantMap failed = closed.report();
    // The result is "ok" although all five connects failed: it tells that the measurement was
    // carried out, and the counters tell how it went. With no successful connect to time, the
    // three latencies are -1.
    const QVariantMap expectedFailed{{"result", "ok"},           {"connectionAttempted", 5}, {"connectionFailure", 5},
                                     {"minLatency", float(-1)}, {"maxLatency", float(-1)},  {"avgLatency", float(-1)}};
    QCOMPARE(failed, expectedFailed);

    const QVariantMap timed = open.report();
    // QVariantMap returns its keys sorted, so this compares the sets of keys whatever the order of
    // insertion.
    QCOMPARE(timed.keys(), expectedFailed.keys());
    QCOMPARE(timed.value("result").toString(), QStringLiteral("ok"));
    QCOMPARE(timed.value("connectionAttempted").toInt(), 5);
    QCOMPARE(timed.value("connectionFailure").toInt(), 0);
    const float smallest = timed.value("minLatency").toFloat();
    const float average = timed.value("avgLatency").toFloat();
    const float largest = timed.value("maxLatency").toFloat();
    QVERIFY2(0 <= smallest && smallest <= average && average <= largest && largest < 1000,
             qPrintable(QStringLiteral("%1 %2 %3").arg(smallest).arg(average).arg(largest)));
    // Whole milliseconds.
    QCOMPARE(smallest, float(qRound(smallest)));
    // 3 passes, 3.4 would be rounded to 3 and fail. The average is left out because a mean of
    // whole numbers can be a fraction: 0, 0, 1, 1, 0 give 0.4.
    QCOMPARE(largest, float(qRound(largest)));
    // toFloat() above would also convert an int or a double, so the stored type is checked
    // separately.
    QCOMPARE(timed.value("minLatency").userType(), int(QMetaType::Float));
}

void tst_LatencyTest::unresolvableHostReportsSystemText()
{
    LoopbackNameServer nameServer; // answers "no such name"
    QVERIFY2(nameServer.listen(), qPrintable(nameServer.errorString()));
    NetTestReports reports(new LatencyTest(QStringLiteral("LATENCY"), QStringLiteral("nothing.invalid"), 443));
    reports.test()->start();
    QVERIFY(reports.waitDeleted(waitMs));
    // For a failed resolution the result is the system's own message, not "error", and the
    // counters and latencies are absent.
    QCOMPARE(reports.reports,
             NetTestReports::resultOnly(QString::fromLocal8Bit(::gai_strerror(EAI_NONAME))));
    // More than zero and not exactly one, since the system resolver may ask for several record
    // types or repeat a query.
    QVERIFY(nameServer.asked("nothing.invalid") > 0);
}

QTEST_GUILESS_MAIN(tst_LatencyTest)
#include "tst_LatencyTest.moc"
