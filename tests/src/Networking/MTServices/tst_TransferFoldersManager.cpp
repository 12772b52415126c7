#include "AuthenticatedRequestFixture.h"

#include "Networking/MTServices/K7FolderCreation.h"
#include "Networking/TransferClient/TransferFoldersManager.h"
#include "Xhr/Transfers/Upload.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

#include <memory>

using namespace mtfixture;

namespace {

// A project upload from /send/Set whose folder "known" exists on K7 already.
std::unique_ptr<Upload> makeProjectUpload()
{
    auto upload = std::make_unique<Upload>();
    upload->setK7Type(QStringLiteral("projects"));
    // The root folder id is the parent expected for a first-level folder, as in "a under root-1";
    // the agency id has to come back in the x-k7-agency header.
    upload->setK7UploadRootFolderId(QStringLiteral("root-1"));
    upload->setK7UploadAgencyId(QStringLiteral("agency-1"));
    upload->setRecipients({{QStringLiteral("projects@morvanta"), QVariantMap()}});
    // Because this entry carries an id, a file in known/x needs one creation only: x under
    // known-id.
    upload->setFolders({{QStringLiteral("k"), QVariantMap{{"folderPath", "/send/Set/known"},
                                                          {"relpath", "known"},
                                                          {"folderID", "known-id"}}}});
    return upload;
}

TransferFilePtr addFile(Upload* upload, const QString& relativePath, const QString& name)
{
    // The file gets the bare upload pointer, so the caller has to keep the unique_ptr for as long
    // as the file is used.
    auto file = std::make_shared<TransferFile>(upload);
    file->setRelativePath(relativePath);
    // The full name lies below the folder that the "known" entry's folderPath uses too: "a/b" and
    // "1.bin" give /send/Set/a/b/1.bin. The relative path alone names the chain of folders to
    // create, a and then b.
    file->setFileName(QStringLiteral("/send/Set/") + relativePath + QLatin1Char('/') + name);
    upload->appendFile(file);
    return file;
}

// The files handed on to registration, with their protocols.
class Registrations {
public:
    explicit Registrations(TransferFoldersManager& manager)
    {
        // Without a receiver object the lambda runs inside the emit itself, so a file handed on
        // during createFolder is counted when that call returns. It holds this, so the object must
        // stay at its address while the manager can still emit.
        QObject::connect(&manager, &TransferFoldersManager::registerFile,
                         [this](ClientFilePtr file, TransferProtocol protocol) { calls.append({file, protocol}); });
    }
    int size() const { return calls.size(); }
    // Kept in the order of the signals, with a file listed again each time it is handed on.
    QList<QPair<ClientFilePtr, TransferProtocol>> calls;
};

// name and parentId of each folder creation, in order.
QStringList folderRequests(const QList<RecordedRequest>& requests)
{
    QStringList sent;
    for (const RecordedRequest& request : requests) {
        // Listings are GETs and are left out, so the size of the result is the number of
        // creations.
        if (request.method != "POST")
            continue;
        // A body that is no JSON object parses to an empty one and yields " under ", so a
        // malformed creation still counts and then fails the comparison.
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        sent << body.value("name").toString() + " under " + body.value("parentId").toString();
    }
    return sent;
}

// Each request as its method and target, or as a creation's name and parentId, in order.
QStringList requestLines(const QList<RecordedRequest>& requests)
{
    QStringList sent;
    for (const RecordedRequest& request : requests) {
        // The one-element list holds a POST, for which folderRequests gives exactly one line, so
        // first() has something to return.
        sent << (request.method == "POST" ? folderRequests({request}).first()
                                          : QString::fromLatin1(request.method + ' ' + request.target));
    }
    return sent;
}

} // namespace

// The list is used as a data column, which QtTest keeps in a QVariant. The declaration has to
// stand at global scope and before the first addColumn with this type.
Q_DECLARE_METATYPE(QList<ScriptedAnswer>)

class tst_TransferFoldersManager : public QObject {
    Q_OBJECT
private:
    AuthenticatedRequestFixture m_fixture;

    ServiceStandIn& standIn() const { return *m_fixture.middleTier.standIn; }

private slots:
    void initTestCase()
    {
        // Lets Qt carry the file pointer as a signal argument by its name; done before any spy or
        // connection is made.
        qRegisterMetaType<TransferFilePtr>("TransferFilePtr");
        // A failure here keeps QtTest from running the test functions, which would otherwise meet
        // a fixture that never started.
        QVERIFY(m_fixture.start());
    }
    void cleanupTestCase() { m_fixture.stop(); }
    void init() { m_fixture.reset(); }

    // Two files below a/b share one request per level; each goes to registration once its
    // folder exists, and the folders are recorded on the upload. Only a folder made in the
    // destination itself, where older folders of its name may be, has that name listed there
    // first; below a folder of the send nothing older can be.
    void createsChainOncePerFolder()
    {
        const auto upload = makeProjectUpload();
        // The first two files need the same chain, a and then b below it; the third starts under a
        // folder whose id is known from the outset.
        const TransferFilePtr one = addFile(upload.get(), "a/b", "1.bin");
        const TransferFilePtr two = addFile(upload.get(), "a/b", "2.bin");
        const TransferFilePtr known = addFile(upload.get(), "known/x", "3.bin");
        TransferFoldersManager manager(m_fixture.services.get());
        Registrations registered(manager);
        QSignalSpy failed(&manager, &TransferFoldersManager::createFolderError);

        // The calls follow one another without returning to the event loop here, so the second
        // file asks for a while the first is still waiting on it.
        manager.createFolder(one, TransferProtocolHTTP, QString());
        manager.createFolder(two, TransferProtocolHTTP, QString());
        manager.createFolder(known, TransferProtocolUDT, QString());
        QTRY_COMPARE_WITH_TIMEOUT(registered.size(), 3, waitMs);
        QCOMPARE(failed.size(), 0);

        const QStringList sent = folderRequests(standIn().requests());
        // One creation each for a, b and x. Creating the chain anew for each file would take five:
        // a and b twice, and x.
        QCOMPARE(sent.size(), 3);
        const QString idA = upload->k7FolderIdForPath(one, "a");
        const QString idX = upload->k7FolderIdForPath(known, "known/x");
        // Ruled out first, since an unrecorded a and a b sent with an empty parent would otherwise
        // agree with each other below.
        QVERIFY(!idA.isEmpty() && !idX.isEmpty());
        QVERIFY(sent.contains("a under root-1"));
        QVERIFY(sent.contains("x under known-id"));
        QVERIFY(sent.contains("b under " + idA));
        // The id of a is needed before b can be asked for. The place of x is left open, as it
        // depends on neither.
        QVERIFY(sent.indexOf("a under root-1") < sent.indexOf("b under " + idA));
        QVERIFY(!upload->k7FolderIdForPath(one, "a/b").isEmpty());
        QCOMPARE(standIn().requests().first().header("x-k7-agency"), QByteArray("agency-1"));
        const QStringList lines = requestLines(standIn().requests());
        const QString listing = QStringLiteral("GET /v2/transfers/kelbox/folders/root-1?page=1&size=15&q=a");
        // Three creations and a single listing; looking for b or x as well would make it more.
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines.count(listing), 1);
        QVERIFY(lines.indexOf(listing) < lines.indexOf("a under root-1"));

        QList<ClientFilePtr> files;
        // Files may be handed on in any order, so they are counted and looked up rather than
        // compared by position.
        for (const auto& call : registered.calls)
            files << call.first;
        QCOMPARE(files.count(one), 1);
        QCOMPARE(files.count(two), 1);
        // Only this file was given UDT, which shows that the protocol stays with its file through
        // the wait.
        QCOMPARE(registered.calls.at(files.indexOf(known)).second, TransferProtocolUDT);

        // Everything exists now: a file is handed on without a request.
        manager.createFolder(one, TransferProtocolHTTP, QString());
        // Compared at once, without waiting: with the folder ids on the upload, the file is handed
        // on within the call.
        QCOMPARE(registered.size(), 4);
        QCOMPARE(standIn().requests().size(), lines.size());
    }

    // A refused folder fails every wait on it; an answer without an id too, rather than asking
    // for the same folder forever.
    void folderFailures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("error");
        QTest::newRow("server error") << 500 << QByteArray("{}") << int(QNetworkReply::InternalServerError);
        // The status says success, yet without an id there is no parent for the next level and
        // nothing to record, so it has to end as an error.
        QTest::newRow("no id") << 201 << QByteArray("{\"name\":\"a\"}") << int(QNetworkReply::ProtocolInvalidOperationError);
    }
    void folderFailures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, error);
        // Scripted without once(), so that a repeated creation would meet the same answer and show
        // up in the count of requests.
        standIn().script("POST", "/v2/transfers/kelbox/folders", ScriptedAnswer(status, body));
        const auto upload = makeProjectUpload();
        const TransferFilePtr one = addFile(upload.get(), "a", "1.bin");
        // This file waits on a only as the first level of its chain, while the other one waits on
        // it as its last.
        const TransferFilePtr two = addFile(upload.get(), "a/b", "2.bin");
        TransferFoldersManager manager(m_fixture.services.get());
        Registrations registered(manager);
        QSignalSpy failed(&manager, &TransferFoldersManager::createFolderError);
        manager.createFolder(one, TransferProtocolHTTP, QString());
        manager.createFolder(two, TransferProtocolHTTP, QString());
        // A second wait by the same file; it has to end with a signal of its own.
        manager.createFolder(two, TransferProtocolHTTP, QString());
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 3, waitMs);
        // The waits share the creation of a, and b is not asked for once a has failed.
        QCOMPARE(folderRequests(standIn().requests()).size(), 1);
        QCOMPARE(registered.size(), 0);
        for (const QList<QVariant>& call : failed) {
            // The signal's arguments are the file, the error code and the text, in that order.
            QCOMPARE(call.at(1).toInt(), error);
            QVERIFY(!call.at(2).toString().isEmpty());
        }
        int forTwo = 0;
        for (const QList<QVariant>& call : failed)
            forTwo += call.at(0).value<ClientFilePtr>() == two ? 1 : 0;
        // Two of the three failures belong to the file asked for twice; waits kept once per file
        // would report it only once.
        QCOMPARE(forTwo, 2);
    }

    // A folder whose creation failed may have been made: the next try looks through the parent's
    // listing, page by page, for that very name, and takes a folder found there only when it was
    // not listed before the first creation: an older folder of the name is never written into. One
    // not listed is created; a listing that fails, or repeats what it gave and says more follow,
    // fails the file, and nothing is created.
    void failedFolderIsLookedForFirst_data()
    {
        // The answers to the listing of the first try, whose creation then fails. The other
        // columns describe the second try: its listing's answers, the requests expected, the
        // folder id recorded and the error code.
        QTest::addColumn<QList<ScriptedAnswer>>("before");
        QTest::addColumn<QList<ScriptedAnswer>>("pages");
        QTest::addColumn<QStringList>("then");
        QTest::addColumn<QString>("id");
        QTest::addColumn<int>("error");
        const QString page = QStringLiteral("GET /v2/transfers/kelbox/folders/root-1?page=%1&size=15&q=a");
        const QString create = QStringLiteral("a under root-1");
        const ScriptedAnswer none(200, R"({"folders": [], "summary": {"last": true}})");
        // "ab" is there because a search for "a" may return it; only a folder called exactly "a"
        // may count.
        const ScriptedAnswer older(200, R"({"folders": [{"id": "old", "name": "a"}, {"id": "x", "name": "ab"}],
                                           "summary": {"last": true}})");
        const int invalid = int(QNetworkReply::ProtocolInvalidOperationError);
        // Neither "ab" nor "A" is the folder, so the match is on the whole name and by case. It
        // turns up on page two as "made" and no creation follows.
        QTest::newRow("found on the second page")
            << QList<ScriptedAnswer>{none}
            << QList<ScriptedAnswer>{ScriptedAnswer(200, R"({"folders": [{"id": "x", "name": "ab"}, {"id": "y", "name": "A"}],
                                                           "summary": {"last": false}})"),
                                     ScriptedAnswer(200, R"({"folders": [{"id": "made", "name": "a"}], "summary": {"last": true}})")}
            << QStringList{page.arg(1), page.arg(2)} << "made" << 0;
        QTest::newRow("not listed")
            << QList<ScriptedAnswer>{none}
            << QList<ScriptedAnswer>{ScriptedAnswer(200, R"({"folders": [{"id": "x", "name": "b a"}], "summary": {"last": true}})")}
            << QStringList{page.arg(1), create} << "new" << 0;
        QTest::newRow("an empty folder") << QList<ScriptedAnswer>{none} << QList<ScriptedAnswer>{none}
                                         << QStringList{page.arg(1), create} << "new" << 0;
        // "old" was listed before the first creation and is passed over; "made" was not, so it
        // must come from the failed try.
        QTest::newRow("an older one listed first")
            << QList<ScriptedAnswer>{older}
            << QList<ScriptedAnswer>{ScriptedAnswer(200, R"({"folders": [{"id": "old", "name": "a"}, {"id": "made", "name": "a"}],
                                                           "summary": {"last": true}})")}
            << QStringList{page.arg(1)} << "made" << 0;
        // The one folder of that name is known to be older, so the second try creates its own and
        // records "new".
        QTest::newRow("only the older one")
            << QList<ScriptedAnswer>{older} << QList<ScriptedAnswer>{older} << QStringList{page.arg(1), create} << "new" << 0;
        QTest::newRow("two made since, the first taken")
            << QList<ScriptedAnswer>{older}
            << QList<ScriptedAnswer>{ScriptedAnswer(200, R"({"folders": [{"id": "old", "name": "a"}, {"id": "m1", "name": "a"},
                                                                         {"id": "m2", "name": "a"}], "summary": {"last": true}})")}
            << QStringList{page.arg(1)} << "m1" << 0;
        // "old" stands on page two of the first listing as well. Reading only page one there would
        // make it look new on the second try, and it would be taken.
        QTest::newRow("older ones over two pages")
            << QList<ScriptedAnswer>{ScriptedAnswer(200, R"({"folders": [{"id": "x", "name": "ab"}], "summary": {"last": false}})"),
                                     older}
            << QList<ScriptedAnswer>{ScriptedAnswer(200, R"({"folders": [{"id": "x", "name": "ab"}], "summary": {"last": false}})"),
                                     older}
            << QStringList{page.arg(1), page.arg(2), create} << "new" << 0;
        QTest::newRow("listing refused") << QList<ScriptedAnswer>{none} << QList<ScriptedAnswer>{ScriptedAnswer(500, "{}")}
                                         << QStringList{page.arg(1)} << QString() << int(QNetworkReply::InternalServerError);
        // Said not to be the last, again and again.
        QTest::newRow("pages repeat")
            << QList<ScriptedAnswer>{none}
            << QList<ScriptedAnswer>{ScriptedAnswer(200, R"({"folders": [{"id": "x", "name": "ab"}], "summary": {"last": false}})")
                                         .repeat(50)}
            << QStringList{page.arg(1), page.arg(2)} << QString() << invalid;
        // A destination holding thousands of folders whose names contain the one looked for:
        // every page brings new ones, and the listing is followed to its end.
        QList<ScriptedAnswer> many;
        QStringList asked;
        const int pages = 250;
        for (int i = 1; i <= pages; ++i) {
            const QString more = i == pages ? QStringLiteral(R"({"id": "made", "name": "a"})") : QString();
            // Both places of %1 take the number in one step. Page 1 holds just "Take 1" with last
            // false; page 250 holds "Take 250" and then "made", with last true.
            many << ScriptedAnswer(200, QStringLiteral(R"({"folders": [{"id": "t%1", "name": "Take %1"}%2], "summary": {"last": %3}})")
                                            .arg(i)
                                            .arg(more.isEmpty() ? QString() : ", " + more)
                                            .arg(i == pages ? "true" : "false")
                                            .toUtf8());
            asked << page.arg(i);
        }
        QTest::newRow("found after 250 pages") << QList<ScriptedAnswer>{none} << many << asked << "made" << 0;
        many.last() = ScriptedAnswer(200, R"({"folders": [{"id": "t250", "name": "Take 250"}], "summary": {"last": true}})");
        // The parentheses append the creation to the expected lines instead of starting another
        // column. The row above keeps its own copies of both lists, so changing them here does not
        // alter it.
        QTest::newRow("not found in 250 pages") << QList<ScriptedAnswer>{none} << many << (asked << create) << "new" << 0;
    }
    void failedFolderIsLookedForFirst()
    {
        QFETCH(QList<ScriptedAnswer>, before);
        QFETCH(QList<ScriptedAnswer>, pages);
        QFETCH(QStringList, then);
        QFETCH(QString, id);
        QFETCH(int, error);
        const int invalid = int(QNetworkReply::ProtocolInvalidOperationError);
        // Each answer serves once, so the pages are given in the order in which they were
        // scripted.
        for (const ScriptedAnswer& answer : before)
            standIn().script("GET", "/v2/transfers/kelbox/folders/root-1", ScriptedAnswer(answer).once());
        standIn().script("POST", "/v2/transfers/kelbox/folders", ScriptedAnswer(500, "{}").once());
        const auto upload = makeProjectUpload();
        const TransferFilePtr file = addFile(upload.get(), "a", "1.bin");
        TransferFoldersManager manager(m_fixture.services.get());
        Registrations registered(manager);
        QSignalSpy failed(&manager, &TransferFoldersManager::createFolderError);
        manager.createFolder(file, TransferProtocolHTTP, QString());
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, waitMs);
        // The first try must have got past its listing and failed at the creation; otherwise the
        // folder could not have been made and the second try would test something else.
        QCOMPARE(requestLines(standIn().requests()).last(), QStringLiteral("a under root-1"));

        standIn().clearScripts();
        // A negative count means that the row set none, and such an answer is limited to one use.
        // The row with repeating pages keeps its 50.
        for (const ScriptedAnswer& answer : pages)
            standIn().script("GET", "/v2/transfers/kelbox/folders/root-1",
                             answer.repeatCount < 0 ? ScriptedAnswer(answer).once() : answer);
        // Scripted for the rows that expect no creation too: an unwanted one succeeds and then
        // shows in the request lines and the recorded id.
        standIn().script("POST", "/v2/transfers/kelbox/folders", ScriptedAnswer(201, R"({"id": "new", "name": "a"})").once());
        standIn().clearRequests();
        // The same manager and upload are used again, since what the first listing showed decides
        // which folder counts as new.
        manager.createFolder(file, TransferProtocolHTTP, QString());
        // The first try has left one failure behind, so a total of two means that the second try
        // has ended, either way.
        QTRY_COMPARE_WITH_TIMEOUT(registered.size() + failed.size(), 2, waitMs);
        QCOMPARE(upload->k7FolderIdForPath(file, "a"), id);
        QCOMPARE(requestLines(standIn().requests()).join(", "), then.join(", "));
        QCOMPARE(registered.size(), id.isEmpty() ? 0 : 1);
        if (id.isEmpty()) {
            // The last failure is the second try's; the first in the spy is still the refused
            // creation.
            QCOMPARE(failed.last().at(1).toInt(), error);
            const QString reason = failed.last().at(2).toString();
            QVERIFY(!reason.isEmpty());
            // The user reads the listing's own reason: it names the folder as she knows it, not
            // by the service's ids.
            if (error == invalid)
                QVERIFY2(reason.contains("\"a\"") && !reason.contains("root-1"), qPrintable(reason));
        }
        // The second try opens with a listing, so this checks the header on a GET.
        QCOMPARE(standIn().requests().first().header("x-k7-agency"), QByteArray("agency-1"));
    }

    // Aborted while another file waits on the same folder: only the aborted file ends, once per
    // wait; aborted alone: the request itself is cancelled.
    void abortWhileWaiting()
    {
        // Holding the answer keeps the folders from being completed until release is called, so
        // the aborts come while the files are still waiting.
        standIn().script("POST", "/v2/transfers/kelbox/folders", ScriptedAnswer(201, "{\"id\":\"held\"}").holdUntilReleased("folders"));
        const auto upload = makeProjectUpload();
        const TransferFilePtr one = addFile(upload.get(), "a", "1.bin");
        const TransferFilePtr two = addFile(upload.get(), "a", "2.bin");
        const TransferFilePtr other = addFile(upload.get(), "c", "3.bin");
        TransferFoldersManager manager(m_fixture.services.get());
        Registrations registered(manager);
        QSignalSpy failed(&manager, &TransferFoldersManager::createFolderError);
        manager.createFolder(one, TransferProtocolHTTP, QString());
        // Gives this file two waits on a, next to the one of the second file; the third file is
        // alone in waiting on c.
        manager.createFolder(one, TransferProtocolHTTP, QString());
        manager.createFolder(two, TransferProtocolHTTP, QString());
        manager.createFolder(other, TransferProtocolHTTP, QString());
        QVERIFY(standIn().waitForRequests(2, waitMs));

        QVERIFY(manager.abort(one));
        // Both waits have ended by the time abort returns, so the count is compared without
        // waiting.
        QCOMPARE(failed.size(), 2);
        for (const QList<QVariant>& call : failed) {
            QCOMPARE(call.at(0).value<ClientFilePtr>(), one);
            QCOMPARE(call.at(1).toInt(), int(QNetworkReply::OperationCanceledError));
            QCOMPARE(call.at(2).toString(), QStringLiteral("cancelled in TransferFoldersManager::abort"));
        }
        QVERIFY(manager.abort(other));
        // Waited for, unlike the failures above: cancelling the request may report through its
        // reply, after abort has returned.
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 3, waitMs);
        QCOMPARE(failed.last().at(0).value<ClientFilePtr>(), other);
        QCOMPARE(failed.last().at(1).toInt(), int(QNetworkReply::OperationCanceledError));
        // Nothing is left waiting for this file, so abort returns false.
        QVERIFY(!manager.abort(other));

        standIn().release("folders");
        QTRY_COMPARE_WITH_TIMEOUT(registered.size(), 1, waitMs);
        // The remaining file still gets its folder, although the file that asked for it first was
        // aborted.
        QCOMPARE(registered.calls.first().first, two);
        // The late answer brings neither a further failure nor a registration for the aborted
        // files.
        QCOMPARE(failed.size(), 3);
    }
};

// Runs the class under a QCoreApplication, which gives the network code its event loop without
// needing a display. The moc output is included after it because the Q_OBJECT class is declared in
// this source file.
QTEST_GUILESS_MAIN(tst_TransferFoldersManager)
#include "tst_TransferFoldersManager.moc"
