#include "update/SoftwareUpdate.h"
#include "tst_Unpacker_Package.h"

#include "../../src/Networking/MTServices/MiddleTierFixture.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace mtfixture;

namespace {
// The version in this name is what the offer shows, so it has to agree with the version in the
// answer of offerPackage().
const QString packageName = QStringLiteral("AutoUpdate_2.0.20.upk");
// Given to the engine as ReleaseNotesUrl. The address in an offer is this prefix, the version and
// ".html", for example ".../release/2.0.20.html".
const QString notesPrefix = QStringLiteral("https://notes.standin.test/release/");

// A file that cannot be opened gives the same empty result as an empty file; callers that need the
// difference must check for existence first.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString md5(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Counts requests whose path matches exactly, so a test can show that a step caused no further
// request even though others were made earlier.
int requestsTo(const ServiceStandIn& standIn, const QByteArray& path)
{
    int count = 0;
    for (const RecordedRequest& request : standIn.requests())
        count += request.path() == path ? 1 : 0;
    return count;
}
} // namespace

// The shell's update flow against the stand-in's update routes: the check after sign-in, the
// offer of the package the engine downloaded and verified, and the hand-over to the package's
// installer; and the version rule that decides the offer and its warning.
class tst_SoftwareUpdate : public QObject {
    Q_OBJECT
private:
    MiddleTierFixture m_fixture;
    QTemporaryDir m_environments;
    QTemporaryDir m_temp;
    StandInEngine m_engine;
    QByteArray m_package;
    // Read anew through a function each time SoftwareUpdate asks, so a test can change it halfway
    // to bring the window to the front. init() sets it back to true.
    bool m_inFront = true;
    QStringList m_restrictions;

    // The test package's installer writes the arguments it was started with into this file. Its
    // existence therefore shows that the installer ran; init() removes it so that an earlier test
    // cannot give a false sign.
    QString record() const { return m_temp.filePath("installer-arguments"); }

    // An update of 2.0.20 offered by the build's middle tier, its package on the stand-in.
    void offerPackage(const QByteArray& package)
    {
        m_package = package;
        m_fixture.routes.setPackage(packageName, package);
        const QString url = m_fixture.baseUrl("https") + MiddleTierRoutes::packagePath(packageName);
        // Size and checksum are computed from the very bytes served, so the download passes the
        // engine's verification and a test can go on to what happens afterwards.
        m_fixture.routes.setAnswer("GET", "/update/win/upk", 200,
                                   "{\"version\": \"2.0.20\", \"branch\": \"HalvorenProd\", \"url\": \"" + url.toUtf8()
                                       + "\", \"totalBytes\": " + QByteArray::number(package.size())
                                       + ", \"checksum\": \"" + md5(package).toUtf8() + "\"}");
    }

    // Connects a new SoftwareUpdate to the engine the way the shell would. The engine's callback
    // holds a bare pointer, so it must not be called once the returned object is gone; the tests
    // let go of the object at their end, and cleanup() then drops the engine with its callbacks.
    std::unique_ptr<SoftwareUpdate> makeUpdate()
    {
        auto update = std::make_unique<SoftwareUpdate>(m_engine.get(), nullptr);
        m_engine->softwareUpdateReadyCallbacks.append(
            [raw = update.get()](QString path) { raw->softwareUpdateReady(path); });
        update->setWindowInFront([this] { return m_inFront; });
        update->setRestrictions([this] { return m_restrictions; });
        return update;
    }

    QString updatesFolder() const { return m_engine.data->path() + "/Updates"; }

private slots:
    void initTestCase()
    {
        QVERIFY(m_temp.isValid());
        // The unpack folder lives in the temporary folder: this test's own.
        qputenv("TMPDIR", m_temp.path().toLocal8Bit());
        QVERIFY(m_fixture.start());
        QVERIFY(m_fixture.registerBuiltInEnvironments(m_environments));
    }
    void cleanupTestCase()
    {
        // The engine goes first, while the service it talks to is still running.
        m_engine.reset();
        m_fixture.stop();
    }
    void init()
    {
        // Several tests look at the first request or expect none at all, so they depend on
        // starting with a clean fixture.
        m_fixture.reset();
        m_inFront = true;
        m_restrictions.clear();
        QFile::remove(record());
        QVERIFY(m_engine.create(m_fixture.baseUrl("https"), "mtbuild",
                                ", \"ReleaseNotesUrl\": \"" + notesPrefix.toUtf8() + "\""));
    }
    void cleanup() { m_engine.reset(); }

    void versionFromFileName_data()
    {
        // The version is the dotted number after an underscore in the file name. Trailing parts
        // such as "_debug(2)" or "(3)" are ignored, digits in folder names do not count, and of
        // the endings tried here .upk and .exe are accepted while .dmg gives an empty string.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("version");
        QTest::newRow("package") << "/data/Updates/AutoUpdate_4.1.2.1234.upk" << "4.1.2.1234";
        QTest::newRow("debug copy") << "/x/x_4.1.2_debug(2).exe" << "4.1.2";
        QTest::newRow("numbered copy") << "/x/Halvoren_4.1(3).exe" << "4.1";
        QTest::newRow("digits in folders") << "/home/u2/9.9/Updates/AutoUpdate_2.0.20.upk" << "2.0.20";
        QTest::newRow("other extension") << "/x/AutoUpdate_4.1.2.dmg" << "";
        QTest::newRow("no version") << "/x/AutoUpdate.upk" << "";
        QTest::newRow("empty") << "" << "";
    }
    void versionFromFileName()
    {
        QFETCH(QString, path);
        QFETCH(QString, version);
        QCOMPARE(SoftwareUpdate::versionFromUpdateFileName(path), version);
    }

    void versionOrder_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("less");
        QTest::addColumn<bool>("greater");
        // When all shared elements are equal, the longer list is greater: 4.0.21.1500 comes after
        // 4.0.21, and 4.0 before 4.0.0, although a missing element might be taken for zero.
        QTest::newRow("longer is greater") << "4.0.21.1500" << "4.0.21" << false << true;
        QTest::newRow("equal") << "4.0.21" << "4.0.21" << false << false;
        // Elements are compared as numbers: 9 is less than 21, whereas a comparison as text would
        // put "9" after "21".
        QTest::newRow("element decides") << "4.0.9" << "4.0.21" << true << false;
        QTest::newRow("first element decides") << "5" << "4.9.9.9" << false << true;
        QTest::newRow("shorter is less") << "4.0" << "4.0.0" << true << false;
        // Text that is no version splits into an empty list, which is less than any list with
        // elements, so it ranks below 4.0.
        QTest::newRow("not a version") << "4.x" << "4.0" << true << false;
    }
    void versionOrder()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, less);
        QFETCH(bool, greater);
        const auto listA = SoftwareUpdate::splitVersion(a);
        const auto listB = SoftwareUpdate::splitVersion(b);
        // Both directions are checked because equal versions are neither less nor greater; one of
        // them alone could not tell equality from the opposite order.
        QCOMPARE(SoftwareUpdate::versionLess(listA, listB), less);
        QCOMPARE(SoftwareUpdate::versionGreater(listA, listB), greater);
    }

    void splitVersion()
    {
        QCOMPARE(SoftwareUpdate::splitVersion("4.0.21"), SoftwareUpdate::VersionList({4, 0, 21}));
        // Splitting is all or nothing: one bad or empty element, even a trailing dot, empties the
        // whole list instead of leaving the numbers before it.
        for (const char* bad : {"", "4..1", "4.0.x", "4.0.", "4.-"})
            QVERIFY2(SoftwareUpdate::splitVersion(bad).isEmpty(), bad);
    }

    // The transfer-list warning: crossing 4.0.21 from below.
    void transferListWarning_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("offered");
        QTest::addColumn<bool>("warn");
        QTest::newRow("crosses the threshold") << "2.0.19.3647" << "4.1.0.100" << true;
        QTest::newRow("already past it") << "4.0.21.9" << "4.0.22" << false;
        QTest::newRow("lands on it") << "4.0.20" << "4.0.21" << false;
        QTest::newRow("just past it") << "4.0.20" << "4.0.21.1" << true;
        QTest::newRow("from it") << "4.0.21" << "4.0.22" << false;
        QTest::newRow("no version in the name") << "2.0.19" << "" << false;
    }
    void transferListWarning()
    {
        QFETCH(QString, current);
        QFETCH(QString, offered);
        QFETCH(bool, warn);
        auto update = makeUpdate();
        update->setCurrentVersion(current);
        QSignalSpy offers(update.get(), &SoftwareUpdate::offerUpdate);
        QSignalSpy alerts(update.get(), &SoftwareUpdate::alertRequested);
        // With no window in front, the offer is accompanied by an alert, whose action name also
        // depends on the warning.
        m_inFront = false;
        // Called directly in place of the engine's callback, with a path that the test does not
        // create. An empty version gives "/u/Updates/AutoUpdate.upk": the offer is still made, its
        // notes address ends in "release/.html" and the alert text ends after its space.
        update->softwareUpdateReady("/u/Updates/AutoUpdate" + (offered.isEmpty() ? QString() : "_" + offered) + ".upk");
        QCOMPARE(update->warn(), warn);
        QCOMPARE(offers.size(), 1);
        QCOMPARE(offers.first().at(2).toBool(), warn);
        QCOMPARE(offers.first().at(0).toString(), notesPrefix + offered + ".html");
        QCOMPARE(alerts.size(), 1);
        QCOMPARE(alerts.first(), QVariantList({QCoreApplication::applicationName(),
                                               "A new update is available. " + offered, "Update",
                                               warn ? "warnAboutDBAndUpdate" : "update"}));
    }

    // Signed in with a window in front: the check 1000 ms later, the download, the update
    // window; "Install now" unpacks, starts the installer with its arguments and quits.
    void checkOfferAndInstall()
    {
        // The package is built with the path of the record file, so that its installer knows where
        // to leave its arguments.
        offerPackage(TestPackage::standard(record()).bytes());
        // The folder is filled before the update runs: two older packages that should be removed
        // and one unrelated file that should survive. Opening each for writing is enough to create
        // it empty.
        QVERIFY(QDir().mkpath(updatesFolder()));
        for (const char* older : {"AutoUpdate_2.0.18.upk", "Halvoren_2.0.17.exe", "keep.txt"})
            QVERIFY(QFile(updatesFolder() + '/' + older).open(QIODevice::WriteOnly));

        auto update = makeUpdate();
        QSignalSpy offers(update.get(), &SoftwareUpdate::offerUpdate);
        QSignalSpy ready(update.get(), &SoftwareUpdate::updateReady);
        QSignalSpy quit(update.get(), &SoftwareUpdate::quitRequested);
        QSignalSpy failed(update.get(), &SoftwareUpdate::updateFailed);
        // The page hears when the download begins and when it ends.
        QList<bool> running;
        // Asks the engine for its state at each signal and not afterwards, which yields the
        // sequence true, false for one download.
        connect(update.get(), &SoftwareUpdate::downloadRunningChanged, this,
                [&running, this] { running << m_engine->isSoftwareUpdateDownloadRunning(); });
        QElapsedTimer clock;
        clock.start();
        update->signedIn();
        QVERIFY(m_fixture.standIn->waitForRequests(1, waitMs));
        // The 50 ms below the planned 1000 are room for the timer: Qt's coarse timers may fire up
        // to 5 percent early.
        QVERIFY2(clock.elapsed() >= 950, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(m_fixture.standIn->requests().first().path(), QByteArray("/update/win/upk"));
        QVERIFY(offers.wait(waitMs));
        QCOMPARE(update->updateTimer().interval(), SoftwareUpdate::checkIntervalMs);
        // The arguments are notes address, version, warning and whether a window is in front.
        // 2.0.20 is below 4.0.21, hence no warning.
        QCOMPARE(offers.first(), QVariantList({notesPrefix + "2.0.20.html", "2.0.20", false, true}));
        QCOMPARE(ready.last(), QVariantList({true, "2.0.20"}));
        // The offer was shown in a window, so no announcement is left waiting, unlike in the
        // hidden case below.
        QVERIFY(!update->isNotified());
        QCOMPARE(running, QList<bool>({true, false}));

        update->actionWithSoftwareUpdate(true);
        QVERIFY(quit.wait(waitMs));
        // The message may be evaluated even when the check passes, so the inner condition keeps
        // first() away from an empty list.
        QVERIFY2(failed.isEmpty(), failed.isEmpty() ? "" : qPrintable(failed.first().at(0).toString()));
        // The installer is a process of its own and may write its record after quitRequested, so
        // the file is polled for.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record()), 10000);
        // The installer gets its own file name, the notes address, the version being replaced and
        // the new version, one to a line in the record.
        QCOMPARE(QString::fromUtf8(readAll(record())).split('\n', Qt::SkipEmptyParts),
                 QStringList({"Halvoren_2.0.20.exe", notesPrefix + "2.0.20.html", "2.0.19.3647", "2.0.20"}));
        // Older packages beside it are gone; the package and other files stay.
        QCOMPARE(QDir(updatesFolder()).entryList(QDir::Files, QDir::Name), QStringList({packageName, "keep.txt"}));
        // The unpack folder is the user's own.
        const QFileInfo folder(SoftwareUpdate::unpackFolder());
        QVERIFY(folder.absolutePath().startsWith(m_temp.path()));
        // absolutePath() drops the last name, so these are the permissions of the folder that
        // holds the unpack folder. Whoever cannot enter that one cannot reach what is unpacked
        // below it.
        const QFileDevice::Permissions permissions = QFileInfo(folder.absolutePath()).permissions();
        QVERIFY(permissions & QFileDevice::ExeOwner);
        // In Qt's flags the two lowest hex digits are group and others. Mode 0700 reads as 0x7700
        // at most, and 0x7700 & 0x0077 is 0; any right for group or others would leave a bit set.
        QCOMPARE(int(permissions & 0x0077), 0);
    }

    // No window in front: a balloon and the tray entry; "Remind me later" and the next timer
    // run offer the same package again without asking the service.
    void hiddenOfferRemindLater()
    {
        offerPackage(TestPackage::standard(record()).bytes());
        m_inFront = false;
        auto update = makeUpdate();
        QSignalSpy offers(update.get(), &SoftwareUpdate::offerUpdate);
        QSignalSpy alerts(update.get(), &SoftwareUpdate::alertRequested);
        QSignalSpy entry(update.get(), &SoftwareUpdate::updateEntryWanted);
        // Runs the check at once, without the delay that signedIn() puts before it.
        update->softwareUpdateJob();
        QVERIFY(offers.wait(waitMs));
        QCOMPARE(offers.first().at(3).toBool(), false);
        QCOMPARE(alerts.size(), 1);
        QCOMPARE(entry.size(), 1);
        QVERIFY(update->isNotified());
        QCOMPARE(update->updateTimer().interval(), SoftwareUpdate::checkIntervalMs);
        QVERIFY(update->updateTimer().isActive());

        // The window is in front by the next run: offered at once, from the stored package.
        const int checks = requestsTo(*m_fixture.standIn, "/update/win/upk");
        m_inFront = true;
        update->softwareUpdateJob();
        // Looked at without waiting: the stored package is offered within the call itself, with no
        // download in between.
        QCOMPARE(offers.size(), 2);
        QCOMPARE(offers.last().at(3).toBool(), true);
        QCOMPARE(requestsTo(*m_fixture.standIn, "/update/win/upk"), checks);

        // False is the answer "Remind me later": the announcement stays, the tray entry is asked
        // for again, and the timer keeps its normal interval.
        update->actionWithSoftwareUpdate(false);
        QVERIFY(update->isNotified());
        QCOMPARE(entry.size(), 2);
        QCOMPARE(update->updateTimer().interval(), SoftwareUpdate::checkIntervalMs);

        // Signing out forgets the announcement and stops the checks.
        update->signedOut();
        QVERIFY(!update->isNotified());
        QVERIFY(!update->updateTimer().isActive());
    }

    void checkWithoutUpdateOrWithError_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        // The offered version equals the one the test build reports as its own, 2.0.19.3647, so
        // the answer is valid but holds nothing newer.
        QTest::newRow("no newer version")
            << 200 << QByteArray(R"({"version": "2.0.19.3647", "branch": "HalvorenProd", "url": "https://x.test/a.upk",)"
                                 R"( "totalBytes": 1000, "checksum": "00000000000000000000000000000000"})")
            << "no updates";
        QTest::newRow("server error") << 500 << QByteArray("{}") << "error";
    }
    void checkWithoutUpdateOrWithError()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        m_fixture.routes.setAnswer("GET", "/update/win/upk", status, body);
        auto update = makeUpdate();
        QSignalSpy ready(update.get(), &SoftwareUpdate::updateReady);
        update->softwareUpdateJob();
        QVERIFY(ready.wait(waitMs));
        QCOMPARE(ready.first(), QVariantList({false, text}));
        // An error is treated like a check without result: the timer goes on at the normal
        // interval, so the next run tries again.
        QCOMPARE(update->updateTimer().interval(), SoftwareUpdate::checkIntervalMs);
        QVERIFY(update->updateTimer().isActive());
    }

    void restrictedSourceNeverChecks()
    {
        m_restrictions = QStringList({"send", "update"});
        auto update = makeUpdate();
        update->softwareUpdateJob();
        QTest::qWait(300);
        QVERIFY(m_fixture.standIn->requests().isEmpty());
        // The timer must be off as well, or a later run would be planned in spite of the
        // restriction.
        QVERIFY(!update->updateTimer().isActive());
    }

    // A verified package that the unpacker refuses: said to the user, no installer, no quit.
    void refusedPackageStartsNothing()
    {
        TestPackage package = TestPackage::standard(record());
        package.add("Halvoren_9.exe", "a second setup program");
        // The bytes are taken after the second program was added, so size and checksum fit the
        // altered package. It passes the engine's verification, and the refusal can come only from
        // unpacking.
        offerPackage(package.bytes());
        auto update = makeUpdate();
        QSignalSpy offers(update.get(), &SoftwareUpdate::offerUpdate);
        QSignalSpy quit(update.get(), &SoftwareUpdate::quitRequested);
        QSignalSpy failed(update.get(), &SoftwareUpdate::updateFailed);
        update->softwareUpdateJob();
        QVERIFY(offers.wait(waitMs));
        update->actionWithSoftwareUpdate(true);
        QVERIFY(failed.wait(waitMs));
        // The standard package already holds Halvoren_2.0.20.exe, so Halvoren_9.exe makes two
        // setup programs, and the message has to give that count.
        QVERIFY2(failed.first().at(0).toString().contains("2 setup programs"), qPrintable(failed.first().at(0).toString()));
        // Gives an installer or a quit request that was set off by mistake time to show before
        // their absence is checked.
        QTest::qWait(300);
        QVERIFY(quit.isEmpty());
        QVERIFY(!QFile::exists(record()));
        // No unpacked file may be left over. The list is also empty if the folder does not exist,
        // so both outcomes are accepted.
        QCOMPARE(QDir(SoftwareUpdate::unpackFolder()).entryList(QDir::Files), QStringList());
    }
};

QTEST_MAIN(tst_SoftwareUpdate)
#include "tst_SoftwareUpdate.moc"
