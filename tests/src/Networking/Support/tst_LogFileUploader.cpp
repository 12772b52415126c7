#include "SupportUploadFixture.h"

#include "LogFileRoutes.h"
#include "Networking/Support/LogFileUploader.h"
#include "TestProcess.h"
#include "utils/Logger.h"

#include <QFile>
#include <QJsonArray>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <memory>

using namespace mtfixture;

namespace {

const QByteArray registerPath = "/v2/logFiles";
const QByteArray completePath = "/v2/logFiles/u-1";
const QByteArray logUpload = "/logUploads/u-1/log";
const QByteArray perfUpload = "/logUploads/u-1/perf";

// Unpacks through the external gunzip program, which checks the body independently of the code
// that packed it. On failure it returns a text that equals no expected content, so the comparison
// fails visibly.
QByteArray gunzip(const QByteArray& packed)
{
    const TestProcess::Result result = TestProcess::run("gunzip", {"-c"}, packed);
    return result.started && result.exitCode == 0 ? result.standardOutput : QByteArray("<not gzip>");
}

} // namespace

class tst_LogFileUploader : public QObject {
    Q_OBJECT
private:
    SupportUploadFixture m_fixture;
    std::unique_ptr<LogFileRoutes> m_logRoutes;
    QTemporaryDir m_files;
    std::unique_ptr<Logger> m_logger;

    ServiceStandIn& standIn() { return m_fixture.standIn(); }

    QString file(const QString& name, const QByteArray& content)
    {
        const QString path = m_files.filePath(name);
        return writeFile(path, content) ? path : QString();
    }

    // Two log files of the main log and one performance log, with the given id.
    LogFileUploader::LogFileInfo twoTypes(const QString& uuid = "u-1")
    {
        // The logger is off, so the info starts without files and the lists below are the whole
        // upload. The order within a list matters: the older file must come first in the packed
        // body.
        LogFileUploader::LogFileInfo info("user", uuid, *m_logger);
        info.userName = "alice@example.com";
        info.logs = {{"log", {file("old.log", "older lines\n"), file("new.log", QByteArray(5000, 'n') + "newest\n")}},
                     {"perf", {file("perf.log", " 1700000000000,1,2,3\n")}}};
        return info;
    }

    // Upload URLs with a signature in the query, as storage hands them out.
    QByteArray signedUrlList(const QStringList& types) const
    {
        // Each entry is an object with a single key, the log type, whose value is the URL. Type
        // "log" gets a URL ending in "/log?sig=SECRET-log", so a leak also shows which type it
        // came from.
        QJsonArray list;
        for (const QString& type : types)
            list.append(QJsonObject{{type, m_fixture.baseUrl("http") + "/logUploads/u-1/" + type + "?sig=SECRET-" + type}});
        return QJsonDocument(QJsonObject{{"urlList", list}}).toJson();
    }

    // Both objects live on the heap because a QObject cannot be moved, and this way start can
    // return them together. The spy is declared last and so is destroyed before the uploader it
    // watches.
    struct Run {
        std::unique_ptr<LogFileUploader> uploader;
        std::unique_ptr<QSignalSpy> finished;
    };
    // The spy is connected before the upload starts, so it also counts a signal that comes early.
    Run start(const LogFileUploader::LogFileInfo& info)
    {
        Run run;
        run.uploader = std::make_unique<LogFileUploader>(m_fixture.services.get(), info);
        run.finished = std::make_unique<QSignalSpy>(run.uploader.get(), &LogFileUploader::finished);
        run.uploader->start();
        return run;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_files.isValid());
        QVERIFY(m_fixture.start());
        m_logRoutes = std::make_unique<LogFileRoutes>(standIn().httpUrl());
        m_logRoutes->install(standIn());
        // Accepts a body for any id and type under this path, so a test scripts a storage answer
        // only when it needs a failure or a delay.
        standIn().addRoute("PUT", "/logUploads/**", [](const httplib::Request&, httplib::Response& response) {
            response.status = 200;
        });
        // Off: the uploads here send files of the tests' own.
        m_logger = std::make_unique<Logger>(m_files.filePath("data"), 0, nullptr);
        m_logger->set(false);
        // Its handler would swallow the tests' own output while it is off.
        qInstallMessageHandler(nullptr);
    }
    // The fixture goes first, so the logger outlives the services and the engine.
    void cleanupTestCase()
    {
        m_fixture.stop();
        m_logger.reset();
    }
    void init() { QVERIFY(m_fixture.reset()); }
    void cleanup() { m_fixture.cleanup(); }

    void collectsTheLoggersFilesThatHoldAnything()
    {
        QTemporaryDir data;
        QVERIFY(data.isValid());
        const QString logs = data.path() + "/logs/";
        QVERIFY(QDir().mkpath(logs));
        QVERIFY(writeFile(logs + QCoreApplication::applicationName() + ".log.1", "rolled\n"));
        // An empty rolled file, which the collected list must leave out.
        QVERIFY(writeFile(logs + "Performance.log.1", QByteArray()));
        {
            // The process has one logger at a time.
            m_logger.reset();
            Logger logger(data.path(), 0, nullptr);
            logger.set(false);
            // A logger that is switched off yields no files, although a rolled log with content
            // lies in its directory.
            const LogFileUploader::LogFileInfo off("user", "u-9", logger);
            QVERIFY(off.logs.empty());

            // Only with the logger on do the next two lines reach its current log and performance
            // files; without them those files would hold nothing to collect.
            logger.set(true);
            qInfo("a line for the current log");
            Logger::logPerformance("1,2,3");
            // Has to be set before the info is built, which takes the version over in its
            // constructor. The value stays set for the process, so the upload test compares with
            // applicationVersion() instead of a fixed text.
            QCoreApplication::setApplicationVersion("2.0.19.3647");
            const LogFileUploader::LogFileInfo info("crash", "u-9", logger);
            logger.set(false);

            QCOMPARE(info.type, QString("crash"));
            QCOMPARE(info.uuid, QString("u-9"));
            QCOMPARE(info.version, QString("2.0.19.3647"));
            // The user name is not filled in here but left to the caller; an empty one is omitted
            // from the registration.
            QVERIFY(info.userName.isEmpty());
            // The rolled file stands before the current one, which keeps the lines in the order
            // they were written once the files are joined.
            const std::map<QString, std::vector<QString>> expected{
                {"log", {logs + QCoreApplication::applicationName() + ".log.1",
                         logs + QCoreApplication::applicationName() + ".log"}},
                {"perf", {logs + "Performance.log"}}};
            QCOMPARE(info.logs, expected);
        }
        // Only now is the inner logger gone, so the shared one can return. The other tests need
        // it, as twoTypes dereferences it.
        m_logger = std::make_unique<Logger>(m_files.filePath("data"), 0, nullptr);
        m_logger->set(false);
        qInstallMessageHandler(nullptr);
    }

    void uploadsEachLogTypeAsOneGzipBody()
    {
        if (!TestProcess::exists("gunzip"))
            QSKIP("gunzip is not installed");
        standIn().script("POST", registerPath, ScriptedAnswer(200, signedUrlList({"log", "perf"})));
        // The second confirmation waits: the upload is not done before both are.
        standIn().script("PUT", completePath, ScriptedAnswer(200, "{}").once());
        // The first confirmation uses up the answer scripted with once(), so the second one, of
        // whichever type, gets this held answer.
        standIn().script("PUT", completePath, ScriptedAnswer(200, "{}").holdUntilReleased("second"));
        LogCapture log;

        Run run = start(twoTypes());
        // Five requests are one registration, two bodies and two confirmations. The held
        // confirmation counts as soon as it arrives, so at this point only its answer is
        // outstanding.
        QVERIFY(standIn().waitForRequests(5, waitMs));
        QTest::qWait(150);
        QCOMPARE(run.finished->size(), 0);
        standIn().release("second");
        QVERIFY(SupportUploadFixture::waitFinished(*run.finished));
        QCOMPARE(run.finished->size(), 1);
        QCOMPARE(run.finished->first(), (QVariantList{0, QString()}));

        QCOMPARE(SupportUploadFixture::jsonOf(m_fixture.receivedAt("POST", registerPath)),
                 (QJsonObject{{"type", "user"},
                              {"uuid", "u-1"},
                              {"version", QCoreApplication::applicationVersion()},
                              {"logTypes", QJsonArray{"log", "perf"}},
                              {"username", "alice@example.com"}}));
        const RecordedRequest logPut = m_fixture.receivedAt("PUT", logUpload);
        QCOMPARE(logPut.target, logUpload + "?sig=SECRET-log");
        // Both files arrive as one gzip body, in list order: 12 + 5000 + 7 = 5019 bytes after
        // unpacking.
        QCOMPARE(gunzip(logPut.body), "older lines\n" + QByteArray(5000, 'n') + "newest\n");
        // The 5000 equal bytes shrink to very little, so this limit proves real compression and
        // not just a gzip wrapper around stored data.
        QVERIFY(logPut.body.size() < 200);
        QCOMPARE(gunzip(m_fixture.receivedAt("PUT", perfUpload).body), QByteArray(" 1700000000000,1,2,3\n"));
        // The two types confirm in either order, so their names are collected in a set.
        QSet<QString> confirmed;
        for (int i = 0; i < 2; ++i)
            confirmed << SupportUploadFixture::jsonOf(m_fixture.receivedAt("PUT", completePath, i)).value("logType").toString();
        QCOMPARE(confirmed, (QSet<QString>{"log", "perf"}));
        QCOMPARE(m_fixture.received().size(), 5);
        QVERIFY2(SupportUploadFixture::engineLinesWith(log, "SECRET").isEmpty(),
                 qPrintable(SupportUploadFixture::engineLinesWith(log, "SECRET").join('\n')));
    }

    // The first failure ends the upload once with its code; the log types still running are
    // stopped without a report of their own.
    void firstFailureEndsTheUpload_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("error");
        QTest::addColumn<QList<QByteArray>>("sent"); // paths, in any order
        QTest::newRow("registration") << QByteArray("POST") << registerPath << 500
                                      << int(QNetworkReply::InternalServerError) << QList<QByteArray>{registerPath};
        // Neither type gets as far as confirming: the log PUT is refused and the performance PUT
        // is still held, which leaves three requests.
        QTest::newRow("one PUT while the other runs")
            << QByteArray("PUT") << logUpload << 403 << int(QNetworkReply::ContentAccessDenied)
            << QList<QByteArray>{registerPath, logUpload, perfUpload};
        // Only the log type can reach its confirmation, because the performance PUT is held. That
        // makes four requests instead of five.
        QTest::newRow("confirmation") << QByteArray("PUT") << completePath << 404
                                      << int(QNetworkReply::ContentNotFoundError)
                                      << QList<QByteArray>{registerPath, logUpload, perfUpload, completePath};
    }
    void firstFailureEndsTheUpload()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(int, status);
        QFETCH(int, error);
        QFETCH(QList<QByteArray>, sent);
        // The failure waits until everything before it has arrived, the held performance PUT
        // included, which is still running when the failure comes.
        standIn().script(method, path, ScriptedAnswer(status, "{}").holdUntilReleased("fail"));
        // In the registration row this answer is for the same path as the failing one, which wins
        // because it was scripted first.
        standIn().script("POST", registerPath, ScriptedAnswer(200, signedUrlList({"log", "perf"})));
        standIn().script("PUT", perfUpload, ScriptedAnswer(200).holdUntilReleased("perf"));
        LogCapture log;

        Run run = start(twoTypes());
        // The failing request is itself in the list and is held, so the failure is released only
        // after every expected request has arrived.
        QVERIFY(standIn().waitForRequests(sent.size(), waitMs));
        standIn().release("fail");
        QVERIFY(SupportUploadFixture::waitFinished(*run.finished));
        // Released after the report, so that a type which was not stopped would now send its
        // confirmation or cause a second signal, and the checks below would catch it.
        standIn().release("perf");
        QTest::qWait(200);
        QCOMPARE(run.finished->size(), 1);
        QCOMPARE(run.finished->first().at(0).toInt(), error);
        const QString text = run.finished->first().at(1).toString();
        QVERIFY(!text.isEmpty());
        QVERIFY2(!text.contains("SECRET"), qPrintable(text));
        QVERIFY(SupportUploadFixture::engineLinesWith(log, "SECRET").isEmpty());

        QList<QByteArray> paths;
        for (const RecordedRequest& request : standIn().requests())
            paths << request.path();
        // The two PUTs race each other, so both lists are sorted before they are compared.
        std::sort(paths.begin(), paths.end());
        std::sort(sent.begin(), sent.end());
        QCOMPARE(paths, sent);
    }

    // The shell connects to finished only after start: the end is never reported inside it.
    void nothingToUploadEndsAtOnce()
    {
        LogFileUploader::LogFileInfo info("user", "u-1", *m_logger);
        QVERIFY(info.logs.empty());
        LogFileUploader uploader(m_fixture.services.get(), info);
        uploader.start();
        QSignalSpy finished(&uploader, &LogFileUploader::finished);
        QVERIFY(SupportUploadFixture::waitFinished(finished));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first(), (QVariantList{0, QString()}));
        // With no files even the registration is skipped, yet the upload still counts as a success
        // with code 0.
        QVERIFY(standIn().requests().isEmpty());
    }

    // What is wrong locally is found before the service hears of the upload.
    void localFailuresSendNothing_data()
    {
        QTest::addColumn<bool>("missingFile");
        QTest::addColumn<QString>("uuid");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("errorString");
        QTest::newRow("missing file") << true << "u-1" << 11001 << "Could not open file";
        QTest::newRow("id no path segment") << false << ".." << int(QNetworkReply::ProtocolInvalidOperationError)
                                            << "Invalid log upload id";
    }
    void localFailuresSendNothing()
    {
        QFETCH(bool, missingFile);
        QFETCH(QString, uuid);
        QFETCH(int, error);
        QFETCH(QString, errorString);
        LogFileUploader::LogFileInfo info = twoTypes(uuid);
        // The absent file stands behind a readable one in the second type. Nothing may be sent
        // even so, which means every file has to be checked before the registration.
        if (missingFile)
            info.logs["perf"].push_back(m_files.filePath("absent.log"));
        Run run = start(info);
        QVERIFY(SupportUploadFixture::waitFinished(*run.finished));
        QCOMPARE(run.finished->size(), 1);
        QCOMPARE(run.finished->first(), (QVariantList{error, errorString}));
        QVERIFY(standIn().requests().isEmpty());
    }

    // The registration answer decides where bodies go; one the upload cannot finish with ends it
    // before anything reaches storage.
    void registrationAnswers_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("puts");
        const QString base = m_fixture.baseUrl("http");
        const auto answer = [](const QJsonArray& list) {
            return QJsonDocument(QJsonObject{{"urlList", list}}).toJson();
        };
        const QJsonObject log{{"log", base + logUpload}};
        const QJsonObject perf{{"perf", base + perfUpload}};
        // One of the two registered types lacks a URL, so the body of the other is not sent
        // either.
        QTest::newRow("a type without URL") << answer({log}) << int(QNetworkReply::UnknownContentError) << 0;
        QTest::newRow("not JSON") << QByteArray("{\"urlList\": [") << int(QNetworkReply::UnknownContentError) << 0;
        // The performance URL is usable, yet no PUT is expected: the URLs must all be checked
        // before the first body goes out.
        QTest::newRow("local file URL")
            << answer({QJsonObject{{"log", "file://" + m_files.filePath("written")}}, perf})
            << int(QNetworkReply::ProtocolUnknownError) << 0;
        // Of six entries only the ones for the two registered types count. Two PUTs are expected,
        // so the second "log" entry must not cause a third.
        QTest::newRow("unknown, repeated and empty entries ignored")
            << answer({QJsonObject(), 7, QJsonObject{{"other", base + "/logUploads/u-1/other"}}, log,
                       QJsonObject{{"log", base + "/logUploads/u-1/again"}}, perf})
            << 0 << 2;
    }
    void registrationAnswers()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, error);
        QFETCH(int, puts);
        standIn().script("POST", registerPath, ScriptedAnswer(200, answer));
        Run run = start(twoTypes());
        QVERIFY(SupportUploadFixture::waitFinished(*run.finished));
        QCOMPARE(run.finished->size(), 1);
        QCOMPARE(run.finished->first().at(0).toInt(), error);
        int uploads = 0;
        // Only storage paths are counted; the registration and the confirmations lie under another
        // path.
        for (const RecordedRequest& request : standIn().requests())
            uploads += request.path().startsWith("/logUploads/") ? 1 : 0;
        QCOMPARE(uploads, puts);
        QVERIFY(!QFile::exists(m_files.filePath("written")));
    }

    // Nothing is scripted here: the installed routes answer, and the upload URLs they hand out
    // contain the id they were sent. A fresh id made for each request would break the path checks
    // below.
    void emptyIdGetsOneFreshIdForTheWholeUpload()
    {
        LogFileUploader::LogFileInfo info = twoTypes(QString());
        info.userName.clear();
        Run run = start(info);
        QVERIFY(SupportUploadFixture::waitFinished(*run.finished));
        QCOMPARE(run.finished->first(), (QVariantList{0, QString()}));

        const QJsonObject registration = SupportUploadFixture::jsonOf(m_fixture.receivedAt("POST", registerPath));
        QVERIFY(!registration.contains("username"));
        const QString uuid = registration.value("uuid").toString();
        QVERIFY(!QUuid::fromString(uuid).isNull());
        // QUuid::fromString accepts an id with or without braces, so the form without them needs a
        // check of its own.
        QVERIFY(!uuid.startsWith('{'));
        int confirmations = 0;
        for (const RecordedRequest& request : standIn().requests()) {
            // The trailing slash keeps the registration itself out, whose path ends before it.
            if (request.path().startsWith("/v2/logFiles/")) {
                QCOMPARE(request.path(), "/v2/logFiles/" + uuid.toUtf8());
                ++confirmations;
            } else if (request.method == "PUT") {
                QVERIFY(request.path().startsWith("/logUploads/" + uuid.toUtf8() + "/"));
            }
        }
        QCOMPARE(confirmations, 2);
    }

    void deletedWhileUploadingStaysSilent()
    {
        standIn().script("POST", registerPath, ScriptedAnswer(200, signedUrlList({"log", "perf"})));
        // Both PUTs wait under one name, so a single release later answers them together.
        standIn().script("PUT", logUpload, ScriptedAnswer(200).holdUntilReleased("held"));
        standIn().script("PUT", perfUpload, ScriptedAnswer(200).holdUntilReleased("held"));
        Run run = start(twoTypes());
        QVERIFY(standIn().waitForRequests(3, waitMs));
        // Only the uploader is destroyed. The spy stays in run and can still count a signal that
        // should not come.
        run.uploader.reset();
        standIn().release("held");
        QTest::qWait(200);
        QCOMPARE(run.finished->size(), 0);
        // Still the registration and two PUTs: no confirmation followed the released answers.
        QCOMPARE(standIn().requests().size(), 3);
    }
};

QTEST_MAIN(tst_LogFileUploader)
#include "tst_LogFileUploader.moc"
