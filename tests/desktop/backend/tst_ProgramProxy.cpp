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

// The program started by a user who saved proxy settings earlier: its very first request to the
// middle tier already goes through that proxy.
class tst_ProgramProxy : public QObject {
    Q_OBJECT
private:
    ServiceStandIn m_standIn;
    MiddleTierRoutes m_routes;
    XDisplaySession m_display;
    QTemporaryDir m_home;

    static QString program() { return qEnvironmentVariable("HV_BINARY_DIR") + QStringLiteral("/desktop/Halvoren"); }

    // The environment for the program: private XDG folders, no link to the session of the machine,
    // and no proxy variables. It is called after initTestCase() has started the display whose
    // settings are added at the end.
    QProcessEnvironment userEnvironment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("run")));
        environment.remove(QStringLiteral("XDG_SESSION_ID"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        // Nothing from the machine may choose a proxy in place of the saved one.
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            environment.remove(QString::fromLatin1(name));
        return m_display.environment(environment);
    }

private slots:
    void initTestCase()
    {
        if (!XDisplaySession::available())
            QSKIP("Xvfb, trayer or xwininfo is not installed");
        QVERIFY(m_home.isValid());
        // config/Morvanta is created here because the test writes the settings file into it. With
        // XDG_CONFIG_HOME set to config, Qt's usual place for native settings is organisation
        // folder, then application name with .conf.
        for (const char* folder : {"data/Halvoren", "config/Morvanta", "run"})
            QVERIFY(QDir(m_home.path()).mkpath(QString::fromLatin1(folder)));
        QVERIFY(QFile::setPermissions(m_home.filePath(QStringLiteral("run")),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(m_standIn.start());
        m_routes.install(m_standIn);
        QVERIFY2(m_display.start(true), qPrintable(m_display.errorString()));
    }

    void savedProxyCarriesTheFirstRequest()
    {
        LoopbackProxy proxy(LoopbackProxy::Kind::Socks5);
        // The port is known once the proxy listens, and it goes into the saved settings below, so
        // listening has to come first.
        QVERIFY(proxy.listen());
        // The middle tier's name resolves nowhere: only the proxy reaches it.
        const QByteArray middleTier = "mt-behind-proxy.invalid:" + QByteArray::number(m_standIn.httpPort());
        QFile config(m_home.filePath(QStringLiteral("data/Halvoren/Config.cfg")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("{\"MiddleTier\": \"http://" + middleTier + "\"}");
        config.close();
        {
            // QSettings writes its changes at the latest when it is destroyed. The block ends its
            // life before the program starts, so the program finds a finished file.
            QSettings settings(m_home.filePath(QStringLiteral("config/Morvanta/Halvoren.conf")), QSettings::IniFormat);
            settings.setValue(QStringLiteral("revision"), 3);
            settings.setValue(QStringLiteral("configuration"), QStringLiteral("live"));
            // A map has no plain text form in an INI file; QSettings stores it in its own
            // encoding. That is why the file is made through QSettings and not written by hand.
            // The empty login stands for a proxy without a user name.
            settings.setValue(QStringLiteral("proxySettings"),
                              QVariantMap{{QStringLiteral("type"), QStringLiteral("socks5")},
                                          {QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                                          {QStringLiteral("port"), proxy.port()},
                                          {QStringLiteral("login"), QString()}});
        }

        // Declared after the proxy, so it is destroyed before it: if a check fails, the program is
        // killed while its proxy still exists.
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setProcessEnvironment(userEnvironment());
        process.start(program(), {QStringLiteral("--stdout")});
        QVERIFY(process.waitForStarted(30000));

        // The proxy keeps running in this thread while the program fetches its environment.
        QVERIFY2(m_standIn.waitForRequests(1, 120000), process.readAll().right(3000).constData());
        // waitForRequests() returned after at least one request, so first() has an entry. Its
        // method and path show that the configuration fetch comes before anything else.
        const RecordedRequest first = m_standIn.requests().first();
        QCOMPARE(first.method, QByteArray("GET"));
        QCOMPARE(first.path(), QByteArray("/config"));
        QVERIFY(!proxy.firstLines().isEmpty());
        QCOMPARE(proxy.firstLines().first(), "SOCKS5 CONNECT " + middleTier);

        // Stopped in order once it runs (a stop signal before that ends it the default way).
        QByteArray output;
        QVERIFY2(TestProcess::waitForOutput(process, output, "starting the application"), output.constData());
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        QVERIFY(process.waitForFinished(60000));
        output += process.readAll();
        // Checked before the exit code, which has no meaning after a crash. On failure the last
        // 3000 bytes of the log are shown, where the reason for a failed shutdown is most likely
        // to be.
        QVERIFY2(process.exitStatus() == QProcess::NormalExit, output.right(3000).constData());
        QVERIFY2(process.exitCode() == 0, output.right(3000).constData());
    }

    void cleanupTestCase()
    {
        m_display.stop();
        m_standIn.stop();
    }
};

QTEST_MAIN(tst_ProgramProxy)
#include "tst_ProgramProxy.moc"
