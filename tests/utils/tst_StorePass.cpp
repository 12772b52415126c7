/*
 * Tests StorePass against a Secret Service that KeyringSession starts once for the whole run. The
 * tests save, read and remove entries, then confirm the result from outside with dbus-send and,
 * where it is installed, secret-tool. LogCapture and expectWarning check what is logged on success
 * and on failure. For the case without a service, the program starts itself again with
 * ProbeVariable set, and main then runs probeWithoutSecretService instead of the tests. The order
 * of the slots matters at the end, since sessionBusGoesAway stops the shared service.
 */
#include "KeyringSession.h"
#include "TestProcess.h"
#include "utils/StorePass.h"

#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtTest>

namespace {

const QString Service = QStringLiteral("Halvoren");
const QString ProbeUser = QStringLiteral("probe@example.com");
const QString ProbeSecret = QString::fromUtf8("pröbe-sécret-42");
// Only its presence is tested, so the value the parent gives it does not matter.
const char* const ProbeVariable = "HV_STOREPASS_PROBE";

// Gives the service, then " - ", then the user. The secret-tool checks search for this text as the
// "target" attribute and as the label, so it must stay equal to what StorePass writes.
QString target(const QString& user)
{
    return Service + QStringLiteral(" - ") + user;
}

// Records this process's log messages while it lives; QTest still sees every message.
class LogCapture {
public:
    // Qt takes a plain function as message handler, so the state is static and shared by every
    // instance. Keep one capture alive at a time: a nested one would clear the outer list and
    // replace s_previous. With forward set to false, messages are only recorded and never reach
    // QTest.
    explicit LogCapture(bool forward = true)
    {
        s_messages.clear();
        s_forward = forward;
        s_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    // Puts the earlier handler back, also when a failing QVERIFY or QCOMPARE returns early from
    // the test.
    ~LogCapture() { qInstallMessageHandler(s_previous); }

    int count(QtMsgType type) const
    {
        int n = 0;
        for (const auto& m : qAsConst(s_messages))
            n += m.first == type ? 1 : 0;
        return n;
    }
    bool anyContains(const QString& text) const
    {
        for (const auto& m : qAsConst(s_messages))
            if (m.second.contains(text))
                return true;
        return false;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        // Recorded before forwarding, so a warning that QTest is told to ignore still counts in
        // count().
        s_messages.append(qMakePair(type, text));
        if (s_forward && s_previous)
            s_previous(type, context, text);
    }
    static QtMessageHandler s_previous;
    static bool s_forward;
    static QList<QPair<QtMsgType, QString>> s_messages;
};
QtMessageHandler LogCapture::s_previous = nullptr;
bool LogCapture::s_forward = true;
QList<QPair<QtMsgType, QString>> LogCapture::s_messages;

// Must be called before the code that logs. One call covers one message, and QTest fails the test
// if that message never arrives. The pattern is anchored at the start only, because the error text
// that follows varies.
void expectWarning(const char* start)
{
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(QLatin1String(start))));
}

// Run as a child without a Secret Service: the parent checks its output.
int probeWithoutSecretService()
{
    // The three calls run in order whatever the earlier ones return, so each one gets to log its
    // own warning.
    const bool saved = StorePass::save(Service, ProbeUser, ProbeSecret);
    const QString read = StorePass::read(Service, ProbeUser);
    const bool removed = StorePass::remove(Service, ProbeUser);
    // The temporary stream flushes at the end of this statement, and a bool prints as 0 or 1.
    // Failure shows in this text, not in the exit code, which is 0 whenever the child gets this
    // far.
    QTextStream(stdout) << "saved=" << saved << " read=" << read << " removed=" << removed << "\n";
    return 0;
}

} // namespace

class tst_StorePass : public QObject {
    Q_OBJECT

private:
    // Shared by the tests: started in initTestCase, stopped in sessionBusGoesAway and stopped
    // again in cleanupTestCase, so stop() runs twice in a full run.
    KeyringSession m_keyring;

    // The object paths of this program's credentials for that user, and the default collection.
    QStringList itemPaths(const QString& user)
    {
        // dbus-send takes a dictionary as a flat list of key,value,key,value, so a user name with
        // a comma would be split into the wrong pairs.
        const auto result = TestProcess::run(
            QStringLiteral("dbus-send"),
            {QStringLiteral("--session"), QStringLiteral("--print-reply"),
             QStringLiteral("--dest=org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
             QStringLiteral("org.freedesktop.Secret.Service.SearchItems"),
             QStringLiteral("dict:string:string:user,%1,xdg:schema,com.morvanta.Halvoren.Credential").arg(user)});
        QStringList paths;
        // The reply holds two lists, unlocked and locked items; matching over the whole text
        // collects the paths from both.
        const QRegularExpression path(QStringLiteral("object path \"([^\"]+)\""));
        auto it = path.globalMatch(QString::fromUtf8(result.standardOutput));
        while (it.hasNext())
            paths << it.next().captured(1);
        return paths;
    }
    QString defaultCollection()
    {
        const auto result = TestProcess::run(
            QStringLiteral("dbus-send"),
            {QStringLiteral("--session"), QStringLiteral("--print-reply"),
             QStringLiteral("--dest=org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
             QStringLiteral("org.freedesktop.Secret.Service.ReadAlias"), QStringLiteral("string:default")});
        // Without a match, captured(1) is an empty string, which the caller checks for.
        const auto match = QRegularExpression(QStringLiteral("object path \"([^\"]+)\""))
                               .match(QString::fromUtf8(result.standardOutput));
        return match.captured(1);
    }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase skips the remaining tests of the class too, so a machine without
        // these tools reports no failures.
        if (!KeyringSession::available())
            QSKIP("dbus-daemon, dbus-send or gnome-keyring-daemon is not installed");
        QVERIFY2(m_keyring.start(), qPrintable(m_keyring.errorString()));
    }

    void cleanupTestCase() { m_keyring.stop(); }

    void readNeverSaved()
    {
        LogCapture log;
        expectWarning("Can not read credentials, error is");
        QVERIFY(StorePass::read(Service, QStringLiteral("never-saved@example.com")).isEmpty());
        QCOMPARE(log.count(QtWarningMsg), 1);
    }

    void roundTrip_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("secret");
        const QString user = QStringLiteral("alice@example.com");
        QTest::newRow("ASCII") << user << QStringLiteral("s3cret!");
        QTest::newRow("accents") << user << QString::fromUtf8("zoë Ærøskøbing straße");
        QTest::newRow("CJK and emoji") << user << QString::fromUtf8("密码パス🔑€");
        // The spaces at both ends reveal trimming, and "%1" would be replaced if the secret ever
        // passed through QString::arg as a pattern.
        QTest::newRow("quotes, spaces, shell text") << user << QStringLiteral(" a \"b\" 'c' \\ ; $(id) %1 ");
        QTest::newRow("line breaks and tab") << user << QStringLiteral("first\nsecond\r\n\tthird");
        // 12 characters with the NUL at index 6: code that treats the secret as a C string would
        // return only "before".
        QTest::newRow("embedded NUL") << user << QString::fromUtf8("before", 6) + QChar(0) + QStringLiteral("after");
        // 3001 characters but 3002 UTF-8 bytes, so a length counted in characters would cut the
        // last one in half.
        QTest::newRow("long") << user << QString(3000, QLatin1Char('x')) + QString::fromUtf8("é");
        QTest::newRow("non-ASCII user") << QString::fromUtf8("zoë@exämple.org") << QString::fromUtf8("pässword");
    }
    void roundTrip()
    {
        QFETCH(QString, user);
        QFETCH(QString, secret);
        LogCapture log;
        QVERIFY(StorePass::save(Service, user, secret));
        QCOMPARE(StorePass::read(Service, user), secret);

        // Another client of the Secret Service sees the UTF-8 bytes under the target name.
        if (TestProcess::exists(QStringLiteral("secret-tool"))) {
            const auto lookup = TestProcess::run(QStringLiteral("secret-tool"),
                                                 {QStringLiteral("lookup"), QStringLiteral("target"),
                                                  target(user), QStringLiteral("user"), user});
            QCOMPARE(lookup.exitCode, 0);
            // Compared byte for byte: an added line break or a changed encoding would fail here.
            QCOMPARE(lookup.standardOutput, secret.toUtf8());
        }

        // Seven rows use the same user, so removing the entry lets the next row start without the
        // previous secret.
        QVERIFY(StorePass::remove(Service, user));
        QCOMPARE(log.count(QtWarningMsg), 0);
        // Searches the messages of every type, not only warnings: a debug line with the secret
        // fails as well.
        QVERIFY(!log.anyContains(secret));
    }

    void savedOnceInDefaultCollection()
    {
        const QString user = QStringLiteral("twice@example.com");
        QVERIFY(StorePass::save(Service, user, QStringLiteral("first")));
        // A second save under the same service and user must replace the first entry, not add
        // another beside it; the path count below proves that.
        QVERIFY(StorePass::save(Service, user, QString::fromUtf8("secönd")));
        QCOMPARE(StorePass::read(Service, user), QString::fromUtf8("secönd"));

        const QStringList paths = itemPaths(user);
        QCOMPARE(paths.size(), 1);
        // The default collection persists; the session collection would not.
        const QString collection = defaultCollection();
        QVERIFY(!collection.isEmpty());
        // An item's path lies below that of its collection. The added "/" keeps a collection whose
        // name merely begins the same, such as "login2" beside "login", from matching.
        QVERIFY2(paths.first().startsWith(collection + QLatin1Char('/')), qPrintable(paths.first()));

        if (TestProcess::exists(QStringLiteral("secret-tool"))) {
            const auto search = TestProcess::run(QStringLiteral("secret-tool"),
                                                 {QStringLiteral("search"), QStringLiteral("target"), target(user)});
            QVERIFY2(search.standardOutput.contains("label = " + target(user).toUtf8()),
                     search.standardOutput.constData());
        }
        QVERIFY(StorePass::remove(Service, user));
    }

    void keyedByUser()
    {
        const QString bob = QStringLiteral("bob@example.com");
        const QString carol = QStringLiteral("carol@example.com");
        QVERIFY(StorePass::save(Service, bob, QStringLiteral("bob's")));
        QVERIFY(StorePass::save(Service, carol, QStringLiteral("carol's")));
        QCOMPARE(StorePass::read(Service, bob), QStringLiteral("bob's"));
        QCOMPARE(StorePass::read(Service, carol), QStringLiteral("carol's"));
        QVERIFY(StorePass::remove(Service, bob));
        // Removing one user's entry must leave the other user's entry of the same service in
        // place.
        QCOMPARE(StorePass::read(Service, carol), QStringLiteral("carol's"));
        QVERIFY(StorePass::remove(Service, carol));
    }

    void removeThenRead()
    {
        const QString user = QStringLiteral("gone@example.com");
        const QString secret = QStringLiteral("to-be-removed");
        QVERIFY(StorePass::save(Service, user, secret));
        // Created after the save, so the counts below cover only the removals and the read.
        LogCapture log;
        QVERIFY(StorePass::remove(Service, user));
        QCOMPARE(log.count(QtWarningMsg), 0);

        expectWarning("Can not read credentials, error is");
        QVERIFY(StorePass::read(Service, user).isEmpty());
        // Nothing left to delete.
        expectWarning("Can not delete credentials, error is");
        QVERIFY(!StorePass::remove(Service, user));
        // One warning from the failed read and one from the second remove; the first remove logged
        // none.
        QCOMPARE(log.count(QtWarningMsg), 2);
        // Asks the service directly, so the result does not depend on StorePass reporting its own
        // removal correctly.
        QVERIFY(itemPaths(user).isEmpty());
    }

    void ignoredFirstArgument()
    {
        const QString user = QStringLiteral("overloads@example.com");
        // The overloads with an extra leading argument must reach the same entry as the short
        // ones. Here the leading text differs between save, read and remove, and the entry is
        // still found.
        QVERIFY(StorePass::save(QStringLiteral("ignored"), Service, user, QStringLiteral("pw-1")));
        QCOMPARE(StorePass::read(Service, user), QStringLiteral("pw-1"));
        QCOMPARE(StorePass::read(QStringLiteral("something else"), Service, user), QStringLiteral("pw-1"));
        QVERIFY(StorePass::remove(QString(), Service, user));
        expectWarning("Can not read credentials, error is");
        QVERIFY(StorePass::read(Service, user).isEmpty());
    }

    // A child of this program that finds no Secret Service must fail at once, store nothing and
    // not end abnormally.
    void withoutSecretService_data()
    {
        QTest::addColumn<bool>("missingSocket");
        QTest::newRow("address of a missing socket") << true;
        QTest::newRow("no bus address") << false;
    }
    void withoutSecretService()
    {
        QFETCH(bool, missingSocket);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QDir root(dir.path());
        for (const char* sub : {"home", "data", "config", "cache", "runtime"})
            QVERIFY(root.mkpath(QString::fromLatin1(sub)));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Makes the child take the probe branch in main; without it the child would run the tests
        // and start children of its own.
        env.insert(QString::fromLatin1(ProbeVariable), QStringLiteral("1"));
        env.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), root.filePath(QStringLiteral("cache")));
        // Without a bus address, GLib tries a socket named "bus" in this folder. Pointing it at an
        // empty folder keeps the child away from the session bus of the person running the tests.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("runtime")));
        // Without a display no bus is launched on demand.
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        if (missingSocket)
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + root.filePath(QStringLiteral("no-such-bus")));
        else
            env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));

        QProcess child;
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(child.waitForStarted());
        // Up to 60 seconds, so a call that waits forever for the service becomes a test failure
        // instead of a stuck run.
        QVERIFY2(child.waitForFinished(60000), "the child hangs");
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        const QString err = QString::fromUtf8(child.readAllStandardError());
        // Checked first, because the exit code means something only after a normal exit.
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        // Nothing between "read=" and the space means the read gave an empty string.
        QCOMPARE(out.trimmed(), QStringLiteral("saved=0 read= removed=0"));
        // Exactly one warning for each of the three calls: zero would hide a failure, and two
        // would report it twice.
        for (const char* warning : {"Credentials do not saved, error is", "Can not read credentials, error is",
                                    "Can not delete credentials, error is"})
            QVERIFY2(err.count(QLatin1String(warning)) == 1, qPrintable(err));
        QVERIFY(!err.contains(ProbeSecret));

        // Looks for files only, since the five folders made above are expected. Hidden entries are
        // included so that a dot file written as a fallback is found too.
        QDirIterator files(dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        QVERIFY2(!files.hasNext(), qPrintable(files.hasNext() ? files.next() : QString()));
    }

    // Runs last. GLib ends a program whose shared session-bus connection closes, unless told
    // otherwise: when the bus goes away the calls must fail and the program go on.
    void sessionBusGoesAway()
    {
        const QString user = QStringLiteral("bus-gone@example.com");
        // Proves that the connection works before the bus is stopped, so the failures below come
        // from the stop.
        QVERIFY(StorePass::save(Service, user, QStringLiteral("kept")));
        m_keyring.stop();

        // Not forwarded: the number of warnings depends on how often the save below is tried, so
        // it can't be announced to QTest in advance.
        LogCapture log(false);
        // The closing may be noticed only after some tries, and an early failure may carry another
        // error text. The save is therefore repeated, with events processed between tries, until
        // one fails and the closed connection has been logged, for at most 20 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!StorePass::save(Service, user, QStringLiteral("lost"))
                                     && log.anyContains(QStringLiteral("connection is closed")),
                                 20000);
        // GLib's notice of the closed connection is queued by now: let it be dispatched.
        QCoreApplication::processEvents();
        // Reaching these calls shows that the process outlived the closed connection; they must
        // then fail through their return values.
        QVERIFY(StorePass::read(Service, user).isEmpty());
        QVERIFY(!StorePass::remove(Service, user));
    }
};

int main(int argc, char** argv)
{
    // Needed by both branches, and it must exist before withoutSecretService asks for
    // applicationFilePath().
    QCoreApplication app(argc, argv);
    // Decided before the test object exists, so the child never creates a KeyringSession.
    if (qEnvironmentVariableIsSet(ProbeVariable))
        return probeWithoutSecretService();
    tst_StorePass test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_StorePass.moc"
