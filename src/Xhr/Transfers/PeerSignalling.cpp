#include "Xhr/Transfers/PeerSignalling.h"

#include "LoggedInUserInterface.h"
#include "Networking/MTServices/MTServices.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/OwedEndReport.h"
#include "Xhr/Transfers/PeerMaps.h"
#include "Xhr/Transfers/TransfersContainer.h"
#include "Xhr/Transfers/Upload.h"
#include "Networking/XMPP/JabberID.h"
#include "Networking/XMPP/StanzaSize.h"

#include <QDebug>
#include <QDjangoQuerySet.h>

#include <utility>

namespace {
// The key under which the transfer knows the peer: the download's sender, or the upload's
// recipient; empty when the peer is neither.
QString peerKeyOf(Transfer* transfer, const QString& peer)
{
    if (auto* download = qobject_cast<Download*>(transfer))
        return PeerMaps::samePeer(download->sender(), peer) ? download->sender() : QString();
    if (auto* upload = qobject_cast<Upload*>(transfer)) {
        for (const auto& recipient : upload->recipientUniqueIds()) {
            if (PeerMaps::samePeer(recipient.first, peer))
                return recipient.first;
        }
    }
    return QString();
}
} // namespace

PeerSignalling::PeerSignalling(TransfersContainer& container) : QObject(&container), m_container(container)
{
    m_digestsWait.setUserOnline([this] { return m_container.isUserOnline(); });
    connect(&m_digestsWait, &SenderDigestsWait::askAgain, this, &PeerSignalling::reportDownloadProgress);
    connect(&m_digestsWait, &SenderDigestsWait::noDigests, this, [this](Download* download) {
        download->senderGivesNoDigests();
        takeTurnAgain(download);
    });
}

void PeerSignalling::report(Transfer* transfer)
{
    if (auto* download = qobject_cast<Download*>(transfer))
        reportDownloadProgress(download);
    else if (auto* upload = qobject_cast<Upload*>(transfer))
        reportUploadProgress(upload);
}

void PeerSignalling::notifyOfUpload(Upload* upload)
{
    LoggedInUserInterface* user = m_container.loggedInUser();
    const QString own = user ? user->jabberId() : QString();
    // The same offer for every recipient; built once, a large upload is costly to build.
    const QVariantMap request = PeerMaps::downloadRequest(upload, own);
    upload->takeUnofferedRecipients();
    QStringList mailTo;
    QStringList offered;
    for (const auto& recipient : upload->recipientUniqueIds()) {
        const QString& to = recipient.first;
        qDebug().noquote() << "TransfersContainer::notifyOfUpload invoked for recipient" << to << "and upload"
                           << upload->name();
        emit requestDownload(to, request);
        offered << to;
        if (!isK7Peer(to))
            mailTo << jabberID2UserID(to);
    }
    upload->offersHandedOver(offered);
    MTServices* mt = m_container.services();
    if (mailTo.isEmpty() || !mt)
        return;
    QString firstName;
    QString lastName;
    if (user)
        user->names(firstName, lastName);
    mt->createNewTransferRequest(upload->uniqueIDText(), firstName, lastName, jabberID2UserID(own), mailTo,
                                 fileSizesByPath(upload->fileList()))
        ->start();
}

void PeerSignalling::offerToUnoffered(Upload* upload)
{
    const QStringList unoffered = upload->takeUnofferedRecipients();
    if (unoffered.isEmpty() || upload->isK7Transfer())
        return;
    // Its mail notice went out with the user id, which was right already.
    LoggedInUserInterface* user = m_container.loggedInUser();
    const QVariantMap request = PeerMaps::downloadRequest(upload, user ? user->jabberId() : QString());
    for (const QString& to : unoffered) {
        qDebug().noquote() << "TransfersContainer::notifyOfUpload invoked for recipient" << to
                           << "(stored under an earlier form of the id, or not sent before) and upload" << upload->name();
        emit requestDownload(to, request);
    }
    upload->offersHandedOver(unoffered);
}

void PeerSignalling::offerSent(const QString& to, const QString& transferId)
{
    auto* upload = qobject_cast<Upload*>(m_container.uploads().value(PeerMaps::transferIdKey(transferId)).data());
    const QString peer = upload ? peerKeyOf(upload, to) : QString();
    if (!peer.isEmpty())
        upload->offerSent(peer);
}

namespace {
// The status a new upload was asked to take counts until it has one.
TransferStatus currentOrRequested(const Upload* upload)
{
    return upload->status().isSet() ? upload->status() : upload->requestedStatus();
}
} // namespace

bool PeerSignalling::endedBeforeDelivery(Upload* upload)
{
    return upload->isPendingDestruction() || currentOrRequested(upload).endsUncompleted();
}

void PeerSignalling::offerOwed(Upload* upload)
{
    if (endedBeforeDelivery(upload)) {
        upload->storeEndWhileOwing();
        // Whatever the messaging client holds of it stays there; what the server took may have
        // reached the recipient, who hears of the end with the report.
        if (!upload->offersUnsent().isEmpty())
            emit withdrawOffers(upload->uniqueIDText());
        return;
    }
    if (!upload->recipientsNotified() && !upload->isK7Transfer())
        notifyOfUpload(upload);
    else
        offerToUnoffered(upload);
}

void PeerSignalling::uploadLoaded(Upload* upload)
{
    if (!endedBeforeDelivery(upload)) {
        offerOwed(upload);
        return;
    }
    const int status = currentOrRequested(upload).id;
    if (upload->isK7Transfer() || !upload->recipientsNotified()
        || (status != TransferStatus::Failed && status != TransferStatus::Canceled))
        return;
    QStringList told;
    for (const auto& recipient : upload->recipientUniqueIds()) {
        RemoteInfo_Data info;
        if (upload->getRemoteInfo(recipient.first, info) && !info.remoteStatus.isFinal())
            told << recipient.first;
    }
    if (told.isEmpty())
        return;
    const QVariantMap report = PeerMaps::progressReport(upload);
    for (const QString& to : qAsConst(told))
        emit reportProgress(to, report);
}

void PeerSignalling::reportUploadProgress(Upload* upload)
{
    offerOwed(upload);
    // Nobody was offered it: nobody is to hear of it.
    if (!upload->recipientsNotified() && !upload->isK7Transfer())
        return;
    // Built once for all recipients: the statistics it takes go to each of them.
    const QVariantMap report = PeerMaps::progressReport(upload);
    if (upload->isPendingDestruction())
        oweEnd(upload, report);
    for (const auto& recipient : upload->recipientUniqueIds())
        emit reportProgress(recipient.first, report);
}

QVariantMap PeerSignalling::endReport(const QVariantMap& report, const TransferStatus& status)
{
    QVariantMap end = report;
    // Statistics of this moment, which may make it too large to go again.
    end.remove(QStringLiteral("performanceData"));
    if (status.isTransitional()) {
        const TransferStatus ending = status.endOfTransition();
        end.insert(QStringLiteral("remoteStatus"), ending.name());
        end.insert(QStringLiteral("remoteStatusID"), ending.id);
    }
    return end;
}

void PeerSignalling::oweEnd(Upload* upload, const QVariantMap& report)
{
    if (upload->isK7Transfer() || !upload->recipientsNotified())
        return;
    const QString id = PeerMaps::transferIdKey(upload->uniqueIDText());
    const QVariantMap end = endReport(report, currentOrRequested(upload));
    for (const auto& recipient : upload->recipientUniqueIds()) {
        RemoteInfo_Data info;
        if (upload->getRemoteInfo(recipient.first, info) && !info.remoteStatus.isFinal())
            owe(id, recipient.first, end);
    }
}

void PeerSignalling::owe(const QString& transferId, const QString& to, const QVariantMap& end)
{
    QList<OwedEndReport*>& owed = m_owedEnds[transferId];
    OwedEndReport* entry = nullptr;
    for (OwedEndReport* known : qAsConst(owed)) {
        if (known->recipient() == to)
            entry = known;
    }
    if (!entry) {
        entry = new OwedEndReport(this);
        entry->setTransferId(transferId);
        entry->setRecipient(to);
        owed.append(entry);
    }
    entry->setReport(end);
    // Without a history it is owed for this run only.
    if (!HVDjangoModelProxy::save(entry))
        qWarning().noquote() << "PeerSignalling::owe: the end of" << transferId << "owed to" << to
                             << "could not be stored";
}

void PeerSignalling::forgetOwedEnd(const QString& transferId, const QString& to, const QString& status)
{
    const auto found = m_owedEnds.find(PeerMaps::transferIdKey(transferId));
    if (found == m_owedEnds.end())
        return;
    QList<OwedEndReport*>& owed = found.value();
    for (int i = owed.size() - 1; i >= 0; --i) {
        OwedEndReport* entry = owed.at(i);
        const bool peer = entry->recipient() == to || PeerMaps::samePeer(entry->recipient(), to);
        if (!peer || (!status.isNull() && entry->status() != status))
            continue;
        HVDjangoModelProxy::remove(entry);
        owed.removeAt(i);
        delete entry;
    }
    if (owed.isEmpty())
        m_owedEnds.erase(found);
}

void PeerSignalling::reportTaken(const QString& to, const QString& transferId, const QString& status)
{
    // An earlier report of the upload taken late does not pay its end.
    if (!status.isEmpty())
        forgetOwedEnd(transferId, to, status);
}

void PeerSignalling::loadOwedEnds()
{
    for (const QList<OwedEndReport*>& owed : qAsConst(m_owedEnds))
        qDeleteAll(owed);
    m_owedEnds.clear();
    QDjangoQuerySet<OwedEndReport> rows;
    for (int i = 0; i < rows.size(); ++i) {
        auto* entry = new OwedEndReport(this);
        if (!rows.at(i, entry) || PeerMaps::transferIdKey(entry->transferId()).isEmpty()) {
            delete entry;
            continue;
        }
        m_owedEnds[PeerMaps::transferIdKey(entry->transferId())].append(entry);
        qDebug().noquote() << "PeerSignalling::loadOwedEnds: the end of" << entry->transferId() << "("
                           << entry->status() << ") goes to" << entry->recipient() << "again";
        emit reportProgress(entry->recipient(), entry->report());
    }
}

bool PeerSignalling::owesEndToSender(Download* download)
{
    if (download->isK7Transfer())
        return false;
    const int id = download->status().id;
    if (id != TransferStatus::Canceling && id != TransferStatus::Canceled && id != TransferStatus::Failing
        && id != TransferStatus::Failed)
        return false;
    // A sender that ended it first (the download then reads rejected, and a delete cancels it)
    // has nothing to learn.
    RemoteInfo_Data sender;
    download->getRemoteInfo(download->sender(), sender);
    return !(sender.remoteStatus.isFinal() && sender.remoteStatus.endsUncompleted());
}

void PeerSignalling::reportDownloadProgress(Download* download)
{
    const QVariantMap report = PeerMaps::progressReport(download);
    // Stored before the report goes: a deleted download's row goes right after this.
    if (owesEndToSender(download))
        owe(PeerMaps::transferIdKey(download->uniqueIDText()), download->sender(),
            endReport(report, download->status()));
    else
        forgetOwedEnd(download->uniqueIDText(), download->sender());
    emit reportProgress(download->sender(), report);
    m_digestsWait.asked(download);
}

void PeerSignalling::answerForGoneUpload(const QString& recipient, const QVariantMap& report,
                                         const RemoteInfo_Data& info)
{
    const int id = info.remoteStatus.id;
    if (id != TransferStatus::Running && id != TransferStatus::Queued && id != TransferStatus::Paused)
        return;
    // Every byte, by the recipient's own count: an upload that had not completed may still owe
    // bytes, and its end is for its owed report to tell.
    qlonglong received = 0;
    for (const QVariant& bytes : info.remoteProgress)
        received += bytes.toLongLong();
    const QVariant total = report.value(QStringLiteral("totalBytes"));
    if (!total.isValid() || received != total.toLongLong())
        return;
    qDebug().noquote() << "TransfersContainer::progressReportAvailable: report from" << recipient << "about"
                       << info.uniqueID.toString() << "which is not here: it is told that no digest will come";
    emit reportProgress(recipient, QVariantMap{{QStringLiteral("uniqueID"), info.uniqueID.toString()},
                                               {QStringLiteral("transferType"), QStringLiteral("download")},
                                               {QStringLiteral("remoteStatus"), QStringLiteral("complete")},
                                               {QStringLiteral("remoteProgress"), info.remoteProgress},
                                               {QStringLiteral("remoteMD5Update"), QVariantMap()},
                                               {QStringLiteral("remoteFileIdUpdate"), QVariantMap()}});
}

void PeerSignalling::progressReportAvailable(const QString& i_otherSide, const QVariantMap& i_progressInfo)
{
    const RemoteInfo_Data info = PeerMaps::readReport(i_progressInfo);
    if (info.uniqueID.isNull())
        return;
    const QString id = info.uniqueID.toString();
    Transfer* transfer = nullptr;
    if (info.transferType == TransferType::kDownload)
        transfer = m_container.downloads().value(id);
    else if (info.transferType == TransferType::kUpload)
        transfer = m_container.uploads().value(id);
    if (!transfer) {
        // Kept for the download its request is about to make (checked against its sender then).
        if (info.transferType == TransferType::kDownload && m_container.awaitsDownload(id))
            m_earlyReports[id].insert(i_otherSide, i_progressInfo);
        // A history not loaded yet may hold the transfer: the report waits for its row, and
        // nothing is answered about a transfer this side may still have.
        else if (!m_container.isHistoryLoaded()
                 && (info.transferType == TransferType::kUpload || info.transferType == TransferType::kDownload))
            m_reportsBeforeLoad.insert(QString::number(int(info.transferType)) + id + QLatin1Char('\n') + i_otherSide,
                                       PeerReport{i_otherSide, i_progressInfo});
        else if (info.transferType == TransferType::kUpload)
            answerForGoneUpload(i_otherSide, i_progressInfo, info);
        return;
    }
    m_earlyReports.remove(id);
    const QString peer = peerKeyOf(transfer, i_otherSide);
    if (peer.isEmpty()) {
        qWarning().noquote() << "TransfersContainer::progressReportAvailable: report from" << i_otherSide << "about" << id
                             << "dropped: not from its peer";
        return;
    }
    if (auto* download = qobject_cast<Download*>(transfer))
        m_digestsWait.answered(download, peer);
    transfer->setRemoteInfo(peer, info);
    // A completed upload reports nothing more by itself: a recipient that has every byte and has
    // not ended may lack the digests that a report lost, or one it missed while it was not
    // running, would have brought. While they are computed, the answer says that they will come.
    auto* upload = qobject_cast<Upload*>(transfer);
    if (upload && upload->statusID() == TransferStatus::Complete && upload->recipientAwaitsCheck(info))
        emit reportProgress(peer, PeerMaps::progressReport(upload));
    takeTurnAgain(transfer);
}

void PeerSignalling::takeTurnAgain(Transfer* transfer)
{
    // Waiting aside, it takes its turn again once its sender has sent a file it can fetch, or
    // once the digests it waited for will not come.
    if (transfer->isAside() && !transfer->waitsOnlyForSender()) {
        transfer->setAside(false);
        if (transfer->status().id == TransferStatus::Queued && m_container.isUserOnline()
            && !m_container.hasActiveTransfers())
            transfer->setStatus(TransferStatus(TransferStatus::Running));
    }
}

void PeerSignalling::downloadRegistered(const QString& uniqueId)
{
    if (!m_earlyReports.contains(uniqueId))
        return;
    // Outside the status change that registers it; a newer report meanwhile replaces these.
    QMetaObject::invokeMethod(
        this,
        [this, uniqueId] {
            const QHash<QString, QVariantMap> reports = m_earlyReports.take(uniqueId);
            if (!m_container.downloads().value(uniqueId))
                return;
            for (auto it = reports.cbegin(); it != reports.cend(); ++it)
                progressReportAvailable(it.key(), it.value());
        },
        Qt::QueuedConnection);
}

void PeerSignalling::historyLoaded()
{
    const QHash<QString, PeerReport> held = std::exchange(m_reportsBeforeLoad, {});
    for (const PeerReport& kept : held)
        progressReportAvailable(kept.from, kept.report);
}

void PeerSignalling::clear()
{
    m_earlyReports.clear();
    m_reportsBeforeLoad.clear();
    m_digestsWait.clear();
    for (const QList<OwedEndReport*>& owed : qAsConst(m_owedEnds))
        qDeleteAll(owed);
    m_owedEnds.clear();
}

void PeerSignalling::downloadConfirmationAvailable(const QString& i_uniqueId, const QString& i_sender)
{
    const QString id = PeerMaps::transferIdKey(i_uniqueId);
    Transfer* transfer = id.isEmpty() ? nullptr : m_container.uploads().value(id).data();
    if (!transfer) {
        qDebug() << "TransfersContainer::downloadConfirmationAvailable" << "non-existing uniqueId";
        return;
    }
    auto* upload = qobject_cast<Upload*>(transfer);
    if (!upload) {
        qDebug() << "TransfersContainer::downloadConfirmationAvailable" << "uniqueId does not refer to an upload";
        return;
    }
    const QString peer = peerKeyOf(upload, i_sender);
    if (peer.isEmpty()) {
        qWarning().noquote() << "TransfersContainer::downloadConfirmationAvailable: confirmation from" << i_sender
                             << "about" << id << "dropped: not from its peer";
        return;
    }
    upload->downloadConfirmed(peer, id);
}

void PeerSignalling::messageRefused(const QString& i_to, const QString& i_subject, const QString& i_reason,
                                    const QString& i_transferId)
{
    const bool offer = i_subject == QLatin1String("downloadRequest");
    if (!offer && i_subject != QLatin1String("progressReport"))
        return;
    auto* upload = qobject_cast<Upload*>(m_container.uploads().value(PeerMaps::transferIdKey(i_transferId)).data());
    // No message goes to an id that is no person's address: neither its offer nor a report (an
    // upload of an earlier run offered it before) ever reaches anybody.
    const bool nobody = personJabberID(i_to).isEmpty();
    // Nor the end of a deleted upload; one refused for its size goes without statistics at the next start.
    if (!upload && !offer && nobody)
        forgetOwedEnd(i_transferId, i_to);
    const QString peer = upload ? peerKeyOf(upload, i_to) : QString();
    if (peer.isEmpty())
        return;
    // A report may be refused once for the file statistics it takes along: the next goes without
    // them. One whose files alone are too large never reaches the recipient, and neither do the
    // file ids that an offer sent before they were registered left to the reports.
    if (!offer && !nobody && !filesExceedOneMessage(upload, i_to))
        return;
    // The offer is not sent again: the recipient's side fails, with the reason for the page.
    const QString text = nobody
        ? TransfersContainer::tr("The transfer could not be offered: %1").arg(i_reason)
        : TransfersContainer::tr("The transfer could not be offered to %1: it has too many files for one message (%2)")
              .arg(jabberID2UserID(peer), i_reason);
    RemoteInfo_Data info;
    upload->getRemoteInfo(peer, info);
    // Every later report is refused the same way: told once.
    if (nobody && info.remoteStatus.id == TransferStatus::Failed && info.remoteErrorString == text)
        return;
    qWarning().noquote() << "TransfersContainer::messageRefused:" << text;
    info.remoteStatus = TransferStatus(TransferStatus::Failed, text);
    info.remoteErrorString = text;
    upload->offerRefused(peer, info);
}

bool PeerSignalling::filesExceedOneMessage(Upload* upload, const QString& to)
{
    const QueuedMessage report = StanzaSize::progressReport(to, PeerMaps::remoteInfo(upload));
    return StanzaSize::of(report) > StanzaSize::maxBytes;
}

void PeerSignalling::userOnlineStatus(const QString& i_userId, bool i_online)
{
    m_digestsWait.presence(i_userId, i_online);
    if (i_online) {
        // A sender that was away answers the report of a download that waits for its digests,
        // also of one that gave its turn to another transfer meanwhile.
        for (const QPointer<Transfer>& transfer : m_container.downloads()) {
            auto* download = qobject_cast<Download*>(transfer.data());
            if (download && download->status().isSet() && !download->status().isFinal()
                && download->awaitsSenderDigests() && PeerMaps::samePeer(download->sender(), i_userId))
                reportDownloadProgress(download);
        }
        return;
    }
    const TransfersContainer::Registry all = m_container.allTransfers();
    for (const QPointer<Transfer>& transfer : all) {
        RemoteInfo_Data info;
        if (!transfer || !transfer->getRemoteInfo(i_userId, info) || !info.remoteStatus.isActive())
            continue;
        info.remoteStatus = TransferStatus(TransferStatus::Paused);
        transfer->setRemoteInfo(i_userId, info);
    }
}
