/*
 * Runs UserSettings against settings files in a temporary directory and checks what it leaves in
 * them. Most tests follow one path: seed a QSettings where old data is needed, construct
 * UserSettings so that it opens and migrates that store, call it, then read back through its
 * getters, its store() or a fresh QSettings. The seeding objects live in inner scopes, so they are
 * gone before UserSettings is made. Tests share nothing but the directory and the two stores in
 * it, which init empties before each test function. The directory has to be set before the first
 * QSettings is created.
 */
#include "shell/UserSettings.h"

#include "../../src/Networking/MTServices/MiddleTierFixture.h"
#include "Networking/XMPP/JabberID.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// The settings store: migration of earlier revisions, the page's /settings resource, and the
// installation's sign-in values.
class tst_UserSettings : public QObject {
    Q_OBJECT
private:
    // Home of the settings files for the whole run. It belongs to the test object, which outlives
    // the test functions, and the directory is removed when that object is destroyed.
    QTemporaryDir m_config;

    // Wraps a settings map in the body shape that putSettings takes. The map is copied, so the
    // caller's stays as it was, and an existing "_" entry is replaced. For example {a: 1} with
    // version 0 becomes {settings: {a: 1, _: {version: 0}}}.
    static QVariantMap versioned(const QVariantMap& settings, int version)
    {
        QVariantMap sent = settings;
        sent[QStringLiteral("_")] = QVariantMap{{QStringLiteral("version"), version}};
        return QVariantMap{{QStringLiteral("settings"), sent}};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_config.isValid());
        // setPath affects only QSettings objects created after it, so this has to come before init
        // opens the first one.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_config.path());
    }

    void init()
    {
        // Without arguments QSettings takes the organisation and application names set in main.
        // The earlier product's store is a separate one and must be emptied too, because a store
        // without a revision imports from it and leftovers would turn up in later tests.
        QSettings().clear();
        QSettings(QStringLiteral("Morvanta"), QStringLiteral("Orvane 4")).clear();
    }

    void freshStoreImportsEarlierProductsUsers()
    {
        {
            QSettings earlier(QStringLiteral("Morvanta"), QStringLiteral("Orvane 4"));
            // In the key "\40" stands for the "@" of the user's own address, so the plain "@"
            // after it is the one that separates the domain.
            earlier.setValue(QStringLiteral("ann\\40example.com@halvoren.com"),
                             QVariantMap{{QStringLiteral("transferProtocol"), 2}});
            // This key has no "@" and its value is no map, so it must be left behind by the
            // import.
            earlier.setValue(QStringLiteral("proxySettings"), QStringLiteral("not a user"));
        }
        UserSettings settings;
        QSettings& store = settings.store();
        QCOMPARE(store.value(QStringLiteral("revision")).toInt(), 3);
        QCOMPARE(store.value(QStringLiteral("ann\\40example.com@halvoren.com")).toMap(),
                 QVariantMap({{QStringLiteral("transferProtocol"), 2}}));
        QVERIFY(!store.contains(QStringLiteral("proxySettings")));
    }

    void revisionTwoResetsProtocolsAndKeepsWhatItCannotRead()
    {
        // One map for several users: the migration resets the first two values, while
        // jobsAutoStart is there to show that other choices survive.
        const QVariantMap old{{QStringLiteral("transferProtocol"), 2},
                              {QStringLiteral("autoS3BucketDiscover"), false},
                              {QStringLiteral("jobsAutoStart"), false}};
        {
            QSettings store;
            store.setValue(QStringLiteral("revision"), 2);
            store.setValue(QStringLiteral("bob@morvanta"), old);
            store.setValue(QStringLiteral("eve@quillane"), QVariantMap{{QStringLiteral("autoS3BucketDiscover"), false}});
            store.setValue(QStringLiteral("ann\\40example.com@halvoren.com"), old);
            store.setValue(QStringLiteral("odd@morvanta"), QStringLiteral("written by something else"));
        }
        // Made before UserSettings so that a message logged while the store is opened and migrated
        // is caught.
        mtfixture::LogCapture log;
        UserSettings settings;
        QSettings& store = settings.store();
        QVariantMap expected = old;
        // For bob the protocol goes from 2 to 0 and the bucket discovery from false to true;
        // jobsAutoStart stays false.
        expected[QStringLiteral("transferProtocol")] = 0;
        expected[QStringLiteral("autoS3BucketDiscover")] = true;
        QCOMPARE(store.value(QStringLiteral("bob@morvanta")).toMap(), expected);
        // She had no transferProtocol, and the exact comparison shows that the reset does not add
        // one.
        QCOMPARE(store.value(QStringLiteral("eve@quillane")).toMap(),
                 QVariantMap({{QStringLiteral("autoS3BucketDiscover"), true}}));
        // The same old map under a halvoren.com id comes through unchanged: the reset reaches the
        // ids at morvanta and quillane, not this one.
        QCOMPARE(store.value(QStringLiteral("ann\\40example.com@halvoren.com")).toMap(), old);
        QCOMPARE(store.value(QStringLiteral("odd@morvanta")).toString(), QStringLiteral("written by something else"));
        QCOMPARE(log.matching(QStringLiteral("kept unreadable preferences of odd@morvanta")).size(), 1);
        QCOMPARE(store.value(QStringLiteral("revision")).toInt(), 3);
    }

    void laterRevisionIsOnlyRenumbered()
    {
        const QVariantMap old{{QStringLiteral("transferProtocol"), 2}};
        {
            QSettings store;
            // 5 is above the current 3. The number is brought back to 3, but transferProtocol
            // keeps its 2, where a store of revision 2 would have had it reset to 0.
            store.setValue(QStringLiteral("revision"), 5);
            store.setValue(QStringLiteral("bob@morvanta"), old);
        }
        UserSettings settings;
        QCOMPARE(settings.store().value(QStringLiteral("revision")).toInt(), 3);
        QCOMPARE(settings.store().value(QStringLiteral("bob@morvanta")).toMap(), old);
    }

    void putWithCurrentVersionIsStoredAndPushed()
    {
        UserSettings settings;
        // The arguments of putSettingsReady as read below: 0 is the request number given to
        // putSettings, 1 the answer body, 2 whether the put was refused as a conflict.
        QSignalSpy ready(&settings, &UserSettings::putSettingsReady);
        QSignalSpy pushed(&settings, &UserSettings::settingsPush);
        QVariantMap sent = settings.currentMap();
        sent[QStringLiteral("numberOfSimultaneousJobs")] = 2;
        sent[QStringLiteral("jobsAutoAcceptLocation")] = QString(); // empty keeps the folder
        // A new object accepts version 0, so this put is current. The "extra" entry is added
        // beside "settings", not inside it.
        QVariantMap body = versioned(sent, 0);
        body[QStringLiteral("extra")] = QStringLiteral("travels back");
        const QString before = settings.jobsAutoAcceptLocation();

        settings.putSettings(QStringLiteral("ann@halvoren.com"), 7, QueryItems(), QStringList(), body);
        QCOMPARE(ready.size(), 1);
        QCOMPARE(ready.at(0).at(0).toInt(), 7);
        QCOMPARE(ready.at(0).at(2).toBool(), false);
        const QVariantMap answer = ready.at(0).at(1).toMap();
        // An accepted put raises the version from 0 to 1, which is why the second put below, again
        // with 0, is out of date.
        QCOMPARE(answer.value("settings").toMap().value("_").toMap().value("version").toInt(), 1);
        QCOMPARE(answer.value("settings").toMap().value("numberOfSimultaneousJobs").toInt(), 2);
        QCOMPARE(answer.value("extra").toString(), QStringLiteral("travels back"));
        QCOMPARE(pushed.size(), 1);
        QCOMPARE(pushed.at(0).at(0).toMap(), answer);
        QCOMPARE(settings.jobsAutoAcceptLocation(), before);
        // The put also saves: the value is in the store under the id of the user who sent it,
        // without a separate save().
        QCOMPARE(settings.store().value(QStringLiteral("ann@halvoren.com")).toMap().value("numberOfSimultaneousJobs").toInt(), 2);

        // The same version again is now old: nothing changes, the conflict is answered and pushed.
        sent[QStringLiteral("numberOfSimultaneousJobs")] = 9;
        settings.putSettings(QStringLiteral("ann@halvoren.com"), 8, QueryItems(), QStringList(), versioned(sent, 0));
        QCOMPARE(ready.size(), 2);
        QCOMPARE(ready.at(1).at(2).toBool(), true);
        const QVariantMap conflict = ready.at(1).at(1).toMap();
        QCOMPARE(conflict.value("_error").toMap().value("message").toString(), QStringLiteral("Modification collision"));
        // The refused body carries the settings in force, 2 and not the 9 just sent, so the sender
        // can continue from them.
        QCOMPARE(conflict.value("settings").toMap().value("numberOfSimultaneousJobs").toInt(), 2);
        QCOMPARE(pushed.size(), 2);
        QCOMPARE(settings.numberOfSimultaneousJobs(), 2);
    }

    void loadAndSaveKeepUsersApart()
    {
        UserSettings settings;
        QSignalSpy protocol(&settings, &UserSettings::protocolChanged);
        settings.setTransferProtocol(2);
        settings.save(QStringLiteral("ann@halvoren.com"));
        // Nothing is stored for bob, so loading him has to fall back to the default 0 and not keep
        // the 2 set for ann.
        settings.load(QStringLiteral("bob@halvoren.com"));
        QCOMPARE(settings.transferProtocol(), 0);
        settings.load(QStringLiteral("ann@halvoren.com"));
        QCOMPARE(settings.transferProtocol(), 2);
        QCOMPARE(protocol.size(), 2); // set by hand, and applied by the second load
    }

    // Earlier versions kept the preferences of o'hara under the id they wrote for her (only "@"
    // escaped): after signing in they are hers, moved once. Where both are kept, the later
    // choices stay and the earlier ones are left as they are.
    void preferencesKeptUnderTheOldFormAreFound()
    {
        // The apostrophe makes the two forms differ: this one leaves it as typed and escapes just
        // the "@". If both ids were equal, the checks below could not find the value under one and
        // nothing under the other.
        const QString oldForm = QStringLiteral("o'hara\\40example.com@") + XMPP_DOMAIN;
        const QString ohara = userID2JabberID(QStringLiteral("o'hara@example.com"));
        const QString dan = userID2JabberID(QStringLiteral("d'an@example.com"));
        const QString danOldForm = QStringLiteral("d'an\\40example.com@") + XMPP_DOMAIN;
        {
            QSettings store;
            store.setValue(oldForm, QVariantMap{{QStringLiteral("numberOfSimultaneousJobs"), 2}});
            store.setValue(danOldForm, QVariantMap{{QStringLiteral("numberOfSimultaneousJobs"), 3}});
            store.setValue(dan, QVariantMap{{QStringLiteral("numberOfSimultaneousJobs"), 4}});
        }
        UserSettings settings;
        settings.load(ohara);
        QCOMPARE(settings.numberOfSimultaneousJobs(), 2);
        QCOMPARE(settings.store().value(ohara).toMap().value(QStringLiteral("numberOfSimultaneousJobs")).toInt(), 2);
        QVERIFY(!settings.store().contains(oldForm));

        // Here both forms hold a map: the 4 under the present id wins, and the 3 under the old one
        // is neither merged nor removed.
        settings.load(dan);
        QCOMPARE(settings.numberOfSimultaneousJobs(), 4);
        QCOMPARE(settings.store().value(danOldForm).toMap().value(QStringLiteral("numberOfSimultaneousJobs")).toInt(), 3);
    }

    void hideCrashWindowIsTheInstallations()
    {
        UserSettings settings;
        settings.save(QStringLiteral("ann@halvoren.com")); // her map holds false
        settings.setHideCrashWindow(true);
        // The flag lies at the top level of the store, outside the user's map, so the false saved
        // in that map must not overwrite it on load. The last check reads it from a new object
        // with no user loaded.
        QCOMPARE(QSettings().value(QStringLiteral("hideCrashWindow")).toBool(), true);
        settings.load(QStringLiteral("ann@halvoren.com"));
        QCOMPARE(QSettings().value(QStringLiteral("hideCrashWindow")).toBool(), true);
        QCOMPARE(UserSettings().hideCrashWindow(), true);
    }

    void configurationChangeClearsSignInSource()
    {
        UserSettings settings;
        settings.setAuthSource(QStringLiteral("src-1"));
        // An empty name reads back as "live". On this empty store the call counts as a change, so
        // the sign-in source goes with it.
        settings.setConfiguration(QString());
        QCOMPARE(settings.configuration(), QStringLiteral("live"));
        QVERIFY(!settings.store().contains(QStringLiteral("authSource")));
        settings.setAuthSource(QStringLiteral("src-1"));
        settings.setConfiguration(QStringLiteral("live")); // unchanged: the source stays
        QCOMPARE(settings.authSource(), QStringLiteral("src-1"));

        QSignalSpy changed(&settings, &UserSettings::configurationChanged);
        // Choosing the configuration already in force succeeds but announces nothing; the switch
        // to "uat" below gives one signal and is written to the store.
        QVERIFY(settings.setSelectedConfiguration(QStringLiteral("live")));
        QCOMPARE(changed.size(), 0);
        settings.setSelectedConfiguration(QStringLiteral("uat"));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(settings.store().value(QStringLiteral("configuration")).toString(), QStringLiteral("uat"));
    }

    void signInAutomaticallyNeedsUserNameAndPassword()
    {
        {
            QSettings store;
            store.setValue(QStringLiteral("username"), QStringLiteral("ann@example.com"));
        }
        // A user name alone is not enough. With the flag stored as well, the object made below
        // answers true.
        QCOMPARE(UserSettings().signInAutomatically(), false);
        QSettings().setValue(QStringLiteral("signInAutomatically"), true);
        UserSettings settings;
        QCOMPARE(settings.signInAutomatically(), true);
        // No credential store answers here: the password cannot be kept, so automatic sign-in
        // goes off rather than signing in without one.
        settings.saveCredentials(QStringLiteral("ann@example.com"), QStringLiteral("secret"));
        QCOMPARE(settings.signInAutomatically(), false);
        // The user name is kept even though the password was refused.
        QCOMPARE(settings.credentials().first, QStringLiteral("ann@example.com"));
        QCOMPARE(settings.credentials().second, QString());
        // The raw file is searched instead of one key, so the password would show under whatever
        // key it had been written as plain text.
        QFile file(settings.store().fileName());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains("secret"));
    }
};

// Order matters here: the bus address is removed before anything could connect to it, and the
// names are set before the first QSettings, since they decide which store it opens. QTest::qExec
// then runs initTestCase once and init before each test function.
int main(int argc, char** argv)
{
    // No Secret Service: the credential store refuses at once.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    QCoreApplication::setOrganizationName(QStringLiteral("Morvanta"));
    QCoreApplication::setApplicationName(QStringLiteral("Halvoren"));
    QCoreApplication application(argc, argv);
    tst_UserSettings test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_UserSettings.moc"
