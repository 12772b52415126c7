#include "AuthenticatedRequestFixture.h"

#include "Networking/MTServices/K7CreateFolderRequest.h"
#include "Networking/MTServices/K7GetAssetRequest.h"
#include "Networking/MTServices/K7GetDestinationsRequest.h"
#include "Networking/MTServices/K7GetFileRequest.h"
#include "Networking/MTServices/K7GetFolderRequest.h"
#include "Networking/MTServices/K7GetProjectRequest.h"
#include "Networking/MTServices/K7ListFolderRequest.h"
#include "Networking/MTServices/K7ListProjectFoldersRequest.h"
#include "Networking/MTServices/K7ListProjectsRequest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

using namespace mtfixture;

namespace {

// Picks the class in create(). CreateFolder is the one kind here that posts; the others are sent
// with GET.
enum Kind { Destinations, Projects, ProjectFolders, Project, FolderContent, Folder, Asset, File, CreateFolder };

// Holds the arguments of all kinds side by side, so one column type serves each table; a kind
// ignores the fields it has no use for.
struct Call {
    int kind = Destinations;
    QString agency;
    QString id;
    QString search; // the folder name for CreateFolder
    // Left at 0 together with size by the calls that ask for a single item, which is how
    // requestAsSent() tells them from listings.
    int page = 0;
    int size = 0;
};

} // namespace

// Lets Call be a test data column. It must stand outside any namespace and before the first
// addColumn<Call>() or QFETCH.
Q_DECLARE_METATYPE(Call)

class tst_K7Requests : public QObject {
    Q_OBJECT
private:
    AuthenticatedRequestFixture m_fixture;

    ServiceStandIn& standIn() const { return *m_fixture.middleTier.standIn; }

    // The request deletes itself once finished, so the pointer must be started and waited for, not
    // deleted.
    K7Request* create(const Call& c) const
    {
        MTServices* s = m_fixture.services.get();
        switch (c.kind) {
        case Destinations: return new K7GetDestinationsRequest(s);
        case Projects: return new K7ListProjectsRequest(s, c.agency, c.search, c.page, c.size);
        case ProjectFolders: return new K7ListProjectFoldersRequest(s, c.agency, c.id, c.search, c.page, c.size);
        case Project: return new K7GetProjectRequest(s, c.agency, c.id);
        case FolderContent: return new K7ListFolderRequest(s, c.agency, c.id, c.search, c.page, c.size);
        case Folder: return new K7GetFolderRequest(s, c.agency, c.id);
        case Asset: return new K7GetAssetRequest(s, c.agency, c.id);
        case File: return new K7GetFileRequest(s, c.agency, c.id);
        // Reached by CreateFolder: the id is the parent folder and the search text becomes the new
        // folder's name.
        default: return new K7CreateFolderRequest(s, c.agency, c.id, c.search);
        }
    }

    static Call call(int kind, const QString& agency, const QString& id, const QString& search = QString(),
                     int page = 0, int size = 0)
    {
        return Call{kind, agency, id, search, page, size};
    }

    // Runs the request; the result is its one finished value.
    bool run(const Call& c, QVariantMap& result)
    {
        // Created afresh for each run, as the object is gone once run() has returned true.
        K7Request* request = create(c);
        QSignalSpy spy(request, &K7Request::finished);
        // A second finished signal counts as a failure just like a missing one, since callers
        // expect one result per request.
        if (!AuthenticatedRequestFixture::run(request, spy) || spy.size() != 1)
            return false;
        // toMap() gives an empty map for a value that is no map, so callers cannot tell that from
        // an empty answer.
        result = spy.first().at(0).value<QVariant>().toMap();
        return true;
    }

private slots:
    void initTestCase() { QVERIFY(m_fixture.start()); }
    void cleanupTestCase() { m_fixture.stop(); }
    void init() { m_fixture.reset(); }

    // The target as sent, the agency header, and what the middle tier understood of them.
    void requestAsSent_data()
    {
        QTest::addColumn<Call>("call");
        QTest::addColumn<QByteArray>("target");
        // Null and empty differ here: QByteArray() means the header is absent, QByteArray("") that
        // it is sent without a value.
        QTest::addColumn<QByteArray>("agency"); // null: no header
        QTest::addColumn<QString>("id");        // as the middle tier decodes it
        QTest::addColumn<QString>("q");

        // The call names an agency, but this request takes none, so the header must not appear.
        QTest::newRow("destinations, no agency") << call(Destinations, "agency-1", QString())
                                                 << QByteArray("/destinations/list") << QByteArray() << QString()
                                                 << QString();
        // A space in the query goes out as %20, not as a plus sign.
        QTest::newRow("projects, two words")
            << call(Projects, "agency-1", QString(), "two words", 0, 25)
            << QByteArray("/v2/transfers/kelbox/projects?page=0&size=25&q=two%20words") << QByteArray("agency-1")
            << QString() << QStringLiteral("two words");
        // Non-ASCII letters are encoded byte by byte from UTF-8: é becomes %C3%A9 and ü becomes
        // %C3%BC.
        QTest::newRow("projects, non-ASCII search")
            << call(Projects, "agency-1", QString(), QStringLiteral("Café Müller"), 1, 10)
            << QByteArray("/v2/transfers/kelbox/projects?page=1&size=10&q=Caf%C3%A9%20M%C3%BCller")
            << QByteArray("agency-1") << QString() << QStringLiteral("Café Müller");
        // Left as they are, "&size=1" would be read as a second size and "#" would cut off the
        // rest. Encoded, the whole text comes back as the one value of q.
        QTest::newRow("projects, search with delimiters")
            << call(Projects, "agency-1", QString(), "a&size=1#x+y/%", 0, 25)
            << QByteArray("/v2/transfers/kelbox/projects?page=0&size=25&q=a%26size%3D1%23x%2By%2F%25")
            << QByteArray("agency-1") << QString() << QStringLiteral("a&size=1#x+y/%");
        // An empty agency still sends its header and an empty search still sends "q=".
        QTest::newRow("projects, empty search and agency")
            << call(Projects, QString(), QString(), QString(), 0, 25)
            << QByteArray("/v2/transfers/kelbox/projects?page=0&size=25&q=") << QByteArray("") << QString()
            << QString();
        // With a bare slash the id would be two path segments, "proj" and "7"; %2F keeps it one.
        QTest::newRow("project folders, slash in the id")
            << call(ProjectFolders, "agency-2", "proj/7", QString(), 2, 10)
            << QByteArray("/v2/transfers/kelbox/projects/proj%2F7?page=2&size=10&q=") << QByteArray("agency-2")
            << QStringLiteral("proj/7") << QString();
        // An unencoded "?" would end the path inside the id and turn "x/metadata" into the query.
        QTest::newRow("project metadata, space, UTF-8 and ?")
            << call(Project, "agency-1", QStringLiteral("p é?x"))
            << QByteArray("/v2/transfers/kelbox/projects/p%20%C3%A9%3Fx/metadata") << QByteArray("agency-1")
            << QStringLiteral("p é?x") << QString();
        // "%2" is a place marker to QString::arg(), so a path filled in by several such calls
        // could swap it for another argument. The id must arrive intact, its "%" sent as %25.
        QTest::newRow("folder content, placeholder-like id")
            << call(FolderContent, "agency-1", "f%2", "x", 1, 5)
            << QByteArray("/v2/transfers/kelbox/folders/f%252?page=1&size=5&q=x") << QByteArray("agency-1")
            << QStringLiteral("f%2") << QStringLiteral("x");
        // The dots may stay as they are because the slashes are encoded: without separators the id
        // cannot lead out of the folders path.
        QTest::newRow("folder metadata, climbing id")
            << call(Folder, "agency-1", "../../users/me")
            << QByteArray("/v2/transfers/kelbox/folders/..%2F..%2Fusers%2Fme/metadata") << QByteArray("agency-1")
            << QStringLiteral("../../users/me") << QString();
        QTest::newRow("asset") << call(Asset, "agency-1", "asset-1") << QByteArray("/v2/transfers/kelbox/assets/asset-1")
                               << QByteArray("agency-1") << QStringLiteral("asset-1") << QString();
        QTest::newRow("file, # in the id") << call(File, "agency-1", "file#1")
                                           << QByteArray("/v2/transfers/kelbox/files/file%231")
                                           << QByteArray("agency-1") << QStringLiteral("file#1") << QString();
        // The line break is sent as %0D%0A inside the value, so the text after it does not become
        // a header of its own.
        QTest::newRow("agency with a line break")
            << call(Asset, "ag\r\nX-Injected: 1", "asset-1") << QByteArray("/v2/transfers/kelbox/assets/asset-1")
            << QByteArray("ag%0D%0AX-Injected: 1") << QStringLiteral("asset-1") << QString();
        // Unlike in the target, non-ASCII letters stay raw UTF-8 bytes in the header.
        QTest::newRow("non-ASCII agency") << call(Asset, QStringLiteral("agence-é"), "asset-1")
                                          << QByteArray("/v2/transfers/kelbox/assets/asset-1")
                                          << QStringLiteral("agence-é").toUtf8() << QStringLiteral("asset-1") << QString();
    }
    void requestAsSent()
    {
        QFETCH(Call, call);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, agency);
        QFETCH(QString, id);
        QFETCH(QString, q);
        QVariantMap result;
        QVERIFY(run(call, result));
        const RecordedRequest got = m_fixture.onlyRequest();
        QCOMPARE(got.method, QByteArray("GET"));
        QCOMPARE(got.target, target);
        QCOMPARE(got.header("Content-Type"), QByteArray("application/json;charset=UTF-8"));
        QVERIFY(got.body.isEmpty());
        QVERIFY(!got.hasHeader("X-Injected"));
        // isNull() and not isEmpty(): the row with an empty agency expects the header to be there.
        QCOMPARE(got.hasHeader("x-k7-agency"), !agency.isNull());
        QCOMPARE(got.header("x-k7-agency"), agency);
        // This answer is a plain list without the agency or id to compare, so the checks end here.
        if (call.kind == Destinations) {
            QVERIFY(result.contains("destinations"));
            return;
        }
        // The stand-in's HTTP library percent-decodes header values.
        QCOMPARE(result.value("agency").toString(), QUrl::fromPercentEncoding(agency));
        QCOMPARE(result.value("id").toString(), id);
        // Calls for a single item have page and size 0 and no query, so there is nothing of this
        // to compare.
        if (call.page || call.size || call.kind == Projects) {
            QCOMPARE(result.value("q").toString(), q);
            QCOMPARE(result.value("page").toInt(), call.page);
            QCOMPARE(result.value("size").toInt(), call.size);
        }
    }

    void createFolder()
    {
        QVariantMap result;
        // The parent id has a slash on purpose: it travels in the JSON body and not in the path,
        // so it must stay unencoded.
        QVERIFY(run(call(CreateFolder, "agency-1", "parent/1", QStringLiteral("Rushes été")), result));
        const RecordedRequest got = m_fixture.onlyRequest();
        QCOMPARE(got.method + ' ' + got.target, QByteArray("POST /v2/transfers/kelbox/folders"));
        QCOMPARE(got.header("x-k7-agency"), QByteArray("agency-1"));
        QVERIFY(sameJson(got.body, QStringLiteral(R"({"name":"Rushes été","parentId":"parent/1"})").toUtf8()));
        QVERIFY(result.value("id").toString().startsWith("folder-"));
        QCOMPARE(result.value("parentId").toString(), QStringLiteral("parent/1"));
    }

    void failedAnswers_data()
    {
        QTest::addColumn<Call>("call");
        // The path without its query, which is what a script is registered under: the "projects
        // 500" call sends page, size and q as well.
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("status"); // -1: the connection drops
        QTest::addColumn<QByteArray>("body");
        // A QNetworkReply error code; 0 is free to mean success because it is the value of
        // NoError.
        QTest::addColumn<int>("error"); // 0: success with an empty map
        QTest::newRow("folder 404") << call(Folder, "agency-1", "gone") << QByteArray("/v2/transfers/kelbox/folders/gone/metadata")
                                    << 404 << QByteArray("{\"message\":\"no\"}") << int(QNetworkReply::ContentNotFoundError);
        QTest::newRow("projects 500") << call(Projects, "agency-1", QString(), "x", 0, 5)
                                      << QByteArray("/v2/transfers/kelbox/projects") << 500 << QByteArray()
                                      << int(QNetworkReply::InternalServerError);
        QTest::newRow("create folder 403") << call(CreateFolder, "agency-1", "p", "n")
                                           << QByteArray("/v2/transfers/kelbox/folders") << 403 << QByteArray("{}")
                                           << int(QNetworkReply::ContentAccessDenied);
        QTest::newRow("asset, connection lost") << call(Asset, "agency-1", "a") << QByteArray("/v2/transfers/kelbox/assets/a")
                                                << -1 << QByteArray() << int(QNetworkReply::RemoteHostClosedError);
        // An unreadable body with status 200 gives an empty map and no error entry, so a caller
        // sees it as an answer without content.
        QTest::newRow("file, not JSON") << call(File, "agency-1", "f") << QByteArray("/v2/transfers/kelbox/files/f")
                                        << 200 << QByteArray("<html>") << 0;
    }
    void failedAnswers()
    {
        QFETCH(Call, call);
        QFETCH(QByteArray, path);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, error);
        const QByteArray method = call.kind == CreateFolder ? "POST" : "GET";
        standIn().script(method, path, status < 0 ? ScriptedAnswer().drop() : ScriptedAnswer(status, body));
        QVariantMap result;
        QVERIFY(run(call, result));
        if (!error) {
            QVERIFY(result.isEmpty());
            return;
        }
        // Just "error" and "errorString": nothing of the failed answer's body, such as the
        // "message" of the 404 row, may be mixed in.
        QCOMPARE(result.size(), 2);
        // The type is part of the check, as toInt() below would also accept a signed number or a
        // numeric string.
        QCOMPARE(int(result.value("error").userType()), int(QMetaType::UInt));
        QCOMPARE(result.value("error").toInt(), error);
        QVERIFY(!result.value("errorString").toString().isEmpty());
    }

    // 401 is no result: the request waits for a new sign-in and is sent again.
    void unauthorisedIsResentAfterSignIn()
    {
        // Answers 401 a single time, so the resent request reaches the route and gets a real
        // result.
        standIn().script("GET", "/v2/transfers/kelbox/folders/f1/metadata", ScriptedAnswer(401).once());
        // The sign-in must succeed and hand out a token for the waiting request to be sent again.
        standIn().script("POST", "/login",
                         ScriptedAnswer(200, R"({"userId":"alice@example.com"})").header("x-auth-token", "token-1"));
        QVariantMap result;
        // run() also checks that finished came once, so the 401 itself was not reported as a
        // result.
        QVERIFY(run(call(Folder, "agency-1", "f1"), result));
        QVERIFY(!result.contains("error"));
        QCOMPARE(result.value("id").toString(), QStringLiteral("f1"));
        QStringList lines;
        for (const RecordedRequest& got : standIn().requests())
            lines.append(QString::fromUtf8(got.method + ' ' + got.path()));
        // The order matters as much as the number: the repeat may only follow the sign-in.
        QCOMPARE(lines, QStringList({"GET /v2/transfers/kelbox/folders/f1/metadata", "POST /login",
                                     "GET /v2/transfers/kelbox/folders/f1/metadata"}));
    }

    // An empty, "." or ".." id would name another resource once Qt and the server have read the
    // path: such a request is never sent and ends with an error.
    void idsThatAreNoSegmentAreNeverSent_data()
    {
        // The rows mix metadata, listing, asset and file requests, as each builds its path from an
        // id.
        QTest::addColumn<Call>("call");
        QTest::newRow("empty project") << call(Project, "agency-1", QString());
        QTest::newRow("dot folder") << call(Folder, "agency-1", ".");
        QTest::newRow("dot-dot asset") << call(Asset, "agency-1", "..");
        QTest::newRow("dot-dot folder content") << call(FolderContent, "agency-1", "..", "x", 0, 5);
        QTest::newRow("empty project folders") << call(ProjectFolders, "agency-1", QString(), "x", 0, 5);
        QTest::newRow("dot file") << call(File, "agency-1", ".");
    }
    void idsThatAreNoSegmentAreNeverSent()
    {
        QFETCH(Call, call);
        QVariantMap refused;
        QVERIFY(run(call, refused));
        // The refusal has the same shape as a network failure, so callers handle both in one way,
        // though no reply from a server is behind it.
        QCOMPARE(refused.value("error").toInt(), int(QNetworkReply::ProtocolInvalidOperationError));
        QVERIFY(!refused.value("errorString").toString().isEmpty());
        QVariantMap result;
        // Spelled out as Call{...} because the fetched variable "call" hides the helper function
        // of that name here.
        QVERIFY(run(Call{Destinations, {}, {}, {}, 0, 0}, result));
        // A refused request that had gone out after all would make two recorded requests, and
        // onlyRequest() would then return an empty record.
        QCOMPARE(m_fixture.onlyRequest().target, QByteArray("/destinations/list"));
    }
};

// No GUI is needed, only the event loop in which replies arrive and finished requests are deleted.
QTEST_GUILESS_MAIN(tst_K7Requests)
#include "tst_K7Requests.moc"
