#include "MiddleTierFixture.h"

#include "Networking/MTServices/AuthSourcesListRequest.h"
#include "Networking/MTServices/CheckUpdateRequest.h"
#include "Networking/MTServices/CompleteRegisterCrashReport.h"
#include "Networking/MTServices/CountryListRequest.h"
#include "Networking/MTServices/CreateHeadlessUpdateSubscription.h"
#include "Networking/MTServices/FetchEnvironmentRequest.h"
#include "Networking/MTServices/PingRequest.h"
#include "Networking/MTServices/RegisterCrashReport.h"
#include "Networking/MTServices/VersionNumber.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>

using namespace mtfixture;

namespace {

// 32 hex digits, the length of an MD5 digest. It is used for building answers, for the expected
// result, and as the text that the bad-checksum rows replace.
const QByteArray md5Checksum = "0123456789abcdef0123456789abcdef";

// The acceptance rule without a network exchange.
class AcceptanceProbe : public CheckUpdateRequest {
public:
    // Works without a network manager because the probe is never started.
    AcceptanceProbe()
        : CheckUpdateRequest(nullptr, false)
    {
    }
    // Hands the parsed answer straight to the inherited rule and returns its verdict.
    bool accepts(const QJsonObject& answer) { return prepareUpdateDownload(answer); }
};

// Joins the answer as text and escapes nothing, so version and branch must not contain quotes or
// backslashes. The default branch is the one the acceptance rule takes. Tests derive faulty
// answers by replacing quoted keys or the checksum in this exact text.
QByteArray updateAnswer(const QByteArray& version, const QByteArray& branch = "HalvorenProd")
{
    return "{\"version\": \"" + version + "\", \"branch\": \"" + branch
        + "\", \"url\": \"https://packages.test/Halvoren-" + version + ".upk\", \"totalBytes\": 5000, \"checksum\": \""
        + md5Checksum + "\"}";
}

} // namespace

class tst_MTRequests : public QObject {
    Q_OBJECT
private:
    MiddleTierFixture m_fixture;
    // Registered once for the whole run. As a member it keeps the directory on disk until the test
    // object is destroyed.
    QTemporaryDir m_resources;
    StandInEngine m_engine;

    QNetworkAccessManager* manager() const { return m_engine.manager(); }
    RecordedRequest onlyRequest() const { return m_fixture.onlyRequest(); }

    // The environment name matters for the update check, which need not use the scheme given here:
    // with "mtbuild" it goes out over https even when this is called with http.
    bool makeEngine(const QByteArray& scheme, const QString& envName = QStringLiteral("mtbuild"))
    {
        return m_engine.create(m_fixture.baseUrl(scheme), envName);
    }

    // Shared table for tests that differ only in the scheme. It is not a slot, so QtTest does not
    // run it as a test.
    static void schemes()
    {
        QTest::addColumn<QByteArray>("scheme");
        QTest::newRow("http") << QByteArray("http");
        QTest::newRow("https") << QByteArray("https");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_fixture.start());
        QVERIFY(m_resources.isValid());
        QVERIFY(m_fixture.registerBuiltInEnvironments(m_resources));
    }
    void cleanupTestCase()
    {
        m_engine.reset();
        m_fixture.stop();
    }
    // The engine is not made here, because its scheme is a column that only the test function can
    // fetch.
    void init() { m_fixture.reset(); }
    void cleanup() { m_engine.reset(); }

    void fetchEnvironment_data()
    {
        QTest::addColumn<QByteArray>("scheme");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("empty");
        QTest::addColumn<bool>("parseErrorLine");
        // Three rows for each scheme, six in all.
        for (const QByteArray& scheme : {QByteArray("http"), QByteArray("https")}) {
            QTest::addRow("%s object", scheme.constData()) << scheme << 200 << QByteArray("{\"XMPP\":\"x.test\"}") << false << false;
            // A cut-off object gives an empty result and one line in the log, so the failure is
            // not silent.
            QTest::addRow("%s invalid JSON", scheme.constData()) << scheme << 200 << QByteArray("{\"XMPP\":") << true << true;
            // The body is valid here, so an empty result shows that the status alone is enough to
            // discard it.
            QTest::addRow("%s error status", scheme.constData()) << scheme << 503 << QByteArray("{\"XMPP\":\"x.test\"}") << true << false;
        }
    }
    void fetchEnvironment()
    {
        QFETCH(QByteArray, scheme);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, empty);
        QFETCH(bool, parseErrorLine);
        QVERIFY(makeEngine(scheme));
        m_fixture.routes.setAnswer("GET", "/config", status, body);
        // Has to exist before the request starts, or the parse error line would be missed.
        LogCapture log;
        auto* request = new FetchEnvironmentRequest(manager());
        QSignalSpy spy(request, &FetchEnvironmentRequest::finished);
        request->start();
        QVERIFY(spy.wait(waitMs));
        const QJsonObject config = spy.first().at(0).toJsonObject();
        QCOMPARE(config.isEmpty(), empty);
        if (!empty)
            QCOMPARE(config.value("XMPP").toString(), QString("x.test"));
        // Narrows in two steps, first to the lines about the configuration, then to those with a
        // JSON error, so unrelated log lines cannot spoil the count. Exactly one line is expected
        // for the broken body and none for the others.
        QCOMPARE(log.matching(QStringLiteral("Config: ")).filter(": json error,").size(), parseErrorLine ? 1 : 0);
        const RecordedRequest got = onlyRequest();
        QCOMPARE(got.method + ' ' + got.target, QByteArray("GET /config"));
        QCOMPARE(got.scheme, scheme);
        QVERIFY(got.body.isEmpty());
    }

    void authSources_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // Holds Qt's type number of the result, since the shape of the answer is what the rows
        // differ in.
        QTest::addColumn<int>("type");
        QTest::newRow("list") << 200 << QByteArray("[{\"_id\":\"s1\",\"name\":\"A\",\"allowLogin\":true}]")
                              << int(QMetaType::QVariantList);
        // An object is passed on as a map and not refused, so receivers have to check the type
        // themselves.
        QTest::newRow("object instead of a list") << 200 << QByteArray("{\"_id\":\"s1\"}") << int(QMetaType::QVariantMap);
        // UnknownType is an invalid QVariant: a failed request delivers no value at all, not an
        // empty list.
        QTest::newRow("503 empty") << 503 << QByteArray() << int(QMetaType::UnknownType);
    }
    void authSources()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, type);
        QVERIFY(makeEngine("https"));
        // A list from an earlier answer must not survive a failed one.
        m_fixture.routes.setAnswer("GET", "/login/sources", 200, "[{\"_id\":\"old\"}]");
        // Fills the stored list with the entry "old" first. Without this exchange the failing row
        // would also pass if a failure left the stored value untouched.
        auto* first = new AuthSourcesListRequest(manager());
        QSignalSpy firstSpy(first, &AuthSourcesListRequest::finished);
        first->start();
        QVERIFY(firstSpy.wait(waitMs));

        m_fixture.routes.setAnswer("GET", "/login/sources", status, body);
        auto* request = new AuthSourcesListRequest(manager());
        QSignalSpy spy(request, &AuthSourcesListRequest::finished);
        request->start();
        QVERIFY(spy.wait(waitMs));
        const QVariant result = spy.first().at(0).value<QVariant>();
        QCOMPARE(int(result.userType()), type);
        // The static copy must equal what was just delivered; in the 503 row both are invalid.
        QCOMPARE(AuthSourcesListRequest::sources(), result);
        if (type == QMetaType::QVariantList)
            QCOMPARE(result.toList().first().toMap().value("_id").toString(), QString("s1"));
        // Two requests were recorded by now, so the last one is looked at rather than the only
        // one.
        QCOMPARE(m_fixture.standIn->requests().last().target, QByteArray("/login/sources"));
    }

    void countryList_data()
    {
        QTest::addColumn<QByteArray>("scheme");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("list");
        for (const QByteArray& scheme : {QByteArray("http"), QByteArray("https")}) {
            QTest::addRow("%s list", scheme.constData())
                << scheme << 200 << QByteArray("{\"options\":[{\"value\":\"DE\",\"description\":\"Germany\"}]}") << true;
            // Status 200, but the options are no list. The request reports this with the same text
            // as a network failure.
            QTest::addRow("%s options object", scheme.constData()) << scheme << 200 << QByteArray("{\"options\":{\"value\":\"DE\"}}") << false;
            // The body would be a valid, empty list; the error status must still win.
            QTest::addRow("%s error", scheme.constData()) << scheme << 500 << QByteArray("{\"options\":[]}") << false;
        }
    }
    void countryList()
    {
        QFETCH(QByteArray, scheme);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, list);
        QVERIFY(makeEngine(scheme));
        m_fixture.routes.setAnswer("GET", "/options/countries", status, body);
        auto* request = new CountryListRequest(manager());
        QSignalSpy spy(request, &CountryListRequest::finished);
        request->start();
        QVERIFY(spy.wait(waitMs));
        const QVariant result = spy.first().at(0).value<QVariant>();
        // The first entry is read back by its code, which shows that the entries arrive as maps
        // with their keys kept.
        if (list)
            QCOMPARE(result.toList().first().toMap().value("value").toString(), QString("DE"));
        else
            QCOMPARE(result, QVariant(QStringLiteral("network error")));
        QCOMPARE(onlyRequest().target, QByteArray("/options/countries"));
    }

    void ping_data() { schemes(); }
    void ping()
    {
        QFETCH(QByteArray, scheme);
        QVERIFY(makeEngine(scheme));
        // No answer is set in this test; the one the fixture provides by default is used.
        auto* request = new PingRequest(manager());
        QSignalSpy spy(request, &PingRequest::finished);
        request->start();
        QVERIFY(spy.wait(waitMs));
        QCOMPARE(spy.first().at(0).toInt(), 0);
        QCOMPARE(spy.first().at(1).toString(), QString());
        const RecordedRequest got = onlyRequest();
        QCOMPARE(got.method + ' ' + got.target, QByteArray("HEAD /info"));
        // The header is expected although a HEAD request has no body to describe.
        QCOMPARE(got.header("Content-Type"), QByteArray("application/json;charset=UTF-8"));
    }

    // The columns "less" and "equal" are separate so that the third case, greater, can be written
    // as false in both.
    void versionOrder_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("less");
        QTest::addColumn<bool>("equal");
        QTest::newRow("last part") << "2.0.19.3647" << "2.0.19.3648" << true << false;
        // As text, "2.0.10" would sort before "2.0.9"; as numbers, 10 is greater than 9.
        QTest::newRow("numeric, not textual") << "2.0.9" << "2.0.10" << true << false;
        // Parts are not filled up with zeros: when all shared parts are equal, the version with
        // fewer parts is the smaller one.
        QTest::newRow("shorter prefix") << "2.0.19" << "2.0.19.0" << true << false;
        QTest::newRow("same") << "2.0.19.3647" << "2.0.19.3647" << false << true;
        // The first differing part decides, 10 against 9, however many parts follow.
        QTest::newRow("greater") << "10" << "9.9.9" << false << false;
        // One unreadable part voids the whole version. What is left is empty and so smaller than
        // even "0".
        QTest::newRow("unreadable is empty") << "2.0.x" << "0" << true << false;
        // The gap between the two dots makes "1..2" unreadable, hence equal to the empty version.
        QTest::newRow("empty equals unreadable") << "" << "1..2" << false << true;
    }
    void versionOrder()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, less);
        QFETCH(bool, equal);
        QCOMPARE(VersionNumber(a) < VersionNumber(b), less);
        QCOMPARE(VersionNumber(a) == VersionNumber(b), equal);
    }

    void acceptanceRule_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("accepted");
        // Measured against 2.0.19.3647, the version the client also names in its User-Agent. The
        // last entry counts as newer only because it has one part more, the same rule as in
        // versionOrder().
        for (const char* version : {"2.0.19.3648", "2.0.20", "2.1", "10", "2.0.19.3647.0"})
            QTest::addRow("newer %s", version) << updateAnswer(version) << true;
        // The same version is refused as well as older ones. "2.0.19.x" and the empty text count
        // as empty versions and so are never newer.
        for (const char* version : {"2.0.19.3647", "2.0.19", "2.0.18.9999", "1.9", "2.0.19.x", ""})
            QTest::addRow("not newer '%s'", version) << updateAnswer(version) << false;
        QTest::newRow("version missing")
            << QByteArray("{\"branch\":\"HalvorenProd\",\"url\":\"u\",\"totalBytes\":5000,\"checksum\":\"" + md5Checksum + "\"}")
            << false;
        // The version is newer in this row and the next, so only the branch can be the reason for
        // the refusal. The comparison is exact, including case.
        QTest::newRow("other branch") << updateAnswer("2.1", "HalvorenPreprod") << false;
        QTest::newRow("branch differs in case") << updateAnswer("2.1", "halvorenprod") << false;
        QByteArray noUrl = updateAnswer("2.1");
        // Renames the key with its quotes, which keeps the JSON valid: the refusal comes from the
        // missing key and not from a parse error.
        noUrl.replace("\"url\"", "\"link\"");
        QTest::newRow("url missing") << noUrl << false;
        QByteArray noSize = updateAnswer("2.1");
        noSize.replace("\"totalBytes\"", "\"size\"");
        QTest::newRow("totalBytes missing") << noSize << false;
        // Nothing is offered that the download cannot check.
        QByteArray nullChecksum = updateAnswer("2.1");
        // The quotes are replaced too, so the value becomes a JSON null and not the text "null".
        nullChecksum.replace("\"" + md5Checksum + "\"", "null");
        QTest::newRow("checksum null") << nullChecksum << false;
        QByteArray badChecksum = updateAnswer("2.1");
        // Here the quotes stay, so the value is a string of the right type with content that is
        // not a digest.
        badChecksum.replace(md5Checksum, "not-a-digest");
        QTest::newRow("checksum not hex") << badChecksum << false;
        QByteArray sha256 = updateAnswer("2.1");
        // 64 digits are the length of SHA-256. The row also shows that upper-case hex digits are
        // accepted.
        sha256.replace(md5Checksum, QByteArray(64, 'A'));
        QTest::newRow("SHA-256 checksum") << sha256 << true;
    }
    void acceptanceRule()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, accepted);
        AcceptanceProbe probe;
        QCOMPARE(probe.accepts(QJsonDocument::fromJson(answer).object()), accepted);
    }

    void checkUpdate_data()
    {
        // The column "code" holds 202 for an update, 304 for none, and otherwise the number of a
        // network error.
        QTest::addColumn<bool>("headless");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("update") << false << 200 << updateAnswer("2.0.20") << 202 << "2.0.20";
        QTest::newRow("headless update") << true << 200 << updateAnswer("2.0.20") << 202 << "2.0.20";
        QTest::newRow("no update") << false << 200 << updateAnswer("2.0.19.3647") << 304 << "no updates";
        // A body that cannot be parsed is not reported as an error; the caller learns only that
        // there is no update.
        QTest::newRow("not JSON") << false << 200 << QByteArray("<html>") << 304 << "no updates";
        // The expected code is Qt's error number, 401, not the HTTP status. The text is left empty
        // because the test asks only that some text is there.
        QTest::newRow("server error") << false << 500 << updateAnswer("2.0.20") << int(QNetworkReply::InternalServerError)
                                      << QString();
        // 405 is error code 202, which would read as an update.
        QTest::newRow("error code 202") << false << 405 << updateAnswer("2.0.20") << int(QNetworkReply::UnknownContentError)
                                        << QString();
    }
    void checkUpdate()
    {
        QFETCH(bool, headless);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        QFETCH(QString, text);
        QVERIFY(makeEngine("http"));
        // The two flavours ask different paths, so a mix-up would miss the answer set here.
        const QByteArray path = headless ? "/update/win/exe_headless" : "/update/win/upk";
        m_fixture.routes.setAnswer("GET", path, status, body);
        CheckUpdateRequest* request
            = headless ? m_engine->createHeadlessCheckUpdateRequest() : m_engine->createCheckUpdateRequest();
        // The signal has two overloads, and each needs a spy of its own. Both must be emitted once
        // per check with the same code.
        QSignalSpy textSpy(request, QOverload<int, QString>::of(&CheckUpdateRequest::finished));
        QSignalSpy mapSpy(request, QOverload<int, QVariantMap>::of(&CheckUpdateRequest::finished));
        request->start();
        // Waiting for the map form alone is enough as long as the text form is emitted in the same
        // completion; the size checks below would reveal a change.
        QVERIFY(mapSpy.wait(waitMs));
        QCOMPARE(textSpy.size(), 1);
        QCOMPARE(mapSpy.size(), 1);
        QCOMPARE(textSpy.first().at(0).toInt(), code);
        QCOMPARE(mapSpy.first().at(0).toInt(), code);
        if (code == 202) {
            QCOMPARE(textSpy.first().at(1).toString(), text);
            const QVariantMap map = mapSpy.first().at(1).toMap();
            QCOMPARE(map.value("checksum").toString(), QString::fromLatin1(md5Checksum));
            QCOMPARE(map.value("totalBytes").toInt(), 5000);
        } else {
            // Without an update the map must be empty, so a receiver cannot start a download from
            // leftovers.
            QVERIFY(mapSpy.first().at(1).toMap().isEmpty());
            if (code == 304)
                QCOMPARE(textSpy.first().at(1).toString(), text);
            else
                QVERIFY(!textSpy.first().at(1).toString().isEmpty());
        }
        const RecordedRequest got = onlyRequest();
        // The engine was made with http, yet the update check must arrive over https.
        QCOMPARE(got.scheme, QByteArray("https"));
        QCOMPARE(got.method + ' ' + got.target, "GET " + path);
        QCOMPARE(got.header("User-Agent"), QByteArray("HVDA_HalvorenProd/2.0.19.3647"));
    }

    // The counterpart of checkUpdate(): the same answer that is accepted over https must lead to
    // an error here.
    void updateAnswerOverPlainHttpIsRefused()
    {
        // The build's own middle tier answers, but without TLS.
        QVERIFY(makeEngine("http", QStringLiteral("mtplain")));
        m_fixture.routes.setAnswer("GET", "/update/win/upk", 200, updateAnswer("2.0.20"));
        CheckUpdateRequest* request = m_engine->createCheckUpdateRequest();
        QSignalSpy textSpy(request, QOverload<int, QString>::of(&CheckUpdateRequest::finished));
        QSignalSpy mapSpy(request, QOverload<int, QVariantMap>::of(&CheckUpdateRequest::finished));
        request->start();
        QVERIFY(mapSpy.wait(waitMs));
        // The request does go out over http, so it is the answer that is refused and not the
        // sending.
        QCOMPARE(onlyRequest().scheme, QByteArray("http"));
        QCOMPARE(textSpy.first().at(0).toInt(), int(QNetworkReply::ProtocolFailure));
        QCOMPARE(mapSpy.first().at(0).toInt(), int(QNetworkReply::ProtocolFailure));
        // No url or checksum may reach a receiver from such an answer.
        QVERIFY(mapSpy.first().at(1).toMap().isEmpty());
    }

    void updateSubscription_data()
    {
        QTest::addColumn<QByteArray>("scheme");
        QTest::addColumn<int>("status");
        QTest::newRow("http ok") << QByteArray("http") << 200;
        // Status 201 is a success like 200; the test expects true for anything below 300.
        QTest::newRow("https ok") << QByteArray("https") << 201;
        QTest::newRow("https refused") << QByteArray("https") << 400;
    }
    void updateSubscription()
    {
        QFETCH(QByteArray, scheme);
        QFETCH(int, status);
        QVERIFY(makeEngine(scheme));
        m_fixture.routes.setAnswer("POST", "/headless/createUpdateSubscription", status, "{}");
        CreateHeadlessUpdateSubscription* request
            = m_engine->createHeadlessUpdateSubscription(QString::fromUtf8("j\xc3\xb6rg@example.test"));
        QSignalSpy spy(request, &CreateHeadlessUpdateSubscription::finished);
        request->start();
        QVERIFY(spy.wait(waitMs));
        QCOMPARE(spy.first().at(0).toBool(), status < 300);
        const RecordedRequest got = onlyRequest();
        QCOMPARE(got.scheme, scheme);
        QCOMPARE(got.method + ' ' + got.target, QByteArray("POST /headless/createUpdateSubscription"));
        QCOMPARE(got.body, QByteArray("{\"email\":\"j\xc3\xb6rg@example.test\"}"));
        QCOMPARE(got.header("Content-Type"), QByteArray("application/json;charset=UTF-8"));
    }

    void registerCrashReport_data()
    {
        QTest::addColumn<QByteArray>("scheme");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("userName");
        QTest::addColumn<QByteArray>("body");
        // The literal is split after \x96 because a hex escape takes in all hex digits that
        // follow, and "ff" would be read as part of it. The body is compared byte for byte: its
        // keys stand in alphabetical order, as QJsonObject writes them, and the description is the
        // Base64 form of its UTF-8 bytes.
        QTest::newRow("http all fields")
            << QByteArray("http") << QString::fromUtf8("Absturz beim \xc3\x96""ffnen") << QString("alice")
            << QByteArray("{\"description\":\"" + QByteArray("Absturz beim \xc3\x96""ffnen").toBase64()
                          + "\",\"userName\":\"alice\",\"uuid\":\"0f3c-77\",\"version\":\"2.0.19.3647\"}");
        // Empty fields are left out of the body and not sent as empty strings.
        QTest::newRow("https only uuid and version")
            << QByteArray("https") << QString() << QString()
            << QByteArray("{\"uuid\":\"0f3c-77\",\"version\":\"2.0.19.3647\"}");
    }
    void registerCrashReport()
    {
        QFETCH(QByteArray, scheme);
        QFETCH(QString, description);
        QFETCH(QString, userName);
        QFETCH(QByteArray, body);
        QVERIFY(makeEngine(scheme));
        auto* request = new RegisterCrashReport(manager(), "0f3c-77", "2.0.19.3647", description, userName);
        QSignalSpy spy(request, &RegisterCrashReport::finished);
        request->start();
        QVERIFY(spy.wait(waitMs));
        // No answer is set in this test, so this address is the one in the fixture's default
        // answer.
        QCOMPARE(spy.first().at(0).toUrl(),
                 QUrl("https://storage.standin.test/crashReports/0f3c-77?X-Amz-Signature=standin"));
        QCOMPARE(spy.first().at(1).toInt(), 0);
        QCOMPARE(spy.first().at(2).toString(), QString());
        const RecordedRequest got = onlyRequest();
        QCOMPARE(got.method + ' ' + got.target, QByteArray("POST /v2/crashReports"));
        QCOMPARE(got.body, body);
    }

    void registerCrashReportAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("error");
        // A success without an address is not turned into an error: the code is 0 and the url
        // empty, so receivers have to check the url as well.
        QTest::newRow("no url") << 200 << QByteArray("{}") << 0;
        // The body does contain an address, but after an error status it must not be passed on.
        QTest::newRow("error") << 503 << QByteArray("{\"url\":\"https://x.test/u\"}")
                               << int(QNetworkReply::ServiceUnavailableError);
    }
    void registerCrashReportAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, error);
        QVERIFY(makeEngine("http"));
        m_fixture.routes.setAnswer("POST", "/v2/crashReports", status, body);
        auto* request = new RegisterCrashReport(manager(), "u1", "2.0.19.3647", QString(), QString());
        QSignalSpy spy(request, &RegisterCrashReport::finished);
        request->start();
        QVERIFY(spy.wait(waitMs));
        QVERIFY(spy.first().at(0).toUrl().isEmpty());
        QCOMPARE(spy.first().at(1).toInt(), error);
        // The text is empty exactly when the code is 0.
        QCOMPARE(spy.first().at(2).toString().isEmpty(), error == 0);
    }

    void completeRegisterCrashReport_data()
    {
        QTest::addColumn<QByteArray>("scheme");
        QTest::addColumn<QString>("uuid");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::newRow("http") << QByteArray("http") << "0f3c-77" << QByteArray("/v2/crashReports/0f3c-77") << 200;
        QTest::newRow("https failing") << QByteArray("https") << "0f3c-77" << QByteArray("/v2/crashReports/0f3c-77") << 404;
        // An id from disk stays one path segment.
        QTest::newRow("separators stay in the segment")
            << QByteArray("http") << "../a?b#c" << QByteArray("/v2/crashReports/..%2Fa%3Fb%23c") << 200;
    }
    void completeRegisterCrashReport()
    {
        QFETCH(QByteArray, scheme);
        QFETCH(QString, uuid);
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        QVERIFY(makeEngine(scheme));
        // The script is keyed by the encoded target, so a request with a different encoding would
        // not find it.
        m_fixture.standIn->script("PUT", target, ScriptedAnswer(status, "{}"));
        auto* request = new CompleteRegisterCrashReport(manager(), uuid);
        QSignalSpy spy(request, &CompleteRegisterCrashReport::finished);
        request->start();
        QVERIFY(spy.wait(waitMs));
        // Status 404 becomes ContentNotFoundError; the table has no other failing status, so a new
        // one needs its own expected code here.
        QCOMPARE(spy.first().at(0).toInt(), status == 200 ? 0 : int(QNetworkReply::ContentNotFoundError));
        QCOMPARE(spy.first().at(1).toString().isEmpty(), status == 200);
        const RecordedRequest got = onlyRequest();
        QCOMPARE(got.scheme, scheme);
        QCOMPARE(got.method + ' ' + got.target, "PUT " + target);
        QVERIFY(got.body.isEmpty());
    }

    // Encoding does not help with "..", which has no character to encode and would still mean the
    // parent path. Such an id has to be refused before anything is sent.
    void completeRegisterCrashReportRefusesDotSegments()
    {
        QVERIFY(makeEngine("http"));
        auto* request = new CompleteRegisterCrashReport(manager(), "..");
        request->start();
        QTest::qWait(50);
        QVERIFY(m_fixture.standIn->requests().isEmpty());
        // The test deletes the request itself, so a refused start() must leave the object alive.
        delete request;
    }
};

QTEST_GUILESS_MAIN(tst_MTRequests)
#include "tst_MTRequests.moc"
