/*
 * Checks how settings result from three sources: the built-in file matching the environment's
 * name, the user's "Config.cfg" in the data folder, and the /config answer given to
 * loadEnvironment(). EnvFixture writes the user's file and then builds the environment over it; a
 * test may then apply an answer and compares settings or getters. In the data tables a null byte
 * array means that the source is absent, while an empty one is still a file to be read. The last
 * test reads from several threads while answers are being applied.
 */
#include "shipworks_env.h"
#include "Networking/XMPP/JabberID.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <vector>

// The test's own ":/Configs/" (tst_ShipworksEnv.qrc), in listing order:
//   a_empty.cfg      empty: never parses, skipped without a message
//   b_broken.cfg     names "base" but does not parse
//   c_base.cfg       "base": middle tier, ping 1000, ports 2000/2001, buckets eu+us, s3Config
//   d_both.cfg       "both": "MiddleTierS" and "MiddleTier"
//   e_duplicate.cfg  "base" again: loses to c_base.cfg
//   f_nomt.cfg       "nomt": no middle tier

namespace {

// JSON written with single quotes, which moc reads more reliably than raw strings.
QByteArray jsonText(const char* text)
{
    // Every apostrophe is turned into a quote, so a text cannot contain one as data. Nothing is
    // parsed here, so fragments of JSON work as well.
    QByteArray json(text);
    return json.replace('\'', '"');
}

// Global because a Qt message handler is a plain function and cannot carry a context.
QStringList s_messages;

// Collects messages of all severities and passes none on, so they vanish from the test output
// while it is installed. The list has no lock.
void captureMessages(QtMsgType, const QMessageLogContext&, const QString& text)
{
    s_messages << text;
}

QJsonObject object(const QByteArray& json)
{
    // Text that does not parse, or whose top level is no object, gives an empty object; a typing
    // error in a row therefore shows up as a missing setting.
    return QJsonDocument::fromJson(json).object();
}

// An environment over a fresh data folder; a null config means no "Config.cfg".
struct EnvFixture {
    // Declared before env, so the environment is destroyed first, while its folder still exists.
    QTemporaryDir dir;
    std::unique_ptr<shipworks_env> env;

    EnvFixture(const QString& envName, const QByteArray& config)
    {
        // Tests for null, not for empty: QByteArray("") is not null and so produces an empty
        // "Config.cfg".
        if (!config.isNull()) {
            // Lives only in this block, so the content is on disk before the environment is built
            // below.
            QFile file(dir.filePath("Config.cfg"));
            if (file.open(QIODevice::WriteOnly))
                file.write(config);
        }
        env.reset(new shipworks_env(envName, dir.path()));
    }

    // Returns a copy of the first setting with this key. An unknown key gives a default state,
    // which precedence() detects by comparing the key as well.
    shipworks_env::SettingState setting(const QString& key) const
    {
        for (const shipworks_env::SettingState& s : env->settings()) {
            if (s.key == key)
                return s;
        }
        return shipworks_env::SettingState{};
    }
};

// Keeps the list's own order, so comparing the result checks the order of the buckets and not just
// their presence.
QStringList bucketEntries(const S3BucketList& list)
{
    QStringList out;
    for (const S3Bucket& bucket : list)
        out << bucket.name() + "=" + bucket.id();
    return out;
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in "_data" fills a table first,
// and its partner then runs once for every row.
class tst_ShipworksEnv : public QObject {
    Q_OBJECT
private slots:
    void precedence_data()
    {
        QTest::addColumn<QString>("envName");
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("locked");

        const QByteArray none;
        // For the ping interval the first usable value counts, in the order Config.cfg, /config,
        // built-in: 5000 beats 7000, which beats 1000. A value from the first two locks the
        // setting; the built-in one leaves it open.
        QTest::newRow("Config.cfg beats /config") << "base" << QByteArray(jsonText("{'mtPingInterval': 5000}"))
            << QByteArray(jsonText("{'mtPingInterval': 7000}")) << "mtPingInterval" << QVariant(5000) << true;
        QTest::newRow("/config beats the built-in file") << "base" << none
            << QByteArray(jsonText("{'mtPingInterval': 7000}")) << "mtPingInterval" << QVariant(7000) << true;
        QTest::newRow("built-in value stays open") << "base" << none << none
            << "mtPingInterval" << QVariant(1000) << false;
        // A boolean is no usable number, so Config.cfg neither sets nor locks the key and the
        // built-in 1000 remains.
        QTest::newRow("wrong type in Config.cfg is skipped") << "base" << QByteArray(jsonText("{'mtPingInterval': true}"))
            << none << "mtPingInterval" << QVariant(1000) << false;
        QTest::newRow("numeric string in Config.cfg") << "base" << QByteArray(jsonText("{'mtPingInterval': '2500'}"))
            << QByteArray(jsonText("{'mtPingInterval': 7000}")) << "mtPingInterval" << QVariant(2500) << true;
        // The closing brace is missing, so even the well-formed 5000 is lost and the answer's 7000
        // applies.
        QTest::newRow("unparsable Config.cfg is ignored whole") << "base"
            << QByteArray(jsonText("{'mtPingInterval': 5000,")) << QByteArray(jsonText("{'mtPingInterval': 7000}"))
            << "mtPingInterval" << QVariant(7000) << true;

        // The middle tier follows another order: Config.cfg, built-in, /config. The answer counts
        // only if no file names one. Either spelling in a source is reported under the key
        // "MiddleTier", and here even a built-in value locks it.
        QTest::newRow("built-in middle tier beats /config MiddleTierS") << "base" << none
            << QByteArray(jsonText("{'MiddleTierS': 'https://mt.answer.test'}")) << "MiddleTier"
            << QVariant("https://mt.builtin.test") << true;
        QTest::newRow("MiddleTierS beats MiddleTier in one file") << "both" << none << none << "MiddleTier"
            << QVariant("https://secure.builtin.test") << true;
        QTest::newRow("Config.cfg middle tier beats the built-in one") << "base"
            << QByteArray(jsonText("{'MiddleTier': 'https://mt.user.test'}")) << none << "MiddleTier"
            << QVariant("https://mt.user.test") << true;
        QTest::newRow("/config names the middle tier when no file does") << "nomt" << none
            << QByteArray(jsonText("{'MiddleTier': 'https://mt.answer.test'}")) << "MiddleTier"
            << QVariant("https://mt.answer.test") << true;
        // The number does not claim the setting, so the answer can still fill it.
        QTest::newRow("middle tier that is no string is skipped") << "nomt" << QByteArray(jsonText("{'MiddleTier': 5}"))
            << QByteArray(jsonText("{'MiddleTier': 'https://mt.answer.test'}")) << "MiddleTier"
            << QVariant("https://mt.answer.test") << true;
        QTest::newRow("unknown environment applies no built-in file") << "nowhere" << none << none
            << "MiddleTier" << QVariant(QString()) << false;

        // For the ports and the recorder the last source read wins, in the order Config.cfg,
        // built-in, /config, and the setting stays open. Here udtPort goes from 3000 to 2000 to
        // 4000; in the next row, without an answer, it ends at the built-in 2000.
        QTest::newRow("udtPort: /config beats Config.cfg") << "base" << QByteArray(jsonText("{'udtPort': 3000}"))
            << QByteArray(jsonText("{'udtPort': 4000}")) << "udtPort" << QVariant(4000) << false;
        QTest::newRow("udtPort: built-in file is read after Config.cfg") << "base"
            << QByteArray(jsonText("{'udtPort': 3000}")) << none << "udtPort" << QVariant(2000) << false;
        QTest::newRow("udtPortEncrypted: last source wins") << "base" << QByteArray(jsonText("{'udtPortEncrypted': 3001}"))
            << QByteArray(jsonText("{'udtPortEncrypted': 4001}")) << "udtPortEncrypted" << QVariant(4001) << false;
        QTest::newRow("downloadRequestRecorder: last source wins") << "base"
            << QByteArray(jsonText("{'downloadRequestRecorder': 'user'}"))
            << QByteArray(jsonText("{'downloadRequestRecorder': 'answer'}")) << "downloadRequestRecorder"
            << QVariant("answer") << false;

        // The object is taken as a whole: a size it does not name becomes 0 and does not keep the
        // default of 60000000 seen in defaults().
        QTest::newRow("s3Config with only defaultPartSize zeroes the other") << "nomt" << none
            << QByteArray(jsonText("{'s3Config': {'defaultPartSize': 123}}")) << "s3Config.maxSinglepartSize"
            << QVariant(qint64(0)) << true;
        QTest::newRow("s3Config of the built-in file stays open") << "base" << none << none
            << "s3Config.maxSinglepartSize" << QVariant(qint64(1000)) << false;
        // Config.cfg claims both sizes by naming one. The answer's 99 is therefore ignored, and
        // defaultPartSize is 0.
        QTest::newRow("s3Config of Config.cfg locks both sizes") << "base"
            << QByteArray(jsonText("{'s3Config': {'maxSinglepartSize': 77}}"))
            << QByteArray(jsonText("{'s3Config': {'maxSinglepartSize': 88, 'defaultPartSize': 99}}"))
            << "s3Config.defaultPartSize" << QVariant(qint64(0)) << true;
    }
    void precedence()
    {
        QFETCH(QString, envName);
        QFETCH(QByteArray, config);
        QFETCH(QByteArray, answer);
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(bool, locked);

        EnvFixture f(envName, config);
        QVERIFY(f.dir.isValid());
        // A null answer means that loadEnvironment() is not called at all, which differs from
        // applying an empty object.
        if (!answer.isNull())
            f.env->loadEnvironment(object(answer));
        const shipworks_env::SettingState s = f.setting(key);
        QCOMPARE(s.key, key);
        QCOMPARE(s.value, value);
        QCOMPARE(s.locked, locked);
    }

    void middleTierGetters()
    {
        EnvFixture f("base", jsonText("{'MiddleTierS': 'https://mt.user.test'}"));
        f.env->loadEnvironment(object(jsonText("{'MiddleTier': 'https://mt.answer.test'}")));
        // All three sources name a middle tier here, and the user's file wins.
        QCOMPARE(f.env->middleTierUrl(), QString("https://mt.user.test"));
        // Update checks always go to the build's own middle tier.
        QCOMPARE(f.env->buildMiddleTierUrl(), QString("https://mt.builtin.test"));
        QVERIFY(f.env->configurationOverridden());

        EnvFixture both("both", QByteArray());
        // The build's own URL is the plain "MiddleTier" entry, although for the same file the
        // effective setting prefers "MiddleTierS", as a row of precedence_data() shows.
        QCOMPARE(both.env->buildMiddleTierUrl(), QString("https://plain.builtin.test"));
        QVERIFY(!both.env->configurationOverridden());
    }

    void configurationOverridden_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<bool>("overridden");
        QTest::newRow("no file") << QByteArray() << false;
        // Any file that parses to an object counts as an override, even if it sets nothing. The
        // array further down parses too but is no object, so it does not count.
        QTest::newRow("empty object") << QByteArray("{}") << true;
        QTest::newRow("does not parse") << QByteArray("{\"XMPP\": ") << false;
        QTest::newRow("empty file") << QByteArray("") << false;
        QTest::newRow("an array") << QByteArray("[1, 2]") << false;
    }
    void configurationOverridden()
    {
        QFETCH(QByteArray, config);
        QFETCH(bool, overridden);
        EnvFixture f("base", config);
        QCOMPARE(f.env->configurationOverridden(), overridden);
    }

    // The json column is inserted unchanged as the value of the key, so rows that test strings
    // bring their own quotes.
    void conversions_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QVariant>("value");

        QTest::newRow("int: number truncated") << "XmppDefaultPort" << QByteArray("5222.9") << QVariant(5222);
        // Tells truncation from rounding down, which would give -2.
        QTest::newRow("int: negative truncated toward zero") << "mtPingInterval" << QByteArray("-1.7")
                                                             << QVariant(-1);
        QTest::newRow("int: digit string") << "XmppDefaultPort" << QByteArray("\"5223\"") << QVariant(5223);
        // The whole string must be a number; the leading 52 is not used. The result, -1, is also
        // this key's default in defaults().
        QTest::newRow("int: digits and letters") << "XmppDefaultPort" << QByteArray("\"52x\"") << QVariant(-1);
        QTest::newRow("int: boolean") << "XmppDefaultPort" << QByteArray("true") << QVariant(-1);
        // Does not fit in 32 bits, so passing through an int on the way would change it.
        QTest::newRow("int64: above 32 bits") << "minimumFileSizeForUDT" << QByteArray("9000000000")
                                              << QVariant(qint64(9000000000LL));
        QTest::newRow("int64: string") << "udtBuffSize" << QByteArray("\"9000000001\"")
                                       << QVariant(qint64(9000000001LL));
        // 12.5 and 3.25 have exact binary forms, so the comparison needs no tolerance.
        QTest::newRow("float: number") << "minimumLatencyForUDT" << QByteArray("12.5") << QVariant(12.5f);
        QTest::newRow("float: numeric string") << "minimumBandwidthForUDT" << QByteArray("\"3.25\"")
                                               << QVariant(3.25f);
        QTest::newRow("float: other string") << "minimumBandwidthForUDT" << QByteArray("\"fast\"")
                                             << QVariant(-1.0f);
        QTest::newRow("text: number is skipped") << "XMPP" << QByteArray("5") << QVariant(QString());
        QTest::newRow("text: string") << "XMPP" << QByteArray("\"xmpp.answer.test\"")
                                      << QVariant("xmpp.answer.test");
        QTest::newRow("bool: true") << "XmppNoEncrypt" << QByteArray("true") << QVariant(true);
        QTest::newRow("bool: \"yes\"") << "XmppNoEncrypt" << QByteArray("\"yes\"") << QVariant(true);
        QTest::newRow("bool: \"on\"") << "billing" << QByteArray("\"on\"") << QVariant(true);
        // The accepted words are case-sensitive. A string that is not recognised sets false; it is
        // not skipped like a null.
        QTest::newRow("bool: \"Yes\" is false") << "XmppNoEncrypt" << QByteArray("\"Yes\"") << QVariant(false);
        QTest::newRow("bool: any other string is false") << "useMD5Validation" << QByteArray("\"no\"")
                                                         << QVariant(false);
        QTest::newRow("bool: 0") << "useMD5Validation" << QByteArray("0") << QVariant(false);
        QTest::newRow("bool: 2") << "crashRequested" << QByteArray("2") << QVariant(true);
        // The default of this key is true, so the row shows that null leaves it alone, where 0 and
        // "no" above turn it to false.
        QTest::newRow("bool: null is skipped") << "useMD5Validation" << QByteArray("null") << QVariant(true);
    }
    void conversions()
    {
        QFETCH(QString, key);
        QFETCH(QByteArray, json);
        QFETCH(QVariant, value);

        // No built-in file has this name and there is no Config.cfg, so the answer competes with
        // the defaults only.
        EnvFixture f("nowhere", QByteArray());
        f.env->loadEnvironment(object("{\"" + key.toUtf8() + "\": " + json + "}"));
        QCOMPARE(f.setting(key).value, value);
        // The setting stores the opposite of what the getter reports: XmppNoEncrypt true means
        // isXmppEncrypt() false.
        if (key == "XmppNoEncrypt")
            QCOMPARE(f.env->isXmppEncrypt(), !value.toBool());
    }

    // Values in effect when no source supplies any. Changing a default also affects rows of the
    // tables above that expect a skipped value to leave it in place.
    void defaults()
    {
        EnvFixture f("nowhere", QByteArray());
        const shipworks_env& env = *f.env;
        QVERIFY(env.isXmppEncrypt());
        QCOMPARE(env.xmppDefaultPort(), -1);
        QCOMPARE(env.mtPingInterval(), 30000);
        QCOMPARE(env.mtCookieName(), QString("sid"));
        QCOMPARE(env.minimumLatencyForUDT(), -1.0f);
        QCOMPARE(env.mssValueForUDT(), 1470);
        QCOMPARE(env.cwndSizeForUDT(), 25600);
        QCOMPARE(env.maxHTTPSegmentsPerFile(), 6);
        QCOMPARE(env.minHTTPSegmentSizeMb(), qint64(5));
        QVERIFY(env.useMD5Validation());
        QCOMPARE(env.numOfConcurrentHTTPReqs(), 6);
        QCOMPARE(env.maxNumOfRetries(), 4);
        QCOMPARE(env.s3MaxSinglePartSize(), qint64(60000000));
        QCOMPARE(env.s3DefaultPartSize(), qint64(50000000));
        QCOMPARE(env.httpDownloadChunkSize(), qint64(-1));
        QVERIFY(env.s3BucketList().empty());
        QCOMPARE(env.dataLocation(), f.dir.path());
        QCOMPARE(shipworks_env::kelboxJabberId(), userID2JabberID(KELBOX_USERID));
    }

    void buckets_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("autoBucketId");

        const QByteArray none;
        QTest::newRow("built-in list") << none << none << QStringList{"eu=b-eu", "us=b-us"} << "b-us";
        // Without a list in Config.cfg the answer's list takes the place of the built-in one, and
        // the automatic bucket changes with it, from b-us to b-ap.
        QTest::newRow("/config replaces the built-in list")
            << none << QByteArray(jsonText("{'buckets': {'buckets': [{'name': 'ap', '_id': 'b-ap'}], 'autoBucket': {'_id': 'b-ap'}}}"))
            << QStringList{"ap=b-ap"} << "b-ap";
        // Once Config.cfg has a list, later sources only append to it, so the entries stand in
        // reading order: user, built-in, answer. The automatic bucket stays empty because the
        // user's list names none; the built-in b-us is not taken over.
        QTest::newRow("Config.cfg list is only extended")
            << QByteArray(jsonText("{'buckets': {'buckets': [{'name': 'mine', '_id': 'b-mine'}]}}"))
            << QByteArray(jsonText("{'buckets': {'buckets': [{'name': 'ap', '_id': 'b-ap'}]}}"))
            << QStringList{"mine=b-mine", "eu=b-eu", "us=b-us", "ap=b-ap"} << "";
        // An empty list does not count as a replacement, so the automatic bucket b-us survives as
        // well.
        QTest::newRow("an empty answer list changes nothing")
            << none << QByteArray(jsonText("{'buckets': {'buckets': []}}")) << QStringList{"eu=b-eu", "us=b-us"} << "b-us";
        // Both elements are named x, so one entry remains, with the later id 2. This answer names
        // no automatic bucket, and the built-in one is gone with its list.
        QTest::newRow("a later element of the same name wins")
            << none << QByteArray(jsonText("{'buckets': {'buckets': [{'name': 'x', '_id': '1'}, {'name': 'x', '_id': '2'}]}}"))
            << QStringList{"x=2"} << "";
        // The id 7 is a number, not a string; only that element is dropped and the rest of the
        // list is still used.
        QTest::newRow("elements without a text id are skipped")
            << none << QByteArray(jsonText("{'buckets': {'buckets': [{'name': 'x', '_id': 7}, {'name': 'y', '_id': 'b-y'}]}}"))
            << QStringList{"y=b-y"} << "";
    }
    void buckets()
    {
        QFETCH(QByteArray, config);
        QFETCH(QByteArray, answer);
        QFETCH(QStringList, entries);
        QFETCH(QString, autoBucketId);

        EnvFixture f("base", config);
        if (!answer.isNull())
            f.env->loadEnvironment(object(answer));
        const S3BucketList list = f.env->s3BucketList();
        QCOMPARE(bucketEntries(list), entries);
        QCOMPARE(list.getAutoBucketId(), autoBucketId);
    }

    void derivedGetters_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("bosh");
        QTest::addColumn<QString>("topup");
        QTest::addColumn<QString>("geo");

        // The top-up address falls back to WebApp, and the geolocation address to the middle tier
        // plus "/ip". The BOSH host expected here does not occur in the answer; it stems from the
        // built-in file of "nomt".
        QTest::newRow("fallbacks") << QByteArray(jsonText("{'MiddleTier': 'https://mt.test', 'WebApp': 'https://web.test'}"))
                                   << "xmpp.nomt.test" << "https://web.test" << "https://mt.test/ip";
        QTest::newRow("own values") << QByteArray(jsonText("{'MiddleTier': 'https://mt.test', 'WebApp': 'https://web.test', 'XmppBosh': 'bosh.test', 'creditTopupURL': 'https://pay.test', 'geoip': 'https://geo.test'}"))
                                    << "bosh.test" << "https://pay.test" << "https://geo.test";
        // An empty geoip is treated like a missing one. WebApp is missing too, so the top-up
        // address has nothing to fall back to and is empty.
        QTest::newRow("empty geoip falls back") << QByteArray(jsonText("{'MiddleTier': 'https://mt.test', 'geoip': ''}"))
                                                << "xmpp.nomt.test" << "" << "https://mt.test/ip";
    }
    void derivedGetters()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, bosh);
        QFETCH(QString, topup);
        QFETCH(QString, geo);

        // Needs an environment whose file names no middle tier; with "base" the built-in one would
        // beat the answer and change the expected geolocation address.
        EnvFixture f("nomt", QByteArray());
        f.env->loadEnvironment(object(answer));
        QCOMPARE(f.env->xmppBoshHost(), bosh);
        QCOMPARE(f.env->creditTopupURL(), topup);
        QCOMPARE(f.env->geoLocationServiceUrl(), geo);
    }

    void builtInFiles()
    {
        s_messages.clear();
        // Installed before the fixture is built, so messages from the constructor are caught along
        // with those of the three lookups.
        const QtMessageHandler previous = qInstallMessageHandler(captureMessages);
        EnvFixture f("base", QByteArray());
        const QString base = shipworks_env::findConfigurationFile("base");
        const QString unknown = shipworks_env::findConfigurationFile("unknown");
        const QString empty = shipworks_env::findConfigurationFile(QString());
        // Restored before the first check, so that a failing comparison is reported through the
        // usual handler.
        qInstallMessageHandler(previous);

        QCOMPARE(base, QString(":/Configs/c_base.cfg"));
        QCOMPARE(shipworks_env::findConfigurationFile("both"), QString(":/Configs/d_both.cfg"));
        QVERIFY(unknown.isEmpty());
        QVERIFY(empty.isEmpty());
        // The empty and the broken file are skipped without a word.
        QCOMPARE(s_messages, QStringList());

        // The name "base" leads to c_base.cfg although e_duplicate.cfg uses it too, and the empty
        // and broken files have no entry.
        const std::map<QString, QString> expected{
            {"base", ":/Configs/c_base.cfg"}, {"both", ":/Configs/d_both.cfg"}, {"nomt", ":/Configs/f_nomt.cfg"}};
        // Compared separately because a mismatch then prints both numbers, while the check of the
        // whole map only says that it failed.
        QCOMPARE(f.env->configurationList().size(), expected.size());
        QVERIFY(f.env->configurationList() == expected);
    }

    // Readers in several threads while answers are applied: must neither crash nor race
    // (checked by hand under -fsanitize=thread).
    void concurrentReadsAndAnswers()
    {
        // The readers capture this fixture and the two atomics by reference, so all of them must
        // have ended before these locals go out of scope.
        EnvFixture f("base", QByteArray());
        std::atomic<bool> stop{false};
        std::atomic<int> reads{0};
        std::vector<std::unique_ptr<QThread>> readers;
        for (int i = 0; i < 4; ++i) {
            readers.emplace_back(QThread::create([&] {
                const shipworks_env& env = *f.env;
                while (!stop) {
                    const QString url = env.middleTierUrl() + env.geoLocationServiceUrl() + env.xmppBoshHost()
                        + env.creditTopupURL() + env.downloadRequestRecorder();
                    // Held in a local, so begin() below works on the reader's own list while the
                    // environment's list is being replaced.
                    const S3BucketList list = env.s3BucketList();
                    const auto settings = env.settings();
                    // Using the results makes the reads count: a round is added only if the texts
                    // and settings are filled and a first bucket, if there is one, has an id.
                    if (!url.isEmpty() && !settings.empty() && (list.empty() || !list.begin()->id().isEmpty()))
                        ++reads;
                }
            }));
            readers.back()->start();
        }
        // Each round replaces several settings at once. Round 7, for example, sends the host
        // geo7.test, port 7, recorder rec7 and a single bucket b7 with id id7.
        for (int i = 0; i < 300; ++i) {
            const QByteArray n = QByteArray::number(i);
            f.env->loadEnvironment(object(jsonText("{'geoip': 'https://geo") + n + jsonText(".test', 'udtPort': ") + n
                + jsonText(", 'downloadRequestRecorder': 'rec") + n + jsonText("', 'buckets': {'buckets': [{'name': 'b") + n
                + jsonText("', '_id': 'id") + n + jsonText("'}]}}")));
        }
        // On a loaded machine the readers may only get going after the answers were applied.
        QTRY_VERIFY_WITH_TIMEOUT(reads > 0, 60000);
        // Must come before the waits, since the readers loop until they see it.
        stop = true;
        for (auto& reader : readers)
            QVERIFY(reader->wait(60000));
        // The last round has i = 299. Recorder and bucket list are both taken from the latest
        // answer, so exactly its values remain, with no buckets left over from earlier rounds.
        QCOMPARE(f.env->downloadRequestRecorder(), QString("rec299"));
        QCOMPARE(bucketEntries(f.env->s3BucketList()), QStringList{"b299=id299"});
    }
};

QTEST_GUILESS_MAIN(tst_ShipworksEnv)
#include "tst_ShipworksEnv.moc"
