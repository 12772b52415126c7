#include "AccountK7TransferRoutes.h"
#include "K7DestinationTree.h"
#include "ServiceStandIn.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>

// The fixed K7 tree served in front of the echoing account routes: paging, search, levels and
// unknown ids, as the send view's destination panel asks for them.
class tst_K7DestinationTree : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The tree goes in ahead of the account routes so that its answers come first, and both
        // are installed before the server starts.
        m_tree.install(m_standIn);
        m_account.install(m_standIn);
        QVERIFY(m_standIn.start());
    }
    void cleanupTestCase() { m_standIn.stop(); }

    // "key" is the member of the body that must be present, "names" the expected entries in their
    // order, and "last" the flag in the body's summary that tells whether more pages follow.
    void browse_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("last");
        // Three names on page 2 at 15 a page mean 15 + 3 = 18 projects in all, so this page is the
        // last.
        QTest::newRow("second page of projects") << "/v2/transfers/kelbox/projects?page=2&size=15&q=" << 200 << "projects"
                                                 << QStringList{"Campaign 14", "Campaign 15", "Campaign 16"} << true;
        QTest::newRow("search ignores case") << "/v2/transfers/kelbox/projects?page=1&size=15&q=HARB" << 200 << "projects"
                                             << QStringList{"Harbour Film"} << true;
        QTest::newRow("project folders") << "/v2/transfers/kelbox/projects/p-harbour?page=1&size=15&q=" << 200 << "folders"
                                         << QStringList{"Rushes", "Edit", "Delivered"} << true;
        QTest::newRow("subfolders") << "/v2/transfers/kelbox/folders/f-rushes?page=1&size=15&q=" << 200 << "folders"
                                    << QStringList{"Day 1", "Day 2"} << true;
        // A known folder with nothing below it answers 200 with an empty list, which sets it apart
        // from the unknown id in the next row.
        QTest::newRow("a folder without subfolders") << "/v2/transfers/kelbox/folders/f-day1?page=1&size=15&q=" << 200
                                                     << "folders" << QStringList{} << true;
        QTest::newRow("unknown project") << "/v2/transfers/kelbox/projects/nope?page=1&size=15&q=" << 404 << "error"
                                         << QStringList{} << false;
    }

    void browse()
    {
        QFETCH(QString, target);
        QFETCH(int, status);
        QFETCH(QString, key);
        QFETCH(QStringList, names);
        QFETCH(bool, last);
        int answered = 0;
        const QJsonObject body = get(target, &answered);
        QCOMPARE(answered, status);
        QVERIFY(body.contains(key));
        // An error body has no list and no summary to compare, so the names and the last flag of
        // such a row go unused.
        if (status != 200)
            return;
        QStringList got;
        for (const QJsonValue& item : body.value(key).toArray())
            got << item.toObject().value("name").toString();
        QCOMPARE(got, names);
        QCOMPARE(body.value("summary").toObject().value("last").toBool(), last);
    }

    void firstPageIsFull()
    {
        const QJsonObject body = get("/v2/transfers/kelbox/projects?page=1&size=15&q=");
        QCOMPARE(body.value("projects").toArray().size(), 15);
        // 15 of the 18 projects fit on this page, so another one has to follow.
        QCOMPARE(body.value("summary").toObject().value("last").toBool(), false);
        QCOMPARE(body.value("projects").toArray().at(1).toObject().value("isWritable").toBool(), false);
    }

    void destinationsAndMetadata()
    {
        // The entries are checked by index, so their order counts: the projects first, then the
        // entry that holds the agencies.
        const QJsonArray destinations = get("/destinations/list").value("destinations").toArray();
        QCOMPARE(destinations.size(), 2);
        QCOMPARE(destinations.at(0).toObject().value("id").toString(), QStringLiteral("projects"));
        QCOMPARE(destinations.at(1).toObject().value("agencies").toArray().at(0).toObject().value("id").toString(),
                 K7DestinationTree::agencyId);
        QCOMPARE(get("/v2/transfers/kelbox/folders/f-delivered/metadata").value("isWritable").toBool(false), false);
        QCOMPARE(get("/v2/transfers/kelbox/projects/p-harbour/metadata").value("name").toString(), QStringLiteral("Harbour Film"));
        // What the tree does not serve stays with the account routes.
        int status = 0;
        get("/v2/transfers/kelbox/assets/a-1", &status);
        QCOMPARE(status, 200);
    }

    // A folder made below a folder is listed under it from then on, with its metadata, and holds
    // folders of its own. Each creation makes a folder, also of a name taken already; a parent the
    // tree does not hold refuses it.
    void madeFoldersAreListedUnderTheirParent()
    {
        int status = 0;
        // The id comes from the answer, as the server chooses it; everything below refers to the
        // folder by that id.
        const QString dir = post(QJsonObject{{"name", "dir1"}, {"parentId", "f-edit"}}, &status).value("id").toString();
        QCOMPARE(status, 201);
        QCOMPARE(listed("f-edit", "dir1"), QStringList{"dir1 " + dir});
        // The parent is the folder just made, so a made folder must be found as a parent just like
        // a fixed one.
        const QString sub = post(QJsonObject{{"name", "sub"}, {"parentId", dir}}).value("id").toString();
        QCOMPARE(listed(dir, ""), QStringList{"sub " + sub});
        QCOMPARE(get("/v2/transfers/kelbox/folders/" + sub + "/metadata").value("isWritable").toBool(), true);
        // Beside what the tree held already.
        QCOMPARE(listed("f-rushes", ""), (QStringList{"Day 1 f-day1", "Day 2 f-day2"}));

        const QString again = post(QJsonObject{{"name", "dir1"}, {"parentId", "f-edit"}}).value("id").toString();
        QVERIFY(again != dir);
        // The search text is in capitals and still finds both folders; they share a name and are
        // told apart by id, in the order they were made.
        QCOMPARE(listed("f-edit", "DIR"), (QStringList{"dir1 " + dir, "dir1 " + again}));
        post(QJsonObject{{"name", "x"}, {"parentId", "nope"}}, &status);
        QCOMPARE(status, 404);

        m_tree.reset();
        // The reset drops what was made and keeps the fixed tree: "f-edit" is empty again, while
        // "f-rushes" still has its two days.
        QCOMPARE(listed("f-edit", ""), QStringList());
        QCOMPARE(listed("f-rushes", "").size(), 2);
    }

private:
    // "name id" of each folder of the first page listed under the folder for the search text.
    QStringList listed(const QString& folder, const QString& search)
    {
        QStringList got;
        const QJsonObject body = get("/v2/transfers/kelbox/folders/" + folder + "?page=1&size=15&q=" + search);
        for (const QJsonValue& item : body.value("folders").toArray())
            got << item.toObject().value("name").toString() + " " + item.toObject().value("id").toString();
        return got;
    }

    QJsonObject post(const QJsonObject& folder, int* status = nullptr)
    {
        QNetworkRequest request(QUrl(m_standIn.httpUrl() + "/v2/transfers/kelbox/folders"));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        return finish(m_manager.post(request, QJsonDocument(folder).toJson()), status);
    }

    QJsonObject get(const QString& target, int* status = nullptr)
    {
        return finish(m_manager.get(QNetworkRequest(QUrl(m_standIn.httpUrl() + target))), status);
    }

    // Turns an asynchronous reply into a plain return value: waits for it, stores the HTTP status
    // when the caller wants it, and returns the body as an object. A body that is not a JSON
    // object comes back as an empty one, so lookups in it give defaults.
    QJsonObject finish(QNetworkReply* reply, int* status)
    {
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // A reply that finished before the spy was attached would not signal again, and waiting
        // would take the full 30 seconds. The wait runs an event loop, which the network access
        // needs to make progress.
        if (!reply->isFinished())
            finished.wait(30000);
        // Without an HTTP answer, such as on a refused connection, the attribute is invalid and
        // the status becomes 0, which matches no expected value.
        if (status)
            *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QJsonObject body = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        return body;
    }

    K7DestinationTree m_tree;
    AccountK7TransferRoutes m_account;
    // Declared after the two route objects and so destroyed before them: the routes outlive the
    // server they are installed in.
    ServiceStandIn m_standIn;
    QNetworkAccessManager m_manager;
};

// Creates the application object the network classes need, then runs the private slots; the
// helpers are ordinary private methods, so they are not taken for tests.
QTEST_MAIN(tst_K7DestinationTree)
#include "tst_K7DestinationTree.moc"
