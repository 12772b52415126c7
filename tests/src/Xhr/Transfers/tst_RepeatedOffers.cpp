#include "TransferStandIn.h"
#include "TransfersContainerFixture.h"
#include "Xhr/Store/HVDjangoModelProxy.h"
#include "Xhr/Transfers/Download.h"

#include <QDjango.h>
#include <QPointer>
#include <QSqlDatabase>
#include <QUuid>

using namespace containertest;
using transfertest::readFile;
using transfertest::writeFile;

namespace {

const QString ann = userID2JabberID(QStringLiteral("ann@example.com"));

class AcceptingConfig : public Config {
public:
    bool autoAccept = true;
    bool autoAcceptTransfers() override { return autoAccept; }
};

class AcceptingHelper : public Helper {
public:
    AcceptingConfig accepting;
    shipworks_session_config* config() override { return &accepting; }
};

// ann's offer of a send of one file, as the messaging client passes it on.
QVariantMap offerOf(const QString& uniqueId, const QString& name)
{
    return QVariantMap{{"sender", ann},
                       {"status", "pending"},
                       {"name", name},
                       {"uniqueID", uniqueId},
                       {"started", 1700000000000LL},
                       {"isS3Transfer", true},
                       {"files", QVariantMap{{"clip.mov", QVariantMap{{"fileName", "clip.mov"}, {"totalBytes", 10},
                                                                      {"url", "s3://bucket-1/x/clip.mov"}}}}}};
}

// ann's report about the send to its recipient.
QVariantMap reportOf(const QString& uniqueId)
{
    return QVariantMap{{"uniqueID", uniqueId}, {"transferType", "download"}, {"remoteStatus", "running"},
                       {"remoteProgress", QVariantMap{{"clip.mov", 4}}}};
}

} // namespace

// bob's program took a send that ann offered, and the download went: bob deleted it, or it was
// trimmed from his long history. ann's program offers it again (the messaging server never
// acknowledged her offer, so she sends it once more), in the same run or after bob's program
// ended, was killed or started again: no download comes back, neither from the offer nor from
// ann's reports about it, while an offer of a send bob never had still becomes a download.
class tst_RepeatedOffers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void aSendTakenIsNeverTakenUpAgain_data();
    void aSendTakenIsNeverTakenUpAgain();

private:
    // A container for the same user, its history opened and loaded as a sign-in does.
    void startContainer(bool trimHistory = false);
    // The program ended (or, with leftOnDisk, was killed: its history as it was on disk then) and
    // started again.
    void restart(const QByteArray& leftOnDisk = QByteArray(), bool trimHistory = false);
    QString historyPath() const;
    // The download of that send, made and registered.
    Download* waitForDownload(const QString& uniqueId);
    // The page's Delete of the download's row.
    void deleteFromPage(Download* download);

    QTemporaryDir m_folder;
    TransferStandIn m_standIn;
    Engine m_engine;
    std::unique_ptr<AcceptingHelper> m_helper;
    std::unique_ptr<TransfersContainer> m_container;
    // The uniqueIDs of the downloads the containers made, in order.
    QStringList m_added;
    int m_serial = 0;
};

void tst_RepeatedOffers::initTestCase()
{
    qRegisterMetaType<TransferStatus>("TransferStatus");
    QVERIFY(m_folder.isValid());
    QVERIFY(m_standIn.start(m_folder.path()));
    QVERIFY(m_engine.start(m_standIn.engineConfig()));
}

void tst_RepeatedOffers::cleanupTestCase()
{
    m_container.reset();
    m_engine.stop();
    m_standIn.stop();
}

void tst_RepeatedOffers::init()
{
    m_helper = std::make_unique<AcceptingHelper>();
    m_helper->mt = m_engine.services();
    m_helper->user.userName = QStringLiteral("bob%1@example.com").arg(++m_serial);
    m_helper->user.isOnline = true;
    m_helper->settings.location = m_folder.filePath(QStringLiteral("downloads%1").arg(m_serial));
    m_helper->accepting.location = m_helper->settings.location;
    startContainer();
}

void tst_RepeatedOffers::cleanup()
{
    if (m_container)
        m_container->stopAllTransfers();
    m_container.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_helper.reset();
}

void tst_RepeatedOffers::startContainer(bool trimHistory)
{
    m_container = std::make_unique<TransfersContainer>(m_helper.get(), m_engine.manager());
    m_container->downloadAddedCallbacks.append([this](QString, QString, QString uniqueId) { m_added << uniqueId; });
    const bool large = m_container->openHistory();
    QVERIFY(QSqlDatabase::database(m_container->connectionName(), false).isOpen());
    m_container->loadTransfers(large && trimHistory);
}

void tst_RepeatedOffers::restart(const QByteArray& leftOnDisk, bool trimHistory)
{
    const QString history = historyPath();
    QSignalSpy cleared(m_container.get(), &TransfersContainer::clearFinished);
    m_container->clear();
    QVERIFY(cleared.wait());
    m_container.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (!leftOnDisk.isEmpty())
        QVERIFY(writeFile(history, leftOnDisk));
    startContainer(trimHistory);
}

QString tst_RepeatedOffers::historyPath() const
{
    return QSqlDatabase::database(m_container->connectionName(), false).databaseName();
}

Download* tst_RepeatedOffers::waitForDownload(const QString& uniqueId)
{
    QPointer<Transfer> made;
    waitFor([&] {
        made = m_container->downloads().value(uniqueId);
        return made && made->status().isSet();
    });
    return qobject_cast<Download*>(made.data());
}

void tst_RepeatedOffers::deleteFromPage(Download* download)
{
    QPointer<Download> deleted(download);
    const QString id = download->uniqueIDText();
    m_container->deleteDownload(1, {}, {QString::number(download->rowId())}, {});
    QVERIFY(!m_container->downloads().value(id));
    QVERIFY(waitFor([&] { return deleted.isNull(); }));
}

void tst_RepeatedOffers::aSendTakenIsNeverTakenUpAgain_data()
{
    // What comes between the download's end and the offer that comes again: "nothing" (the same
    // run), "restart", "kill" (the history as it was on disk right after the delete), "trim"
    // (the download was not deleted, it left a long history at a restart).
    QTest::addColumn<QString>("between");
    QTest::newRow("deleted, offered again in the same run") << "nothing";
    QTest::newRow("deleted, offered again after a restart") << "restart";
    QTest::newRow("deleted, the program killed at once, offered again after the start") << "kill";
    QTest::newRow("trimmed from a long history, offered again") << "trim";
}

void tst_RepeatedOffers::aSendTakenIsNeverTakenUpAgain()
{
    QFETCH(QString, between);
    const QString id = QUuid::createUuid().toString();
    const bool trim = between == QLatin1String("trim");
    // One to be trimmed stays pending, and is marked finished below.
    m_helper->accepting.autoAccept = !trim;
    m_added.clear();
    m_container->downloadRequestAvailable(offerOf(id, QStringLiteral("Taken once")));
    Download* download = waitForDownload(id);
    QVERIFY(download);
    QCOMPARE(m_added, QStringList{id});

    if (trim) {
        // The send is the oldest finished download of more than the page lists.
        download->changeStatus(TransferStatus(TransferStatus::Complete));
        QVERIFY(HVDjangoModelProxy::save(download));
        QVERIFY(storeFinishedDownloads(TransfersContainer::ListedTransfers + 1, ann));
        restart(QByteArray(), true);
        QVERIFY(m_container->isLargeHistory());
        QVERIFY(!m_container->downloads().value(id));
        // It went with the oldest stored one.
        QCOMPARE(m_container->downloads().size(), TransfersContainer::ListedTransfers);
    } else {
        deleteFromPage(download);
        if (between == QLatin1String("restart"))
            restart();
        else if (between == QLatin1String("kill"))
            restart(readFile(historyPath()));
        else
            QCOMPARE(between, QStringLiteral("nothing"));
    }
    if (QTest::currentTestFailed())
        return;
    m_added.clear();

    // ann's reports about it and her offer come again; then an offer of a send bob never had.
    const QString fresh = QUuid::createUuid().toString();
    m_container->progressReportAvailable(ann, reportOf(id));
    m_container->downloadRequestAvailable(offerOf(id, QStringLiteral("Taken once")));
    m_container->progressReportAvailable(ann, reportOf(id));
    m_container->downloadRequestAvailable(offerOf(fresh, QStringLiteral("Never had")));
    QVERIFY(waitForDownload(fresh));
    QTest::qWait(200);
    QCOMPARE(m_added, QStringList{fresh});
    QVERIFY(!m_container->downloads().value(id));
    for (const Download* made : m_container->findChildren<Download*>())
        QVERIFY2(made->uniqueIDText() != id, "the send taken before became a download again");
    // The K7 listing passes over it too.
    QVERIFY(m_container->hasDownload(id));

    // And so after a further start.
    m_added.clear();
    restart();
    if (QTest::currentTestFailed())
        return;
    m_container->downloadRequestAvailable(offerOf(id, QStringLiteral("Taken once")));
    QTest::qWait(200);
    QVERIFY(m_added.isEmpty());
    QVERIFY(!m_container->downloads().value(id));
}

QTEST_GUILESS_MAIN(tst_RepeatedOffers)
#include "tst_RepeatedOffers.moc"
