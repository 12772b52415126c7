/*
 * Runs a helper program that starts one kind of server and then crashes, and checks through /proc
 * that the servers end too. The helper prints a "pid" line for a server on its standard output;
 * the test collects these numbers and polls them with ended until a deadline.
 */
#include "KeyringSession.h"
#include "ProsodyServer.h"
#include "XDisplaySession.h"
#include "XvfbDisplay.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <csignal>

namespace {

// Gone, or a zombie that nothing will run again.
bool ended(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The program name in parentheses may itself hold spaces or a ')', so the search runs from the
    // end. In "42 (Xvfb) Z 1" the last ')' is at 8 and the state at 10.
    return line.mid(line.lastIndexOf(')') + 2, 1) == "Z";
}

} // namespace

// A test that crashes takes the servers it started with it: none of the harness's servers keeps
// running (and holding ports, displays or folders) after its test program died.
class tst_TestServersEnd : public QObject {
    Q_OBJECT
private slots:
    void serversEndWithACrashedTest_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("available");
        QTest::newRow("prosody") << "prosody" << ProsodyServer::available();
        QTest::newRow("keyring and its bus") << "keyring" << KeyringSession::available();
        QTest::newRow("Xvfb") << "xvfb" << XvfbDisplay::available();
        QTest::newRow("Xvfb with a tray") << "display" << XDisplaySession::available();
    }
    void serversEndWithACrashedTest()
    {
        QFETCH(QString, kind);
        QFETCH(bool, available);
        if (!available)
            QSKIP("the server's programs are not installed");
        QProcess crashing;
        // Only error output is passed through; standard output stays captured for the pid lines
        // read below.
        crashing.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        crashing.start(qEnvironmentVariable("HV_BINARY_DIR") + QStringLiteral("/tests/tools/hv-harness-crash"), {kind});
        QVERIFY(crashing.waitForFinished(120000));
        // After an ordinary exit the helper could have stopped its servers itself, which would
        // prove nothing here.
        QCOMPARE(crashing.exitStatus(), QProcess::CrashExit);
        QList<qint64> pids;
        for (const QByteArray& line : crashing.readAllStandardOutput().split('\n')) {
            if (line.startsWith("pid "))
                pids << line.mid(4).toLongLong();
        }
        QVERIFY2(!pids.isEmpty(), "the harness reported no server");
        // One budget of 15 seconds covers all the pids together, not each of them.
        QElapsedTimer timer;
        timer.start();
        for (qint64 pid : pids) {
            while (!ended(pid) && timer.elapsed() < 15000)
                QTest::qWait(50);
            if (!ended(pid))
                ::kill(pid_t(pid), SIGKILL);
            QVERIFY2(ended(pid), qPrintable(QStringLiteral("%1 server %2 outlived its test").arg(kind).arg(pid)));
        }
    }
};

QTEST_GUILESS_MAIN(tst_TestServersEnd)
#include "tst_TestServersEnd.moc"
