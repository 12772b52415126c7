/*
 * Drives ShellEnvironment through its public calls, with a fake session, in-memory preferences or
 * null for either. initTestCase has to run first: it moves the settings into a temporary folder
 * and starts a keyring daemon, so the tests leave the user's own configuration alone. The log
 * upload runs against a local HTTP server, and its posted JSON is read back there. Proxy tests
 * look at Qt's application-wide proxy and at the settings file, both of which outlive a single
 * shell object. The others check names, password comparison, preferences and the paths accepted
 * for metadata and icons.
 */
#include "../../src/Networking/Support/SupportUploadFixture.h"
#include "FakeSession.h"
#include "KeyringSession.h"
#include "LogFileRoutes.h"
#include "shell/ShellEnvironment.h"
#include "shell/ShellPreferences.h"
#include "utils/Logger.h"
#include "utils/StorePass.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Keeps the preferences in plain public fields, so a test can preset what the shell will read and
// look at what it wrote. Selecting a configuration always reports success.
class Preferences : public ShellPreferences {
public:
    QString bucket, source, selected;
    QString selectedS3BucketName() const override { return bucket; }
    void setSelectedS3BucketName(const QString& name) override { bucket = name; }
    QString authSource() const override { return source; }
    void setAuthSource(const QString& value) override { source = value; }
    QString configuration() const override { return selected; }
    bool setSelectedConfiguration(const QString& name) override
    {
        selected = name;
        return true;
    }
};

// Takes a flat list of pairs, local path then relpath, and builds the map the shell expects. Four
// strings give two entries (i = 0 and 2); an odd last string is dropped by the i + 1 check, and a
// repeated path keeps its last relpath.
QVariantMap files(const QStringList& pathsAndRelpaths)
{
    QVariantMap map;
    for (int i = 0; i + 1 < pathsAndRelpaths.size(); i += 2)
        map.insert(pathsAndRelpaths.at(i), QVariantMap{{QStringLiteral("relpath"), pathsAndRelpaths.at(i + 1)}});
    return map;
}

} // namespace

// Each test makes its own ShellEnvironment. What can carry over from one to the next is
// process-wide: the application proxy, the environment variables and the saved settings.
class tst_ShellEnvironment : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // Must come before the first QSettings of the tests, which would otherwise settle on the
        // user's real configuration folder. The organization and application names set next decide
        // the file's name inside it.
        qputenv("XDG_CONFIG_HOME", m_home.path().toLocal8Bit());
        QCoreApplication::setOrganizationName(QStringLiteral("Morvanta"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_ShellEnvironment"));
        // Without the daemons the whole class is skipped, not just the proxy password test.
        if (!KeyringSession::available())
            QSKIP("dbus-daemon or gnome-keyring-daemon is not installed");
        QVERIFY2(m_keyring.start(), qPrintable(m_keyring.errorString()));
    }

    void cleanupTestCase() { m_keyring.stop(); }

    void transferNameFromFiles_data()
    {
        QTest::addColumn<QVariantMap>("map");
        QTest::addColumn<QString>("name");
        // The name of a single file ends at its first dot, not its last: "report.final.pdf" gives
        // "report", not "report.final".
        QTest::newRow("single file") << files({"/a/report.final.pdf", "report.final.pdf"}) << "report";
        // For a file inside a folder the first part of the relpath is the name: "Shoot/day1/a.mov"
        // gives "Shoot".
        QTest::newRow("folder") << files({"/a/Shoot/day1/a.mov", "Shoot/day1/a.mov"}) << "Shoot";
        // QVariantMap is sorted by key, so "/a/Cut/x.mov" comes before "/b/z.txt" although it was
        // inserted second, and its relpath decides.
        QTest::newRow("smallest key decides") << files({"/b/z.txt", "z.txt", "/a/Cut/x.mov", "Cut/x.mov"}) << "Cut";
        QTest::newRow("nothing") << QVariantMap() << "";
    }

    void transferNameFromFiles()
    {
        QFETCH(QVariantMap, map);
        QFETCH(QString, name);
        ShellEnvironment shell(nullptr, nullptr);
        QCOMPARE(shell.getTransferNameFromFiles(map), name);
    }

    // The page's log upload: the user's name goes with it except after a crash, transfers pause
    // for its time and run again at its end; with no middle tier it ends at once.
    void logFilesUpload_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("withUser");
        QTest::newRow("from the page") << "" << "manual" << true;
        QTest::newRow("after a crash report") << "crash" << "crash" << false;
    }

    void logFilesUpload()
    {
        QFETCH(QString, trigger);
        QFETCH(QString, type);
        QFETCH(bool, withUser);
        SupportUploadFixture fixture;
        QVERIFY(fixture.start());
        QVERIFY(fixture.reset());
        // The routes are given the server's own address and are installed after reset(). The PUT
        // route below answers 200 to whatever is uploaded under /logUploads/.
        LogFileRoutes routes(fixture.standIn().httpUrl());
        routes.install(fixture.standIn());
        fixture.standIn().addRoute("PUT", "/logUploads/**",
                                   [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
        QTemporaryDir data;
        QVERIFY(data.isValid());
        {
            // This block ends the life of the logger, session and shell before the fixture is
            // cleaned up and stopped, as the session points at the fixture's services. The data
            // folder is declared outside it and so outlives the logger writing there.
            Logger logger(data.path(), 0, nullptr);
            // On, so that its files hold a line to send; the test's own output stays on the console.
            logger.set(true);
            Logger::logPerformance(QStringLiteral("1,2,3"));
            qInstallMessageHandler(nullptr);

            FakeSession session;
            // A raw pointer: the fixture keeps ownership of the services.
            session.servicesGiven = fixture.services.get();
            session.user.userName = QStringLiteral("ann@example.com");
            ShellEnvironment shell(&session, nullptr);
            QSignalSpy done(&shell, &ShellEnvironment::logFilesUploadFinished);
            shell.uploadLogFiles(trigger, QStringLiteral("crash-7"));
            // Checked right after the call, before the event loop runs again, so the pause must
            // happen inside uploadLogFiles() itself. The restart may not be in the list yet; it is
            // expected further down, once the finished signal has come.
            QCOMPARE(session.transfers_.calls, QStringList{"stopAllTransfers"});
            QVERIFY(SupportUploadFixture::waitFinished(done));
            QCOMPARE(done.size(), 1);
            // The signal's first argument is 0 for success; the shell without a session below must
            // give another value.
            QCOMPARE(done.first().at(0).toInt(), 0);
            QCOMPARE(session.transfers_.calls, (QStringList{"stopAllTransfers", "startQueuedTransfers"}));
            const QJsonObject posted = SupportUploadFixture::jsonOf(fixture.receivedAt("POST", "/v2/logFiles"));
            QCOMPARE(posted.value("type").toString(), type);
            QCOMPARE(posted.value("uuid").toString(), QStringLiteral("crash-7"));
            // A missing key reads as an empty string here, just like an empty name would. The
            // contains() check on the next line tells the two apart: after a crash the key itself
            // must be absent.
            QCOMPARE(posted.value("username").toString(), withUser ? QStringLiteral("ann@example.com") : QString());
            QCOMPARE(posted.contains("username"), withUser);
        }
        fixture.cleanup();
        fixture.stop();

        ShellEnvironment alone(nullptr, nullptr);
        QSignalSpy refused(&alone, &ShellEnvironment::logFilesUploadFinished);
        alone.uploadLogFiles(trigger, QString());
        // wait() counts only signals that arrive while it runs. The refusal must therefore be
        // emitted from the event loop after uploadLogFiles() has returned, and not during the
        // call.
        QVERIFY(refused.wait(5000));
        QVERIFY(refused.first().at(0).toInt() != 0);
    }

    // The inner block destroys the shell, after which instance() must be null again and not point
    // at a dead object. The user name is also asked for without a session, and then must hold no
    // '@'.
    void instanceLivesWithTheObject()
    {
        {
            ShellEnvironment shell(nullptr, nullptr);
            QCOMPARE(ShellEnvironment::instance(), &shell);
            QCOMPARE(shell.kelboxUsername().contains(QLatin1Char('@')), false);
        }
        QCOMPARE(ShellEnvironment::instance(), nullptr);
    }

    void proxyPasswordStaysInTheCredentialStore()
    {
        ShellEnvironment shell(nullptr, nullptr);
        // Removes saved proxy settings, so that the next read shows the defaults: type "auto",
        // port 8080 and no password.
        QSettings().remove(QStringLiteral("proxySettings"));
        const QVariantMap defaults = shell.proxySettings();
        QCOMPARE(defaults.value(QStringLiteral("type")).toString(), QStringLiteral("auto"));
        QCOMPARE(defaults.value(QStringLiteral("port")).toInt(), 8080);
        QCOMPARE(defaults.value(QStringLiteral("password")).toString(), QString());

        QSignalSpy updated(&shell, &ShellEnvironment::proxySettingsUpdated);
        shell.setProxySettings({{QStringLiteral("type"), QStringLiteral("socks5")},
                                {QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                                {QStringLiteral("port"), 1080},
                                {QStringLiteral("login"), QStringLiteral("pat")},
                                {QStringLiteral("password"), QStringLiteral("s3cret")}});
        QCOMPARE(updated.size(), 1);
        // The new settings take effect at once on the application-wide proxy, and this one does
        // carry the real password, since connections need it.
        QNetworkProxy proxy = QNetworkProxy::applicationProxy();
        QCOMPARE(proxy.type(), QNetworkProxy::Socks5Proxy);
        QCOMPARE(proxy.port(), quint16(1080));
        QCOMPARE(proxy.user(), QStringLiteral("pat"));
        QCOMPARE(proxy.password(), QStringLiteral("s3cret"));

        QSettings settings;
        // Writes pending changes to disk; without it the raw read of the file below could look at
        // old content and prove nothing.
        settings.sync();
        QVERIFY(!settings.value(QStringLiteral("proxySettings")).toMap().contains(QStringLiteral("password")));
        QFile file(settings.fileName());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Searches the raw bytes as well, which also catches the password under some other key
        // than the one checked above.
        QVERIFY(!file.readAll().contains("s3cret"));

        QVariantMap shown = shell.proxySettings();
        QCOMPARE(shown.value(QStringLiteral("password")).toString(), ShellEnvironment::maskedPassword);
        // The page sends the mask back with another change: the stored password stays.
        shown.insert(QStringLiteral("port"), 1081);
        // Port 1081 shows that this second change was applied, so the password that is still
        // "s3cret" was kept while the mask was sent, and not merely left over from an ignored
        // call.
        shell.setProxySettings(shown);
        QCOMPARE(QNetworkProxy::applicationProxy().password(), QStringLiteral("s3cret"));
        QCOMPARE(QNetworkProxy::applicationProxy().port(), quint16(1081));

        // A change without a password key, with the type "noproxy", leaves no password to show:
        // the field reads empty and not as the mask.
        shell.setProxySettings({{QStringLiteral("type"), QStringLiteral("noproxy")}});
        QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
        QCOMPARE(shell.proxySettings().value(QStringLiteral("password")).toString(), QString());
    }

    // "Auto Detect" takes the platform's proxy (here the environment's https_proxy and no_proxy),
    // also after another type was chosen.
    void autoDetectUsesThePlatformsProxy()
    {
        qputenv("https_proxy", "http://127.0.0.1:3128");
        qputenv("no_proxy", "127.0.0.1,localhost");
        ShellEnvironment shell(nullptr, nullptr);
        // Chooses "noproxy" first, so that the switch to "auto" has an explicit choice to undo
        // before the platform's proxy can be used.
        shell.setProxySettings({{QStringLiteral("type"), QStringLiteral("noproxy")}});
        shell.setProxySettings({{QStringLiteral("type"), QStringLiteral("auto")}});
        QVERIFY(QNetworkProxyFactory::usesSystemConfiguration());
        // This host is not listed in no_proxy, so the query must return the HTTP proxy on port
        // 3128.
        const QList<QNetworkProxy> remote = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl("https://mt.example.com/")));
        QVERIFY(!remote.isEmpty());
        QCOMPARE(remote.first().type(), QNetworkProxy::HttpProxy);
        QCOMPARE(remote.first().port(), quint16(3128));
        const QList<QNetworkProxy> local = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl("https://localhost:4443/")));
        // localhost is listed in no_proxy and must be reached directly. value(0) on an empty list
        // gives a default proxy of another type, so that case fails the comparison instead of
        // reading past the end.
        QCOMPARE(local.value(0).type(), QNetworkProxy::NoProxy);
        // Leaving "auto" must also switch the system configuration off. With the variables unset
        // below, later tests do not inherit this proxy.
        shell.setProxySettings({{QStringLiteral("type"), QStringLiteral("noproxy")}});
        QVERIFY(!QNetworkProxyFactory::usesSystemConfiguration());
        qunsetenv("https_proxy");
        qunsetenv("no_proxy");
    }

    // While a change is unconfirmed the service may hold either password: both are current.
    void passwordCheckComparesWithoutHandingItOut_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("previous");
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<bool>("matches");
        const QStringList none;
        const QStringList pair{"b3fore"};
        // Two changes without an answer: the service may hold any of the three.
        const QStringList chain{"m1ddle", "b3fore"};
        QTest::newRow("same") << "p\u00e4ss word" << none << "p\u00e4ss word" << true;
        // Case counts: the candidate differs in its last letter alone. The next two rows show that
        // a shorter or longer text with the same beginning is no match either.
        QTest::newRow("other") << "secret" << none << "secreT" << false;
        QTest::newRow("prefix") << "secret" << none << "secr" << false;
        QTest::newRow("longer") << "secret" << none << "secret1" << false;
        QTest::newRow("empty candidate") << "secret" << none << "" << false;
        // Equal but empty: a user without a stored password must not be matched by an empty entry.
        QTest::newRow("nothing stored") << "" << none << "" << false;
        QTest::newRow("unconfirmed, the new one") << "n3w" << pair << "n3w" << true;
        QTest::newRow("unconfirmed, the previous one") << "n3w" << pair << "b3fore" << true;
        // One letter short of the previous password "b3fore", so the older ones are compared in
        // full too.
        QTest::newRow("unconfirmed, neither") << "n3w" << pair << "b3for" << false;
        QTest::newRow("unconfirmed, empty candidate") << "n3w" << pair << "" << false;
        QTest::newRow("two unconfirmed, the newest") << "n3w" << chain << "n3w" << true;
        QTest::newRow("two unconfirmed, the middle one") << "n3w" << chain << "m1ddle" << true;
        QTest::newRow("two unconfirmed, the oldest") << "n3w" << chain << "b3fore" << true;
        QTest::newRow("two unconfirmed, none of them") << "n3w" << chain << "m1ddl" << false;
    }

    void passwordCheckComparesWithoutHandingItOut()
    {
        QFETCH(QString, stored);
        QFETCH(QStringList, previous);
        QFETCH(QString, candidate);
        QFETCH(bool, matches);
        FakeSession session;
        session.user.secret = stored;
        session.user.previousSecrets = previous;
        ShellEnvironment shell(&session, nullptr);
        QCOMPARE(shell.isLoggedInUserPassword(candidate), matches);
        // Without a session there is no password to compare with, and the answer is false for each
        // candidate, including those that match above.
        QCOMPARE(ShellEnvironment(nullptr, nullptr).isLoggedInUserPassword(candidate), false);
        const QMetaObject* meta = shell.metaObject();
        // propertyCount() includes inherited properties. Searching for "assword" finds both
        // "Password" and "password", so a property with such a name fails the test.
        for (int i = 0; i < meta->propertyCount(); ++i)
            QVERIFY(!QString::fromLatin1(meta->property(i).name()).contains(QLatin1String("assword")));
    }

    void settingsGoThroughThePreferences()
    {
        // Declared before the shell, which is given its address, and so destroyed after it.
        Preferences preferences;
        preferences.source = QStringLiteral("sso");
        ShellEnvironment shell(nullptr, &preferences);
        QSignalSpy changed(&shell, &ShellEnvironment::settingsChanged);
        QCOMPARE(shell.selectedAuthSource(), QStringLiteral("sso"));
        shell.setSelectedS3BucketName(QStringLiteral("eu"));
        shell.setSelectedConfiguration(QStringLiteral("uat"));
        QCOMPARE(preferences.bucket, QStringLiteral("eu"));
        QCOMPARE(shell.selectedConfiguration(), QStringLiteral("uat"));
        // One signal for each of the two setters; reading the values adds none.
        QCOMPARE(changed.size(), 2);
    }

    void pagePathsMayNotClimb()
    {
        ShellEnvironment shell(nullptr, nullptr);
        int asked = 0;
        // Answers "Video" for whatever path it is given and counts its calls. An empty result
        // below therefore comes from the shell refusing the path, not from the provider finding
        // nothing.
        shell.setFileMetadataProvider([&asked](const QString&) {
            ++asked;
            return QJsonObject{{QStringLiteral("File type"), QStringLiteral("Video")}};
        });
        QTemporaryDir folder;
        QFile file(folder.path() + QStringLiteral("/clip.mov"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(shell.getFileMetadata(file.fileName()).value(QStringLiteral("File type")).toString(), QStringLiteral("Video"));
        // Read as text, this leads to the same clip.mov that was just accepted; the ".." in it is
        // enough to have it refused.
        QVERIFY(shell.getFileMetadata(folder.path() + QStringLiteral("/sub/../clip.mov")).isEmpty());
        QVERIFY(shell.getFileMetadata(folder.path()).isEmpty()); // a folder is no regular file
        QVERIFY(shell.getFileMetadata(QStringLiteral("/dev/zero")).isEmpty());
        // One call in all, for the plain path: the refused ones never reached the provider.
        QCOMPARE(asked, 1);
        QVERIFY(shell.getFileIcon(folder.path() + QStringLiteral("/../x"), 16, 16).isEmpty());
    }

private:
    // Declared before the keyring, so the folder is removed after the keyring object is gone.
    QTemporaryDir m_home;
    KeyringSession m_keyring;
};

// Creates the application object before the tests run; the signal waits above need its event loop.
QTEST_MAIN(tst_ShellEnvironment)
#include "tst_ShellEnvironment.moc"
