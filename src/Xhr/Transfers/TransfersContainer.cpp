#include "Xhr/Transfers/TransfersContainer.h"

#include "LoggedInUserInterface.h"
#include "Networking/TransferClient/TransferClient.h"
#include "Networking/TransferClient/TransferProgress.h"
#include "TransfersContainerHelper.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/IncomingDownloadRequest.h"
#include "Xhr/Transfers/PeerMaps.h"
#include "Xhr/Transfers/TakenSend.h"
#include "Xhr/Store/HVDjangoModelProxy.h"
#include "Xhr/Transfers/Upload.h"
#include "shipworks_env.h"
#include "shipworks_session_config.h"
#include "Networking/XMPP/JabberID.h"
#include "utils/Logger.h"
#include "utils/QtJson.h"
#include "Xhr/PageMaps/XhrMap.h"

#include <QDebug>
#include <QTimer>

#include <algorithm>

namespace {

const int uiIntervalMs = 1000;
const int dbIntervalMs = 1000;
const int peerIntervalMs = 3000;
const int logIntervalMs = 1000;

// The batchers report the client's files; every one of them is a file of this model.
std::vector<TransferFilePtr> modelFiles(const std::vector<ClientFilePtr>& batch)
{
    std::vector<TransferFilePtr> files;
    files.reserve(batch.size());
    for (const ClientFilePtr& file : batch) {
        if (TransferFilePtr stored = std::dynamic_pointer_cast<TransferFile>(file))
            files.push_back(std::move(stored));
    }
    return files;
}

QList<TransferFilePtr> toList(const std::vector<TransferFilePtr>& batch)
{
    QList<TransferFilePtr> files;
    files.reserve(int(batch.size()));
    for (const TransferFilePtr& file : batch)
        files.append(file);
    return files;
}

// The transfers of the files in the order of the files, each once; files without one are skipped.
QList<Transfer*> distinctTransfers(const TransferSite& site, const std::vector<TransferFilePtr>& batch)
{
    QList<Transfer*> transfers;
    QSet<const Transfer*> seen;
    for (Transfer* transfer : site.transfersOfFiles(toList(batch))) {
        if (!seen.contains(transfer)) {
            seen.insert(transfer);
            transfers.append(transfer);
        }
    }
    return transfers;
}

// The uniqueID as the registries key it (braces), when it is one; braced or not it is the same.
QString registryKey(const QString& uniqueId)
{
    const QString key = PeerMaps::transferIdKey(uniqueId);
    return key.isEmpty() ? uniqueId : key;
}

} // namespace

TransfersContainer::TransfersContainer(TransfersContainerHelper* helper, QNetworkAccessManager* manager,
                                       QObject* parent)
    : TransferSite(manager, parent), m_helper(helper), m_api(*this, helper, m_downloads, m_uploads), m_peers(*this)
{
    connect(&m_peers, &PeerSignalling::requestDownload, this, &TransfersContainer::requestDownload);
    connect(&m_peers, &PeerSignalling::reportProgress, this, &TransfersContainer::reportProgress);
    connect(&m_peers, &PeerSignalling::withdrawOffers, this, &TransfersContainer::withdrawOffers);
    TransferClient* client = transferClient();
    m_uiBatcher = new TransferProgress(uiIntervalMs, client);
    m_dbBatcher = new TransferProgress(dbIntervalMs, client);
    m_peerBatcher = new TransferProgress(peerIntervalMs, client);
    m_logBatcher = new TransferProgress(logIntervalMs, client);

    connect(m_uiBatcher, &TransferProgress::progress, this,
            [this](const std::vector<ClientFilePtr>& batch) { uiProgress(modelFiles(batch)); });
    connect(m_dbBatcher, &TransferProgress::progress, this,
            [this](const std::vector<ClientFilePtr>& batch) { dbProgress(modelFiles(batch)); });
    connect(m_peerBatcher, &TransferProgress::progress, this,
            [this](const std::vector<ClientFilePtr>& batch) { peerProgress(modelFiles(batch)); });
    connect(m_logBatcher, &TransferProgress::progress, this,
            [this](const std::vector<ClientFilePtr>& batch) { logProgress(modelFiles(batch)); });
    connect(this, &TransferSite::dbError, this, &TransfersContainer::debugDbError);
    connect(&m_history, &TransfersHistory::dbError, this, &TransferSite::dbError);

    fileAlreadyExistsChoiceCallbacks.append([this](QString filePath, QString choice) {
        transferClient()->handleFileExistsUserChoice(filePath, choice);
    });
    // The interface's ends of clear() and stopAllTransfers() follow the signals.
    connect(this, &TransfersContainer::clearFinished, this, [this] { clearFinishedCallbacks.fire(); });
    connect(this, &TransfersContainer::allTransfersStopped, this, [this] { allTransfersStoppedCallbacks.fire(); });
}

TransfersContainer::~TransfersContainer()
{
    // The transfers go while the container is whole: a signal one of them sends on its way out
    // must not reach a container that is half destroyed.
    const QList<Transfer*> transfers = findChildren<Transfer*>(QString(), Qt::FindDirectChildrenOnly);
    for (Transfer* transfer : transfers)
        disconnect(transfer, nullptr, this, nullptr);
    qDeleteAll(transfers);
}

// TransferSite

shipworks_session_config* TransfersContainer::config()
{
    return m_helper ? m_helper->config() : nullptr;
}

MTServices* TransfersContainer::services()
{
    return m_helper ? m_helper->services() : nullptr;
}

LoggedInUserInterface* TransfersContainer::loggedInUser()
{
    return m_helper ? m_helper->loggedInUser() : nullptr;
}

QString TransfersContainer::selectedS3BucketId()
{
    return m_helper ? m_helper->selectedS3BucketId() : QString();
}

void TransfersContainer::startUpload(TransferFilePtr file)
{
    shipworks_session_config* settings = config();
    transferClient()->startUpload(file, startProtocol(settings ? settings->transferProtocol() : 0));
}

void TransfersContainer::startDownload(TransferFilePtr file)
{
    shipworks_session_config* settings = config();
    transferClient()->startDownload(file, startProtocol(settings ? settings->transferProtocol() : 0));
}

// The registry

bool TransfersContainer::isBusy(const Transfer* transfer)
{
    const TransferStatus status = transfer->status();
    return status.id == TransferStatus::Running || status.isTransitional();
}

TransfersContainer::Registry TransfersContainer::allTransfers() const
{
    Registry all = m_downloads;
    for (auto it = m_uploads.cbegin(); it != m_uploads.cend(); ++it)
        all.insert(it.key(), it.value());
    return all;
}

bool TransfersContainer::hasDownload(const QString& uniqueId) const
{
    const QString key = registryKey(uniqueId);
    return m_takenSends.contains(key) || m_seenRequestIds.contains(key) || !m_downloads.value(key).isNull();
}

bool TransfersContainer::awaitsDownload(const QString& uniqueId) const
{
    return m_awaitedIds.contains(registryKey(uniqueId));
}

void TransfersContainer::connectTransfer(Transfer* transfer)
{
    connect(transfer, &Transfer::statusChanged, this, &TransfersContainer::transferStatusChanged);
    connect(transfer, &Transfer::propsChanged, this, &TransfersContainer::transferPropsChanged);
    connect(transfer, &Transfer::folderProgress, this, &TransfersContainer::folderProgress);
    connect(transfer, &Transfer::onlyWaitingForSender, this, &TransfersContainer::transferWaitsForSender);
    // Queued: the report goes once the download's status is applied.
    connect(transfer, &Transfer::awaitingSenderDigests, this, &TransfersContainer::transferAwaitsSenderDigests,
            Qt::QueuedConnection);
    if (auto* upload = qobject_cast<Upload*>(transfer))
        connect(upload, &Upload::checksumsComputed, this, &TransfersContainer::uploadChecksumsComputed,
                Qt::UniqueConnection);
    connect(transfer, &Transfer::notEnoughDiskSpace, transfer,
            [this](qlonglong required, qlonglong available) { notEnoughDiskSpaceCallbacks.fire(required, available); },
            Qt::DirectConnection);
    connect(transfer, &Transfer::creditReservationError, transfer,
            [this](QString error) { creditReservationErrorCallbacks.fire(error); }, Qt::DirectConnection);
    connect(transfer, &Transfer::fileAlreadyExists, transfer,
            [this](QString fileName, QString filePath, qlonglong fileSize) {
                fileAlreadyExistsCallbacks.fire(fileName, filePath, fileSize);
            },
            Qt::DirectConnection);
    // A waiting PUT names the transfer by its address, which a later transfer may reuse.
    connect(transfer, &QObject::destroyed, this, [this] { m_api.forgetGoneTransfers(); });
}

bool TransfersContainer::openHistory()
{
    LoggedInUserInterface* user = loggedInUser();
    if (!m_history.open(shipworks_env::current().dataLocation(), user ? user->jabberId() : QString()))
        return false;
    // Offers may come while the user decides about a large history, before its transfers load.
    loadTakenSends();
    if (!m_history.isLarge())
        return false;
    m_largeHistory = true;
    m_awaitingLoad = true;
    largeHistoryCallbacks.fire();
    return true;
}

void TransfersContainer::loadTransfers(bool trimHistory)
{
    m_trimming = m_largeHistory ? trimHistory : true;
    const QList<Download*> downloads = loadDownloads(this);
    const QList<Upload*> uploads = loadUploads(this);

    QList<Transfer*> loaded;
    loaded.reserve(downloads.size());
    for (Download* download : downloads)
        loaded.append(download);
    loadKind(loaded, trimHistory, m_downloads, m_downloadOrder, deleteDownloadReadyCallbacks,
             QStringLiteral("downloads/"), &TransferSite::removeDownloadRows);

    loaded.clear();
    loaded.reserve(uploads.size());
    // Each upload knows from its row whether its offers went out: what an earlier run owed goes
    // out once the uploads are loaded (below).
    for (Upload* upload : uploads)
        loaded.append(upload);
    loadKind(loaded, trimHistory, m_uploads, m_uploadOrder, deleteUploadReadyCallbacks, QStringLiteral("uploads/"),
             &TransferSite::removeUploadRows);

    // The page may have read its lists before the history was open (it reads them as soon as the
    // user is known): the loaded transfers reach it as changes, once their stored statuses are
    // applied (queued before this, so they come first).
    QMetaObject::invokeMethod(
        this,
        [this] {
            QList<Transfer*> loaded;
            for (const Order* order : {&m_downloadOrder, &m_uploadOrder}) {
                for (const QPointer<Transfer>& transfer : *order) {
                    if (transfer && transfer->status().isSet())
                        loaded.append(transfer);
                }
            }
            m_api.pushChanges(loaded);
            for (const QPointer<Transfer>& transfer : qAsConst(m_loadedFinished)) {
                if (transfer)
                    connectTransfer(transfer);
            }
            m_loadedFinished.clear();
            // What an earlier run owed its recipients goes out now: a finished upload makes no
            // further report that would carry it. One that ended before delivery offers nothing.
            for (const QPointer<Transfer>& transfer : qAsConst(m_uploadOrder)) {
                auto* upload = qobject_cast<Upload*>(transfer.data());
                if (!upload)
                    continue;
                m_peers.uploadLoaded(upload);
                // Digests an earlier run did not finish: a recipient may wait for them.
                if (upload->owesDigests()) {
                    connect(upload, &Upload::checksumsComputed, this, &TransfersContainer::uploadChecksumsComputed,
                            Qt::UniqueConnection);
                    upload->resumeChecksums();
                }
            }
            // Ends the server never took from an earlier run.
            m_peers.loadOwedEnds();
            // Reports that came while the user was asked about a large history reach their rows.
            m_awaitingLoad = false;
            m_peers.historyLoaded();
        },
        Qt::QueuedConnection);
}

void TransfersContainer::loadKind(const QList<Transfer*>& loaded, bool trimHistory, Registry& registry, Order& order,
                                  CallbackList<int, QVariantMap, bool>& deletedCallbacks, const QString& kind,
                                  QSqlError (*removeRows)(const QVariantList&))
{
    // Trimming takes finished transfers only, the oldest first.
    const int excess = trimHistory && loaded.size() > ListedTransfers ? loaded.size() - ListedTransfers : 0;
    QList<Transfer*> finished;
    for (Transfer* transfer : loaded) {
        if (excess > 0 && storedStatus(transfer).isFinal())
            finished.append(transfer);
    }
    std::sort(finished.begin(), finished.end(),
              [](const Transfer* a, const Transfer* b) { return a->rowId() < b->rowId(); });
    const QSet<Transfer*> trimmed(finished.cbegin(), finished.cbegin() + std::min(excess, finished.size()));

    QVariantList trimmedRows;
    registry.reserve(registry.size() + loaded.size());
    for (Transfer* transfer : loaded) {
        if (trimmed.contains(transfer)) {
            const int row = transfer->rowId();
            trimmedRows << row;
            // Not destroyed: that would cancel it, and a canceled download may remove its files.
            delete transfer;
            deletedCallbacks.fire(InternalRequestId, QVariantMap{{kind + QString::number(row), QVariant()}}, false);
            continue;
        }
        if (!storedStatus(transfer).isFinal())
            connectTransfer(transfer);
        else
            m_loadedFinished.append(transfer);
        registry.insert(transfer->uniqueIDText(), transfer);
        order.append(transfer);
    }
    // Thousands of rows may go: together, not a transaction each.
    const QSqlError error = removeRows(trimmedRows);
    if (error.isValid())
        emit dbError(error);
}

TransferStatus TransfersContainer::storedStatus(const Transfer* transfer)
{
    // A loaded transfer takes its stored status from the event loop; until then it is requested.
    return transfer->status().isSet() ? transfer->status() : transfer->requestedStatus();
}

void TransfersContainer::clear()
{
    HVDjangoModelProxy::saveAll();
    // Every transfer goes, also one made so recently that it has no status and no entry yet: it
    // would otherwise join the next user's lists. Their rows stay in the history.
    const QList<Transfer*> transfers = findChildren<Transfer*>(QString(), Qt::FindDirectChildrenOnly);
    for (Transfer* transfer : transfers)
        transfer->deleteLater();
    // A question of the old session answered later would write into the next user's folders.
    transferClient()->dropPendingFileExistsChoices();
    m_downloads.clear();
    m_uploads.clear();
    m_downloadOrder.clear();
    m_uploadOrder.clear();
    m_requestQueue.clear();
    m_seenRequestIds.clear();
    m_awaitedIds.clear();
    m_takenSends.clear();
    m_loadedFinished.clear();
    m_awaitingLoad = false;
    m_peers.clear();
    m_api.clear();

    transfersPushCallbacks.fire(QVariantMap{{QStringLiteral("uploads"), QVariantMap()},
                                            {QStringLiteral("downloads"), QVariantMap()}});

    QTimer::singleShot(0, this, [this] {
        HVDjangoModelProxy::saveAll();
        m_history.close();
        emit clearFinished();
    });
}

bool TransfersContainer::hasActiveTransfers()
{
    return isAnyTransferBusy();
}

bool TransfersContainer::isAnyTransferBusy() const
{
    for (const Registry* registry : {&m_downloads, &m_uploads}) {
        for (const QPointer<Transfer>& transfer : *registry) {
            if (transfer && isBusy(transfer))
                return true;
        }
    }
    return false;
}

void TransfersContainer::stopAllTransfers()
{
    bool asked = false;
    for (const Registry* registry : {&m_downloads, &m_uploads}) {
        for (const QPointer<Transfer>& transfer : *registry) {
            if (transfer && isBusy(transfer)) {
                transfer->setStatus(TransferStatus(TransferStatus::Queued));
                asked = true;
                break;
            }
        }
    }
    if (asked)
        m_stopping = true;
    else
        emit allTransfersStopped();
    HVDjangoModelProxy::saveAll();
}

// The queue

void TransfersContainer::startQueuedTransfers()
{
    qDebug() << "TransfersContainer::startQueuedTransfers";
    m_stopping = false;
    shipworks_session_config* settings = config();
    QString lastId;
    if (settings) {
        lastId = settings->lastRunningUploadId();
        if (lastId.isEmpty())
            lastId = settings->lastRunningDownloadId();
    }
    if (!startNextTransfers(lastId))
        QTimer::singleShot(QueueRetryMs, this, &TransfersContainer::startQueuedTransfers);
    if (settings) {
        settings->setLastRunningUploadId(QString());
        settings->setLastRunningDownloadId(QString());
    }
}

bool TransfersContainer::startNextTransfers(const QString& lastRunningId)
{
    bool busyMet = false;
    for (const Registry* registry : {&m_downloads, &m_uploads}) {
        for (const QPointer<Transfer>& transfer : *registry) {
            if (!transfer)
                continue;
            if (!transfer->status().isSet())
                return false;
            if (!isBusy(transfer))
                continue;
            if (busyMet)
                transfer->setStatus(TransferStatus(TransferStatus::Queued));
            busyMet = true;
        }
    }
    if (busyMet)
        return true;
    if (!lastRunningId.isEmpty()) {
        QPointer<Transfer> last = m_uploads.value(lastRunningId);
        if (!last)
            last = m_downloads.value(lastRunningId);
        if (last) {
            last->setStatus(TransferStatus(TransferStatus::Running));
            return true;
        }
    }
    if (QPointer<Transfer> next = nextQueuedTransfer())
        next->setStatus(TransferStatus(TransferStatus::Running));
    return true;
}

QPointer<Transfer> TransfersContainer::nextQueuedTransfer() const
{
    Transfer* chosen = nullptr;
    for (const Registry* registry : {&m_uploads, &m_downloads}) {
        for (const QPointer<Transfer>& transfer : *registry) {
            if (!transfer)
                continue;
            const int id = transfer->status().id;
            if ((id != TransferStatus::Queued && id != TransferStatus::Queuing) || transfer->isAside())
                continue;
            if (!chosen || transfer->serial() < chosen->serial())
                chosen = transfer;
        }
    }
    return chosen;
}

bool TransfersContainer::isUserOnline()
{
    LoggedInUserInterface* user = loggedInUser();
    return user && user->online();
}

void TransfersContainer::transferStatusChanged(TransferStatus i_old, TransferStatus i_new, bool i_pendingDestruction)
{
    auto* transfer = qobject_cast<Transfer*>(sender());
    if (!transfer)
        return;
    qDebug() << "TransfersContainer::transferStatusChanged invoked from " << i_old.name() << " to " << i_new.name()
             << " " << transfer->uniqueIDText() << " isDestruction" << i_pendingDestruction;

    if (i_new.id != TransferStatus::Queued && i_new.id != TransferStatus::Queuing)
        transfer->setAside(false);
    if (i_old.isSet() || i_pendingDestruction) {
        m_peers.report(transfer);
        const bool settled = i_new.id == TransferStatus::Paused || i_new.id == TransferStatus::Queued || i_new.isFinal();
        if (settled && m_stopping && !isAnyTransferBusy()) {
            m_stopping = false;
            emit allTransfersStopped();
        }
    } else {
        registerNewTransfer(transfer);
    }

    const bool steppedAside = i_new.id == TransferStatus::Queued && transfer->isAside();
    if ((i_new.isFinal() || i_new.id == TransferStatus::Paused || steppedAside) && isUserOnline()
        && !isAnyTransferBusy()) {
        if (QPointer<Transfer> next = nextQueuedTransfer())
            next->setStatus(TransferStatus(TransferStatus::Running));
    }
    // A completed send that is deleted tells its recipients, and has not just finished.
    if (i_new.id == TransferStatus::Complete && !i_pendingDestruction)
        transferCompletedCallbacks.fire();
}

void TransfersContainer::transferWaitsForSender()
{
    auto* transfer = qobject_cast<Transfer*>(sender());
    if (!transfer || transfer->status().id != TransferStatus::Running || transfer->isPendingDestruction())
        return;
    const QPointer<Transfer> next = nextQueuedTransfer();
    if (!next || next == transfer)
        return;
    qDebug() << "TransfersContainer::transferWaitsForSender" << transfer->uniqueIDText() << "waits aside for"
             << next->uniqueIDText();
    transfer->setAside(true);
    transfer->setStatus(TransferStatus(TransferStatus::Queued));
}

void TransfersContainer::registerNewTransfer(Transfer* transfer)
{
    const bool isDownload = transfer->type() == TransferType::kDownload;
    Registry& registry = isDownload ? m_downloads : m_uploads;
    Order& order = isDownload ? m_downloadOrder : m_uploadOrder;
    for (const QPointer<Transfer>& registered : qAsConst(registry)) {
        if (registered == transfer)
            return;
    }
    registry.insert(transfer->uniqueIDText(), transfer);
    if (m_trimming && registry.size() > ListedTransfers) {
        // A transfer deleted meanwhile has left the page's list already.
        while (!order.isEmpty() && order.first().isNull())
            order.removeFirst();
        if (!order.isEmpty()) {
            Transfer* leaving = order.takeFirst();
            const QString key = (isDownload ? QStringLiteral("removeDownload/") : QStringLiteral("removeUpload/"))
                                + QString::number(leaving->rowId());
            transfersPushCallbacks.fire(QVariantMap{{key, transferToXhrMap(leaving)}});
        }
    }
    // Every new transfer is listed, so that it can leave the list in its turn.
    order.append(transfer);
    if (isDownload) {
        const QString uniqueId = transfer->uniqueIDText();
        m_awaitedIds.remove(uniqueId);
        // Its row was written with this first status, before it can run or be deleted, and so is
        // the id, which stays when the row goes. (A row without it counts too, when the history
        // is read: a kill between the two loses nothing.)
        if (!m_takenSends.contains(uniqueId)) {
            m_takenSends.insert(uniqueId);
            const QSqlError error = TakenSend::record(uniqueId);
            if (error.isValid())
                emit dbError(error);
        }
        m_peers.downloadRegistered(uniqueId);
    }
    if (auto* download = qobject_cast<Download*>(transfer))
        downloadAddedCallbacks.fire(download->name(), download->sender(), download->uniqueIDText());
}

// Progress outlets

void TransfersContainer::uiProgress(std::vector<TransferFilePtr> i_batch)
{
    // One map per transfer, however many of its files moved.
    m_api.pushChanges(distinctTransfers(*this, i_batch));
}

void TransfersContainer::dbProgress(std::vector<TransferFilePtr> i_batch)
{
    for (const TransferFilePtr& file : i_batch) {
        if (HVDjangoModelProxy::save(file.get()))
            continue;
        if (Transfer* transfer = transferForFile(file))
            transfer->reportDbError();
    }
}

void TransfersContainer::peerProgress(std::vector<TransferFilePtr> i_batch)
{
    // One report per transfer and batch: a transfer of many files would otherwise flood its peers.
    for (Transfer* transfer : distinctTransfers(*this, i_batch))
        m_peers.report(transfer);
}

void TransfersContainer::logProgress(std::vector<TransferFilePtr> i_batch)
{
    const QList<Transfer*> transfers = transfersOfFiles(toList(i_batch));
    for (Transfer* transfer : transfers) {
        const qlonglong total = transfer->totalBytes();
        const QString line = QStringLiteral("%1,%2,%3,%4,%5,%6,%7")
                                 .arg(int(transfer->type()))
                                 .arg(transfer->uniqueIDText())
                                 .arg(transfer->elapsedMSecs())
                                 .arg(transfer->isS3Transfer() ? 1 : 0)
                                 .arg(transfer->fileList().size())
                                 .arg(total)
                                 .arg(total - transfer->remainingBytes());
        Logger::logPerformance(line);
    }
}

void TransfersContainer::folderProgress(Transfer* i_transfer)
{
    if (!i_transfer || i_transfer->type() == TransferType::kDownload)
        return;
    m_api.pushChanges({i_transfer});
}

void TransfersContainer::debugDbError(QSqlError i_error)
{
    qCritical() << "TransfersContainer::debugDbError: " << i_error;
}

// The page's /uploads and /downloads routes

void TransfersContainer::getDownloads(int id, QueryItems, QStringList, QVariantMap)
{
    m_api.getDownloads(id);
}

void TransfersContainer::getUploads(int id, QueryItems, QStringList, QVariantMap)
{
    m_api.getUploads(id);
}

QVariantMap TransfersContainer::getDownloadsResponse()
{
    return m_api.getDownloadsResponse();
}

QVariantMap TransfersContainer::getUploadsResponse()
{
    return m_api.getUploadsResponse();
}

void TransfersContainer::putDownload(int id, QueryItems, QStringList parameters, QVariantMap body)
{
    m_api.putDownload(id, parameters, body);
}

void TransfersContainer::putUpload(int id, QueryItems, QStringList parameters, QVariantMap body)
{
    m_api.putUpload(id, parameters, body);
}

void TransfersContainer::deleteDownload(int id, QueryItems, QStringList parameters, QVariantMap)
{
    m_api.deleteDownload(id, parameters);
}

void TransfersContainer::deleteUpload(int id, QueryItems, QStringList parameters, QVariantMap)
{
    m_api.deleteUpload(id, parameters);
}

QVariantMap TransfersContainer::postUploads(int id, QueryItems, QStringList, QVariantMap body)
{
    m_api.postUploads(id, body);
    return QVariantMap();
}

void TransfersContainer::transferPropsChanged()
{
    if (auto* transfer = qobject_cast<Transfer*>(sender()))
        m_api.transferPropsChanged(transfer);
}

void TransfersContainer::transferAwaitsSenderDigests()
{
    auto* transfer = qobject_cast<Transfer*>(sender());
    if (transfer && transfer->fileCheck() == Transfer::FileCheck::AwaitingSenderDigests)
        m_peers.report(transfer);
}

void TransfersContainer::uploadChecksumsComputed()
{
    auto* upload = qobject_cast<Upload*>(sender());
    if (!upload || upload->isPendingDestruction())
        return;
    // Digests that came after the upload's last save would be gone at the next start, and its
    // recipients would never have them.
    for (const TransferFilePtr& file : upload->fileList()) {
        if (file->hasRow())
            HVDjangoModelProxy::saveLater(file.get());
    }
    // Before the upload completes, its reports carry them; after, nothing else would.
    if (upload->statusID() == TransferStatus::Complete && !upload->isK7Transfer())
        m_peers.report(upload);
}

// The intake of download requests

void TransfersContainer::downloadRequestAvailable(QVariantMap request)
{
    const QString uniqueId = registryKey(request.value(QStringLiteral("uniqueID")).toString());
    if (!uniqueId.isEmpty()) {
        if (m_seenRequestIds.contains(uniqueId))
            return;
        // Its download may have been deleted: the user's no holds for an offer that comes again.
        if (m_takenSends.contains(uniqueId)) {
            qInfo().noquote() << "TransfersContainer::downloadRequestAvailable: the send" << uniqueId
                              << "was taken before; its offer is not taken up again";
            return;
        }
        m_seenRequestIds.insert(uniqueId);
        m_awaitedIds.insert(uniqueId);
    }
    m_requestQueue.append(request);
    if (m_requestQueue.size() == 1 && !m_requestTurnTaken)
        handleNextDownloadRequest();
}

// One request per turn of the event loop: a request that comes in the turn in which another
// became a download waits for the next turn.
void TransfersContainer::handleNextDownloadRequest()
{
    m_requestTurnTaken = false;
    if (m_requestQueue.isEmpty())
        return;
    const QVariantMap request = m_requestQueue.takeFirst();
    m_requestTurnTaken = true;
    QMetaObject::invokeMethod(this, "handleNextDownloadRequest", Qt::QueuedConnection);
    createDownloadFromRequest(request);
}

void TransfersContainer::createDownloadFromRequest(QVariantMap request)
{
    request = IncomingDownloadRequest::prepared(request);
    const QString uniqueId = registryKey(request.value(QStringLiteral("uniqueID")).toString());
    if (request.value(QStringLiteral("files")).toMap().isEmpty() || !m_downloads.value(uniqueId).isNull()) {
        m_awaitedIds.remove(uniqueId);
        return;
    }
    auto* download = new Download(this);
    QtJson::qvariant2qobject(request, download);

    const QString sender = request.value(QStringLiteral("sender")).toString();
    QVariantMap formData = download->formData();
    formData.insert(QStringLiteral("sender"), jabberID2UserID(sender));
    formData.insert(QStringLiteral("senderTime"), request.value(QStringLiteral("started")));
    LoggedInUserInterface* user = loggedInUser();
    formData.insert(QStringLiteral("receiver"), jabberID2UserID(user ? user->jabberId() : QString()));
    download->setFormData(formData);

    // Only the reconciler names a type: peers' requests lose it at the messaging client.
    const QString typeKey = QStringLiteral("type");
    if (request.contains(typeKey)) {
        QString type = request.value(typeKey).toString();
        if (type.isEmpty())
            type = QStringLiteral("projects");
        download->setK7Type(type);
        download->setSender(type + QStringLiteral("@morvanta"));
    }
    connectTransfer(download);

    shipworks_session_config* settings = config();
    if (settings && settings->autoAcceptTransfers() && download->isEnoughDiskSpace())
        download->setStatus(TransferStatus(hasActiveTransfers() ? TransferStatus::Queued : TransferStatus::Running));
    else
        downloadAwaitingAcceptanceCallbacks.fire(sender);
}

void TransfersContainer::loadTakenSends()
{
    m_takenSends.clear();
    const QSqlError error = TakenSend::loadAll(m_takenSends);
    if (error.isValid())
        emit dbError(error);
}

// Maps exchanged with the peers

void TransfersContainer::progressReportAvailable(QString i_otherSide, QVariantMap i_progressInfo)
{
    m_peers.progressReportAvailable(i_otherSide, i_progressInfo);
}

void TransfersContainer::downloadConfirmationAvailable(QString i_uniqueId, QString i_sender, qlonglong)
{
    m_peers.downloadConfirmationAvailable(i_uniqueId, i_sender);
}

void TransfersContainer::messageRefused(QString i_to, QString i_subject, QString i_reason, QString i_transferId)
{
    m_peers.messageRefused(i_to, i_subject, i_reason, i_transferId);
}

void TransfersContainer::offerSent(QString i_to, QString i_transferId)
{
    m_peers.offerSent(i_to, i_transferId);
}

void TransfersContainer::reportTaken(QString i_to, QString i_transferId, QString i_status)
{
    m_peers.reportTaken(i_to, i_transferId, i_status);
}

void TransfersContainer::userOnlineStatus(QString i_userId, bool i_online)
{
    m_peers.userOnlineStatus(i_userId, i_online);
}
