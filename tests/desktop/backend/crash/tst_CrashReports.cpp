#include "crash/CrashReports.h"
#include "crash/CrashWindow.h"
#include "DeliberateCrash.h"
#include "crash/Faultcatch.h"
#include "shell/UserSettings.h"

#include "../../src/Networking/Support/SupportUploadFixture.h"

#include <QDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

using namespace mtfixture;

namespace {
const QByteArray uploadPath = "/crashUploads/report";

// Built from the environment of the test run; initTestCase() checks that the program is there and
// executable before a test depends on it.
QString child()
{
    return qEnvironmentVariable("HV_BINARY_DIR") + QStringLiteral("/tests/tools/hv-crash-child");
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The text has to match exactly; null when no button of the dialog bears it.
QPushButton* button(QDialog* dialog, const QString& text)
{
    for (QPushButton* candidate : dialog->findChildren<QPushButton*>()) {
        if (candidate->text() == text)
            return candidate;
    }
    return nullptr;
}
} // namespace

// Reports of earlier runs at the next start: sent at once when the user chose so, else after
// the crash dialog; "Send" sends the reports and then the logs with the trigger "crash", "Don't
// send" deletes them; at most six uploads at once.
class tst_CrashReports : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_home;
    SupportUploadFixture m_fixture;
    std::unique_ptr<CrashReports> m_reports;
    QList<QStringList> m_logUploads;

    // A report of a program that crashed for real, with the given metadata.
    static void crash(const QStringList& metaData, const QString& how = QStringLiteral("segv"))
    {
        // The child gets the report folder, the way to crash and then the metadata as "key=value"
        // arguments. A normal exit fails the check, since only a crash leaves the report the test
        // is about.
        QProcess process;
        process.start(child(), QStringList{CrashReports::reportFolder(), how} + metaData);
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    }

    // A report as a crash leaves it, without a crash: for counts a real crash per report would slow.
    static void writeReport(const QString& uuid, const QByteArray& metaJson = "{\"version\": \"4.1.0.7\"}")
    {
        // A report is a pair of files that share the uuid as base name: the report itself and its
        // metadata.
        const QString folder = CrashReports::reportFolder();
        QVERIFY(writeFile(folder + '/' + uuid + ".crash", "Halvoren crash report\nsignal: 11 SIGSEGV\n"));
        QVERIFY(writeFile(folder + '/' + uuid + ".meta", metaJson));
    }

    // Counted by the crash handler from the report folder, so it needs m_reports to be set up by
    // init().
    int reportsOnDisk() const { return m_reports->crashHandler()->crashReportCount(); }

    // The middle tier hands out an upload address on the stand-in for every registration.
    void scriptUploads(int status = 200)
    {
        // The address carries a query, as a signed one would, while the script below is keyed by
        // the path alone.
        const QByteArray url = m_fixture.baseUrl("http").toUtf8() + uploadPath + "?X-Signature=SECRET-SIG";
        // The status applies to the registration only; the PUT of the report is always answered
        // with 200. Passing 500 thus makes an upload fail at its first step.
        m_fixture.standIn().script("POST", "/v2/crashReports", ScriptedAnswer(status, "{\"url\": \"" + url + "\"}"));
        m_fixture.standIn().script("PUT", uploadPath, ScriptedAnswer(200));
    }

    QList<QJsonObject> registrations() const
    {
        QList<QJsonObject> posted;
        for (const RecordedRequest& request : m_fixture.standIn().requests()) {
            if (request.method == "POST" && request.path() == "/v2/crashReports")
                posted << SupportUploadFixture::jsonOf(request);
        }
        return posted;
    }

    // Already true when nothing is in flight, so it says something only after a call that started
    // uploads. Failed uploads leave the count as well; false means the time ran out.
    bool waitUploadsDone() { return QTest::qWaitFor([this] { return m_reports->uploadsInFlight() == 0; }, waitMs); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // Points data and configuration into the temporary folder, so that the run does not touch
        // the user's own. It has to come before the first use of UserSettings::instance() in
        // init().
        qputenv("XDG_DATA_HOME", m_home.filePath("data").toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_home.filePath("config").toLocal8Bit());
        QVERIFY(QFileInfo(child()).isExecutable());
        QVERIFY(m_fixture.start());
    }
    void cleanupTestCase()
    {
        m_reports.reset();
        m_fixture.stop();
    }
    void init()
    {
        QVERIFY(m_fixture.reset("http"));
        // Removes what an earlier test left before the new crash handler is set up; the counts in
        // the tests rely on starting from zero.
        QDir(CrashReports::reportFolder()).removeRecursively();
        m_logUploads.clear();
        m_reports = std::make_unique<CrashReports>(UserSettings::instance(), nullptr);
        m_reports->initCrashHandler();
        // Services are fetched through a function at the time of use, because the fixture holds
        // the object and m_reports gets only a plain pointer.
        m_reports->setServices([this] { return m_fixture.services.get(); });
        // Records trigger and uuid instead of uploading logs, so a test can check both whether the
        // log upload was started and for which report.
        m_reports->setLogUpload([this](const QString& trigger, const QString& uuid) { m_logUploads << QStringList{trigger, uuid}; });
    }
    void cleanup()
    {
        // Goes before the fixture's cleanup, as its callbacks reach into the fixture's services.
        m_reports.reset();
        m_fixture.cleanup();
    }

    void chosenUploadRunsAtStart()
    {
        HV_SKIP_IN_CHECKING_BUILD();
        UserSettings::instance()->setHideCrashWindow(true);
        crash({"version=4.1.0.7", "username=ann@example.com"});
        // With over a second between them the order of the two reports is clear, and paths[0]
        // below is the one with the user name.
        QTest::qWait(1100); // the test crash is the newer report
        crash({"version=4.1.0.7", "testCrashReport=true", "username=" + CrashReports::testCrashUserName}, "simulate");
        const std::vector<QString> paths = m_reports->crashHandler()->getCrashReports();
        QCOMPARE(int(paths.size()), 2);
        const QString firstUuid = m_reports->crashHandler()->getUUId(paths[0]);
        // Uuid and content are taken now, since a successful upload deletes the files.
        const QByteArray firstReport = readAll(paths[0]);
        scriptUploads();

        QSignalSpy dialog(m_reports.get(), &CrashReports::crashWindowRequested);
        QVERIFY(m_reports->handleReportsAtStart());
        QVERIFY(waitUploadsDone());
        QVERIFY(dialog.isEmpty());
        QCOMPARE(reportsOnDisk(), 0);

        // Keyed by uuid because the two registrations may arrive in either order. QMap returns its
        // keys sorted, so the expected list has to be in sorted order too. The report marked
        // testCrashReport=true registers as "test" instead of under a uuid of its own.
        QMap<QString, QJsonObject> posted;
        for (const QJsonObject& registration : registrations())
            posted.insert(registration.value("uuid").toString(), registration);
        QCOMPARE(posted.keys(), QStringList({firstUuid, "test"}));
        QCOMPARE(posted[firstUuid].value("version").toString(), QStringLiteral("4.1.0.7"));
        QCOMPARE(posted[firstUuid].value("userName").toString(), QStringLiteral("ann@example.com"));
        QVERIFY(!posted[firstUuid].contains("description"));
        QCOMPARE(posted["test"].value("userName").toString(), CrashReports::testCrashUserName);
        // Both run at once: either PUT may come first.
        QVERIFY(m_fixture.receivedAt("PUT", uploadPath, 0).body == firstReport
                || m_fixture.receivedAt("PUT", uploadPath, 1).body == firstReport);
        // After the report has been stored, its registration is updated by a PUT under the uuid.
        QVERIFY(m_fixture.receivedAt("PUT", "/v2/crashReports/" + firstUuid.toUtf8()).method == "PUT");
        // Then the logs, named by the last report.
        QCOMPARE(m_logUploads, QList<QStringList>({{"crash", "test"}}));
    }

    // Asked first: "Send" stores the choice and sends with the description.
    void dialogSendUploadsWithDescription()
    {
        HV_SKIP_IN_CHECKING_BUILD();
        UserSettings::instance()->setHideCrashWindow(false);
        // No metadata at all: the registration checked further down must then carry the fallback
        // version.
        crash({});
        scriptUploads();
        QSignalSpy dialogRequested(m_reports.get(), &CrashReports::crashWindowRequested);
        QVERIFY(m_reports->handleReportsAtStart());
        QCOMPARE(dialogRequested.size(), 1);
        // Leaves time for an upload that should not happen. Until the user answers, nothing may be
        // sent, not even a registration.
        QTest::qWait(200);
        QVERIFY(m_fixture.standIn().requests().isEmpty());

        CrashWindow window;
        // The test wires the window to the reports itself; crashWindowRequested is only observed
        // and opens nothing here.
        connect(&window, &CrashWindow::sendCrash, m_reports.get(), &CrashReports::onUploadCrashReportsRequested);
        QSignalSpy sent(&window, &CrashWindow::sendCrash);
        window.show();
        QDialog* dialog = window.dialog();
        QVERIFY(dialog);
        // The dialog preselects hiding although the stored setting is false. The untouched choice
        // is therefore sent as HideCrashWindow true, and the setting ends up true.
        QVERIFY(dialog->findChild<QRadioButton*>("hideCrashWindowRadioButton")->isChecked());
        dialog->findChild<QTextEdit*>("textEdit")->setPlainText("It froze while sending");
        QTest::mouseClick(button(dialog, "Send Crash Report"), Qt::LeftButton);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().at(0).toMap(),
                 QVariantMap({{"HideCrashWindow", true}, {"description", "It froze while sending"}}));
        QVERIFY(waitUploadsDone());
        QCOMPARE(reportsOnDisk(), 0);
        QCOMPARE(registrations().first().value("version").toString(), QStringLiteral("2.0.5.2232"));
        // The description is registered as base64 of its text, not as plain text.
        QCOMPARE(registrations().first().value("description").toString(),
                 QString::fromLatin1(QByteArray("It froze while sending").toBase64()));
        QVERIFY(UserSettings::instance()->hideCrashWindow());
        QCOMPARE(m_logUploads.size(), 1);
    }

    // "Don't send" never uploads: the declined reports go, and the choice is stored.
    void dialogDontSendDeletes()
    {
        HV_SKIP_IN_CHECKING_BUILD();
        // Starts from the opposite of what the dialog will choose, so the final check proves that
        // declining stores the choice too.
        UserSettings::instance()->setHideCrashWindow(true);
        crash({"version=4.1.0.7"});
        crash({"version=4.1.0.7"}, "abrt");
        CrashWindow window;
        connect(&window, &CrashWindow::dontSendCrash, m_reports.get(), &CrashReports::onCancelCrashReportsUpload);
        window.show();
        QDialog* dialog = window.dialog();
        dialog->findChildren<QRadioButton*>().first()->click(); // "Always show dialog"
        QTest::mouseClick(button(dialog, "Cancel"), Qt::LeftButton);
        QCOMPARE(reportsOnDisk(), 0);
        QVERIFY(!UserSettings::instance()->hideCrashWindow());
        QTest::qWait(200);
        QVERIFY(m_fixture.standIn().requests().isEmpty());
        QVERIFY(m_logUploads.isEmpty());
    }

    void failedUploadKeepsTheReport()
    {
        HV_SKIP_IN_CHECKING_BUILD();
        crash({"version=4.1.0.7"});
        // The registration is refused, so there is no address to send the report to. It must stay
        // on disk for a later attempt, with one error logged.
        scriptUploads(500);
        LogCapture log;
        m_reports->uploadCrashReports(QString());
        QVERIFY(waitUploadsDone());
        QCOMPARE(reportsOnDisk(), 1);
        QCOMPARE(log.matching("CrashReportUploader error").size(), 1);
    }

    // Seven reports: six go, the seventh and the logs wait for a later call.
    void atMostSixAtOnce()
    {
        for (int i = 0; i < 7; ++i) {
            writeReport(QStringLiteral("report-%1").arg(i));
            // The pause comes after the sixth report is written, which sets only report-6 apart in
            // age.
            QTest::qWait(i == 5 ? 1100 : 0); // the seventh is the newest
        }
        const QByteArray url = m_fixture.baseUrl("http").toUtf8() + uploadPath;
        m_fixture.standIn().script(
            "POST", "/v2/crashReports", ScriptedAnswer(200, "{\"url\": \"" + url + "\"}").holdUntilReleased("register"));
        m_fixture.standIn().script("PUT", uploadPath, ScriptedAnswer(200));

        m_reports->uploadCrashReports(QString());
        QCOMPARE(m_reports->uploadsInFlight(), 6);
        QVERIFY(m_fixture.standIn().waitForRequests(6, waitMs));
        // Gives a seventh registration time to show up; the count must still be six.
        QTest::qWait(300);
        QCOMPARE(registrations().size(), 6);
        QVERIFY(m_logUploads.isEmpty());

        m_fixture.standIn().release("register");
        QVERIFY(waitUploadsDone());
        QCOMPARE(reportsOnDisk(), 1);
        // The oldest six went first. A finished upload does not pull in the next report: this one
        // waits for another call.
        QVERIFY(QFile::exists(CrashReports::reportFolder() + "/report-6.crash"));

        m_reports->uploadCrashReports(QString());
        QVERIFY(waitUploadsDone());
        QCOMPARE(reportsOnDisk(), 0);
        // A single entry in the list: the first batch started no log upload because a report was
        // still waiting, and the second did so once none was left.
        QCOMPARE(m_logUploads, QList<QStringList>({{"crash", "report-6"}}));
    }
};

// The dialog tests show real widgets, so this needs the full application object.
QTEST_MAIN(tst_CrashReports)
#include "tst_CrashReports.moc"
