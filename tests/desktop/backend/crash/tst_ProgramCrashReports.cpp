#include "DeliberateCrash.h"
#include "MiddleTierRoutes.h"
#include "ServiceStandIn.h"
#include "TestProcess.h"
#include "XDisplaySession.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

// The program started after a crash: by the user's choice it sends the report at once or shows
// the crash dialog; and it crashes on purpose only when the user's own configuration asks.
class tst_ProgramCrashReports : public QObject {
    Q_OBJECT
private:
    ServiceStandIn m_standIn;
    MiddleTierRoutes m_routes;
    XDisplaySession m_display;
    QTemporaryDir m_home;

    static QString program() { return qEnvironmentVariable("HV_BINARY_DIR") + QStringLiteral("/desktop/Halvoren"); }
    static QString child() { return qEnvironmentVariable("HV_BINARY_DIR") + QStringLiteral("/tests/tools/hv-crash-child"); }
    QString reportFolder() const { return m_home.filePath(QStringLiteral("data/Halvoren/crashReport")); }
    QStringList reports() const { return QDir(reportFolder()).entryList({QStringLiteral("*.crash")}, QDir::Files); }

    std::unique_ptr<QProcess> startProgram()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The XDG folders lead into m_home, which keeps the application away from the user's real
        // data. reportFolder, writeSettings and writeConfig build their paths from the same "data"
        // and "config" folders, so these names must change together.
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("run")));
        environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
        environment.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--disable-gpu"));
        // Without these two variables the application is not tied to the login session in which
        // the tests happen to run.
        environment.remove(QStringLiteral("XDG_SESSION_ID"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setProcessEnvironment(m_display.environment(environment));
        process->start(program(), {QStringLiteral("--stdout")});
        return process;
    }

    static void quit(QProcess& process)
    {
        // A process that has ended must not get as far as the signal: its processId() is 0, and
        // kill() with 0 would send SIGTERM to the test's own process group.
        if (process.state() == QProcess::NotRunning)
            return;
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        // SIGTERM gives the application 30 seconds to end by itself; after that it is killed, so
        // that it cannot live on into the next test.
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished(10000);
        }
    }

    void writeSettings(bool hideCrashWindow)
    {
        QFile settings(m_home.filePath(QStringLiteral("config/Morvanta/Halvoren.conf")));
        QVERIFY(settings.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The flag decides between the two behaviours tested below: false brings up the crash
        // dialog, true sends the report at the start without asking.
        settings.write(QByteArray("[General]\nrevision=3\nconfiguration=live\nhideCrashWindow=")
                       + (hideCrashWindow ? "true" : "false") + "\n");
    }

    void writeConfig(const QByteArray& extra = QByteArray())
    {
        QFile config(m_home.filePath(QStringLiteral("data/Halvoren/Config.cfg")));
        QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The extra text goes in directly after the first value, so it has to bring its own comma:
        // ", \"crashRequested\": true" gives an object with two keys.
        config.write("{\"MiddleTier\": \"" + m_standIn.httpUrl().toUtf8() + "\"" + extra + "}");
    }

    void crashOnce()
    {
        QProcess process;
        // The helper crashes in place of the application and writes into the application's report
        // folder. init has removed that folder, so the count of one holds only if the helper's
        // side creates it again and no older report is left.
        process.start(child(), {reportFolder(), QStringLiteral("segv"), QStringLiteral("version=2.0.19.3647")});
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(reports().size(), 1);
    }

    // A window of that title is mapped on the display.
    bool windowShown(const QByteArray& title) const
    {
        // With no window of that title, xwininfo prints no map state and the result is false. A
        // window that exists but is not mapped gives false as well.
        const auto result = TestProcess::run(QStringLiteral("xwininfo"), {QStringLiteral("-display"), m_display.display(),
                                                                         QStringLiteral("-name"), QString::fromUtf8(title)});
        return result.standardOutput.contains("Map State: IsViewable");
    }

    int registrations() const
    {
        int count = 0;
        for (const RecordedRequest& request : m_standIn.requests())
            count += request.method == "POST" && request.path() == "/v2/crashReports" ? 1 : 0;
        return count;
    }

private slots:
    void initTestCase()
    {
        // Skipping in initTestCase skips the whole class, since none of its tests can work without
        // a display.
        if (!XDisplaySession::available())
            QSKIP("Xvfb, trayer or xwininfo is not installed");
        QVERIFY(m_home.isValid());
        for (const char* folder : {"data/Halvoren", "config/Morvanta", "run"})
            QVERIFY(QDir(m_home.path()).mkpath(QString::fromLatin1(folder)));
        // The runtime folder gets owner-only access, as the XDG rules require of it.
        QVERIFY(QFile::setPermissions(m_home.filePath(QStringLiteral("run")),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // The service has to run before the first init, because writeConfig puts its URL into the
        // configuration.
        QVERIFY(m_standIn.start());
        m_routes.install(m_standIn);
        QVERIFY2(m_display.start(true), qPrintable(m_display.errorString()));
    }

    void cleanupTestCase()
    {
        m_display.stop();
        m_standIn.stop();
    }

    void init()
    {
        QDir(reportFolder()).removeRecursively();
        m_standIn.clearRequests();
        m_standIn.clearScripts();
        m_routes.reset();
        writeConfig();
    }

    void askedFirstShowsTheCrashDialog()
    {
        HV_SKIP_IN_CHECKING_BUILD();
        writeSettings(false);
        crashOnce();
        auto running = startProgram();
        QByteArray output;
        QVERIFY2(TestProcess::waitForOutput(*running, output, "starting the application"), output.constData());
        QElapsedTimer waited;
        waited.start();
        // The window can appear some time after the start was logged, so it is looked for every
        // 200 ms for up to 30 seconds.
        while (!windowShown("Halvoren Crash Window") && waited.elapsed() < 30000)
            QTest::qWait(200);
        QVERIFY(windowShown("Halvoren Crash Window"));
        QTest::qWait(1500); // painted, not only mapped
        QDir().mkpath(qEnvironmentVariable("HV_BINARY_DIR") + QStringLiteral("/test-shots"));
        m_display.screenshot(qEnvironmentVariable("HV_BINARY_DIR") + QStringLiteral("/test-shots/program-crash-dialog.png"));
        // While the dialog waits for an answer nothing may have been registered with the service,
        // and the report must still be there after the application has quit.
        QCOMPARE(registrations(), 0);
        quit(*running);
        QCOMPARE(reports().size(), 1);
    }

    void chosenUploadSendsAtStart()
    {
        HV_SKIP_IN_CHECKING_BUILD();
        writeSettings(true);
        crashOnce();
        // The part before the first dot is the id that the log line gives: "ab12.crash" yields
        // "ab12".
        const QString uuid = reports().first().section(QLatin1Char('.'), 0, 0);
        // Uploading takes two steps: the POST is answered with an address, and the report is then
        // PUT there. The signature is a text that is easy to search for in the log.
        const QByteArray url = m_standIn.httpUrl().toUtf8() + "/crashUploads/report?X-Signature=SECRET-SIG";
        m_standIn.script("POST", "/v2/crashReports", ScriptedAnswer(200, "{\"url\": \"" + url + "\"}"));
        m_standIn.script("PUT", "/crashUploads/report", ScriptedAnswer(200));
        auto running = startProgram();
        QByteArray output;
        QVERIFY2(TestProcess::waitForOutput(*running, output, "uploadCrashReports crashReports=1"), output.constData());
        QVERIFY2(TestProcess::waitForOutput(*running, output, "uploadLogFiles  \"crash\" \"" + uuid.toUtf8() + "\""),
                 output.right(3000).constData());
        // The report file goes away after the upload, which can be later than the log line, hence
        // the wait.
        QTRY_VERIFY_WITH_TIMEOUT(reports().isEmpty(), 30000);
        QCOMPARE(registrations(), 1);
        QVERIFY(!windowShown("Halvoren Crash Window"));
        // The signed upload address never reaches the log.
        QTest::qWait(500);
        // Output that arrived after the last wait is added first, so the search for the signature
        // covers late lines too.
        output += running->readAll();
        QVERIFY(!output.contains("SECRET-SIG"));
        quit(*running);
    }

    // A test crash comes only from the user's own configuration, never from the middle tier.
    void testCrashOnlyFromLocalConfiguration()
    {
        HV_SKIP_IN_CHECKING_BUILD();
        writeSettings(true);
        // The service asks for a crash in its own configuration answer. The application has to log
        // that it ignores this and go on running.
        m_routes.setAnswer("GET", "/config", 200, R"({"XMPP": "xmpp.standin.test", "mtPingInterval": -1, "crashRequested": true})");
        auto running = startProgram();
        QByteArray output;
        QVERIFY2(TestProcess::waitForOutput(*running, output, "ignores a test crash"), output.right(3000).constData());
        QTest::qWait(500);
        QCOMPARE(running->state(), QProcess::Running);
        quit(*running);
        QVERIFY(reports().isEmpty());

        // The same flag, now in the local Config.cfg, must make the application crash and leave a
        // report.
        writeConfig(", \"crashRequested\": true");
        // The assignment destroys the earlier QProcess, which quit has ended by then.
        running = startProgram();
        QVERIFY(running->waitForFinished(60000));
        output = running->readAll();
        QCOMPARE(running->exitStatus(), QProcess::CrashExit);
        QCOMPARE(reports().size(), 1);
        // Report and metadata share the id as their base name, so the .meta path is derived from
        // the .crash name.
        QFile meta(reportFolder() + QLatin1Char('/') + reports().first().section(QLatin1Char('.'), 0, 0) + ".meta");
        QVERIFY(meta.open(QIODevice::ReadOnly));
        const QByteArray metaData = meta.readAll();
        QVERIFY2(metaData.contains("\"testCrashReport\": \"true\""), metaData.constData());
        QVERIFY(metaData.contains("crash-test@halvoren.invalid"));
        writeConfig();
    }
};

QTEST_GUILESS_MAIN(tst_ProgramCrashReports)
#include "tst_ProgramCrashReports.moc"
