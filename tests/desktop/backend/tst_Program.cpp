/*
 * Runs the built desktop program as a separate process and judges it by its output, exit code and
 * reaction to signals. The first step starts a loopback service, writes its address into
 * Config.cfg and brings up a private X display; the tests after it share that service, display and
 * home folder. Long-lived programs come from startProgram() and are watched through their merged
 * output, while runOnce() covers starts that are expected to end by themselves. As the instance is
 * tied to the shared folders, each test has to end its program before the next one begins.
 */
#include "BuildInfo.h"
#include "MiddleTierRoutes.h"
#include "ServiceStandIn.h"
#include "TestProcess.h"
#include "XDisplaySession.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

// The program as a user starts it: one instance per user, a second start handing its arguments
// over, "--version" at any time, the exit code without a tray, and quitting in order.
class tst_Program : public QObject {
    Q_OBJECT
private:
    ServiceStandIn m_standIn;
    MiddleTierRoutes m_routes;
    XDisplaySession m_display;
    QTemporaryDir m_home;

    static QString program() { return qEnvironmentVariable("HV_BINARY_DIR") + QStringLiteral("/desktop/Halvoren"); }

    // The user's folders, private to this test, and a middle tier on loopback.
    QProcessEnvironment userEnvironment(bool withDisplay) const
    {
        // Starts from the environment of the test run, so paths and library settings still reach
        // the program; the entries set below replace the folders that would lead to the real
        // user's data.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("run")));
        // These two would tie the program to the desktop session the test itself runs in, so they
        // are dropped.
        environment.remove(QStringLiteral("XDG_SESSION_ID"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        if (withDisplay)
            return m_display.environment(environment);
        // Qt's offscreen platform needs no X server, which makes a start without any tray possible
        // even while m_display is running.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return environment;
    }

    // Returns without waiting for the start; callers wait for a line of output or for the end. The
    // caller owns the process, and QProcess kills a program that is still running when it is
    // destroyed, so a check that fails halfway leaves no instance behind for the next test.
    std::unique_ptr<QProcess> startProgram(const QStringList& arguments, bool withDisplay = true)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setProcessEnvironment(userEnvironment(withDisplay));
        // With --stdout in front, the log lines the tests look for come through the pipe; merged
        // channels put them in one stream with the error output.
        process->start(program(), QStringList{QStringLiteral("--stdout")} + arguments);
        return process;
    }


    // Runs the program to its end and keeps the two output channels apart. A program that does not
    // start, or is still running after 60 seconds, gives back a result without exit code or output
    // set here; it is killed when the local QProcess goes out of scope.
    TestProcess::Result runOnce(const QStringList& arguments)
    {
        QProcess process;
        process.setProcessEnvironment(userEnvironment(true));
        process.start(program(), arguments);
        TestProcess::Result result;
        result.started = process.waitForStarted(30000);
        if (!result.started || !process.waitForFinished(60000))
            return result;
        // exitCode() means something only after a normal exit, so a crash is reported as -1 and
        // cannot pass for a clean 0.
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.standardError = process.readAllStandardError();
        result.standardOutput = process.readAllStandardOutput();
        return result;
    }

    // Last resort for a program that may still run; one that has already finished is left alone.
    // The wait after kill() lets the process be collected before its QProcess is destroyed.
    static void end(QProcess& process)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.kill();
        process.waitForFinished(10000);
    }

private slots:
    void initTestCase()
    {
        if (!XDisplaySession::available())
            QSKIP("Xvfb, trayer or xwininfo is not installed");
        QVERIFY(m_home.isValid());
        for (const char* folder : {"data/Halvoren", "config", "run"})
            QVERIFY(QDir(m_home.path()).mkpath(QString::fromLatin1(folder)));
        // The XDG rules want the runtime folder to be open to its owner alone, mode 0700, while
        // mkpath() follows the umask and may leave it readable by others.
        QVERIFY(QFile::setPermissions(m_home.filePath(QStringLiteral("run")),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(m_standIn.start());
        m_routes.install(m_standIn);
        QFile config(m_home.filePath(QStringLiteral("data/Halvoren/Config.cfg")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        // The address is asked for after start(), and the file is closed before any program is
        // started, so the program reads a complete override.
        config.write("{\"MiddleTier\": \"" + m_standIn.httpUrl().toUtf8() + "\"}");
        config.close();
        QVERIFY2(m_display.start(true), qPrintable(m_display.errorString()));
    }

    void cleanupTestCase()
    {
        m_display.stop();
        m_standIn.stop();
    }

    void withoutTrayEndsWithOne()
    {
        // The offscreen platform has no tray and nobody to answer a box: the start must end.
        auto started = startProgram({}, false);
        // The time limit is the real check here: a start that waited for somebody to close a
        // message box would run into it.
        QVERIFY(started->waitForFinished(60000));
        QCOMPARE(started->exitCode(), 1);
        QVERIFY(started->readAll().contains("I couldn't detect any tray bar on this system."));
    }

    void secondStartHandsItsArgumentsOver()
    {
        auto running = startProgram({});
        QByteArray output;
        // output gathers everything read so far, so later checks can look back at earlier lines.
        // Waiting for this line also makes sure the first program is up before a second one tries
        // to reach it.
        QVERIFY2(TestProcess::waitForOutput(*running, output, "starting the application"), output.constData());
        QVERIFY(output.contains("Application using live configuration with Config.cfg override"));

        // "--version" as a later argument is forwarded like any other.
        const auto second = runOnce({QStringLiteral("halvoren://uploadrequest?file=/tmp/a&jwt=SECRET"),
                                     QStringLiteral("--version")});
        QVERIFY(second.started);
        QCOMPARE(second.exitCode, 0);
        QVERIFY(TestProcess::waitForOutput(*running, output, "onAnotherInstanceMessage --version"));
        // Both arguments must arrive as separate messages in command-line order. Waiting for the
        // later one first means the earlier must already be in output when its position is taken.
        const int first = output.indexOf("onAnotherInstanceMessage halvoren://uploadrequest");
        QVERIFY(first >= 0);
        QVERIFY(first < output.indexOf("onAnotherInstanceMessage --version"));
        // The link's file part may be logged, but the value of its jwt parameter must not appear
        // in the log.
        QVERIFY(!output.contains("SECRET"));

        const auto bare = runOnce({});
        QCOMPARE(bare.exitCode, 0);
        // A start without arguments still sends a message, an empty one. The line break in the
        // pattern tells it from the messages above, which have text after the space.
        QVERIFY(TestProcess::waitForOutput(*running, output, "onAnotherInstanceMessage \n"));

        const auto version = runOnce({QStringLiteral("--version")});
        QCOMPARE(version.exitCode, 0);
        // As the first argument, --version prints the version and ends even though another
        // instance is running. The two streams are joined so that it does not matter which one
        // carries the text; the expected form has both parts in quotes, such as "1.2.3"
        // "SomeBranch".
        QCOMPARE(QString::fromUtf8(version.standardError + version.standardOutput).trimmed(),
                 QString("\"%1\" \"%2\"").arg(BuildInfo::Version, BuildInfo::ReleaseBranch));

        // Ctrl-C quits in order and frees the instance for the next start.
        ::kill(static_cast<pid_t>(running->processId()), SIGINT);
        QVERIFY(running->waitForFinished(30000));
        // Takes what was written between the last wait and the exit; the quitting line looked for
        // below comes in that last stretch.
        output += running->readAll();
        QCOMPARE(running->exitStatus(), QProcess::NormalExit);
        QCOMPARE(running->exitCode(), 0);
        QVERIFY(output.contains("quitting the application"));
    }

    void startAfterCrashRuns()
    {
        auto crashed = startProgram({});
        QByteArray output;
        QVERIFY2(TestProcess::waitForOutput(*crashed, output, "starting the application"), output.constData());
        ::kill(static_cast<pid_t>(crashed->processId()), SIGKILL);
        QVERIFY(crashed->waitForFinished(10000));

        // The lock went with the process; the socket file it left is removed before listening.
        auto next = startProgram({});
        // Without this the crashed run's starting line would still be in output, and the next wait
        // could succeed before the new program is up.
        output.clear();
        QVERIFY2(TestProcess::waitForOutput(*next, output, "starting the application"), output.constData());
        QVERIFY(!output.contains("listen on local socket failed"));
        // A handed-over message shows that the new instance is really listening, not merely that
        // it logged no error.
        QCOMPARE(runOnce({QStringLiteral("hello")}).exitCode, 0);
        QVERIFY(TestProcess::waitForOutput(*next, output, "onAnotherInstanceMessage hello"));
        ::kill(static_cast<pid_t>(next->processId()), SIGTERM);
        QVERIFY(next->waitForFinished(30000));
        output += next->readAll();
        QVERIFY2(next->exitCode() == 0, output.right(3000).constData());
        end(*next);
    }
};

QTEST_GUILESS_MAIN(tst_Program)
#include "tst_Program.moc"
