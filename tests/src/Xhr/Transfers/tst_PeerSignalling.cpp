#include "AccountK7TransferRoutes.h"
#include "ServiceStandIn.h"
#include "TransfersContainerFixture.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/Upload.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

using namespace containertest;

namespace {
const QString bob = userID2JabberID(QStringLiteral("bob@example.com"));
const QString carol = userID2JabberID(QStringLiteral("carol@example.com"));
const QString mallory = userID2JabberID(QStringLiteral("mallory@example.com"));
const QString library = QStringLiteral("library@morvanta");
const QString ohara = userID2JabberID(QStringLiteral("o'hara@example.com"));
// Her id as earlier versions wrote it: only "@" escaped.
const QString oharaOldForm = QStringLiteral("o'hara\\40example.com@") + XMPP_DOMAIN;
} // namespace

// The container's side of the maps the peers exchange: offers of new uploads with the mail
// notice, reports both ways, confirmations, and an offer the messaging client refused.
class tst_PeerSignalling : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void newUploadIsOfferedOnce();
    void k7UploadIsReportedButNotOffered();
    void reportsChangeATransferOnlyFromItsPeer_data();
    void reportsChangeATransferOnlyFromItsPeer();
    void confirmations_data();
    void confirmations();
    void refusedOfferFailsThatRecipient_data();
    void refusedOfferFailsThatRecipient();
    void aRefusalAfterTheFailureChangesNothing();
    void recipientOfTheOldFormIsOfferedTheUpload();
    void recipientThatIsNobodysAddressFails_data();
    void recipientThatIsNobodysAddressFails();
    void sendEndedBeforeItsOfferIsNeverOffered_data();
    void sendEndedBeforeItsOfferIsNeverOffered();

private:
    template <class T>
    T* makeTransfer(const QVariantMap& recipients = QVariantMap());
    QList<QJsonObject> mailRequests() const;

    ServiceStandIn m_standIn;
    AccountK7TransferRoutes m_account;
    Engine m_engine;
    std::unique_ptr<Helper> m_helper;
    std::unique_ptr<TransfersContainer> m_container;
    int m_user = 0;
};

void tst_PeerSignalling::initTestCase()
{
    qRegisterMetaType<TransferStatus>("TransferStatus");
    m_account.install(m_standIn);
    QVERIFY(m_standIn.start());
    QVERIFY(m_engine.start("{\"MiddleTier\": \"" + m_standIn.httpUrl().toUtf8() + "\"}"));
}

void tst_PeerSignalling::cleanupTestCase()
{
    m_container.reset();
    m_engine.stop();
    m_standIn.stop();
}

void tst_PeerSignalling::init()
{
    m_standIn.clearRequests();
    m_helper = std::make_unique<Helper>();
    m_helper->mt = m_engine.services();
    m_helper->user.userName = QStringLiteral("alice%1@example.com").arg(++m_user);
    m_helper->settings.location = m_engine.dataPath() + QStringLiteral("/downloads%1").arg(m_user);
    m_container = std::make_unique<TransfersContainer>(m_helper.get(), m_engine.manager());
    QVERIFY(!m_container->openHistory());
}

void tst_PeerSignalling::cleanup()
{
    m_container.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_helper.reset();
}

// Registered with its first status (paused), which tells no peer anything.
template <class T>
T* tst_PeerSignalling::makeTransfer(const QVariantMap& recipients)
{
    auto* transfer = new T(m_container.get());
    transfer->setUniqueID(QUuid::createUuid());
    transfer->setName(QStringLiteral("Shots"));
    for (int i = 0; i < 2; ++i) {
        auto file = std::make_shared<TransferFile>(transfer);
        file->setFileName(QStringLiteral("/send/shots/%1.mov").arg(i));
        file->setRelativePath(QStringLiteral("shots"));
        file->totalBytes = 1000 + i;
        transfer->appendFile(file);
    }
    if (auto* upload = qobject_cast<Upload*>(transfer))
        upload->setRecipients(recipients);
    if (auto* download = qobject_cast<Download*>(transfer)) {
        download->setSender(bob);
        download->setIsS3Transfer(true);
    }
    m_container->connectTransfer(transfer);
    transfer->setStatus(TransferStatus(TransferStatus::Paused));
    if (!waitFor([transfer] { return transfer->status().isSet(); }))
        return nullptr;
    return transfer;
}

QList<QJsonObject> tst_PeerSignalling::mailRequests() const
{
    QList<QJsonObject> found;
    for (const RecordedRequest& request : m_standIn.requests()) {
        if (request.path() == "/mail/newtransfer")
            found << QJsonDocument::fromJson(request.body).object();
    }
    return found;
}

// Two persons: an offer each and one mail naming both, with the first report; later changes
// report only.
void tst_PeerSignalling::newUploadIsOfferedOnce()
{
    QSignalSpy offers(m_container.get(), &TransfersContainer::requestDownload);
    QSignalSpy reports(m_container.get(), &TransfersContainer::reportProgress);
    Upload* upload = makeTransfer<Upload>({{bob, QVariantMap()}, {carol, QVariantMap()}});
    QVERIFY(upload);
    QCOMPARE(offers.count(), 0);
    QCOMPARE(reports.count(), 0);

    upload->changeStatus(TransferStatus(TransferStatus::Queued));
    QCOMPARE(offers.count(), 2);
    QCOMPARE(offers.at(0).at(0).toString(), bob);
    QCOMPARE(offers.at(1).at(0).toString(), carol);
    const QVariantMap offer = offers.at(0).at(1).toMap();
    QCOMPARE(offer.value("sender").toString(), m_helper->user.jabberId());
    QCOMPARE(offer.value("uniqueID").toString(), upload->uniqueIDText());
    QCOMPARE(offer.value("files").toMap().keys(), (QStringList{"shots/0.mov", "shots/1.mov"}));
    QVERIFY(upload->recipientsNotified());
    QCOMPARE(reports.count(), 2);
    QCOMPARE(reports.at(1).at(0).toString(), carol);
    QCOMPARE(reports.at(1).at(1).toMap().value("remoteStatus").toString(), QStringLiteral("queued"));

    QVERIFY(waitFor([this] { return !mailRequests().isEmpty(); }));
    const QJsonObject mail = mailRequests().first();
    QCOMPARE(mail.value("uuid").toString(), upload->uniqueIDText());
    QCOMPARE(mail.value("from").toString(), m_helper->user.userName);
    QCOMPARE(mail.value("to").toArray().toVariantList(),
             (QVariantList{"bob@example.com", "carol@example.com"}));
    QCOMPARE(mail.value("files").toArray().size(), 2);

    upload->changeStatus(TransferStatus(TransferStatus::Paused));
    QCOMPARE(offers.count(), 2);
    QCOMPARE(reports.count(), 4);
    QTest::qWait(200);
    QCOMPARE(mailRequests().size(), 1);
}

// Any K7 destination makes the upload a K7 one: nobody is offered it, nobody mailed, every
// recipient name still gets the reports.
void tst_PeerSignalling::k7UploadIsReportedButNotOffered()
{
    QSignalSpy offers(m_container.get(), &TransfersContainer::requestDownload);
    QSignalSpy reports(m_container.get(), &TransfersContainer::reportProgress);
    Upload* upload = makeTransfer<Upload>({{bob, QVariantMap()}, {carol, QVariantMap()}, {library, QVariantMap()}});
    QVERIFY(upload);
    upload->changeStatus(TransferStatus(TransferStatus::Queued));
    QCOMPARE(offers.count(), 0);
    QStringList reported;
    for (const QList<QVariant>& report : reports)
        reported << report.at(0).toString();
    QCOMPARE(reported, (QStringList{bob, carol, library}));
    QVERIFY(!upload->recipientsNotified());
    QTest::qWait(200);
    QVERIFY(mailRequests().isEmpty());
}

void tst_PeerSignalling::reportsChangeATransferOnlyFromItsPeer_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("transferType");
    QTest::addColumn<bool>("braced");
    QTest::addColumn<bool>("taken");
    // The kind names what the receiving side holds: "upload" in the reports about an upload.
    QTest::newRow("upload: its recipient") << true << bob << "upload" << true << true;
    QTest::newRow("upload: id without braces") << true << bob << "upload" << false << true;
    QTest::newRow("upload: recipient in another case, with a resource")
        << true << "BOB\\40example.com@halvoren.com/Halvoren-7" << "upload" << true << true;
    QTest::newRow("upload: someone else") << true << mallory << "upload" << true << false;
    QTest::newRow("upload: the report is about a download") << true << bob << "download" << true << false;
    QTest::newRow("download: its sender") << false << bob << "download" << false << true;
    QTest::newRow("download: someone else") << false << mallory << "download" << true << false;
    QTest::newRow("download: unknown kind") << false << bob << "sideways" << true << false;
}

void tst_PeerSignalling::reportsChangeATransferOnlyFromItsPeer()
{
    QFETCH(bool, upload);
    QFETCH(QString, from);
    QFETCH(QString, transferType);
    QFETCH(bool, braced);
    QFETCH(bool, taken);
    Transfer* transfer = upload ? static_cast<Transfer*>(makeTransfer<Upload>({{bob, QVariantMap()}}))
                                : static_cast<Transfer*>(makeTransfer<Download>());
    QVERIFY(transfer);
    QString id = transfer->uniqueIDText();
    if (!braced)
        id = id.mid(1, id.size() - 2);
    const QVariantMap report{{"uniqueID", id},
                             {"transferType", transferType},
                             {"remoteStatus", "running"},
                             {"remoteProgress", QVariantMap{{"shots/0.mov", 400}}},
                             {"totalBytes", 2001},
                             {"location", QVariantMap{{"latitude", 1.0}, {"longitude", 2.0}}}};

    m_container->progressReportAvailable(from, report);
    RemoteInfo_Data seen;
    QVERIFY(transfer->getRemoteInfo(bob, seen));
    QCOMPARE(seen.remoteStatus.id, taken ? int(TransferStatus::Running) : int(TransferStatus::NoStatus));
    QCOMPARE(seen.remoteProgress.value("shots/0.mov").toLongLong(), taken ? 400 : 0);
    if (upload)
        QCOMPARE(qobject_cast<Upload*>(transfer)->recipients().keys(), QStringList{bob});
    else
        QCOMPARE(transfer->peerTransferredBytes(transfer->fileList().first()), taken ? 400 : 0);
}

void tst_PeerSignalling::confirmations_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("idForm");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QString>("logged");
    QTest::newRow("recipient, braced") << bob << "braced" << true << "";
    QTest::newRow("recipient, without braces") << bob << "bare" << true << "";
    QTest::newRow("recipient, a number") << bob << "number" << false << "non-existing uniqueId";
    QTest::newRow("someone else") << mallory << "braced" << false << "not from its peer";
}

void tst_PeerSignalling::confirmations()
{
    QFETCH(QString, from);
    QFETCH(QString, idForm);
    QFETCH(bool, taken);
    QFETCH(QString, logged);
    Upload* upload = makeTransfer<Upload>({{bob, QVariantMap{{"remoteStatus", "paused"}}}});
    QVERIFY(upload);
    QString id = upload->uniqueIDText();
    if (idForm == "bare")
        id = id.mid(1, id.size() - 2);
    else if (idForm == "number")
        id = QStringLiteral("9007199254740");
    QStringList lines;
    static QStringList* sink = nullptr;
    sink = &lines;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { sink->append(text); });
    m_container->downloadConfirmationAvailable(id, from, id.toLongLong());
    qInstallMessageHandler(previous);

    RemoteInfo_Data seen;
    QVERIFY(upload->getRemoteInfo(bob, seen));
    QCOMPARE(seen.remoteStatus.id, taken ? int(TransferStatus::Running) : int(TransferStatus::Paused));
    if (taken)
        QCOMPARE(seen.uniqueID, upload->uniqueID());
    if (!logged.isEmpty())
        QVERIFY2(!lines.filter(logged).isEmpty(), qPrintable(lines.join('\n')));
}

void tst_PeerSignalling::refusedOfferFailsThatRecipient_data()
{
    QTest::addColumn<QVariantMap>("recipients");
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("uploadStatus");
    QTest::addColumn<QByteArray>("refused");
    const QByteArray offer("downloadRequest");
    const QByteArray report("progressReport");
    QTest::newRow("the only recipient, queued: the upload fails")
        << QVariantMap{{bob, QVariantMap()}} << int(TransferStatus::Queued) << int(TransferStatus::Failed) << offer;
    QTest::newRow("the only recipient, running: the upload fails")
        << QVariantMap{{bob, QVariantMap()}} << int(TransferStatus::Running) << int(TransferStatus::Failed) << offer;
    QTest::newRow("the only recipient, after its last part: the upload fails")
        << QVariantMap{{bob, QVariantMap()}} << int(TransferStatus::Complete) << int(TransferStatus::Failed) << offer;
    QTest::newRow("one of two: the upload goes on for the other")
        << QVariantMap{{bob, QVariantMap()}, {carol, QVariantMap()}} << int(TransferStatus::Queued)
        << int(TransferStatus::Queued) << offer;
    // The offer went before the files were stored; their ids would travel in the reports.
    QTest::newRow("a report too large for its files alone, running: the upload fails")
        << QVariantMap{{bob, QVariantMap()}} << int(TransferStatus::Running) << int(TransferStatus::Failed) << report;
    QTest::newRow("a report too large for its files alone, after its last part: the upload fails")
        << QVariantMap{{bob, QVariantMap()}} << int(TransferStatus::Complete) << int(TransferStatus::Failed) << report;
}

// The messaging client would not carry the offer (too large): that recipient's side fails with
// a reason the page shows, and the offer is never sent again.
void tst_PeerSignalling::refusedOfferFailsThatRecipient()
{
    QFETCH(QVariantMap, recipients);
    QFETCH(int, before);
    QFETCH(int, uploadStatus);
    QFETCH(QByteArray, refused);
    QSignalSpy offers(m_container.get(), &TransfersContainer::requestDownload);
    Upload* upload = makeTransfer<Upload>(recipients);
    QVERIFY(upload);
    upload->changeStatus(TransferStatus(before));
    const int offered = offers.count();
    QCOMPARE(offered, recipients.size());

    // A refused report, or a refusal naming another transfer, changes nothing.
    m_container->messageRefused(bob, "progressReport", "Message too large: 300000 bytes", upload->uniqueIDText());
    m_container->messageRefused(bob, "downloadRequest", "Message too large: 300000 bytes",
                                QUuid::createUuid().toString());
    RemoteInfo_Data seen;
    QVERIFY(upload->getRemoteInfo(bob, seen));
    QCOMPARE(seen.remoteStatus.id, int(TransferStatus::NoStatus));

    const QString bare = upload->uniqueIDText().mid(1, 36);
    if (refused == "progressReport") {
        for (const TransferFilePtr& file : upload->fileList())
            file->fileId = QString(150000, QLatin1Char('f'));
    }
    m_container->messageRefused(bob, QString::fromLatin1(refused), "Message too large: 300000 bytes", bare);
    QVERIFY(upload->getRemoteInfo(bob, seen));
    QCOMPARE(seen.remoteStatus.id, int(TransferStatus::Failed));
    QVERIFY2(seen.remoteErrorString.contains("bob@example.com") && seen.remoteErrorString.contains("300000"),
             qPrintable(seen.remoteErrorString));
    const QString reason = seen.remoteErrorString;
    QCOMPARE(upload->errorString(), reason);
    const QVariantMap shown = transferToXhrMap(upload).value("recipients").toMap().value(bob).toMap();
    QCOMPARE(shown.value("remoteStatus").toString(), QStringLiteral("failed"));
    QCOMPARE(shown.value("remoteErrorString").toString(), seen.remoteErrorString);
    if (recipients.size() > 1) {
        QVERIFY(upload->getRemoteInfo(carol, seen));
        QCOMPARE(seen.remoteStatus.id, int(TransferStatus::NoStatus));
    }
    QVERIFY2(waitFor([upload, uploadStatus] { return upload->statusID() == uploadStatus; }),
             qPrintable(upload->statusName()));
    // Nobody declined it: it is no rejection, and the reason stays the transfer's error.
    QTest::qWait(50);
    QCOMPARE(upload->statusID(), uploadStatus);
    QCOMPARE(upload->errorString(), reason);
    // A part it stopped that reports its end late does not replace the reason.
    if (uploadStatus == TransferStatus::Failed) {
        upload->fileList().first()->setTransferError("registration answered after the file was aborted");
        QCOMPARE(upload->errorString(), reason);
    }
    QCOMPARE(transferToXhrMap(upload).value("status").toString(), TransferStatus::name(uploadStatus));

    // A later report to the same recipient, larger by the file ids stored since, is refused too:
    // the reason stays the one that made that side fail.
    for (const TransferFilePtr& file : upload->fileList())
        file->fileId = QString(150001, QLatin1Char('g'));
    m_container->messageRefused(bob, "progressReport", "Message too large: 300456 bytes", bare);
    QVERIFY(upload->getRemoteInfo(bob, seen));
    QCOMPARE(seen.remoteErrorString, reason);
    QCOMPARE(seen.remoteStatus.reason, reason);
    QCOMPARE(upload->errorString(), reason);
    QCOMPARE(upload->statusID(), uploadStatus);

    if (uploadStatus != TransferStatus::Failed)
        upload->changeStatus(TransferStatus(TransferStatus::Paused));
    QCOMPARE(offers.count(), offered);
}

// An upload that failed on its own (its storage) sends its recipient the report of it; when the
// messaging client refuses that report, the upload still reads why it failed.
void tst_PeerSignalling::aRefusalAfterTheFailureChangesNothing()
{
    Upload* upload = makeTransfer<Upload>({{bob, QVariantMap()}});
    QVERIFY(upload);
    upload->changeStatus(TransferStatus(TransferStatus::Running));
    // Its mail notice went with the first report: waited for here, so that the next test's
    // record of requests starts empty.
    QTRY_COMPARE(mailRequests().size(), 1);
    const QString reason = QStringLiteral("HTTP request timed out");
    upload->setErrorString(reason);
    upload->internalSetStatus(TransferStatus(TransferStatus::Failed, reason));
    QCOMPARE(upload->statusID(), int(TransferStatus::Failed));
    RemoteInfo_Data before;
    QVERIFY(upload->getRemoteInfo(bob, before));

    for (const TransferFilePtr& file : upload->fileList())
        file->fileId = QString(150000, QLatin1Char('f'));
    m_container->messageRefused(bob, "progressReport", "Message too large: 300000 bytes", upload->uniqueIDText());
    QCOMPARE(upload->errorString(), reason);
    QCOMPARE(upload->statusID(), int(TransferStatus::Failed));
    RemoteInfo_Data seen;
    QVERIFY(upload->getRemoteInfo(bob, seen));
    QCOMPARE(seen.remoteStatus.id, before.remoteStatus.id);
    QCOMPARE(seen.remoteErrorString, before.remoteErrorString);
}

// An upload of an earlier run names a recipient by the id earlier versions wrote: she is the
// person it names, and since the offer sent to that id reached nobody, she is offered the upload
// once when it goes on; her mail went with her address already.
void tst_PeerSignalling::recipientOfTheOldFormIsOfferedTheUpload()
{
    QSignalSpy offers(m_container.get(), &TransfersContainer::requestDownload);
    QSignalSpy reports(m_container.get(), &TransfersContainer::reportProgress);
    Upload* upload = makeTransfer<Upload>({{oharaOldForm, QVariantMap{{"remoteStatus", "pending"}}}, {bob, QVariantMap()}});
    QVERIFY(upload);
    // As the history gives it back.
    upload->setRecipientsNotified();
    QCOMPARE(upload->recipients().keys(), (QStringList{bob, ohara}));
    QCOMPARE(upload->recipients().value(ohara).toMap().value("remoteStatus").toString(), QStringLiteral("pending"));

    upload->changeStatus(TransferStatus(TransferStatus::Queued));
    QCOMPARE(offers.count(), 1);
    QCOMPARE(offers.first().at(0).toString(), ohara);
    QCOMPARE(offers.first().at(1).toMap().value("uniqueID").toString(), upload->uniqueIDText());
    QStringList reported;
    for (const QList<QVariant>& report : reports)
        reported << report.at(0).toString();
    QCOMPARE(reported, (QStringList{bob, ohara}));

    // Her reports reach the upload under her id of today.
    m_container->progressReportAvailable(ohara, QVariantMap{{"uniqueID", upload->uniqueIDText()},
                                                            {"transferType", "upload"},
                                                            {"remoteStatus", "running"}});
    RemoteInfo_Data seen;
    QVERIFY(upload->getRemoteInfo(ohara, seen));
    QCOMPARE(seen.remoteStatus.id, int(TransferStatus::Running));

    upload->changeStatus(TransferStatus(TransferStatus::Paused));
    QCOMPARE(offers.count(), 1);
    QTest::qWait(200);
    QVERIFY(mailRequests().isEmpty());
}

void tst_PeerSignalling::recipientThatIsNobodysAddressFails_data()
{
    QTest::addColumn<bool>("earlierRun");
    QTest::addColumn<int>("before");
    QTest::addColumn<QByteArray>("refused");
    QTest::newRow("a new upload: its offer") << false << int(TransferStatus::Queued) << QByteArray("downloadRequest");
    QTest::newRow("an upload of an earlier run, running: its report")
        << true << int(TransferStatus::Running) << QByteArray("progressReport");
    QTest::newRow("an upload of an earlier run, after its last part: its report")
        << true << int(TransferStatus::Complete) << QByteArray("progressReport");
}

// A recipient the messaging client sends nothing to (an id that is no person's address, as an
// earlier run may have stored one) fails with that reason in its own words, and the upload that
// reaches nobody else fails: it never reads complete. Later refusals change nothing.
void tst_PeerSignalling::recipientThatIsNobodysAddressFails()
{
    QFETCH(bool, earlierRun);
    QFETCH(int, before);
    QFETCH(QByteArray, refused);
    const int statusBefore = before;
    const QString nobody = QStringLiteral("a@b@") + XMPP_DOMAIN;
    const QString why = QStringLiteral("\"%1\" is not an address that messages can go to").arg(nobody);
    Upload* upload = makeTransfer<Upload>({{nobody, QVariantMap()}});
    QVERIFY(upload);
    QCOMPARE(upload->recipients().keys(), QStringList{nobody});
    if (earlierRun)
        upload->setRecipientsNotified();
    upload->changeStatus(TransferStatus(statusBefore));

    m_container->messageRefused(nobody, QString::fromLatin1(refused), why, upload->uniqueIDText());
    RemoteInfo_Data seen;
    QVERIFY(upload->getRemoteInfo(nobody, seen));
    QCOMPARE(seen.remoteStatus.id, int(TransferStatus::Failed));
    QCOMPARE(seen.remoteErrorString, QStringLiteral("The transfer could not be offered: ") + why);
    QVERIFY2(waitFor([upload] { return upload->statusID() == int(TransferStatus::Failed); }),
             qPrintable(upload->statusName()));
    QCOMPARE(upload->errorString(), seen.remoteErrorString);

    const auto shown = [upload] {
        const QVariantMap map = transferToXhrMap(upload);
        return QVariantList{map.value("_"), map.value("status"), map.value("errorString"), map.value("recipients")};
    };
    const QVariantList told = shown();
    m_container->messageRefused(nobody, "progressReport", why, upload->uniqueIDText());
    QTest::qWait(50);
    QCOMPARE(shown(), told);
}

void tst_PeerSignalling::sendEndedBeforeItsOfferIsNeverOffered_data()
{
    // How the send ends: a status, or "deleted" (the row's Delete, or the page's Cancel).
    QTest::addColumn<QString>("end");
    // Offered first (its first report), the messaging client holding the offer ("waiting") or
    // the server having taken it ("taken"); "no": the send ends before its first report.
    QTest::addColumn<QString>("offered");
    QTest::newRow("cancelled") << "canceled" << "no";
    QTest::newRow("cancelling") << "canceling" << "no";
    QTest::newRow("deleted") << "deleted" << "no";
    QTest::newRow("failed") << "failed" << "no";
    QTest::newRow("cancelled, its offer waiting") << "canceled" << "waiting";
    QTest::newRow("deleted, its offer waiting") << "deleted" << "waiting";
    QTest::newRow("failed, its offer waiting") << "failed" << "waiting";
    QTest::newRow("failed, its offer taken") << "failed" << "taken";
}

// A send that ends before its offer reached bob (cancelled, deleted, failed) is offered to
// nobody and mailed to nobody, and nobody hears of its end; an offer of it that the messaging
// client still holds is withdrawn. One that bob has hears of the end, and nothing is withdrawn.
void tst_PeerSignalling::sendEndedBeforeItsOfferIsNeverOffered()
{
    QFETCH(QString, end);
    QFETCH(QString, offered);
    QSignalSpy offers(m_container.get(), &TransfersContainer::requestDownload);
    QSignalSpy reports(m_container.get(), &TransfersContainer::reportProgress);
    QSignalSpy withdrawn(m_container.get(), &TransfersContainer::withdrawOffers);
    QPointer<Upload> upload = makeTransfer<Upload>({{bob, QVariantMap()}});
    QVERIFY(upload);
    const QString id = upload->uniqueIDText();
    const auto mailsAbout = [this](const QString& uuid) {
        const QList<QJsonObject> mails = mailRequests();
        return std::count_if(mails.cbegin(), mails.cend(),
                             [&uuid](const QJsonObject& mail) { return mail.value("uuid").toString() == uuid; });
    };
    if (offered != QLatin1String("no")) {
        upload->changeStatus(TransferStatus(TransferStatus::Queued));
        QCOMPARE(offers.count(), 1);
        QVERIFY(waitFor([&] { return mailsAbout(id) == 1; }));
        if (offered == QLatin1String("taken"))
            m_container->offerSent(bob, id);
        offers.clear();
        reports.clear();
    }

    if (end == QLatin1String("deleted"))
        upload->destroy();
    else
        upload->changeStatus(TransferStatus(TransferStatus::fromName(end)));
    QCOMPARE(offers.count(), 0);
    QStringList reportedTo;
    for (const QList<QVariant>& report : reports)
        reportedTo << report.at(0).toString();
    reportedTo.removeDuplicates();
    QCOMPARE(reportedTo, offered == QLatin1String("no") ? QStringList() : QStringList{bob});
    QStringList withdrawnIds;
    for (const QList<QVariant>& withdrawal : withdrawn)
        withdrawnIds << withdrawal.at(0).toString();
    withdrawnIds.removeDuplicates();
    QCOMPARE(withdrawnIds, offered == QLatin1String("waiting") ? QStringList{id} : QStringList());
    QTest::qWait(300);
    QCOMPARE(mailsAbout(id), offered == QLatin1String("no") ? 0 : 1);
}

QTEST_MAIN(tst_PeerSignalling)
#include "tst_PeerSignalling.moc"
