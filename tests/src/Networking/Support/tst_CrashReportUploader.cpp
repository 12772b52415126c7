#include "SupportUploadFixture.h"

#include "Networking/Support/CrashReportUploader.h"

#include <QFile>
#include <QNetworkReply>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

using namespace mtfixture;

namespace {

const QByteArray registerPath = "/v2/crashReports";
const QByteArray completePath = "/v2/crashReports/r-1";
const QByteArray uploadPath = "/crashUploads/r-1";
// A text that occurs nowhere else, so searching the engine's log lines and the error texts for it
// shows whether the signed part of the URL leaked.
const QByteArray signature = "X-Signature=SECRET-SIG";

} // namespace

class tst_CrashReportUploader : public QObject {
    Q_OBJECT
private:
    SupportUploadFixture m_fixture;
    // Holds the dumps and is also the place where the "written" file would appear if a file URL
    // were ever followed.
    QTemporaryDir m_files;

    ServiceStandIn& standIn() { return m_fixture.standIn(); }

    // Uses one file name for every dump, so a second call replaces the first one's content. An
    // empty string comes back when the write fails.
    QString reportPath(const QByteArray& content)
    {
        const QString path = m_files.filePath("report.dmp");
        return writeFile(path, content) ? path : QString();
    }

    CrashReportUploader::CrashInfo info(const QString& path, const QString& uuid = "r-1") const
    {
        return {path, uuid, "2.0.19.3647", "alice@example.com", "It froze while sending"};
    }

    // Register answers with an upload URL on the stand-in; the upload and completion succeed.
    void scriptService(const QByteArray& scheme)
    {
        // The query goes only into the URL handed out. The scripts name the bare path, so the
        // signature has to be checked on the recorded target.
        const QByteArray url = m_fixture.baseUrl(scheme).toUtf8() + uploadPath + '?' + signature;
        standIn().script("POST", registerPath, ScriptedAnswer(200, "{\"url\": \"" + url + "\"}"));
        standIn().script("PUT", uploadPath, ScriptedAnswer(200));
        standIn().script("PUT", completePath, ScriptedAnswer(200, "{}"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_files.isValid());
        QVERIFY(m_fixture.start());
    }
    void cleanupTestCase() { m_fixture.stop(); }
    void init() { QVERIFY(m_fixture.reset()); }
    void cleanup() { m_fixture.cleanup(); }

    void registersUploadsAndCompletes_data()
    {
        QTest::addColumn<QByteArray>("scheme");
        QTest::addColumn<QByteArray>("content");
        // The pattern covers zero and high bytes and does not simply repeat every 256: byte 0 is
        // 0, while byte 256 is (33536 ^ 1) cut to 8 bits, which is 1. A body treated as text, or
        // with blocks swapped, would therefore differ.
        QByteArray binary(70000, Qt::Uninitialized);
        for (int i = 0; i < binary.size(); ++i)
            binary[i] = char((i * 131) ^ (i >> 8));
        QTest::newRow("http") << QByteArray("http") << binary;
        QTest::newRow("https") << QByteArray("https") << binary;
        QTest::newRow("empty report") << QByteArray("http") << QByteArray();
    }
    void registersUploadsAndCompletes()
    {
        QFETCH(QByteArray, scheme);
        QFETCH(QByteArray, content);
        // init has already built an engine for http; this replaces it with one for the row's
        // scheme. It must come before scriptService, because a reset leaves nothing scripted.
        QVERIFY(m_fixture.reset(scheme));
        scriptService(scheme);
        LogCapture log;

        CrashReportUploader uploader(m_fixture.services.get(), info(reportPath(content)));
        QSignalSpy finished(&uploader, &CrashReportUploader::finished);
        uploader.start();
        QVERIFY(SupportUploadFixture::waitFinished(finished));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first(), (QVariantList{0, QString()}));

        // Comparing the whole list checks three things together: the order of the steps, that none
        // is repeated, and that the query reaches storage unchanged.
        QCOMPARE(m_fixture.received(), (QList<QByteArray>{"POST " + registerPath, "PUT " + uploadPath + '?' + signature,
                                                           "PUT " + completePath}));
        const QJsonObject registration = SupportUploadFixture::jsonOf(m_fixture.receivedAt("POST", registerPath));
        // The description is the one field sent as base64; the others travel as plain text.
        QCOMPARE(registration, (QJsonObject{{"uuid", "r-1"},
                                            {"version", "2.0.19.3647"},
                                            {"userName", "alice@example.com"},
                                            {"description", QString(QByteArray("It froze while sending").toBase64())}}));
        const RecordedRequest upload = m_fixture.receivedAt("PUT", uploadPath);
        QCOMPARE(upload.scheme, scheme);
        // Comparing the sizes first makes a truncated body fail with two readable numbers.
        QCOMPARE(upload.body.size(), content.size());
        QVERIFY(upload.body == content);
        QVERIFY(m_fixture.receivedAt("PUT", completePath).body.isEmpty());
        QVERIFY2(SupportUploadFixture::engineLinesWith(log, "SECRET-SIG").isEmpty(),
                 qPrintable(SupportUploadFixture::engineLinesWith(log, "SECRET-SIG").join('\n')));
    }

    // Each step's failure ends the sequence there, once, with that step's code and text.
    void failingStepEndsOnce_data()
    {
        QTest::addColumn<QByteArray>("failingPath");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("requestsSent");
        // The last column counts the requests up to and including the failing one: 1 for the
        // registration, 2 for the upload, 3 for the completion. A higher count would mean the
        // sequence went on after the failure.
        QTest::newRow("register") << registerPath << 500 << int(QNetworkReply::InternalServerError) << 1;
        QTest::newRow("upload") << uploadPath << 403 << int(QNetworkReply::ContentAccessDenied) << 2;
        QTest::newRow("complete") << completePath << 404 << int(QNetworkReply::ContentNotFoundError) << 3;
    }
    void failingStepEndsOnce()
    {
        QFETCH(QByteArray, failingPath);
        QFETCH(int, status);
        QFETCH(int, error);
        QFETCH(int, requestsSent);
        // The failing answer is scripted first, so it is the one given.
        standIn().script(failingPath == registerPath ? "POST" : "PUT", failingPath, ScriptedAnswer(status, "{}"));
        scriptService("http");
        LogCapture log;

        CrashReportUploader uploader(m_fixture.services.get(), info(reportPath("dump")));
        QSignalSpy finished(&uploader, &CrashReportUploader::finished);
        uploader.start();
        QVERIFY(SupportUploadFixture::waitFinished(finished));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().at(0).toInt(), error);
        const QString text = finished.first().at(1).toString();
        QVERIFY(!text.isEmpty());
        // Qt's own texts for failed replies quote the request URL, so the text given to the caller
        // must be checked for the signature too.
        QVERIFY2(!text.contains("SECRET-SIG"), qPrintable(text));
        QCOMPARE(m_fixture.received().size(), requestsSent);
        QVERIFY(SupportUploadFixture::engineLinesWith(log, "SECRET-SIG").isEmpty());
    }

    // Local failures and unusable answers never reach storage; a local one sends nothing at all.
    void refusedBeforeTheUpload_data()
    {
        QTest::addColumn<bool>("fileExists");
        QTest::addColumn<QString>("uuid");
        QTest::addColumn<QByteArray>("registerAnswer");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("errorString");
        QTest::addColumn<int>("requestsSent");
        // Serves the rows that must fail before registering, so this URL is never contacted.
        const QByteArray ok = "{\"url\": \"http://127.0.0.1:1/x\"}";
        QTest::newRow("missing file") << false << "r-1" << ok << 11001 << "Could not open file" << 0;
        // As a path segment, ".." would make the completion URL point at the parent path, so the
        // id is refused before any request is made.
        QTest::newRow("id no path segment") << true << ".." << ok << int(QNetworkReply::ProtocolInvalidOperationError)
                                            << "Invalid crash report id" << 0;
        // Without a usable "url" value the upload URL is empty and so is its scheme, which is why
        // the expected text names an empty protocol. The truncated JSON of the next row ends the
        // same way.
        QTest::newRow("answer without url") << true << "r-1" << QByteArray("{}")
                                            << int(QNetworkReply::ProtocolUnknownError) << "Protocol \"\" is unknown"
                                            << 1;
        QTest::newRow("answer not JSON") << true << "r-1" << QByteArray("{\"url\": ")
                                         << int(QNetworkReply::ProtocolUnknownError) << "Protocol \"\" is unknown" << 1;
        // QNetworkAccessManager can carry out a PUT to a file URL by writing a local file. The
        // service's answer must not be able to cause that, hence the check that "written" does not
        // exist.
        QTest::newRow("local file url") << true << "r-1"
                                        << "{\"url\": \"file://" + m_files.filePath("written").toUtf8() + "\"}"
                                        << int(QNetworkReply::ProtocolUnknownError) << "Protocol \"file\" is unknown"
                                        << 1;
    }
    void refusedBeforeTheUpload()
    {
        QFETCH(bool, fileExists);
        QFETCH(QString, uuid);
        QFETCH(QByteArray, registerAnswer);
        QFETCH(int, error);
        QFETCH(QString, errorString);
        QFETCH(int, requestsSent);
        standIn().script("POST", registerPath, ScriptedAnswer(200, registerAnswer));
        const QString path = fileExists ? reportPath("dump") : m_files.filePath("absent.dmp");

        CrashReportUploader uploader(m_fixture.services.get(), info(path, uuid));
        uploader.start();
        // Connected only now: a failure found inside start is still heard.
        QSignalSpy finished(&uploader, &CrashReportUploader::finished);
        QVERIFY(SupportUploadFixture::waitFinished(finished));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first(), (QVariantList{error, errorString}));
        QCOMPARE(m_fixture.received().size(), requestsSent);
        QVERIFY(!QFile::exists(m_files.filePath("written")));
    }

    // Deleting the uploader has to cancel its running PUT: no signal may follow, and no completion
    // request may go out once storage answers.
    void deletedWhileUploadingStaysSilent()
    {
        scriptService("http");
        standIn().clearScripts();
        const QByteArray url = m_fixture.baseUrl("http").toUtf8() + uploadPath;
        standIn().script("POST", registerPath, ScriptedAnswer(200, "{\"url\": \"" + url + "\"}"));
        standIn().script("PUT", uploadPath, ScriptedAnswer(200).holdUntilReleased("upload"));

        auto* uploader = new CrashReportUploader(m_fixture.services.get(), info(reportPath("dump")));
        QSignalSpy finished(uploader, &CrashReportUploader::finished);
        uploader->start();
        // Two requests mean the registration was answered and the PUT has arrived. Its answer is
        // held, so the deletion is sure to happen in the middle of the upload.
        QVERIFY(standIn().waitForRequests(2, waitMs));
        delete uploader;
        standIn().release("upload");
        // Gives a late signal or a third request time to show up before the counts are compared.
        QTest::qWait(200);
        QCOMPARE(finished.size(), 0);
        QCOMPARE(m_fixture.received().size(), 2);
    }
};

QTEST_MAIN(tst_CrashReportUploader)
#include "tst_CrashReportUploader.moc"
