/*
 * Runs a transfer container on a real SQL history and checks the pushes, replies and callbacks it
 * gives, the rows it stores and the statuses it asks for. One engine serves all tests, while
 * init() gives each its own user, and so an empty history, with a container opened on it.
 * Transfers are made live by makeTransfer(), or written as an earlier run left them and then read
 * by openHistory() and loadTransfers(). setStatus() takes effect through the event loop and has to
 * be waited for; changeStatus() works at once. The container goes before the helper and engine it
 * was built on.
 */
#include "TransfersContainerFixture.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Store/HVDjangoModelProxy.h"
#include "Xhr/Transfers/TransfersHistory.h"
#include "Xhr/Transfers/Upload.h"
#include "utils/Logger.h"
#include "utils/PathUtils.h"

#include <QDjango.h>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include "FrozenPath.h"
#include "HotJournal.h"

using namespace containertest;
using namespace transfertest;

namespace {

// The converted form of the address; a pushed upload lists its recipients under this form too.
const QString bob = userID2JabberID(QStringLiteral("bob@example.com"));

// A table name cannot be bound as a query value, so it is put into the text. A failed query gives
// -1, which no expected count equals, so it cannot pass for an empty table.
int rowCount(const QString& table)
{
    QSqlQuery query(QDjango::database());
    if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)) || !query.next())
        return -1;
    return query.value(0).toInt();
}

// Stored transfers of one kind, as an earlier run left them: the statuses by row, and each with
// one file whose bytes lie on disk at files/<n>.
template <class T>
void storeTransfers(const QList<int>& statuses, const QString& folder)
{
    // No container owns these objects, so they are freed at the end. Saved in list order into an
    // empty table they get the rows 1, 2, 3 and so on: the status at index 0 belongs to row 1,
    // whose name is "stored 0".
    QList<T*> made;
    for (int i = 0; i < statuses.size(); ++i) {
        auto* transfer = new T(nullptr);
        transfer->setUniqueID(QUuid::createUuid());
        transfer->setName(QStringLiteral("stored %1").arg(i));
        transfer->changeStatus(TransferStatus(statuses.at(i)));
        made.append(transfer);
    }
    for (T* transfer : made) {
        // Saving comes first because it gives the row id, which the file's path is built from: row
        // 3 gets files/3.
        HVDjangoModelProxy::save(transfer);
        auto file = std::make_shared<TransferFile>(transfer);
        file->setFileName(QStringLiteral("%1/files/%2").arg(folder).arg(transfer->rowId()));
        file->totalBytes = 10;
        file->transferredBytes = 4;
        QList<TransferFilePtr> files{file};
        transfer->linkFilesToTransfer(files);
        writeFile(file->filePath(), "0123456789");
    }
    qDeleteAll(made);
}

// A history file as a run left it: finished uploads to bob by unique id and name, and a paused
// download, each with one file named /stored/<its name>.
bool storeHistory(const QString& path, const QList<QPair<QString, QString>>& uploads, bool withDownload)
{
    // A history object of its own, apart from any container's. The folder is made first, since
    // SQLite creates a missing database file but not the folders above it.
    TransfersHistory history;
    if (!QDir().mkpath(QFileInfo(path).path()) || !history.openFile(path))
        return false;
    QList<Transfer*> made;
    for (const auto& entry : uploads) {
        auto* upload = new Upload(nullptr);
        upload->setUniqueID(QUuid(entry.first));
        upload->setName(entry.second);
        upload->setRecipients({{bob, QVariantMap()}});
        upload->changeStatus(TransferStatus(TransferStatus::Complete));
        made << upload;
    }
    if (withDownload) {
        auto* download = new Download(nullptr);
        download->setUniqueID(QUuid::createUuid());
        download->setName(QStringLiteral("kept download"));
        download->setSender(bob);
        download->changeStatus(TransferStatus(TransferStatus::Paused));
        made << download;
    }
    // After a first failure the && skips the saves that follow, yet the loop runs on and the
    // objects are still freed; the caller gets false.
    bool saved = true;
    for (Transfer* transfer : made) {
        saved = saved && HVDjangoModelProxy::save(transfer);
        auto file = std::make_shared<TransferFile>(transfer);
        file->setFileName(QStringLiteral("/stored/") + transfer->name());
        file->totalBytes = 10;
        QList<TransferFilePtr> files{file};
        saved = saved && transfer->linkFilesToTransfer(files);
    }
    qDeleteAll(made);
    // Closed before returning, because the callers go on to open the same file through a
    // container, freeze its folder or leave a journal beside it.
    history.close();
    return saved;
}

// The warnings written while it lives. A handler of its own: a test before may have left the
// program's logger in the place of Qt Test's.
class WarningsSeen {
public:
    // The handler found here is put back by the destructor, so two of these must end in the
    // reverse order of their making. The list is emptied as well: a new object counts from zero.
    WarningsSeen() : m_previous(qInstallMessageHandler(&WarningsSeen::collect)) { lines().clear(); }
    ~WarningsSeen() { qInstallMessageHandler(m_previous); }
    // A copy would put the previous handler back a second time, at a moment when another one may
    // be in place.
    WarningsSeen(const WarningsSeen&) = delete;
    WarningsSeen& operator=(const WarningsSeen&) = delete;

    // Static because a Qt message handler is a plain function that is handed no object. All
    // objects of this class therefore share one list.
    static QStringList& lines()
    {
        static QStringList seen;
        return seen;
    }

private:
    // Messages of other types are dropped here and not passed on to the previous handler.
    static void collect(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        if (type == QtWarningMsg)
            lines() << text;
    }

    QtMessageHandler m_previous;
};

// The unfinished ones come first: statusesOf(503, 2) gives Paused for rows 1 and 2 and Complete
// for rows 3 to 503. Tests that expect certain row ids to be trimmed rely on this order.
QList<int> statusesOf(int count, int unfinished)
{
    QList<int> statuses;
    for (int i = 0; i < count; ++i)
        statuses << (i < unfinished ? TransferStatus::Paused : TransferStatus::Complete);
    return statuses;
}

} // namespace

class tst_TransfersContainer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void loadTransfers_data();
    void loadTransfers();
    void newTransferPushesTheOldestOutOfTheList();
    void restartLoadsTheSameTransfers();
    void loadedTransfersReachAPageThatReadEarly();
    void finishedUploadOfAnEarlierRunFollowsItsRecipient();
    void cancelOrDeleteIsStoredAtOnce_data();
    void cancelOrDeleteIsStoredAtOnce();
    void clearEmptiesThePageAtOnceAndFinishesLater();
    void stopAllTransfers();
    void hasActiveTransfers_data();
    void hasActiveTransfers();
    void queuePassLeavesOneBusy();
    void queuePassChoosesTheEarliestQueued();
    void lastRunningIdIsAskedOnce();
    void loadedTransfersStartAfterTheirStatus();
    void endOfATransferStartsTheNext_data();
    void endOfATransferStartsTheNext();
    void peerGoingOfflinePausesTheirSide();
    void progressOutlets();
    void performanceLine();
    void folderProgressPushesUploadsOnly();
    void historyKeptUnderTheOldFormIsFound();
    void earlierHistoryIsOpenedWithItsJournal();
    void earlierHistoryThatCannotGoStaysWhole();

private:
    // A transfer of the container with its first status applied.
    template <class T>
    T* makeTransfer(int firstStatus, int files = 0);
    void newContainer();
    QString historyPath() const;

    // Started once for all tests. restartLoadsTheSameTransfers() stops and starts it in between,
    // after which the helper has to be given the services again.
    Engine m_engine;
    // The container is built with a raw pointer to this object, so it is declared before the
    // container and is destroyed after it.
    std::unique_ptr<Helper> m_helper;
    std::unique_ptr<TransfersContainer> m_container;
    // Gathers what the current container pushes and replies; newContainer() empties it and
    // attaches it again.
    Replies m_replies;
    // Counts up with every test and goes into the user's name, so no test meets the history or the
    // downloads folder of another.
    int m_user = 0;
};

void tst_TransfersContainer::initTestCase()
{
    // Lets a status travel as a signal argument through queued connections and be recorded by
    // QSignalSpy.
    qRegisterMetaType<TransferStatus>("TransferStatus");
    QVERIFY(m_engine.start());
}

void tst_TransfersContainer::cleanupTestCase()
{
    m_container.reset();
    m_engine.stop();
}

// The helper is filled in completely before the container is built, because the container gets its
// user, settings and services from it. The history folder follows from the user's id, so a new
// number in the name means a history with no rows.
void tst_TransfersContainer::init()
{
    m_helper = std::make_unique<Helper>();
    m_helper->mt = m_engine.services();
    m_helper->user.userName = QStringLiteral("user%1@example.com").arg(++m_user);
    m_helper->settings.location = m_engine.dataPath() + QStringLiteral("/downloads%1").arg(m_user);
    newContainer();
    // openHistory() tells whether the history is large, not whether opening worked; a new user's
    // is not.
    QVERIFY(!m_container->openHistory());
}

// The order matters: the container goes first, then the objects that were handed to deleteLater(),
// which would otherwise wait for an event loop, and the helper they may still refer to goes last.
void tst_TransfersContainer::cleanup()
{
    m_container.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_helper.reset();
}

// The replies are emptied before they are attached, so what a test counts comes from the new
// container. Transfers made with the former container as their parent are gone after this call.
void tst_TransfersContainer::newContainer()
{
    m_container = std::make_unique<TransfersContainer>(m_helper.get(), m_engine.manager());
    m_replies = Replies();
    m_replies.attach(*m_container);
}

QString tst_TransfersContainer::historyPath() const
{
    return m_engine.dataPath() + "/history/" + m_helper->user.jabberId();
}

// Builds a transfer in the order the application would see it: id, name and files are in place
// before the container is connected, and the first status is asked for last. That status arrives
// through the event loop, hence the wait. A status that never arrives gives nullptr, which callers
// have to check before they use the result. Each file has 1000 bytes in total and none transferred
// unless the test sets it.
template <class T>
T* tst_TransfersContainer::makeTransfer(int firstStatus, int files)
{
    auto* transfer = new T(m_container.get());
    transfer->setUniqueID(QUuid::createUuid());
    transfer->setName(QStringLiteral("made"));
    for (int i = 0; i < files; ++i) {
        auto file = std::make_shared<TransferFile>(transfer);
        file->setFileName(QStringLiteral("/nowhere/%1.bin").arg(i));
        file->totalBytes = 1000;
        transfer->appendFile(file);
    }
    m_container->connectTransfer(transfer);
    transfer->setStatus(TransferStatus(firstStatus));
    if (!waitFor([transfer] { return transfer->status().isSet(); }))
        return nullptr;
    return transfer;
}

void tst_TransfersContainer::loadTransfers_data()
{
    QTest::addColumn<int>("downloads");
    QTest::addColumn<int>("uploads");
    QTest::addColumn<bool>("trimHistory");
    QTest::addColumn<bool>("large");
    QTest::addColumn<bool>("trimming");
    // Rows of the downloads deleted, by row id; the first two stored downloads are unfinished.
    QTest::addColumn<QList<int>>("deleted");

    // The limit holds for each kind, not for the sum: 400 downloads and 300 uploads make 700 and
    // still do not count as large. With 503 downloads three have to go to leave 500; rows 1 and 2
    // are paused and stay, so the oldest finished ones, rows 3, 4 and 5, are taken.
    QTest::newRow("large, trimmed: the oldest finished go") << 503 << 3 << true << true << true << QList<int>{3, 4, 5};
    QTest::newRow("large, kept whole") << 503 << 3 << false << true << false << QList<int>();
    QTest::newRow("small: listed by 500 whatever the choice") << 400 << 300 << false << false << true << QList<int>();
}

// The stored transfers are registered and listed; trimming leaves disk and unfinished ones be.
void tst_TransfersContainer::loadTransfers()
{
    QFETCH(int, downloads);
    QFETCH(int, uploads);
    QFETCH(bool, trimHistory);
    QFETCH(bool, large);
    QFETCH(bool, trimming);
    QFETCH(QList<int>, deleted);

    // One transaction around all the rows; without it SQLite would commit to disk after each of
    // the many hundred inserts.
    QVERIFY(QDjango::database().transaction());
    storeTransfers<Download>(statusesOf(downloads, 2), historyPath());
    storeTransfers<Upload>(statusesOf(uploads, 1), historyPath());
    QVERIFY(QDjango::database().commit());
    int largeFired = 0;
    // init() opened the history while it was empty, so it is opened again to take notice of the
    // rows stored since. The callback is added first because it fires inside openHistory().
    m_container->largeHistoryCallbacks.append([&largeFired] { ++largeFired; });
    QCOMPARE(m_container->openHistory(), large);
    QCOMPARE(largeFired, large ? 1 : 0);

    m_container->loadTransfers(trimHistory);
    QCOMPARE(m_container->isTrimming(), trimming);
    // For the trimmed row this is 503 - 3 = 500. In the small one all 400 stay registered,
    // although trimming is on.
    QCOMPARE(m_container->downloads().size(), downloads - deleted.size());
    QCOMPARE(m_container->uploads().size(), uploads);
    QCOMPARE(m_replies.deletedDownloads.size(), deleted.size());
    for (int i = 0; i < deleted.size(); ++i) {
        const Replies::Reply& reply = m_replies.deletedDownloads.at(i);
        // Never a page's request id.
        QVERIFY(reply.id < 0);
        // A deletion is reported as the transfer's key with an empty value, downloads/3 for row 3,
        // in the order of the row ids.
        QCOMPARE(reply.body, (QVariantMap{{QStringLiteral("downloads/%1").arg(deleted.at(i)), QVariant()}}));
        QVERIFY(!reply.conflict);
    }
    QVERIFY(m_replies.deletedUploads.isEmpty());

    // The link rows and file rows go together with their download. When three of 503 are trimmed,
    // 500 downloads, 500 links and 500 + 3 = 503 files remain, the last 3 being those of the
    // uploads.
    QCOMPARE(rowCount("download"), downloads - deleted.size());
    QCOMPARE(rowCount("fileindownload"), downloads - deleted.size());
    QCOMPARE(rowCount("transferfile"), downloads - deleted.size() + uploads);
    // Trimming forgets the transfer, not the data: the bytes on disk have to be whole.
    for (int row : deleted)
        QCOMPARE(readFile(historyPath() + "/files/" + QString::number(row)), QByteArray("0123456789"));

    // Taking the stored statuses is no change to report; once they are taken, every loaded
    // transfer reports its changes, a finished one too (row 3, unless trimmed).
    int completed = 0;
    m_container->transferCompletedCallbacks.append([&completed] { ++completed; });
    QVERIFY(waitFor([this] {
        for (const QPointer<Transfer>& transfer : m_container->downloads()) {
            if (!transfer->status().isSet())
                return false;
        }
        return true;
    }));
    // A report still waiting in the event queue would come out here, before the count is taken to
    // be zero.
    QCoreApplication::processEvents();
    QCOMPARE(completed, 0);
    // Rows 1 and 2 go from paused to complete. Row 3 is complete already, and setting it once more
    // still counts as a report.
    for (const QPointer<Transfer>& transfer : m_container->downloads()) {
        if (transfer->rowId() <= 3)
            transfer->changeStatus(TransferStatus(TransferStatus::Complete));
    }
    QCOMPARE(completed, deleted.contains(3) ? 2 : 3);
}

// A page that read its lists before the history was open learns of every loaded transfer, with
// its stored status.
void tst_TransfersContainer::loadedTransfersReachAPageThatReadEarly()
{
    QVERIFY(QDjango::database().transaction());
    storeTransfers<Download>(statusesOf(2, 1), historyPath());
    storeTransfers<Upload>(statusesOf(1, 1), historyPath());
    QVERIFY(QDjango::database().commit());
    // The page reads its list while nothing is loaded. This early read is what obliges the
    // container to push the loaded transfers later.
    QVERIFY(m_container->getDownloadsResponse().value("downloads").toMap().isEmpty());
    QVERIFY(!m_container->openHistory());
    m_container->loadTransfers(false);
    QVERIFY(waitFor([this] { return !m_replies.pushes.isEmpty(); }));
    QVariantMap statuses;
    // The pushes are merged by key, a later entry replacing an earlier one, so the size counts
    // transfers and not pushes: two downloads and one upload make 3.
    for (const QVariantMap& push : m_replies.pushes) {
        for (auto it = push.cbegin(); it != push.cend(); ++it)
            statuses.insert(it.key(), it.value().toMap().value("status"));
    }
    QCOMPARE(statuses.size(), 3);
    QStringList seen;
    for (const QVariant& status : statuses)
        seen << status.toString();
    seen.sort();
    // statusesOf(2, 1) gave a paused and a complete download, statusesOf(1, 1) a paused upload.
    // Sorting makes the comparison independent of the order of the keys.
    QCOMPARE(seen, (QStringList{"complete", "paused", "paused"}));
    for (const QString& key : statuses.keys())
        QVERIFY2(key.startsWith("downloads/") || key.startsWith("uploads/"), qPrintable(key));

    // Through the interface the lists are read at once, as GET /downloads and GET /uploads answer them.
    TransferContainerInterface& transfers = *m_container;
    // Shared and captured by value, because the callbacks stay in the container until cleanup()
    // and so outlive this function.
    auto answers = std::make_shared<QList<QVariantMap>>();
    transfers.getDownloadsReadyCallbacks.append([answers](int, QVariantMap body, bool) { *answers << body; });
    transfers.getUploadsReadyCallbacks.append([answers](int, QVariantMap body, bool) { *answers << body; });
    transfers.getDownloads(7, {}, {}, {});
    transfers.getUploads(8, {}, {}, {});
    QVERIFY(waitFor([answers] { return answers->size() == 2; }));
    // The downloads were asked for first, so their answer is expected at index 0 and that of the
    // uploads at index 1. The direct reads have to give the same bodies as the answers to the
    // requests.
    QCOMPARE(transfers.getDownloadsResponse(), answers->at(0));
    QCOMPARE(transfers.getUploadsResponse(), answers->at(1));
    QCOMPARE(transfers.getDownloadsResponse().value("downloads").toMap().size(), 2);
    QCOMPARE(transfers.getUploadsResponse().value("uploads").toMap().size(), 1);
}

// With 500 listed, a new download takes the place of the oldest listed one on the page.
void tst_TransfersContainer::newTransferPushesTheOldestOutOfTheList()
{
    QVERIFY(QDjango::database().transaction());
    storeTransfers<Download>(statusesOf(500, 0), historyPath());
    QVERIFY(QDjango::database().commit());
    // Exactly 500 is not yet large, while 503 is; the limit itself still fits.
    QVERIFY(!m_container->openHistory());
    m_container->loadTransfers(false);
    QVERIFY(m_container->isTrimming());
    QStringList added;
    m_container->downloadAddedCallbacks.append(
        [&added](QString name, QString sender, QString id) { added << name + "|" + sender + "|" + id; });

    // Built by hand and not by makeTransfer(), because the added callback reports name and sender,
    // and both have to be set before the transfer is connected.
    auto* download = new Download(m_container.get());
    download->setUniqueID(QUuid::createUuid());
    download->setName(QStringLiteral("newcomer"));
    download->setSender(bob);
    m_container->connectTransfer(download);
    download->setStatus(TransferStatus(TransferStatus::Paused));
    QVERIFY(waitFor([download] { return download->status().isSet(); }));

    QCOMPARE(added, QStringList{"newcomer|" + bob + "|" + download->uniqueIDText()});
    // All 501 stay registered. The limit of 500 concerns what the page lists.
    QCOMPARE(m_container->downloads().size(), 501);
    // The new download's own first change is pushed as well; here only the list's trimming counts.
    const auto removals = [this] {
        QList<QVariantMap> found;
        for (const QVariantMap& push : m_replies.pushes) {
            if (push.firstKey().startsWith(QStringLiteral("remove")))
                found.append(push);
        }
        return found;
    };
    QCOMPARE(removals().size(), 1);
    const QVariantMap push = removals().first();
    // Row 1 is the oldest, stored under the name "stored 0". The entry still carries the
    // transfer's data, so its name can be checked.
    QCOMPARE(push.keys(), QStringList{QStringLiteral("removeDownload/1")});
    QCOMPARE(push.first().toMap().value("name").toString(), QStringLiteral("stored 0"));

    // The next one pushes out the next oldest; the one that left stays registered.
    auto* second = makeTransfer<Download>(TransferStatus::Paused);
    QVERIFY(second);
    // The list was full again after the first removal, so another addition costs row 2 its place:
    // 502 registered, two removals pushed.
    QCOMPARE(removals().size(), 2);
    QCOMPARE(removals().last().keys(), QStringList{QStringLiteral("removeDownload/2")});
    QCOMPARE(m_container->downloads().size(), 502);
}

// A new engine reads the same transfers back with their files' progress and statuses.
void tst_TransfersContainer::restartLoadsTheSameTransfers()
{
    auto* download = makeTransfer<Download>(TransferStatus::Paused, 2);
    QVERIFY(download);
    download->setSender(bob);
    download->fileList().at(0)->transferredBytes = 600;
    download->fileList().at(1)->transferredBytes = 1000;
    auto* upload = makeTransfer<Upload>(TransferStatus::Queued, 1);
    QVERIFY(upload);
    upload->fileList().at(0)->transferredBytes = 250;
    // saveLater() merely marks the files for saving, and the test forces no save itself. The sums
    // checked after the restart therefore show that what was waiting has reached the disk by then.
    for (const TransferFilePtr& file : download->fileList() + upload->fileList())
        HVDjangoModelProxy::saveLater(file.get());
    download->bumpVersion();
    upload->bumpVersion();
    const QString downloadId = download->uniqueIDText();
    const QString uploadId = upload->uniqueIDText();

    // clear() finishes later, and its signal has to be awaited before the container goes. The
    // container in turn goes before the engine stops, as it was built on the engine's manager.
    QSignalSpy cleared(m_container.get(), &TransfersContainer::clearFinished);
    m_container->clear();
    QVERIFY(cleared.wait());
    m_container.reset();
    m_engine.stop();
    QVERIFY(m_engine.start());
    // The restarted engine has new services; the helper still holds the old ones, and the next
    // container is built from the helper.
    m_helper->mt = m_engine.services();
    newContainer();

    QVERIFY(!m_container->openHistory());
    m_container->loadTransfers(false);
    QCOMPARE(m_container->downloads().keys(), QStringList{downloadId});
    QCOMPARE(m_container->uploads().keys(), QStringList{uploadId});
    Transfer* loaded = m_container->downloads().value(downloadId);
    Transfer* loadedUpload = m_container->uploads().value(uploadId);
    QVERIFY(waitFor([&] { return loaded->status().isSet() && loadedUpload->status().isSet(); }));
    QCOMPARE(loaded->statusID(), int(TransferStatus::Paused));
    QCOMPARE(loadedUpload->statusID(), int(TransferStatus::Queued));
    QCOMPARE(qobject_cast<Download*>(loaded)->sender(), bob);
    // Two files of 1000 bytes give 2000. With 600 and 1000 transferred, 400 remain; the upload has
    // 1000 - 250 = 750 left.
    QCOMPARE(loaded->totalBytes(), qlonglong(2000));
    QCOMPARE(loaded->remainingBytes(), qlonglong(400));
    QCOMPARE(loadedUpload->remainingBytes(), qlonglong(750));
    // An upload of an earlier run counts as announced to its recipients.
    QVERIFY(qobject_cast<Upload*>(loadedUpload)->recipientsNotified());
}

// ann's send had completed before her program started again; bob downloads it only now. Her row
// follows his reports as it did before the restart: the page sees each, under a new version.
void tst_TransfersContainer::finishedUploadOfAnEarlierRunFollowsItsRecipient()
{
    // Written straight into the history that init() opened, with no container involved, so to
    // loadTransfers() it looks like an upload left by an earlier run.
    auto* stored = new Upload(nullptr);
    stored->setUniqueID(QUuid::createUuid());
    stored->setName(QStringLiteral("sent before the restart"));
    stored->setRecipients({{bob, QVariantMap()}});
    stored->changeStatus(TransferStatus(TransferStatus::Complete));
    QVERIFY(HVDjangoModelProxy::save(stored));
    // Id and key are taken while the object lives; afterwards the loaded copy is found by them.
    const QString id = stored->uniqueIDText();
    const QString key = QStringLiteral("uploads/%1").arg(stored->rowId());
    delete stored;

    int completed = 0;
    m_container->transferCompletedCallbacks.append([&completed] { ++completed; });
    m_container->loadTransfers(false);
    const QPointer<Transfer> upload = m_container->uploads().value(id);
    QVERIFY(upload);
    QVERIFY(waitFor([&] { return upload->status().isSet() && !m_replies.pushes.isEmpty(); }));
    QCoreApplication::processEvents();
    // Loading a finished upload must not announce its completion again.
    QCOMPARE(completed, 0);

    // The version the page already has is the starting point. It sits under "_" in the row's
    // entry.
    int version = m_replies.pushes.last().value(key).toMap().value("_").toMap().value("version").toInt();
    for (const QString& status : {QStringLiteral("running"), QStringLiteral("complete")}) {
        // Emptied in each round, so that the push awaited below belongs to this report and not to
        // the one before.
        m_replies.pushes.clear();
        m_container->progressReportAvailable(
            bob, QVariantMap{{"uniqueID", id}, {"transferType", "upload"}, {"remoteStatus", status}});
        RemoteInfo_Data seen;
        QVERIFY(upload->getRemoteInfo(bob, seen));
        QCOMPARE(seen.remoteStatus.name(), status);
        QVERIFY2(waitFor([&] { return !m_replies.pushes.isEmpty() && m_replies.pushes.last().contains(key); }),
                 qPrintable(status + ": the page saw no change of the row"));
        const QVariantMap row = m_replies.pushes.last().value(key).toMap();
        QCOMPARE(row.value("recipients").toMap().value(bob).toMap().value("remoteStatus").toString(), status);
        const int next = row.value("_").toMap().value("version").toInt();
        // Strictly greater, not merely different; the second report is measured against the
        // version the first one produced.
        QVERIFY2(next > version, qPrintable(QStringLiteral("version %1 after %2").arg(next).arg(version)));
        version = next;
    }
    // The recipient's progress is kept apart from the sender's own status: a report of running
    // does not take the finished upload back to running.
    QCOMPARE(upload->statusID(), int(TransferStatus::Complete));
}

void tst_TransfersContainer::cancelOrDeleteIsStoredAtOnce_data()
{
    QTest::addColumn<bool>("download");
    QTest::addColumn<int>("before");
    QTest::addColumn<bool>("deleted");
    // An upload whose offer to bob the server has taken.
    QTest::addColumn<bool>("offered");
    QTest::newRow("a paused download cancelled") << true << int(TransferStatus::Paused) << false << false;
    QTest::newRow("a paused download deleted") << true << int(TransferStatus::Paused) << true << false;
    QTest::newRow("a queued upload cancelled") << false << int(TransferStatus::Queued) << false << false;
    QTest::newRow("a queued upload offered to bob cancelled") << false << int(TransferStatus::Queued) << false << true;
    QTest::newRow("a queued upload deleted") << false << int(TransferStatus::Queued) << true << false;
}

// The user's cancel or delete is in the history the moment it is taken, not with the deferred
// save two seconds later: a program killed meanwhile never takes the transfer up again.
void tst_TransfersContainer::cancelOrDeleteIsStoredAtOnce()
{
    QFETCH(bool, download);
    QFETCH(int, before);
    QFETCH(bool, deleted);
    QFETCH(bool, offered);
    // Both branches need the common base type, as a conditional expression cannot mix Download and
    // Upload pointers.
    Transfer* transfer = download ? static_cast<Transfer*>(makeTransfer<Download>(before, 1))
                                  : static_cast<Transfer*>(makeTransfer<Upload>(before, 1));
    QVERIFY(transfer);
    // Puts the upload in the state where bob has been offered it: he is a recipient, the offer has
    // been handed over and then sent. The cancel must be stored just as promptly then.
    if (offered) {
        auto* upload = qobject_cast<Upload*>(transfer);
        upload->setRecipients({{bob, QVariantMap()}});
        upload->offersHandedOver({bob});
        upload->offerSent(bob);
    }
    const int row = transfer->rowId();
    QVERIFY(row > 0);
    const QString table = download ? QStringLiteral("download") : QStringLiteral("upload");
    // Reads the status text from the database and not from the object. A deleted row and a failed
    // query both give "(no row)", a text that no status has.
    const auto stored = [&table, row] {
        QSqlQuery query(QDjango::database());
        query.prepare(QStringLiteral("SELECT status FROM %1 WHERE id = ?").arg(table));
        query.addBindValue(row);
        return query.exec() && query.next() ? query.value(0).toString() : QStringLiteral("(no row)");
    };
    // Nothing deferred is left from before: what is stored below was stored by the cancel or delete.
    QVERIFY(HVDjangoModelProxy::saveAll());
    QCOMPARE(stored(), TransferStatus::name(before));
    if (deleted) {
        (download ? m_container->deleteDownloadReadyCallbacks : m_container->deleteUploadReadyCallbacks)
            .append([](int, QVariantMap, bool) {});
        if (download)
            m_container->deleteDownload(5, {}, {QString::number(row)}, {});
        else
            m_container->deleteUpload(5, {}, {QString::number(row)}, {});
        // Checked without running the event loop in between: both the container's list and the
        // table have to be free of the transfer when the delete call returns.
        QVERIFY(!(download ? m_container->downloads() : m_container->uploads()).value(transfer->uniqueIDText()));
        QCOMPARE(stored(), QStringLiteral("(no row)"));
        // The row that links the transfer to its file has to go as well, or it would point to a
        // transfer that no longer exists.
        QCOMPARE(rowCount(download ? "fileindownload" : "fileinupload"), 0);
        return;
    }
    // The cancel takes effect through the event loop, hence the wait. The row is then read without
    // another saveAll(), which would hide a save that had merely been put off.
    transfer->setStatus(TransferStatus(TransferStatus::Canceled));
    QVERIFY(waitFor([transfer] { return transfer->statusID() == TransferStatus::Canceled; }));
    QCOMPARE(stored(), QStringLiteral("canceled"));
}

void tst_TransfersContainer::clearEmptiesThePageAtOnceAndFinishesLater()
{
    QPointer<Transfer> download = makeTransfer<Download>(TransferStatus::Paused);
    QPointer<Transfer> upload = makeTransfer<Upload>(TransferStatus::Paused);
    QVERIFY(download && upload);
    QSignalSpy cleared(m_container.get(), &TransfersContainer::clearFinished);
    // The pushes from making the two transfers are dropped, so that the comparison below sees what
    // clear() pushes.
    m_replies.pushes.clear();

    m_container->clear();
    // One push with both lists empty, rather than one removal per transfer.
    QCOMPARE(m_replies.pushes,
             (QList<QVariantMap>{{{"uploads", QVariantMap()}, {"downloads", QVariantMap()}}}));
    QVERIFY(m_container->downloads().isEmpty() && m_container->uploads().isEmpty());
    // The container has let go of the transfer, but the object still lives: its id is read here
    // through the QPointer.
    QVERIFY(!m_container->hasDownload(download->uniqueIDText()));
    // Neither the signal nor the closing of the database may happen inside clear(). The argument
    // false keeps the lookup from opening the connection itself, which would spoil the check.
    QCOMPARE(cleared.count(), 0);
    QVERIFY(QSqlDatabase::database(m_container->connectionName(), false).isOpen());

    QVERIFY(cleared.wait());
    QVERIFY(!QSqlDatabase::database(m_container->connectionName(), false).isOpen());
    // By the time of the signal the objects are deleted too, and the QPointers have turned null.
    QVERIFY(download.isNull() && upload.isNull());
    // Their rows stay in the history.
    QVERIFY(!m_container->openHistory());
    QCOMPARE(rowCount("download"), 1);
    QCOMPARE(rowCount("upload"), 1);
}

void tst_TransfersContainer::stopAllTransfers()
{
    // With nothing active there is nothing to wait for: the signal comes within the call, and the
    // container is not left in the stopping state.
    QSignalSpy stopped(m_container.get(), &TransfersContainer::allTransfersStopped);
    m_container->stopAllTransfers();
    QCOMPARE(stopped.count(), 1);
    QVERIFY(!m_container->isStopping());

    Upload* upload = makeTransfer<Upload>(TransferStatus::Queued);
    QVERIFY(upload);
    upload->changeStatus(TransferStatus(TransferStatus::Running));
    // Records the status at the moment of the signal. Looking after the wait would not show
    // whether the signal had come too early.
    QList<int> statusAtSignal;
    connect(m_container.get(), &TransfersContainer::allTransfersStopped, this,
            [&statusAtSignal, upload] { statusAtSignal << upload->statusID(); });
    QSignalSpy changes(upload, &Transfer::statusChanged);
    m_container->stopAllTransfers();
    QVERIFY(m_container->isStopping());
    QVERIFY(waitFor([&] { return !statusAtSignal.isEmpty(); }));
    // The running upload has to have got all the way to queued, past the transitional queuing,
    // before the container reports that all have stopped.
    QCOMPARE(statusAtSignal, QList<int>{TransferStatus::Queued});
    QVERIFY(!m_container->isStopping());
    QVERIFY(changes.count() >= 1);
}

void tst_TransfersContainer::hasActiveTransfers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("active");
    // Preparing counts as active for the status itself, but the container does not count it.
    // Queuing and pausing do count, since those transfers are still winding down.
    QTest::newRow("preparing") << int(TransferStatus::Preparing) << false;
    QTest::newRow("paused") << int(TransferStatus::Paused) << false;
    QTest::newRow("queued") << int(TransferStatus::Queued) << false;
    QTest::newRow("running") << int(TransferStatus::Running) << true;
    QTest::newRow("queuing") << int(TransferStatus::Queuing) << true;
    QTest::newRow("pausing") << int(TransferStatus::Pausing) << true;
}

void tst_TransfersContainer::hasActiveTransfers()
{
    QFETCH(int, status);
    QFETCH(bool, active);
    QVERIFY(!m_container->hasActiveTransfers());
    Download* download = makeTransfer<Download>(TransferStatus::Paused);
    QVERIFY(download);
    // changeStatus() puts the transfer into the status directly. Asking would not do: a request
    // for pausing or queuing leads a paused transfer nowhere in the transition table.
    download->changeStatus(TransferStatus(status));
    QCOMPARE(m_container->hasActiveTransfers(), active);
}

void tst_TransfersContainer::queuePassLeavesOneBusy()
{
    Download* first = makeTransfer<Download>(TransferStatus::Paused);
    Upload* second = makeTransfer<Upload>(TransferStatus::Paused);
    QVERIFY(first && second);
    first->changeStatus(TransferStatus(TransferStatus::Running));
    second->changeStatus(TransferStatus(TransferStatus::Running));
    // The requests are read right after the pass, before the event loop can carry them out;
    // NoStatus then means that nothing was asked. Comparing sets leaves open which of the two
    // keeps running.
    m_container->startQueuedTransfers();
    // One keeps running, the other is asked to queue.
    const int firstAsked = first->requestedStatus().id;
    const int secondAsked = second->requestedStatus().id;
    QCOMPARE(QSet<int>({firstAsked, secondAsked}), QSet<int>({TransferStatus::NoStatus, TransferStatus::Queued}));
}

void tst_TransfersContainer::queuePassChoosesTheEarliestQueued()
{
    Download* early = makeTransfer<Download>(TransferStatus::Queued);
    Upload* late = makeTransfer<Upload>(TransferStatus::Queued);
    QVERIFY(early && late);
    // The serial decides, and it counts across both kinds: a download made earlier goes before an
    // upload made later. The check makes sure the premise of the test holds.
    QVERIFY(early->serial() < late->serial());
    m_container->startQueuedTransfers();
    QCOMPARE(early->requestedStatus().id, int(TransferStatus::Running));
    QCOMPARE(late->requestedStatus().id, int(TransferStatus::NoStatus));
}

// The id the settings kept from the last run is asked for running, whatever it names, and
// forgotten.
void tst_TransfersContainer::lastRunningIdIsAskedOnce()
{
    Upload* done = makeTransfer<Upload>(TransferStatus::Paused);
    Download* queued = makeTransfer<Download>(TransferStatus::Queued);
    QVERIFY(done && queued);
    // A finished upload can never run again, and the transition table forbids it, yet it is asked.
    // This shows that the kept id is used without looking at the status.
    done->changeStatus(TransferStatus(TransferStatus::Complete));
    m_helper->settings.lastUpload = done->uniqueIDText();
    m_helper->settings.lastDownload = queued->uniqueIDText();
    m_container->startQueuedTransfers();
    QCOMPARE(done->requestedStatus().id, int(TransferStatus::Running));
    // The upload's id has used up this pass: the queued download is not asked although its own id
    // was kept as well. Both ids are cleared all the same.
    QCOMPARE(queued->requestedStatus().id, int(TransferStatus::NoStatus));
    QVERIFY(m_helper->settings.lastUpload.isEmpty() && m_helper->settings.lastDownload.isEmpty());

    // An id that names nothing is passed over.
    m_helper->settings.lastUpload = QUuid::createUuid().toString();
    m_container->startQueuedTransfers();
    // With no usable id left, the pass falls back to its usual choice, the earliest queued
    // transfer.
    QCOMPARE(queued->requestedStatus().id, int(TransferStatus::Running));
}

// Right after loading no transfer has its status yet: the pass waits and tries again.
void tst_TransfersContainer::loadedTransfersStartAfterTheirStatus()
{
    QVERIFY(QDjango::database().transaction());
    // The second was stored before its first status, as a program killed at once leaves it.
    storeTransfers<Download>({TransferStatus::Complete, TransferStatus::NoStatus, TransferStatus::Queued}, historyPath());
    QVERIFY(QDjango::database().commit());
    QVERIFY(!m_container->openHistory());
    m_container->loadTransfers(false);
    // Called before the event loop has run, so every loaded transfer still lacks its status. The
    // pass finds nothing to start now and has to come back later by itself.
    m_container->startQueuedTransfers();
    Transfer* queued = nullptr;
    Transfer* statusless = nullptr;
    for (const QPointer<Transfer>& transfer : m_container->downloads()) {
        // The stored status is so far just a request, so the queued transfer is recognised by what
        // is requested. The second one was stored without a status and is found by its name,
        // "stored 1" for index 1.
        if (transfer->requestedStatus().id == TransferStatus::Queued)
            queued = transfer;
        if (transfer->name() == QLatin1String("stored 1"))
            statusless = transfer;
    }
    QVERIFY(queued && statusless);
    // Either sign will do: the request to run may already have been carried out when the condition
    // is looked at, and then the status is no longer queued.
    QVERIFY(waitFor([queued] { return queued->requestedStatus().id == TransferStatus::Running
                                      || queued->status().id != TransferStatus::Queued; },
                    3000));
    // Taken as offered and never started: it waits for the user.
    QTRY_COMPARE_WITH_TIMEOUT(statusless->statusID(), int(TransferStatus::Pending), 3000);
}

void tst_TransfersContainer::endOfATransferStartsTheNext_data()
{
    QTest::addColumn<bool>("online");
    QTest::newRow("online") << true;
    QTest::newRow("offline") << false;
}

void tst_TransfersContainer::endOfATransferStartsTheNext()
{
    QFETCH(bool, online);
    Upload* running = makeTransfer<Upload>(TransferStatus::Paused);
    Download* waiting = makeTransfer<Download>(TransferStatus::Queued);
    QVERIFY(running && waiting);
    running->changeStatus(TransferStatus(TransferStatus::Running));
    // Set after the transfers are made and before the end is reported, since the container looks
    // at it when it decides whether to start the next one.
    m_helper->user.isOnline = online;
    int completed = 0;
    m_container->transferCompletedCallbacks.append([&completed] { ++completed; });

    running->changeStatus(TransferStatus(TransferStatus::Complete));
    // The completion is reported whether or not the user is online; starting the next transfer is
    // what depends on it. Both are checked without waiting, as changeStatus() works at once.
    QCOMPARE(completed, 1);
    QCOMPARE(waiting->requestedStatus().id, online ? int(TransferStatus::Running) : int(TransferStatus::NoStatus));
}

void tst_TransfersContainer::peerGoingOfflinePausesTheirSide()
{
    Download* download = makeTransfer<Download>(TransferStatus::Paused);
    QVERIFY(download);
    download->setSender(bob);
    RemoteInfo_Data report;
    // The error text is set along with the status to show later that going offline replaces the
    // status and leaves the rest of the report as it was.
    report.remoteStatus = TransferStatus(TransferStatus::Running);
    report.remoteErrorString = QStringLiteral("kept");
    download->setRemoteInfo(bob, report);

    // Two calls that must change nothing: bob coming online, and somebody else going offline.
    // Without the second, pausing every peer's side would pass unnoticed.
    m_container->userOnlineStatus(bob, true);
    RemoteInfo_Data seen;
    QVERIFY(download->getRemoteInfo(bob, seen));
    QCOMPARE(seen.remoteStatus.id, int(TransferStatus::Running));

    m_container->userOnlineStatus(userID2JabberID(QStringLiteral("carol@example.com")), false);
    QVERIFY(download->getRemoteInfo(bob, seen));
    QCOMPARE(seen.remoteStatus.id, int(TransferStatus::Running));

    m_container->userOnlineStatus(bob, false);
    QVERIFY(download->getRemoteInfo(bob, seen));
    // Bob can no longer report, so his last word, running, would otherwise stand for as long as he
    // is away.
    QCOMPARE(seen.remoteStatus.id, int(TransferStatus::Paused));
    QCOMPARE(seen.remoteErrorString, QStringLiteral("kept"));
}

// One push entry per transfer however many of its files moved; files whose transfer is gone
// give nothing; the database outlet stores each file's progress at once.
void tst_TransfersContainer::progressOutlets()
{
    Upload* upload = makeTransfer<Upload>(TransferStatus::Paused, 2);
    Download* download = makeTransfer<Download>(TransferStatus::Paused, 1);
    // A sender other than bob, so that the two reports further down can be told apart by whom they
    // go to.
    download->setSender(userID2JabberID(QStringLiteral("carol@example.com")));
    QPointer<Download> gone = makeTransfer<Download>(TransferStatus::Paused, 1);
    QVERIFY(upload && download && gone);
    // The shared pointer keeps the file alive after its transfer is deleted, as happens when
    // progress arrives for a transfer that was just removed.
    const TransferFilePtr orphan = gone->fileList().first();
    delete gone;
    m_replies.pushes.clear();

    std::vector<TransferFilePtr> batch{upload->fileList().at(0), upload->fileList().at(1), download->fileList().at(0),
                                       orphan};
    // The slot is called by its name. Container and test live in the same thread, so the call is
    // direct and the pushes can be counted on the next line.
    QVERIFY(QMetaObject::invokeMethod(m_container.get(), "uiProgress", Q_ARG(std::vector<TransferFilePtr>, batch)));
    QCOMPARE(m_replies.pushes.size(), 1);
    const QString uploadKey = QStringLiteral("uploads/%1").arg(upload->rowId());
    const QString downloadKey = QStringLiteral("downloads/%1").arg(download->rowId());
    // Four files moved, two of them in the same upload and one without a transfer, which leaves
    // two entries in one push. The map sorts its keys, so the download comes first.
    QCOMPARE(m_replies.pushes.first().keys(), (QStringList{downloadKey, uploadKey}));
    QCOMPARE(m_replies.pushes.first().value(uploadKey).toMap(), transferToXhrMap(upload));

    std::vector<TransferFilePtr> orphans{orphan};
    QVERIFY(QMetaObject::invokeMethod(m_container.get(), "uiProgress", Q_ARG(std::vector<TransferFilePtr>, orphans)));
    // Still 1: a batch with nothing to tell must not cause an empty push.
    QCOMPARE(m_replies.pushes.size(), 1);

    // The peers hear of a transfer once per batch, not once per file that moved.
    upload->setRecipients({{bob, QVariantMap()}});
    upload->setRecipientsNotified();
    QSignalSpy reports(m_container.get(), &TransfersContainer::reportProgress);
    QVERIFY(QMetaObject::invokeMethod(m_container.get(), "peerProgress", Q_ARG(std::vector<TransferFilePtr>, batch)));
    // Two reports from the same four files: one to bob for the upload and one to the sender for
    // the download.
    QCOMPARE(reports.count(), 2);
    QCOMPARE(QSet<QString>({reports.at(0).at(0).toString(), reports.at(1).at(0).toString()}),
             QSet<QString>({bob, download->sender()}));

    // Changed in memory alone. The query further down reads the column itself, so 777 can be there
    // only if the outlet wrote it.
    upload->fileList().at(1)->transferredBytes = 777;
    std::vector<TransferFilePtr> moved{upload->fileList().at(1)};
    QVERIFY(QMetaObject::invokeMethod(m_container.get(), "dbProgress", Q_ARG(std::vector<TransferFilePtr>, moved)));
    QSqlQuery query(QDjango::database());
    QVERIFY(query.exec(QStringLiteral("SELECT transferredBytes FROM transferfile WHERE id = %1")
                           .arg(upload->fileList().at(1)->rowId())));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toLongLong(), qlonglong(777));
    // The file must not be left waiting for a deferred save either, as it has just been stored.
    QVERIFY(!HVDjangoModelProxy::isPending(upload->fileList().at(1).get()));
}

// One line per file that moved: kind, id, elapsed, S3, files, total and transferred bytes.
void tst_TransfersContainer::performanceLine()
{
    Upload* upload = makeTransfer<Upload>(TransferStatus::Paused, 5);
    QVERIFY(upload);
    // The sums in the expected line come from these: five files of 2000 bytes make 10000, and four
    // times 1000 transferred make 4000.
    const qlonglong done[] = {1000, 1000, 1000, 2000 - 1000, 0};
    for (int i = 0; i < 5; ++i) {
        upload->fileList().at(i)->totalBytes = 2000;
        upload->fileList().at(i)->transferredBytes = done[i];
    }
    upload->setElapsedMSecs(1234);

    QTemporaryDir logs;
    const QByteArray program("tst_TransfersContainer");
    char* argv[] = {const_cast<char*>(program.constData()), nullptr};
    {
        // The inner block ends the logger's life before the file is read, so nothing it holds back
        // can be missing from the lines.
        Logger logger(logs.path(), 1, argv);
        logger.set(true);
        std::vector<TransferFilePtr> batch{upload->fileList().at(0), upload->fileList().at(3)};
        QVERIFY(QMetaObject::invokeMethod(m_container.get(), "logProgress", Q_ARG(std::vector<TransferFilePtr>, batch)));
        logger.set(false);
    }
    const QStringList lines = QString::fromUtf8(readFile(logs.path() + "/logs/Performance.log")).split('\n', Qt::SkipEmptyParts);
    const QString expected = QStringLiteral(",2,%1,1234,0,5,10000,4000").arg(upload->uniqueIDText());
    // Files 0 and 3 belong to the same upload and still give two lines. Unlike the page and the
    // peers, the log is not reduced to one entry per transfer.
    QCOMPARE(lines.filter(expected).size(), 2);
    for (const QString& line : lines.filter(expected))
        QVERIFY2(QRegularExpression("^ \\d+" + QRegularExpression::escape(expected) + "$").match(line).hasMatch(),
                 qPrintable(line));
}

void tst_TransfersContainer::folderProgressPushesUploadsOnly()
{
    Upload* upload = makeTransfer<Upload>(TransferStatus::Paused);
    Download* download = makeTransfer<Download>(TransferStatus::Paused);
    QVERIFY(upload && download);
    m_replies.pushes.clear();
    // The signal is emitted by hand for both kinds. The download comes first, so a push caused by
    // it would be seen while the list should still be empty.
    emit download->folderProgress(download);
    QVERIFY(m_replies.pushes.isEmpty());
    emit upload->folderProgress(upload);
    QCOMPARE(m_replies.pushes,
             (QList<QVariantMap>{{{QStringLiteral("uploads/%1").arg(upload->rowId()), transferToXhrMap(upload)}}}));
}

// Earlier versions named the history folder of a user whose address holds an apostrophe by the
// id they wrote for her (only "@" escaped); a version that did not look there made a folder of
// today's name. Signed in, she finds every transfer of both, each with its files, once; the rows
// of today's history stay as they were, and nothing is left behind.
void tst_TransfersContainer::historyKeptUnderTheOldFormIsFound()
{
    // This container was opened for the user named in init(), so it goes before the name is
    // changed; newContainer() then builds one for the new name.
    m_container.reset();
    m_helper->user.userName = QStringLiteral("o'hara%1@example.com").arg(m_user);
    const QString own = m_helper->user.jabberId();
    const QString earlierFolder = historyDirPath(m_engine.dataPath(), oldFormJabberID(own));
    const QString folder = historyDirPath(m_engine.dataPath(), own);
    // Without an apostrophe in the name both forms could give the same folder, and the test would
    // prove nothing.
    QVERIFY(earlierFolder != folder);
    // One upload is put into both histories under the same id but with different names, so the
    // result shows which of the two was kept.
    const QString shared = QUuid::createUuid().toString();
    QVERIFY(storeHistory(earlierFolder + "/transfers",
                         {{QUuid::createUuid().toString(), "before 1"},
                          {shared, "before, the same transfer"},
                          {QUuid::createUuid().toString(), "before 3"}},
                         true));
    QVERIFY(storeHistory(folder + "/transfers", {{shared, "kept since"}, {QUuid::createUuid().toString(), "since"}},
                         false));

    newContainer();
    QVERIFY(!m_container->openHistory());
    m_container->loadTransfers(false);
    QStringList names;
    for (const QPointer<Transfer>& upload : m_container->uploads()) {
        names << upload->name();
        QCOMPARE(upload->fileList().size(), 1);
        QCOMPARE(upload->fileList().first()->filePath(), "/stored/" + upload->name());
    }
    names.sort();
    // Three uploads from the earlier history and two from today's, one of them shared, make four.
    // The shared one keeps today's name, "kept since".
    QCOMPARE(names, (QStringList{"before 1", "before 3", "kept since", "since"}));
    // It was the first row of today's history and still is: taking in the others has not
    // renumbered it.
    QCOMPARE(m_container->uploads().value(shared)->rowId(), 1);
    QCOMPARE(m_container->downloads().size(), 1);
    const QPointer<Transfer> download = *m_container->downloads().cbegin();
    QCOMPARE(download->fileList().size(), 1);
    QCOMPARE(download->fileList().first()->filePath(), QStringLiteral("/stored/kept download"));
    // The folder itself has to be gone, not just its history file; on failure the message lists
    // what was left in it.
    QVERIFY2(!QFileInfo::exists(earlierFolder),
             qPrintable(QDir(earlierFolder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).join(", ")));

    // Signing in again finds the same, once.
    newContainer();
    QVERIFY(!m_container->openHistory());
    m_container->loadTransfers(false);
    QCOMPARE(m_container->uploads().size(), 4);
}

// A crash left the earlier history with a journal beside it while today's folder holds a history
// too. The journal is played back into its own file where it lies, before that file's transfers
// are taken in: both histories' transfers are found once, as committed, and no journal is left.
void tst_TransfersContainer::earlierHistoryIsOpenedWithItsJournal()
{
    m_container.reset();
    m_helper->user.userName = QStringLiteral("o'hara%1@example.com").arg(m_user);
    const QString own = m_helper->user.jabberId();
    const QString earlierFolder = historyDirPath(m_engine.dataPath(), oldFormJabberID(own));
    const QString folder = historyDirPath(m_engine.dataPath(), own);
    QStringList expected;
    QList<QPair<QString, QString>> earlier;
    QList<QPair<QString, QString>> today;
    for (int i = 1; i <= 3; ++i)
        earlier << qMakePair(QUuid::createUuid().toString(), QStringLiteral("before %1").arg(i));
    for (int i = 1; i <= 4; ++i)
        today << qMakePair(QUuid::createUuid().toString(), QStringLiteral("since %1").arg(i));
    // The names are added in an order that is sorted already, "before" ahead of "since", so the
    // list can be compared with the sorted names from the container.
    for (const auto& entry : earlier + today)
        expected << entry.second;
    QVERIFY(storeHistory(earlierFolder + "/transfers", earlier, false));
    QVERIFY(storeHistory(folder + "/transfers", today, false));
    // The journal belongs to changes that were never committed: new names, new file paths and
    // another build. Playing it back undoes them. If it were passed over, an upload would appear
    // as "changed before 1" and its file as "changed".
    QVERIFY(leaveAHotJournal(earlierFolder + "/transfers",
                             {"UPDATE upload SET name = 'changed ' || name", "UPDATE transferfile SET fileName = 'changed'",
                              "UPDATE dbversion SET build = 'changed'"}));

    newContainer();
    QVERIFY(!m_container->openHistory());
    m_container->loadTransfers(false);
    QStringList names;
    for (const QPointer<Transfer>& upload : m_container->uploads()) {
        names << upload->name();
        QCOMPARE(upload->fileList().size(), 1);
        QCOMPARE(upload->fileList().first()->filePath(), "/stored/" + upload->name());
    }
    names.sort();
    QCOMPARE(names.join(", "), expected.join(", "));
    QSqlQuery check(QDjango::database());
    // Playing a journal into the wrong database would damage its pages even where the names still
    // look right, so SQLite is asked to examine the whole file.
    QVERIFY(check.exec(QStringLiteral("PRAGMA integrity_check")) && check.next());
    QCOMPARE(check.value(0).toString(), QStringLiteral("ok"));
    check.finish();
    // The pattern would also match a journal, whose name begins with that of the history file;
    // only the history itself may be there.
    QCOMPARE(QDir(folder).entryList({"transfers*"}, QDir::Files), QStringList{"transfers"});
    QVERIFY2(!QFileInfo::exists(earlierFolder),
             qPrintable(QDir(earlierFolder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).join(", ")));
}

// An earlier history whose folder does not let it go is not taken in: both histories stay as
// they were, at every sign-in, and once it can go its transfers are taken in once.
void tst_TransfersContainer::earlierHistoryThatCannotGoStaysWhole()
{
    m_container.reset();
    m_helper->user.userName = QStringLiteral("o'hara%1@example.com").arg(m_user);
    const QString own = m_helper->user.jabberId();
    const QString earlierFolder = historyDirPath(m_engine.dataPath(), oldFormJabberID(own));
    const QString folder = historyDirPath(m_engine.dataPath(), own);
    const QString shared = QUuid::createUuid().toString();
    QVERIFY(storeHistory(earlierFolder + "/transfers", {{QUuid::createUuid().toString(), "before"}, {shared, "both"}},
                         false));
    QVERIFY(storeHistory(folder + "/transfers", {{shared, "both"}, {QUuid::createUuid().toString(), "since"}}, false));
    const auto uploadNames = [this] {
        QStringList names;
        for (const QPointer<Transfer>& upload : m_container->uploads())
            names << upload->name();
        names.sort();
        return names;
    };
    // Opens the file by itself and counts what is stored in it. The history object has to live
    // while the count is made, since countUploads() is given no database and uses the one that is
    // open. A file that cannot be opened gives -1.
    const auto storedUploads = [](const QString& path) {
        TransfersHistory history;
        return history.openFile(path) ? TransferSite::countUploads() : -1;
    };
    {
        FrozenPath frozen(earlierFolder);
        // If the folder could not be frozen, the earlier history would simply be taken in and the
        // checks below would fail for the wrong reason.
        QVERIFY(frozen.isFrozen());
        for (int signIn = 0; signIn < 3; ++signIn) {
            newContainer();
            // Made anew in each round, after the container and before the history is opened. The
            // count of 1 therefore means one warning at every sign-in.
            const WarningsSeen warnings;
            QVERIFY(!m_container->openHistory());
            m_container->loadTransfers(false);
            QCOMPARE(uploadNames(), (QStringList{"both", "since"}));
            // Two uploads with one file each. A third row would mean that files of the earlier
            // history had been copied in before it was given up.
            QCOMPARE(rowCount("transferfile"), 2);
            QCOMPARE(warnings.lines().filter(QRegularExpression("^TransfersHistory: the transfers of .* were not taken "
                                                                "in, .*left as they were$")).size(),
                     1);
            // The container goes before the same history code is used to open the earlier file on
            // its own; that file must still hold both of its uploads.
            m_container.reset();
            QCOMPARE(storedUploads(earlierFolder + "/transfers"), 2);
        }
    }
    // The folder is free again since the block ended. Now the move goes through: 2 + 2 uploads
    // with one in common make three, each with one file, and the earlier folder disappears.
    newContainer();
    QVERIFY(!m_container->openHistory());
    m_container->loadTransfers(false);
    QCOMPARE(uploadNames(), (QStringList{"before", "both", "since"}));
    QCOMPARE(rowCount("transferfile"), 3);
    QVERIFY(!QFileInfo::exists(earlierFolder));
}

QTEST_MAIN(tst_TransfersContainer)
#include "tst_TransfersContainer.moc"
