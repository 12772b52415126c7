#include "KeyringSession.h"
#include "MiddleTierRoutes.h"
#include "PrivateTrustStore.h"
#include "ProsodyServer.h"
#include "ServiceStandIn.h"
#include "SignInRoutes.h"
#include "StorePass.h"
#include "TestCertificateAuthority.h"
#include "TestProcess.h"
#include "XDisplaySession.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {
// The program's messaging server uses a certificate of a test authority, which only this test
// and the programs it starts may trust; the namespace must exist before any thread starts.
const bool privateTrust = PrivateTrustStore::enter();

const QString login = QStringLiteral("ann@example.com");
const QString password = QStringLiteral("ann-test-password");
// Differs from the sign-in password on purpose: Prosody accepts this value alone for the account,
// so coming online shows that the program used the token from the middle tier. It also lets the
// log be searched for each of the two.
const QByteArray messagingPassword = "tok-ann-4c1e";
} // namespace

// The program as a user starts it on a desktop that remembers the password: it signs in against
// the middle tier, goes online on the messaging server and quits in order; a refused sign-in is
// shown to the user.
class tst_ProgramSignIn : public QObject {
    Q_OBJECT
private:
    TestCertificateAuthority m_authority;
    // Holds the certificate and key files whose paths Prosody is given. Members are destroyed in
    // reverse order, so being declared before m_prosody keeps the files in place for as long as
    // the server object exists.
    QTemporaryDir m_certificates;
    ProsodyServer m_prosody;
    ServiceStandIn m_standIn;
    MiddleTierRoutes m_routes;
    SignInRoutes m_signIns;
    KeyringSession m_keyring;
    XDisplaySession m_display;
    QTemporaryDir m_home;

    static QString program() { return qEnvironmentVariable("HV_BINARY_DIR") + QStringLiteral("/desktop/Halvoren"); }

    QProcessEnvironment userEnvironment() const
    {
        // Built on the keyring's environment and not on the system's. The session bus address is
        // left in place here, because gnome-keyring is reached over that bus and the program needs
        // it to read the stored password.
        QProcessEnvironment environment = m_keyring.environment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("run")));
        environment.remove(QStringLiteral("XDG_SESSION_ID"));
        return m_display.environment(environment);
    }

    // The settings of a user who chose to be signed in automatically.
    bool writeSettings() const
    {
        // Truncating removes whatever an earlier run of the program saved, so both tests start
        // from the same settings.
        QFile settings(m_home.filePath(QStringLiteral("config/Morvanta/Halvoren.conf")));
        if (!settings.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        // QSettings keeps keys that have no group under [General], so plain text is enough for
        // these simple values.
        settings.write("[General]\nrevision=3\nconfiguration=live\nusername=" + login.toUtf8()
                       + "\nsignInAutomatically=true\nauthSource=src-1\n");
        return true;
    }

    // Gives the caller a program that is still starting. If a check fails before quit() is
    // reached, destroying the QProcess kills it.
    std::unique_ptr<QProcess> startProgram()
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setProcessEnvironment(userEnvironment());
        process->start(program(), {QStringLiteral("--stdout")});
        return process;
    }


    // Asks a running program to end with SIGTERM and checks that it does so in order. The caller's
    // output is extended by the rest of the log, because the line about quitting is written after
    // the last wait. Call it once the program is past its start, as both tests do by waiting for
    // log lines first.
    static void quit(QProcess& process, QByteArray& output)
    {
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        QVERIFY(process.waitForFinished(60000));
        output += process.readAll();
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(process.exitCode() == 0, output.right(3000).constData());
        QVERIFY(output.contains("quitting the application"));
    }

private slots:
    void initTestCase()
    {
        if (!XDisplaySession::available() || !ProsodyServer::available() || !KeyringSession::available())
            QSKIP("Xvfb, trayer, prosody or gnome-keyring is not installed");
        // The private mount namespace was entered, or refused, during static initialisation; here
        // it is too late to try again, so the whole test is skipped.
        if (!privateTrust)
            QSKIP("no private mount namespace (needs root)");
        QVERIFY(m_home.isValid());
        for (const char* folder : {"data/Halvoren", "config/Morvanta", "run"})
            QVERIFY(QDir(m_home.path()).mkpath(QString::fromLatin1(folder)));
        QVERIFY(QFile::setPermissions(m_home.filePath(QStringLiteral("run")),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        // The certificate covers localhost because the /config answer below names that host for
        // XmppBosh.
        QVERIFY2(m_authority.generate(m_certificates.path(), {QStringLiteral("halvoren.com"), QStringLiteral("localhost")}),
                 qPrintable(m_authority.errorString()));
        QString error;
        // Follows generate(), which creates the authority's certificate, and comes before any
        // program is started that has to accept it.
        QVERIFY2(PrivateTrustStore::trust({m_authority.caCertificatePem()}, &error), qPrintable(error));
        ProsodyServer::Options options;
        options.certificatePath = m_authority.serverCertificatePath();
        options.keyPath = m_authority.serverKeyPath();
        QVERIFY2(m_prosody.start(options), qPrintable(m_prosody.errorString()));
        QVERIFY(m_prosody.registerUser(QStringLiteral("ann\\40example.com"), QString::fromUtf8(messagingPassword)));

        // The middle tier knows the account; its token is the messaging password, and its
        // environment sends the messaging client to the prosody above.
        m_routes.install(m_standIn);
        m_signIns.install(m_standIn);
        m_signIns.addAccount(login, password, login);
        m_signIns.setAccountToken(login, messagingPassword);
        // Set after install(), so that this answer is the one in force for /config, and after
        // Prosody's start, because its two ports are put into the text. A client port of 5222, for
        // example, gives "XmppDefaultPort": 5222.
        m_routes.setAnswer("GET", "/config", 200,
                           "{\"XMPP\": \"127.0.0.1\", \"XmppBosh\": \"localhost\", \"XmppDefaultPort\": "
                               + QByteArray::number(m_prosody.clientPort()) + ", \"XmppFallbackPort\": "
                               + QByteArray::number(m_prosody.httpsPort()) + ", \"mtPingInterval\": -1}");
        QVERIFY(m_standIn.start());
        QFile config(m_home.filePath(QStringLiteral("data/Halvoren/Config.cfg")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("{\"MiddleTier\": \"" + m_standIn.httpUrl().toUtf8() + "\"}");
        config.close();

        QVERIFY2(m_keyring.start(), qPrintable(m_keyring.errorString()));
        QVERIFY2(m_display.start(true), qPrintable(m_display.errorString()));
    }

    void cleanupTestCase()
    {
        m_display.stop();
        m_keyring.stop();
        m_signIns.shutdown();
        m_standIn.stop();
        m_prosody.stop();
    }

    void remembersPasswordSignsInAndComesOnline()
    {
        QVERIFY(writeSettings());
        // Stored before the start, as the program signs in by itself and nobody is there to type a
        // password.
        QVERIFY(StorePass::save(QStringLiteral("Halvoren"), QStringLiteral("password"), password));
        auto running = startProgram();
        QByteArray output;
        QVERIFY2(TestProcess::waitForOutput(*running, output, "signing in automatically as " + login.toUtf8()),
                 output.right(3000).constData());
        // Online means the messaging server took the middle tier's token.
        QVERIFY2(TestProcess::waitForOutput(*running, output, "signInSuccessful signed in as " + login.toUtf8()),
                 output.right(3000).constData());
        // Neither the sign-in password nor the token may show up in the log. The channels are
        // merged, so this covers error output as well.
        QVERIFY(!output.contains(password.toUtf8()));
        QVERIFY(!output.contains(messagingPassword));
        quit(*running, output);
    }

    void refusedSignInIsReported()
    {
        QVERIFY(writeSettings());
        // Stored under the same two names as in the test before, so that it takes the place of the
        // right password. If the old value stayed, the sign-in would succeed and the line awaited
        // below would not come.
        QVERIFY(StorePass::save(QStringLiteral("Halvoren"), QStringLiteral("password"), QStringLiteral("not-the-password")));
        auto running = startProgram();
        QByteArray output;
        QVERIFY2(TestProcess::waitForOutput(*running, output, "signing in automatically as " + login.toUtf8()),
                 output.right(3000).constData());
        QVERIFY2(TestProcess::waitForOutput(*running, output, "sign-in failed"), output.right(3000).constData());
        // The absence of a success line says something only because the failure line has been
        // seen; before that it could simply be too early.
        QVERIFY(!output.contains("signInSuccessful"));
        QVERIFY(!output.contains("not-the-password"));
        // A refused sign-in must leave the program running, so it still has to answer the signal
        // with a normal exit.
        quit(*running, output);
    }
};

QTEST_GUILESS_MAIN(tst_ProgramSignIn)
#include "tst_ProgramSignIn.moc"
