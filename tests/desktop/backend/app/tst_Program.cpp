#include "BuildInfo.h"
#include "LoopbackProxy.h"
#include "MiddleTierRoutes.h"
#include "ServiceStandIn.h"
#include "TestProcess.h"
#include "XDisplaySession.h"

#include <QDir>
#include <QProcess>
#include <QSettings>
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

    // HV_BINARY_DIR must be set by whoever runs the test; when it is unset the path shrinks to
    // /desktop/Halvoren.
    static QString program() { return qEnvironmentVariable("HV_BINARY_DIR") + QStringLiteral("/desktop/Halvoren"); }

    // The user's folders, private to this test, and a middle tier on loopback.
    QProcessEnvironment userEnvironment(bool withDisplay) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("run")));
        environment.remove(QStringLiteral("XDG_SESSION_ID"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        // Nothing from the machine may choose a proxy in place of the user's own choice.
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            environment.remove(QString::fromLatin1(name));
        // With a display, the X session adds its part to these variables; without one, the
        // offscreen platform lets Qt start with no X server.
        if (withDisplay)
            return m_display.environment(environment);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return environment;
    }

    std::unique_ptr<QProcess> startProgram(const QStringList& arguments, bool withDisplay = true)
    {
        auto process = std::make_unique<QProcess>();
        // One merged stream, so that log lines can be waited for whichever channel they use.
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setProcessEnvironment(userEnvironment(withDisplay));
        process->start(program(), QStringList{QStringLiteral("--stdout")} + arguments);
        return process;
    }


    // Runs a start that is expected to end by itself and returns its exit code and both channels.
    // If it doesn't start within 30 seconds or end within 60, the result comes back without an
    // exit code being set, and the QProcess destructor kills what still runs.
    TestProcess::Result runOnce(const QStringList& arguments)
    {
        QProcess process;
        process.setProcessEnvironment(userEnvironment(true));
        // No --stdout is put in front here, so a lone --version is the first argument the program
        // sees.
        process.start(program(), arguments);
        TestProcess::Result result;
        result.started = process.waitForStarted(30000);
        if (!result.started || !process.waitForFinished(60000))
            return result;
        // A crash counts as -1, so it can't pass for a normal exit with 0.
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.standardError = process.readAllStandardError();
        result.standardOutput = process.readAllStandardOutput();
        return result;
    }

    // Makes sure the process is gone; when it has already ended, nothing happens.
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
        // A skip here covers the whole class, because Qt runs no test function after initTestCase
        // has skipped.
        if (!XDisplaySession::available())
            QSKIP("Xvfb, trayer or xwininfo is not installed");
        QVERIFY(m_home.isValid());
        for (const char* folder : {"data/Halvoren", "config", "run"})
            QVERIFY(QDir(m_home.path()).mkpath(QString::fromLatin1(folder)));
        // The runtime folder must be open to its owner alone, mode 0700, as the XDG base directory
        // rules ask.
        QVERIFY(QFile::setPermissions(m_home.filePath(QStringLiteral("run")),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(m_standIn.start());
        m_routes.install(m_standIn);
        QFile config(m_home.filePath(QStringLiteral("data/Halvoren/Config.cfg")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        // Written after start(), when httpUrl() can name the listening service. Later starts read
        // this override, which the log line checked in secondStartHandsItsArgumentsOver confirms.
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
        QVERIFY(started->waitForFinished(60000));
        QCOMPARE(started->exitCode(), 1);
        QVERIFY(started->readAll().contains("I couldn't detect any tray bar on this system."));
    }

    void secondStartHandsItsArgumentsOver()
    {
        auto running = startProgram({});
        QByteArray output;
        // The second program must not start before this line appears: it could become the first
        // instance itself, with nobody to hand its arguments to.
        QVERIFY2(TestProcess::waitForOutput(*running, output, "starting the application"), output.constData());
        QVERIFY(output.contains("Application using live configuration with Config.cfg override"));

        // "--version" as a later argument is forwarded like any other.
        const auto second = runOnce({QStringLiteral("halvoren://uploadrequest?file=/tmp/a&jwt=SECRET"),
                                     QStringLiteral("--version")});
        QVERIFY(second.started);
        QCOMPARE(second.exitCode, 0);
        QVERIFY(TestProcess::waitForOutput(*running, output, "onAnotherInstanceMessage: received --version"));
        // Both positions are looked up in the same gathered output, so comparing them proves that
        // the arguments arrive in command-line order.
        const int first = output.indexOf("onAnotherInstanceMessage: received halvoren://uploadrequest");
        QVERIFY(first >= 0);
        QVERIFY(first < output.indexOf("onAnotherInstanceMessage: received --version"));
        // The link's jwt value is SECRET: the link may be logged, its token may not.
        QVERIFY(!output.contains("SECRET"));

        const auto bare = runOnce({});
        QCOMPARE(bare.exitCode, 0);
        // A start without arguments still sends a message, an empty one, so the newline follows
        // the prefix directly.
        QVERIFY(TestProcess::waitForOutput(*running, output, "onAnotherInstanceMessage: received \n"));

        // Answered by the new process itself although another instance is running. Its two
        // channels are joined before the comparison, so the version may come on either, but no
        // other text may come with it.
        const auto version = runOnce({QStringLiteral("--version")});
        QCOMPARE(version.exitCode, 0);
        QCOMPARE(QString::fromUtf8(version.standardError + version.standardOutput).trimmed(),
                 QString("\"%1\" \"%2\"").arg(BuildInfo::Version, BuildInfo::ReleaseBranch));

        // Ctrl-C quits in order and frees the instance for the next start.
        ::kill(static_cast<pid_t>(running->processId()), SIGINT);
        QVERIFY(running->waitForFinished(30000));
        output += running->readAll();
        // An exit code means something only after a normal exit, so the status is checked first.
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
        // SIGKILL leaves the program no chance to tidy up, so the next start meets whatever files
        // it had made.
        QVERIFY(crashed->waitForFinished(10000));

        // The lock went with the process; the socket file it left is removed before listening.
        auto next = startProgram({});
        // Emptied because the crashed run printed the same start line, which could otherwise
        // satisfy the next wait.
        output.clear();
        QVERIFY2(TestProcess::waitForOutput(*next, output, "starting the application"), output.constData());
        QVERIFY(!output.contains("listen on local socket failed"));
        // Exit code 0 and the received line together show that the new instance really listens,
        // not just that it runs.
        QCOMPARE(runOnce({QStringLiteral("hello")}).exitCode, 0);
        QVERIFY(TestProcess::waitForOutput(*next, output, "onAnotherInstanceMessage: received hello"));
        ::kill(static_cast<pid_t>(next->processId()), SIGTERM);
        QVERIFY(next->waitForFinished(30000));
        output += next->readAll();
        QVERIFY2(next->exitCode() == 0, output.right(3000).constData());
        end(*next);
    }

    // Proxy settings saved earlier carry the very first request to the middle tier.
    void savedProxyCarriesTheFirstRequest()
    {
        LoopbackProxy proxy(LoopbackProxy::Kind::Socks5);
        QVERIFY(proxy.listen());
        // The middle tier's name resolves nowhere: only the proxy reaches it.
        const QByteArray middleTier = "mt-behind-proxy.invalid:" + QByteArray::number(m_standIn.httpPort());
        const QString configPath = m_home.filePath(QStringLiteral("data/Halvoren/Config.cfg"));
        const QString settingsPath = m_home.filePath(QStringLiteral("config/Morvanta/Halvoren.conf"));
        QFile config(configPath);
        QVERIFY(config.open(QIODevice::ReadWrite));
        // Kept so that the end of the test can write it back; the file is shared by the whole
        // class.
        const QByteArray direct = config.readAll();
        // Truncating also moves the position back to 0, so the new text doesn't land behind the
        // old length.
        config.resize(0);
        config.write("{\"MiddleTier\": \"http://" + middleTier + "\"}");
        config.close();
        {
            // The block ends the QSettings object, whose destructor writes the file; the program
            // started below has to find the settings on disk.
            QSettings settings(settingsPath, QSettings::IniFormat);
            settings.setValue(QStringLiteral("proxySettings"),
                              QVariantMap{{QStringLiteral("type"), QStringLiteral("socks5")},
                                          {QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                                          {QStringLiteral("port"), proxy.port()},
                                          {QStringLiteral("login"), QString()}});
        }
        // Earlier tests left requests of their own. From here on, first() is the first request of
        // the program started below.
        m_standIn.clearRequests();

        auto process = startProgram({});
        QByteArray output;
        // The proxy keeps running in this thread while the program fetches its environment.
        QVERIFY2(m_standIn.waitForRequests(1, 120000), process->readAll().right(3000).constData());
        const RecordedRequest first = m_standIn.requests().first();
        QCOMPARE(first.method, QByteArray("GET"));
        QCOMPARE(first.path(), QByteArray("/config"));
        QVERIFY(!proxy.firstLines().isEmpty());
        QCOMPARE(proxy.firstLines().first(), "SOCKS5 CONNECT " + middleTier);

        // Stopped in order once it runs (a stop signal before that ends it the default way).
        QVERIFY2(TestProcess::waitForOutput(*process, output, "starting the application"), output.constData());
        ::kill(static_cast<pid_t>(process->processId()), SIGTERM);
        QVERIFY(process->waitForFinished(60000));
        output += process->readAll();
        QVERIFY2(process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0,
                 output.right(3000).constData());

        QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
        config.write(direct);
        config.close();
        // The temporary object ends with this statement and so saves the removal.
        QSettings(settingsPath, QSettings::IniFormat).remove(QStringLiteral("proxySettings"));
    }
};

// A QCoreApplication is enough, since the windows belong to the started program and not to this
// process.
QTEST_GUILESS_MAIN(tst_Program)
#include "tst_Program.moc"
