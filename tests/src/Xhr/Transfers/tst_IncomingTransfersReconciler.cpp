#include "AccountK7TransferRoutes.h"
#include "ServiceStandIn.h"
#include "TransfersContainerFixture.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/IncomingTransfersReconciler.h"
#include "Xhr/Store/HVDjangoModelProxy.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QSettings>
#include <QUuid>

using namespace containertest;

namespace {

// Milliseconds, like the epoch times these are subtracted from; a day is 86,400,000.
const qint64 minute = 60000;
const qint64 day = 24 * 60 * minute;

// Without braces, so that an id can be compared directly with the last part of a recorded request
// path.
QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A listing record of the middle tier.
QJsonObject listed(const QString& id, const QJsonValue& from, qint64 started, const QString& status = "pending",
                   int files = 2)
{
    // The sender is passed as a QJsonValue because a record may name it as a plain string or as an
    // object with an id. Epoch milliseconds, about 1.7e12, lie far below 2^53, so the cast to
    // double loses nothing.
    return QJsonObject{{"id", id},
                       {"filesInTransfer", files},
                       {"from", from},
                       {"senderInfo", QJsonObject{{"started", double(started)}}},
                       {"receiverInfo", QJsonObject{{"status", status}}}};
}

// The detail record of a transfer of two files, the second in a folder.
QJsonObject details(const QString& id, const QString& name, qint64 started)
{
    // Only the first file has a url. The second has to be keyed in another way, which
    // downloadRequestFromRecord checks.
    return QJsonObject{{"id", id},
                       {"name", name},
                       {"from", QJsonObject{{"id", "Library@morvanta"}}},
                       {"senderInfo", QJsonObject{{"started", double(started)}}},
                       {"files", QJsonArray{QJsonObject{{"url", "s3://k7/a"},
                                                        {"fileName", "a.mov"},
                                                        {"totalBytes", 1000},
                                                        {"relativePath", ""},
                                                        {"fileId", "file-a"},
                                                        {"elementId", "element-a"},
                                                        {"agencyId", "agency-1"}},
                                            QJsonObject{{"fileName", "b.wav"},
                                                        {"totalBytes", 2000},
                                                        {"relativePath", "Sound"},
                                                        {"fileId", "file-b"},
                                                        {"elementId", "element-b"},
                                                        {"agencyId", "agency-1"}}}}};
}

} // namespace

// Qt Test finds the private slots by name and runs them in the order declared. The container is
// declared before the reconciler, which holds a plain pointer to it, so that the reconciler is
// destroyed first.
class tst_IncomingTransfersReconciler : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    // Runs before each data row as well as before each plain test, so the three rows of
    // windowFromTheMark use up three serial numbers.
    void init();
    void cleanup();

    void windowFromTheMark_data();
    void windowFromTheMark();
    void downloadRequestFromRecord();
    void listingPicksMissedK7Transfers();
    void k7TransferBecomesOneDownloadAcrossRestarts();
    void stopDropsTheRunInFlight();
    void markKeptUnderTheOldFormIsFound();

private:
    // A container of the user's history, loaded, and a reconciler started for the user.
    void startSession();
    // Both pointers may be null here: cleanup calls this after tests that started no session, and
    // the restart test calls it halfway.
    void endSession();
    // Ids whose details were requested, in order of arrival and with repeats kept, so that a
    // second fetch of the same id shows.
    QStringList detailRequests() const;
    // Epoch milliseconds stored for the current user, or 0 while nothing is stored.
    qint64 mark();
    bool waitForRuns(int listings);

    QTemporaryDir m_settings;
    ServiceStandIn m_standIn;
    AccountK7TransferRoutes m_account;
    Engine m_engine;
    Helper m_helper;
    std::unique_ptr<TransfersContainer> m_container;
    std::unique_ptr<IncomingTransfersReconciler> m_reconciler;
    // Counts up and is never reset, so no user name or download folder comes back within a run of
    // the suite.
    int m_serial = 0;
};

void tst_IncomingTransfersReconciler::initTestCase()
{
    QVERIFY(m_settings.isValid());
    // Has to come before a QSettings object is made, since setPath doesn't affect existing ones.
    // The organization and application names set below pick the file that a plain QSettings()
    // opens, as in mark().
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settings.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settings.path());
    QCoreApplication::setOrganizationName(QStringLiteral("Morvanta"));
    QCoreApplication::setApplicationName(QStringLiteral("Halvoren"));
    m_account.install(m_standIn);
    // Started before the engine, whose configuration carries the URL of this service.
    QVERIFY(m_standIn.start());
    QVERIFY(m_engine.start("{\"MiddleTier\": \"" + m_standIn.httpUrl().toUtf8() + "\"}"));
    m_helper.mt = m_engine.services();
}

void tst_IncomingTransfersReconciler::cleanupTestCase()
{
    // Taken down in the reverse order of the start, so the engine doesn't outlive the service it
    // talks to.
    m_engine.stop();
    m_standIn.stop();
}

void tst_IncomingTransfersReconciler::init()
{
    m_account.reset();
    m_account.setIncomingTransfers(QJsonArray());
    m_standIn.clearScripts();
    // detailRequests and waitForRuns go through the whole record of requests, so what an earlier
    // test left there would be counted as this one's.
    m_standIn.clearRequests();
    // Each test its own user: its own history and its own mark.
    m_helper.user.userName = QStringLiteral("user%1@example.com").arg(++m_serial);
    m_helper.settings.location = m_settings.filePath(QStringLiteral("downloads%1").arg(m_serial));
}

void tst_IncomingTransfersReconciler::cleanup()
{
    endSession();
}

// The history is loaded before the reconciler starts; otherwise a listing could be compared with a
// container that doesn't yet hold the user's earlier downloads. The user is read from the helper
// at this point, so a test that needs another name must set it before the call.
void tst_IncomingTransfersReconciler::startSession()
{
    m_container = std::make_unique<TransfersContainer>(&m_helper, m_engine.manager());
    m_container->openHistory();
    m_container->loadTransfers(true);
    m_reconciler = std::make_unique<IncomingTransfersReconciler>(m_engine.services(), m_container.get());
    m_reconciler->start(m_helper.user.jabberId());
}

void tst_IncomingTransfersReconciler::endSession()
{
    // Stopped and destroyed first, because it works on the container that is cleared next.
    if (m_reconciler)
        m_reconciler->stop();
    m_reconciler.reset();
    if (m_container) {
        m_container->clear();
        // The next session of the restart test reads the download back from the history, so it has
        // to be stored before the container goes.
        HVDjangoModelProxy::saveAll();
    }
    m_container.reset();
    // Objects given to deleteLater go only when their deferred delete event is delivered. Sending
    // these events here removes them before the next session starts.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QStringList tst_IncomingTransfersReconciler::detailRequests() const
{
    QStringList ids;
    for (const RecordedRequest& request : m_standIn.requests()) {
        // The listing shares the prefix of the detail requests and is left out. The prefix has 11
        // characters, so "/transfers/abc" gives "abc".
        if (request.path().startsWith("/transfers/") && request.path() != "/transfers/incoming")
            ids << QString::fromUtf8(request.path().mid(int(qstrlen("/transfers/"))));
    }
    return ids;
}

qint64 tst_IncomingTransfersReconciler::mark()
{
    return QSettings().value(IncomingTransfersReconciler::settingsKey(m_helper.user.jabberId())).toLongLong();
}

// Until the given number of listings has been answered and its run has ended (the mark moved or
// the details came back).
bool tst_IncomingTransfersReconciler::waitForRuns(int listings)
{
    // Counts from the start of the test, not of the session: after a restart the caller asks for 2
    // to wait for the second listing.
    const auto answered = [this, listings] {
        int count = 0;
        for (const RecordedRequest& request : m_standIn.requests())
            count += request.path() == "/transfers/incoming" ? 1 : 0;
        return count >= listings;
    };
    if (!waitFor(answered, 30000))
        return false;
    // The count above shows only that the listing was requested. This pause gives its answer and
    // the detail requests that follow time to arrive.
    QTest::qWait(500);
    return true;
}

void tst_IncomingTransfersReconciler::windowFromTheMark_data()
{
    // A fixed time makes the expected starts exact: 1699996400000 without a mark, 1699740200000
    // for the mark of three days (259,200,000 plus 600,000 ms back) and 1699395200000 for the mark
    // of thirty days, where the limit of seven days takes over.
    const qint64 now = 1700000000000;
    QTest::addColumn<qint64>("now");
    QTest::addColumn<qint64>("mark");
    QTest::addColumn<qint64>("start");
    QTest::newRow("first sign-in: the last hour") << now << qint64(0) << now - 60 * minute;
    QTest::newRow("mark of three days: ten minutes before it") << now << now - 3 * day << now - 3 * day - 10 * minute;
    QTest::newRow("mark of thirty days: seven days") << now << now - 30 * day << now - 7 * day;
}

void tst_IncomingTransfersReconciler::windowFromTheMark()
{
    QFETCH(qint64, now);
    QFETCH(qint64, mark);
    QFETCH(qint64, start);
    QCOMPARE(IncomingTransfersReconciler::windowStart(now, mark), start);
}

// The request as a peer's would be: K7's account as sender, the files keyed by URL or by their
// place in the list, each reported fully sent.
void tst_IncomingTransfersReconciler::downloadRequestFromRecord()
{
    // A static conversion from map to map, so neither a session nor the service takes part.
    const QVariantMap request = IncomingTransfersReconciler::downloadRequestFromRecord(
        details("t-1", "Reel", 1700000000000).toVariantMap());
    QCOMPARE(request.value("uniqueID").toString(), QStringLiteral("t-1"));
    QCOMPARE(request.value("name").toString(), QStringLiteral("Reel"));
    QCOMPARE(request.value("type").toString(), QStringLiteral("library"));
    // The record names "Library@morvanta" as its sender, but the request carries the one fixed K7
    // user id turned into a Jabber id.
    QCOMPARE(request.value("sender").toString(), userID2JabberID(KELBOX_USERID));
    QCOMPARE(request.value("status").toString(), QStringLiteral("pending"));
    QCOMPARE(request.value("started").toLongLong(), 1700000000000);
    QVERIFY(!request.contains("remoteInfo"));
    const QVariantMap files = request.value("files").toMap();
    QCOMPARE(files.keys(), QStringList({"1", "s3://k7/a"}));
    const QVariantMap second = files.value("1").toMap();
    QCOMPARE(second.value("url").toString(), QStringLiteral("1"));
    QCOMPARE(second.value("relativePath").toString(), QStringLiteral("Sound"));
    QCOMPARE(second.value("fileId").toString(), QStringLiteral("file-b"));
    // Progress is keyed by file name, not by the key of the file, and equals its totalBytes of
    // 2000.
    QCOMPARE(second.value("remoteInfo").toMap().value("remoteProgress").toMap(), QVariantMap({{"b.wav", 2000}}));
}

// One run over a listing of every kind of record: only recent transfers from K7 accounts that
// are not finished for the user and not known to the container are fetched.
void tst_IncomingTransfersReconciler::listingPicksMissedK7Transfers()
{
    // The real clock is needed here, as the reconciler works out its window from the current time.
    // This user has no mark, so the window is the last hour.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString known = newId();
    struct Case {
        QString id;
        QJsonObject record;
        bool fetched;
    };
    QList<Case> cases;
    // Keeps each record beside its expected outcome, so that the listing and the checks come from
    // the same list.
    const auto add = [&cases](const QJsonObject& record, bool fetched) {
        cases.append({record.value("id").toString(), record, fetched});
    };
    // The four records to fetch show that the sender's case doesn't matter, that it may be an
    // object, and that the status is compared with case: "Completed" doesn't count as finished.
    add(listed(newId(), "library@morvanta", now - minute), true);
    add(listed(newId(), "Projects@Quillane", now - minute), true);
    add(listed(newId(), QJsonObject{{"id", "library@morvanta"}}, now - minute), true);
    add(listed(newId(), "library@morvanta", now - minute, "Completed"), true);
    add(listed(newId(), "someone@example.com", now - minute), false);
    // Ends like a K7 account, but the part before the @ has to match as a whole.
    add(listed(newId(), "my-library@morvanta", now - minute), false);
    add(listed(newId(), "library@morvanta", now - minute, "completed"), false);
    add(listed(newId(), "library@morvanta", now - minute, "canceled"), false);
    add(listed(newId(), "library@morvanta", now - minute, "pending", 0), false);
    add(listed(QString(), "library@morvanta", now - minute), false);
    // Two hours old, so outside the one hour window.
    add(listed(newId(), "library@morvanta", now - 2 * 60 * minute), false);
    add(listed(known, "library@morvanta", now - minute), false);
    QJsonArray listing;
    for (const Case& entry : cases)
        listing.append(entry.record);
    m_account.setIncomingTransfers(listing);

    startSession();
    // The container holds the last one from a peer's request that named it braced.
    m_container->downloadRequestAvailable(QVariantMap{{"uniqueID", "{" + known + "}"}});
    // Held under the braced id but asked for without braces: the lookup must treat both forms as
    // the same transfer, or the listing would bring it in again.
    QVERIFY(m_container->hasDownload(known));
    QVERIFY(waitForRuns(1));

    const QStringList fetched = detailRequests();
    for (const Case& entry : cases) {
        // The record without an id can't be looked up among the requests. A request for it would
        // add an entry to the list, which the total of four then catches.
        if (!entry.id.isEmpty())
            QVERIFY2(fetched.contains(entry.id) == entry.fetched, qPrintable(QJsonDocument(entry.record).toJson()));
    }
    QCOMPARE(fetched.size(), 4);
}

// Earlier versions kept the mark of a user whose address holds an apostrophe under the id they
// wrote for her: it is hers, and the run looks back as far as it says.
void tst_IncomingTransfersReconciler::markKeptUnderTheOldFormIsFound()
{
    // Replaces the name that init gave, before the session reads it. The serial stays as it is,
    // since init has already moved it on.
    m_helper.user.userName = QStringLiteral("o'hara%1@example.com").arg(m_serial);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString earlierKey = IncomingTransfersReconciler::settingsKey(oldFormJabberID(m_helper.user.jabberId()));
    // If both forms gave the same key, the rest would pass without any lookup of the earlier one.
    QVERIFY(earlierKey != IncomingTransfersReconciler::settingsKey(m_helper.user.jabberId()));
    // The mark of three hours opens the window 3 h 10 min back. The transfer is two hours old, so
    // it is fetched only if this mark is found; the default of one hour would miss it.
    QSettings().setValue(earlierKey, now - 3 * 60 * minute);
    const QString id = newId();
    m_account.setIncomingTransfers(QJsonArray{listed(id, "library@morvanta", now - 2 * 60 * minute)});

    startSession();
    QVERIFY(waitForRuns(1));
    QCOMPARE(detailRequests(), QStringList{id});
    // The entry under the earlier key must be gone once it has been taken over.
    QVERIFY(!QSettings().contains(earlierKey));
}

// Turned into a download once; after a restart the download from the history keeps it from
// being fetched or handed over again.
void tst_IncomingTransfersReconciler::k7TransferBecomesOneDownloadAcrossRestarts()
{
    const qint64 started = QDateTime::currentMSecsSinceEpoch() - minute;
    const QString id = newId();
    m_account.setIncomingTransfers(QJsonArray{listed(id, "library@morvanta", started)});
    m_account.setTransferDetails(id, details(id, "Reel", started));
    const qint64 before = QDateTime::currentMSecsSinceEpoch();

    startSession();
    // The download appears only after listing and details have been answered, so the test polls
    // for it, up to 30 seconds.
    QVERIFY(waitFor([this] { return m_container->downloads().size() == 1; }, 30000));
    auto* download = qobject_cast<Download*>(m_container->downloads().begin().value().data());
    QVERIFY(download);
    QCOMPARE(download->uniqueID(), QUuid(id));
    QCOMPARE(download->name(), QStringLiteral("Reel"));
    QCOMPARE(download->fileList().size(), 2);
    QCOMPARE(detailRequests(), QStringList({id}));
    // The mark may move after the download appears, hence a wait of its own. It has to reach at
    // least the time taken before the session started.
    QVERIFY(waitFor([this, before] { return mark() >= before; }));
    const qint64 firstMark = mark();
    endSession();

    startSession();
    // Checked right after the start: the one download comes from the history, not from a new
    // listing.
    QCOMPARE(m_container->downloads().size(), 1);
    QVERIFY(waitForRuns(2));
    // A run that finds nothing to fetch moves the mark too, so this shows that the second run came
    // to its end.
    QVERIFY(waitFor([this, firstMark] { return mark() > firstMark; }));
    QCOMPARE(detailRequests(), QStringList({id}));
    QCOMPARE(m_container->downloads().size(), 1);
}

// Answers to a run that a stop cut off are dropped: nothing is handed over and the mark stays;
// the next start fetches the transfer again.
void tst_IncomingTransfersReconciler::stopDropsTheRunInFlight()
{
    const qint64 started = QDateTime::currentMSecsSinceEpoch() - minute;
    const QString id = newId();
    m_account.setIncomingTransfers(QJsonArray{listed(id, "projects@quillane", started)});
    m_account.setTransferDetails(id, details(id, "Cut", started));
    // Takes precedence over the details set above, but for one request only. It holds the answer
    // back, so the stop is sure to fall between request and answer; the fetch after the next start
    // gets the ordinary details.
    m_standIn.script("GET", "/transfers/" + id.toUtf8(),
                     ScriptedAnswer(200, QJsonDocument(QJsonObject{{"transfer", details(id, "Cut", started)}}).toJson())
                         .holdUntilReleased("details")
                         .once());

    startSession();
    QVERIFY(waitFor([this] { return detailRequests().size() == 1; }, 30000));
    // The stop must come before the release, or the answer could still be handled as part of a
    // running session.
    m_reconciler->stop();
    m_standIn.release("details");
    QTest::qWait(500);
    QCOMPARE(m_container->downloads().size(), 0);
    // This user had no mark before, so 0 means that the run cut off wrote none.
    QCOMPARE(mark(), qint64(0));

    m_reconciler->start(m_helper.user.jabberId());
    QVERIFY(waitFor([this] { return m_container->downloads().size() == 1; }, 30000));
    // The id appears twice: once for the run that was dropped and once for the new start.
    QCOMPARE(detailRequests(), QStringList({id, id}));
    QVERIFY(waitFor([this] { return mark() > 0; }));
}

// Q_OBJECT stands in a .cpp file here, so the generated moc code has to be included at the end,
// after the class.
QTEST_MAIN(tst_IncomingTransfersReconciler)
#include "tst_IncomingTransfersReconciler.moc"
