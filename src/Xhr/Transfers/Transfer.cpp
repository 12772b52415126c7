#include "Xhr/Transfers/Transfer.h"

#include "Networking/MTServices/MTServices.h"
#include "S3Utils.h"
#include "Xhr/Forms/FormDataTicket.h"
#include "Xhr/Transfers/HistoryReader.h"
#include "Xhr/Store/MapColumn.h"
#include "Xhr/Transfers/TransferSettings.h"
#include "Xhr/Transfers/TransferSite.h"
#include "shipworks.h"
#include "utils/PathUtils.h"
#include "Xhr/PageMaps/XhrMap.h"
#include "utils/FileStepsLog.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QDjango.h>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

Q_LOGGING_CATEGORY(lcTransfer, "Transfer")

namespace {

QAtomicInt serialCounter;

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

constexpr int kRetryDelayMSecs = 3000;

const QString kNotEnoughSpace = QStringLiteral("not enough space");

const QString kNotInStorage = QStringLiteral("the sender's storage does not hold the file");

const QString kFailedToLoadFiles = QStringLiteral("its files could not be read from the transfer history");

} // namespace

Transfer::Transfer(TransferSite* site)
    : TransferInfo(site), m_serial(serialCounter.fetchAndAddOrdered(1) + 1)
{
    qCDebug(lcTransfer) << m_serial << "created";
    connect(this, &Transfer::setStatusRequested, this, &Transfer::pendingSetStatus, Qt::QueuedConnection);
    connect(this, &Transfer::deferredActionFinished, this, qOverload<TransferFilePtr>(&Transfer::actionFinished),
            Qt::QueuedConnection);
    m_retryTimer.setSingleShot(true);
    m_retryTimer.setInterval(kRetryDelayMSecs);
    connect(&m_retryTimer, &QTimer::timeout, this, &Transfer::run);
}

Transfer::~Transfer()
{
    qCDebug(lcTransfer) << m_serial << "destroyed";
    // Upload and Download have written their pending change already; this only drops the entry.
    cancelSaveLater(this);
    // A result that arrives for one of these files from now on finds no transfer.
    if (TransferSite* owner = site()) {
        for (const TransferFilePtr& file : m_files) {
            if (owner->transferForFile(file) == this)
                owner->unregisterFile(file.get());
        }
    }
    m_files.clear();
}

void Transfer::setStatus(const TransferStatus& requested)
{
    TransferStatus request = requested;
    if (requested.id != TransferStatus::Running) {
        qCDebug(lcTransfer) << m_serial << "setStatus:" << requested << "requested";
    } else if (!isEnoughDiskSpace()) {
        request = TransferStatus(TransferStatus::Paused, kNotEnoughSpace);
        qCDebug(lcTransfer) << m_serial << "setStatus: Running requested but set to Paused, reason: not enough space";
    } else if (!hasValidCreditReservation() && TransferSettings::billingIsOn()) {
        request = TransferStatus(TransferStatus::Preparing);
        qCDebug(lcTransfer) << m_serial
                            << "setStatus: Running requested but set to Preparing, reason: checking available credit";
    }
    const bool waiting = m_requested.isSet();
    m_requested = request;
    if (!waiting)
        emit setStatusRequested();
}

void Transfer::pendingSetStatus()
{
    qCDebug(lcTransfer) << m_serial << "pendingSetStatus invoked with" << m_requested;
    if (m_pendingDestruction)
        return;
    TransferStatus request = m_requested;
    m_requested = TransferStatus();
    bool inserted = false;
    if (hasRow()) {
        if (!m_status.isSet()) {
            // Just loaded from the history: an interrupted change ends where it was going, and a
            // status taken as it was stored leaves the row as it is. A row stored before its first
            // status (the program ended at once) is an offer never started.
            if (!request.isSet())
                request = TransferStatus(TransferStatus::Pending);
            if (request.isTransitional()) {
                request = request.endOfTransition();
            } else if (request.isSet() && !request.isActive()) {
                changeStatus(request);
                // A paused download's targets stay its own: other downloads learn them here.
                if (!request.isFinal())
                    registerFilesWithSite();
                incrementVersion();
                emit propsChanged();
                return;
            }
        }
    } else if (save(this)) {
        inserted = true;
        qCDebug(lcTransfer) << m_serial << "saveFilesToDb invoked";
        if (!linkFilesToTransfer(m_files))
            reportDbError();
    }
    registerFilesWithSite();
    if (m_status.isFinal())
        return;
    internalSetStatus(request);
    // The row goes with its first status: a restart that found it without one would never run it.
    if (inserted && !m_pendingDestruction && !save(this))
        reportDbError();
}

void Transfer::registerFilesWithSite()
{
    TransferSite* owner = site();
    if (!owner)
        return;
    for (const TransferFilePtr& file : qAsConst(m_files)) {
        if (owner->transferForFile(file) != this)
            owner->registerFile(file, this);
    }
}

void Transfer::internalSetStatus(const TransferStatus& requested)
{
    TransferStatus result = m_status.isSet() ? TransferStatus::transition(m_status, requested) : requested;
    // A queued upload that must first reserve credit leaves the queue for preparing; staying
    // queued would keep it, and every transfer behind it, waiting for good.
    if (requested.id == TransferStatus::Preparing && m_status.id == TransferStatus::Queued
        && result.id == TransferStatus::None)
        result = requested;
    qCDebug(lcTransfer) << m_serial << "internalSetStatus invoked with" << requested << ", will be set to" << result
                        << " currentStatus" << m_status;
    if (result.id != m_status.id) {
        m_retryTimer.stop();
        if (!filesResolved() && result.id == TransferStatus::Running) {
            resolveFiles();
            // A target that could not be made safe fails the transfer before any byte moves.
            if (!filesResolved())
                result = TransferStatus(TransferStatus::Failed, errorString());
        }
        if (result.isTransitional() || (m_status.isActive() && result.id == TransferStatus::Rejected)) {
            if (hasRunningActions()) {
                if (!m_folderCreationRunning)
                    abortRunningActions(result);
            } else if (!m_folderCreationRunning && result.isTransitional()) {
                result = result.endOfTransition();
            }
        } else if (result.id == TransferStatus::Preparing && !hasValidCreditReservation()) {
            requestCredit();
        } else if (result.id == TransferStatus::Running) {
            if (!isEnoughDiskSpace()) {
                // Checked before anything starts: actions must not run on behind a paused transfer.
                result = TransferStatus(TransferStatus::Paused, kNotEnoughSpace);
            } else {
                if (type() == TransferType::kUpload && isS3Transfer()) {
                    for (const TransferFilePtr& file : qAsConst(m_files)) {
                        if (!file->fileId.isEmpty())
                            file->transferredBytes = S3Utils::convertPartsToBytes(file);
                    }
                }
                if (!run()) {
                    // A run stopped while its files were checked checks them again.
                    const TransferStatus end = endOfRun(TransferFilePtr());
                    if (end.isSet())
                        result = end;
                }
            }
        }
        if (result.isSet()) {
            changeStatus(result);
            saveLater(this);
        }
        // A cancel is stored at once, or on the way there: a program ended in the seconds before
        // the deferred save must not take the transfer up again.
        if (requested.id == TransferStatus::Canceled && m_status.endsUncompleted() && !m_pendingDestruction
            && hasRow() && !save(this))
            reportDbError();
    }
    incrementVersion();
    if (!m_pendingDestruction) {
        saveLater(this);
        emit propsChanged();
    }
}

void Transfer::abortRunningActions(const TransferStatus& next)
{
    // Only a cancel is the user's: a transfer that pauses, waits in the queue, fails or is
    // rejected says so.
    const QString reason
        = next.id == TransferStatus::Canceling ? QString() : QStringLiteral("Stopped: the transfer is ") + next.name();
    TransferSite* owner = site();
    std::vector<TransferFilePtr> files;
    for (const auto& entry : m_actionsPerFile)
        files.push_back(entry.first);
    for (const TransferFilePtr& file : files) {
        // Nothing ran there any more: its end is counted from the event loop.
        if (!owner || !owner->transferClient()->abort(file, reason))
            emit deferredActionFinished(file);
    }
}

void Transfer::destroy()
{
    qCDebug(lcTransfer) << m_serial << "destroy invoked";
    if (m_pendingDestruction) {
        qCDebug(lcTransfer) << m_serial << "already pending destruction";
        return;
    }
    m_pendingDestruction = true;
    m_retryTimer.stop();
    if (m_status.isActive()) {
        qCDebug(lcTransfer) << m_serial << "transfer is active trying to cancel it";
        internalSetStatus(TransferStatus(TransferStatus::Canceled));
    } else if (isCompleteForAll()) {
        cleanUpCancelledTransfer();
        deleteLater();
    } else if (type() == TransferType::kUpload && m_status.id == TransferStatus::Complete) {
        // Delivered whole: its recipients keep what they have, and their report, which names no
        // digest it had not given yet, tells them that none will come.
        emit statusChanged(m_status, m_status, true);
        cleanUpCancelledTransfer();
        deleteLater();
    } else {
        changeStatus(TransferStatus(TransferStatus::Canceled));
    }
    // The delete holds from now on: a program ended before the transfer is gone (its actions
    // aborted, its files cleaned up) must not find it again. An upload's end owed to its
    // recipients was stored with the report above.
    if (hasRow() && !isRowRemoved()) {
        removeFilesFromDb();
        remove(this);
    }
}

bool Transfer::run()
{
    if (m_pendingDestruction || m_checkingFiles)
        return true;
    if (m_awaitingDigests) {
        waitForSenderDigests();
        return true;
    }
    if (m_files.isEmpty()) {
        if (type() == TransferType::kUpload && isK7Transfer())
            return createNextK7Folder();
        return false;
    }
    if (type() == TransferType::kUpload && !m_transferRegistered)
        return registerNewTransfer();
    TransferSite* owner = site();
    const bool download = type() == TransferType::kDownload;
    const quint64 limit = download ? 1 : quint64(std::max(1, TransferSettings::numOfConcurrentHTTPReqs()));
    if (m_threadsInUse >= limit) {
        qDebug() << "Transfer::run - Hit our max number of threads in use";
        return true;
    }
    const qint64 current = now();
    bool waiting = false;
    bool waitingForService = false;
    for (const TransferFilePtr& file : qAsConst(m_files)) {
        if (m_threadsInUse >= limit)
            break;
        const auto found = m_actionsPerFile.find(file);
        const int count = found == m_actionsPerFile.end() ? 0 : found->second;
        if (download && file->totalBytes == 0 && count == 0) {
            const QString refused = writeEmptyFile(file);
            if (!refused.isEmpty()) {
                // Counted as the file's action, which fails: a file that is not there is never
                // reported received.
                setErrorString(refused);
                ++m_threadsInUse;
                m_actionsPerFile[file] = 1;
                QMetaObject::invokeMethod(
                    this,
                    [this, file]() {
                        TransferClient::Result failed;
                        failed.failed = true;
                        actionFinished(file, failed);
                    },
                    Qt::QueuedConnection);
                continue;
            }
        }
        if (file->isComplete() && !file->hasRegisteredUpload())
            continue;
        if (download) {
            if (count > 0)
                continue;
            const DownloadWait wait = downloadWait(file, current);
            if (wait != DownloadWait::None) {
                waiting = true;
                waitingForService = waitingForService || wait == DownloadWait::Service;
                continue;
            }
            if (file->totalBytes == 0) {
                qDebug() << "Transfer::run - skip 0KB file";
                continue;
            }
            ++m_threadsInUse;
            m_actionsPerFile[file] = 1;
            file->retryPending = false;
            if (owner)
                owner->startDownload(file);
            continue;
        }
        // A file that asked for a retry waits out its pause, also when other files end meanwhile.
        if (count == 0 && file->notBefore > current) {
            waiting = true;
            continue;
        }
        // One action per part that is neither stored nor in flight; with every part stored and
        // the completion's answer lost, one to complete the file.
        const int owed = count == 0 && file->isComplete() && file->hasRegisteredUpload() ? 1 : 0;
        int started = count;
        while (m_threadsInUse < limit && started < std::max(owed, file->partsCount - file->uploadedParts.size())) {
            ++started;
            m_actionsPerFile[file] = started;
            ++m_threadsInUse;
            file->retryPending = false;
            if (owner)
                owner->startUpload(file);
        }
    }
    if (hasRunningActions()) {
        qCDebug(lcFileSteps) << "Transfer::run threads in use " << m_threadsInUse << " tfs " << m_actionsPerFile.size();
        for (const auto& entry : m_actionsPerFile)
            qCDebug(lcFileSteps) << "Transfer::run " << entry.first->filePath() << " number of threads " << entry.second;
        return true;
    }
    if (waiting) {
        m_retryTimer.start(kRetryDelayMSecs);
        if (download && !waitingForService)
            emit onlyWaitingForSender();
        return true;
    }
    if (type() == TransferType::kUpload && isK7Transfer()) {
        qDebug() << "Transfer::run creating empty folders";
        return createNextK7Folder();
    }
    qDebug() << "Transfer::run nothing left to do";
    return false;
}

Transfer::DownloadWait Transfer::downloadWait(const TransferFilePtr& file, qint64 current) const
{
    if (file->urlRequestPending && file->notBefore >= current)
        return DownloadWait::Service;
    // The sender has not stored all of it yet.
    if (file->awaitsSenderReport || file->totalBytes != peerTransferredBytes(file))
        return DownloadWait::Sender;
    return DownloadWait::None;
}

bool Transfer::waitsOnlyForSender() const
{
    if (type() != TransferType::kDownload || hasRunningActions())
        return false;
    const qint64 current = now();
    bool waitsForSender = false;
    for (const TransferFilePtr& file : m_files) {
        if (file->totalBytes == 0 || (file->isComplete() && !file->hasRegisteredUpload()))
            continue;
        switch (downloadWait(file, current)) {
        case DownloadWait::None:
        case DownloadWait::Service:
            return false;
        case DownloadWait::Sender:
            waitsForSender = true;
            break;
        }
    }
    // Every byte is here, and the check waits for the sender's digests.
    return waitsForSender || awaitsSenderDigests();
}

// An answer that arrives after a pause or a stop must not start the actions of a transfer
// that no longer runs; the next start runs it.
void Transfer::runAgainIfRunning()
{
    if (m_status.id == TransferStatus::Running)
        m_retryTimer.start(0);
}

void Transfer::reportRegistrationError(uint error, const QString& text)
{
    TransferSite* owner = site();
    if (!owner || m_files.isEmpty())
        return;
    owner->transferClient()->reportMTerror(m_files.first(), error, text);
}

bool Transfer::createNextK7Folder()
{
    for (auto it = m_folders.begin(); it != m_folders.end(); ++it) {
        if (!it->folderID.isEmpty())
            continue;
        if (it->relpath.isEmpty())
            return false;
        m_folderCreationRunning = true;
        createK7Destination(it.key(), it->relpath);
        return true;
    }
    return false;
}

void Transfer::k7FolderCreated(QString localPath, QVariant answer)
{
    m_folderCreationRunning = false;
    FolderEntry& entry = m_folders[localPath];
    const TransferFilePtr file = entry.file;
    entry.file.reset();
    const QString id = answer.toMap().value(QStringLiteral("id")).toString();
    if (!id.isEmpty()) {
        entry.folderID = id;
        if (m_foldersCreated % 10 == 0)
            emit folderProgress(this);
        ++m_foldersCreated;
    }
    TransferClient::Result result;
    result.failed = id.isEmpty();
    actionFinished(file, result);
}

void Transfer::restartQuietly()
{
    m_elapsed = 0;
    m_runningSince = -1;
    m_status = TransferStatus(TransferStatus::Pending);
}

void Transfer::actionFinished(TransferFilePtr tf)
{
    actionFinished(tf, TransferClient::Result());
}

void Transfer::countActionEnd(const TransferFilePtr& tf)
{
    if (!tf || (type() == TransferType::kUpload && !m_transferRegistered))
        return;
    if (m_threadsInUse > 0)
        --m_threadsInUse;
    const auto found = m_actionsPerFile.find(tf);
    if (found != m_actionsPerFile.end() && --found->second < 1)
        m_actionsPerFile.erase(found);
}

bool Transfer::countsStoredParts(const TransferFilePtr& tf) const
{
    return type() == TransferType::kUpload && isS3Transfer() && !tf->fileId.isEmpty();
}

qint64 Transfer::storedBytes(const TransferFilePtr& tf) const
{
    return countsStoredParts(tf) ? S3Utils::convertPartsToBytes(tf) : tf->transferredBytes;
}

void Transfer::actionFinished(const TransferFilePtr& tf, const TransferClient::Result& result)
{
    qCDebug(lcFileSteps) << m_serial << "Transfer::actionFinished invoked for"
             << (tf ? tf->filePath() : QStringLiteral("empty folder creation")) << m_threadsInUse;
    countActionEnd(tf);
    TransferStatus next;
    if (m_status.isTransitional() || m_status.id == TransferStatus::Rejected) {
        if (hasRunningActions() || m_folderCreationRunning)
            return;
        next = m_status.isTransitional() ? m_status.endOfTransition() : m_status;
        next.reason.clear();
    } else if (result.failed) {
        if (!m_status.isFinal()) {
            if (isEnoughDiskSpace())
                internalSetStatus(TransferStatus(TransferStatus::Failed, errorString()));
            else
                internalSetStatus(TransferStatus(TransferStatus::Paused, kNotEnoughSpace));
            return;
        }
    } else if (result.retry) {
        // The parts of a file that one fault fails together (a torn connection, a storage
        // outage) are one retry of the file, not one each.
        const bool counted = tf && tf->retryPending;
        // Faults count in a row: a file that stored bytes since its last retry has moved on,
        // however many faults it met before.
        const qint64 stored = tf ? storedBytes(tf) : 0;
        if (tf && !counted && tf->retryCount > 0 && stored > tf->storedAtRetry) {
            qCDebug(lcTransfer) << m_serial << "actionFinished" << tf->filePath() << "moved on since its last retry";
            tf->retryCount = 0;
        }
        if (tf && !counted && tf->retryCount == TransferSettings::maxNumOfRetries()) {
            qDebug() << "Maximum number of file retries has been reached for file " << tf->filePath();
            internalSetStatus(TransferStatus(TransferStatus::Failed, errorString()));
            return;
        }
        qCDebug(lcTransfer) << m_serial << "actionFinished delaying transfer";
        if (tf) {
            if (!counted) {
                ++tf->retryCount;
                tf->storedAtRetry = stored;
            }
            tf->retryPending = true;
            if (type() == TransferType::kUpload)
                tf->notBefore = now() + kRetryDelayMSecs;
            // Bytes of a part that storage refused are not stored: the file counts only its parts.
            if (countsStoredParts(tf))
                tf->transferredBytes = stored;
        }
        if (m_status.id == TransferStatus::Running)
            m_retryTimer.start(kRetryDelayMSecs);
    } else if (result.awaitSender && peerCompletedUpload()) {
        // The sender has stored every file: storage has lost this one.
        setErrorString(kNotInStorage);
        if (!m_status.isFinal())
            internalSetStatus(TransferStatus(TransferStatus::Failed, kNotInStorage));
        return;
    } else if (result.awaitSender) {
        // Not a retry: the sender's next report says when to ask again, however long it takes.
        qCDebug(lcTransfer) << m_serial << "actionFinished the file waits for its sender's next report";
        if (tf)
            tf->awaitsSenderReport = true;
        if (m_status.id == TransferStatus::Running)
            m_retryTimer.start(0);
    } else if (result.aborted) {
        qCDebug(lcTransfer) << m_serial << "actionFinished aborted request, no need to continue";
    } else if (m_status.id == TransferStatus::Running && !run()) {
        next = endOfRun(tf);
    }
    settle(next);
}

void Transfer::settle(const TransferStatus& next)
{
    if (next.isSet() && next.id != m_status.id)
        changeStatus(next);
    saveLater(this);
    if (m_pendingDestruction)
        deleteLater();
    else
        bumpVersion();
}

TransferStatus Transfer::endOfRun(const TransferFilePtr& lastFile)
{
    // A check without the sender's digests would pass whatever arrived: the download is not
    // received before they come.
    if (awaitsSenderDigests()) {
        if (!m_awaitingDigests) {
            qCDebug(lcTransfer) << m_serial << "every file has arrived; the check waits for the sender's digests";
            m_awaitingDigests = true;
            m_endingFile = lastFile;
            emit awaitingSenderDigests();
        }
        waitForSenderDigests();
        return TransferStatus();
    }
    // The check reads every byte received: on the GUI thread a large download would freeze the
    // window for as long.
    if (checkFiles([this, lastFile](bool matched) { fileCheckEnded(lastFile, matched); })) {
        m_checkingFiles = true;
        return TransferStatus();
    }
    return endStatus(lastFile, true);
}

TransferStatus Transfer::endStatus(const TransferFilePtr& lastFile, bool matched)
{
    elapsedMSecs();
    TransferStatus end = matched ? TransferStatus(TransferStatus::Complete)
                                 : TransferStatus(TransferStatus::Failed, QStringLiteral("checksum failed"));
    if (end.id == TransferStatus::Complete) {
        const QString refused = placeReceivedFiles();
        if (!refused.isEmpty()) {
            setErrorString(refused);
            end = TransferStatus(TransferStatus::Failed, refused);
        }
    } else {
        // The error is what the page's row and the sender's side show of a failed transfer.
        setErrorString(end.reason);
    }
    if (lastFile && type() == TransferType::kDownload && end.id == TransferStatus::Complete)
        saveFormDataForFile(lastFile);
    return end;
}

void Transfer::waitForSenderDigests()
{
    // As a download whose sender still owes bytes: the queue may give its turn to a transfer
    // that can move, and the sender's report brings it back.
    m_retryTimer.start(kRetryDelayMSecs);
    emit onlyWaitingForSender();
}

void Transfer::senderReported()
{
    if (!m_awaitingDigests || m_status.id != TransferStatus::Running || awaitsSenderDigests())
        return;
    qCDebug(lcTransfer) << m_serial << "the sender's digests have come: the files are checked";
    m_awaitingDigests = false;
    m_retryTimer.stop();
    const TransferFilePtr lastFile = std::move(m_endingFile);
    settle(endOfRun(lastFile));
}

Transfer::FileCheck Transfer::fileCheck() const
{
    if (m_checkingFiles)
        return FileCheck::Checking;
    // Also while it has given its turn to another transfer: it is still that wait that keeps it.
    if (m_awaitingDigests || (m_aside && m_status.id == TransferStatus::Queued && awaitsSenderDigests()))
        return FileCheck::AwaitingSenderDigests;
    return FileCheck::None;
}

void Transfer::fileCheckEnded(const TransferFilePtr& lastFile, bool matched)
{
    m_checkingFiles = false;
    // Only a run that goes on ends by its check.
    if (m_status.id != TransferStatus::Running)
        return;
    settle(endStatus(lastFile, matched));
}

void Transfer::changeStatus(const TransferStatus& newStatus)
{
    if (!newStatus.isSet()) {
        qCDebug(lcTransfer) << m_serial << "failed changeStatus from" << m_status << "to not valid" << newStatus;
        return;
    }
    qCDebug(lcTransfer) << m_serial << "changeStatus from" << m_status << "to" << newStatus;
    if (m_checkingFiles && newStatus.id != TransferStatus::Running) {
        m_checkingFiles = false;
        stopFileCheck();
    }
    // A run that goes on again ends anew, and waits again when the digests are still missing.
    if (newStatus.id != TransferStatus::Running) {
        m_awaitingDigests = false;
        m_endingFile.reset();
    }
    const TransferStatus old = m_status;
    if (!newStatus.isFinal()) {
        for (const TransferFilePtr& file : m_files)
            file->materializeResumeState();
    }
    // Time spent running so far is kept before the stretch ends.
    elapsedMSecs();
    m_status = newStatus;
    // A failure on the way (a part that timed out and was sent again) is no error of a transfer
    // that arrived.
    if (newStatus.id == TransferStatus::Complete)
        setErrorString(QString());
    // The history keeps the counts the view shows at the end, not those of the last progress.
    if (newStatus.isFinal() && !m_pendingDestruction) {
        for (const TransferFilePtr& file : m_files)
            saveLater(file.get());
    }
    if (newStatus.id == TransferStatus::Running)
        m_runningSince = now();
    else if (!newStatus.isActive())
        m_runningSince = -1;
    emit statusChanged(old, m_status, m_pendingDestruction);
    if (m_status.id == TransferStatus::Canceled || m_status.id == TransferStatus::Rejected
        || m_status.id == TransferStatus::Failed) {
        cleanUpCancelledTransfer();
        if (m_pendingDestruction)
            deleteLater();
    }
}

qlonglong Transfer::elapsedMSecs() const
{
    if (m_runningSince != -1 && m_status.id == TransferStatus::Running) {
        const qint64 current = now();
        m_elapsed += current - m_runningSince;
        m_runningSince = current;
    }
    return m_elapsed;
}

void Transfer::setElapsedMSecs(qlonglong value)
{
    m_elapsed = value;
}

qlonglong Transfer::peerTransferredBytes(const TransferFilePtr& file) const
{
    Q_UNUSED(file)
    return -1;
}

void Transfer::createK7Destination(const QString& folderPath, const QString& relpath)
{
    Q_UNUSED(folderPath)
    Q_UNUSED(relpath)
}

QVariantMap Transfer::files() const
{
    QVariantMap map;
    for (const TransferFilePtr& file : m_files)
        map.insert(transferFileKey(*file), toXhrMap(file.get()));
    return map;
}

void Transfer::setFiles(const QVariantMap& files)
{
    if (hasRow() || files.isEmpty())
        return;
    for (const QVariant& value : files) {
        const QVariantMap entry = value.toMap();
        auto file = std::make_shared<TransferFile>(this);
        fromXhrMap(entry, file.get());
        file->setK7elementId(entry.value(QStringLiteral("elementId")).toString());
        file->setK7FileId(entry.value(QStringLiteral("fileId")).toString());
        file->setK7AgencyId(entry.value(QStringLiteral("agencyId")).toString());
        m_files.append(file);
    }
}

QVariantMap Transfer::folders() const
{
    QVariantMap map;
    for (auto it = m_folders.constBegin(); it != m_folders.constEnd(); ++it) {
        QVariantMap value{{QStringLiteral("relpath"), it->relpath}, {QStringLiteral("folderPath"), it.key()}};
        if (!it->folderID.isEmpty())
            value.insert(QStringLiteral("folderID"), it->folderID);
        map.insert(it.key(), value);
    }
    return map;
}

void Transfer::setFolders(const QVariantMap& folders)
{
    m_folders.clear();
    for (const QVariant& value : folders) {
        const QVariantMap entry = value.toMap();
        const QString localPath = removeTrailingSeparators(entry.value(QStringLiteral("folderPath")).toString());
        m_folders.insert(localPath, FolderEntry{entry.value(QStringLiteral("relpath")).toString(),
                                                entry.value(QStringLiteral("folderID")).toString(), nullptr});
    }
}

QByteArray Transfer::foldersColumn() const
{
    return MapColumn::encode(folders());
}

void Transfer::setFoldersColumn(const QByteArray& value)
{
    setFolders(MapColumn::decode(value));
}

qlonglong Transfer::transferSpeed() const
{
    if (m_pendingDestruction || m_status.id != TransferStatus::Running)
        return 0;
    // Read from the running actions: a push made between two progress batches (a part that
    // ended) carries the speed of now, not the one of the last batch.
    TransferSite* owner = site();
    TransferClient* client = owner ? owner->existingTransferClient() : nullptr;
    qlonglong speed = 0;
    for (const TransferFilePtr& file : m_files) {
        const qint64 live = client ? client->currentSpeed(file) : -1;
        if (live >= 0)
            speed += live;
        else if (file->transferredBytes < file->totalBytes)
            speed += file->lastSpeedSample;
    }
    return speed;
}

void Transfer::appendFile(const TransferFilePtr& file)
{
    file->setTransfer(this);
    m_files.append(file);
}

void Transfer::addFolder(const TransferFile& file, const QString& relpath, const QString& folderID)
{
    const QString localPath = uploadRootFolderOf(file) + QLatin1Char('/') + relpath;
    qDebug() << "Transfer::addFolder " << localPath << " " << relpath << " " << folderID;
    m_folders[localPath] = FolderEntry{relpath, folderID, nullptr};
}

qlonglong Transfer::totalBytes() const
{
    qlonglong total = 0;
    for (const TransferFilePtr& file : m_files)
        total += file->totalBytes;
    return total;
}

qlonglong Transfer::remainingBytes() const
{
    qlonglong remaining = 0;
    for (const TransferFilePtr& file : m_files)
        remaining += file->totalBytes - file->transferredBytes;
    return remaining;
}

qlonglong Transfer::ageMSecs() const
{
    return now() - started();
}

TransferSite* Transfer::site() const
{
    return qobject_cast<TransferSite*>(parent());
}

bool Transfer::loadFilesFromDb()
{
    qCDebug(lcTransfer) << m_serial << "loadFilesFromDb invoked";
    QList<TransferFilePtr> files;
    const bool loaded = loadFiles(files);
    takeLoadedFiles(files, loaded);
    return loaded;
}

void Transfer::takeLoadedFiles(const QList<TransferFilePtr>& files, bool loaded)
{
    // The stored status is still a request here.
    const TransferStatus stored = m_requested.isSet() ? m_requested : m_status;
    for (const TransferFilePtr& file : files) {
        if (!stored.isFinal())
            file->materializeResumeState();
        appendFile(file);
    }
    if (loaded && !m_files.isEmpty())
        return;
    qWarning() << m_serial << "Transfer::loadFilesFromDb:" << kFailedToLoadFiles;
    reportDbError();
    // A finished transfer keeps its status.
    if (!stored.isFinal())
        setStatus(TransferStatus(TransferStatus::Failed, kFailedToLoadFiles));
}

void Transfer::reportDbError()
{
    reportDbError(QDjango::database().lastError());
}

void Transfer::reportDbError(const QSqlError& error)
{
    if (TransferSite* transferSite = site())
        emit transferSite->dbError(error);
}

void Transfer::saveLaterUnlessDestroying()
{
    if (!m_pendingDestruction)
        saveLater(this);
}

void Transfer::bumpVersion()
{
    incrementVersion();
    if (m_pendingDestruction)
        return;
    saveLater(this);
    emit propsChanged();
}

bool Transfer::loadFilesOfKind(const char* linkTable, QList<TransferFilePtr>& files)
{
    const int before = files.size();
    const bool finished = (m_requested.isSet() ? m_requested : m_status).isFinal();
    const bool ok = HistoryReader::readLinkedFiles(QString::fromLatin1(linkTable), rowId(), [&](qlonglong) {
        auto file = std::make_shared<TransferFile>(this);
        file->leaveResumeStateInHistory(finished);
        files.append(file);
        return file.get();
    });
    return ok && files.size() > before;
}

bool Transfer::removeFilesOfKind(const char* linkTable)
{
    QSqlDatabase db = QDjango::database();
    QSqlQuery select(db);
    select.prepare(QStringLiteral("SELECT file_id FROM %1 WHERE transfer_id = ?").arg(QLatin1String(linkTable)));
    select.addBindValue(rowId());
    if (!select.exec())
        return false;
    QVariantList fileIds;
    while (select.next())
        fileIds << select.value(0);
    // The in-memory records must not bring the rows back through a later save.
    for (const TransferFilePtr& file : m_files)
        file->markRowRemoved();
    if (fileIds.isEmpty())
        return true;
    QSqlQuery deleteLinks(db);
    deleteLinks.prepare(QStringLiteral("DELETE FROM %1 WHERE transfer_id = ?").arg(QLatin1String(linkTable)));
    deleteLinks.addBindValue(rowId());
    bool ok = deleteLinks.exec();
    QSqlQuery deleteFiles(db);
    deleteFiles.prepare(QStringLiteral("DELETE FROM transferfile WHERE id = ?"));
    deleteFiles.addBindValue(fileIds);
    ok = deleteFiles.execBatch() && ok;
    return ok;
}

QString uploadRootFolderOf(const TransferFile& file)
{
    QString folder = parentPath(file.filePath()).replace(QLatin1Char('\\'), QLatin1Char('/'));
    folder.chop(file.relativePath().size() + 1);
    return folder;
}

QMap<QString, qlonglong> fileSizesByPath(const QList<TransferFilePtr>& files)
{
    QMap<QString, qlonglong> sizes;
    for (const TransferFilePtr& file : files)
        sizes.insert(file->filePath(), file->totalBytes);
    return sizes;
}

QString transferFileKey(const TransferFile& file)
{
    return transferFileKey(file.relativePath(), fileNameOfPath(file.filePath()));
}

QString transferFileKey(const QString& relativePath, const QString& name)
{
    return relativePath.isEmpty() ? name : relativePath + QLatin1Char('/') + name;
}

QVariantMap transferToXhrMap(Transfer* transfer)
{
    QVariantMap map = toXhrMap(transfer);
    if (transfer->type() != TransferType::kUpload || !transfer->isK7Transfer())
        return map;
    map.remove(QStringLiteral("folders"));
    QVariantMap files = map.value(QStringLiteral("files")).toMap();
    const auto& folders = transfer->folderList();
    for (auto it = folders.constBegin(); it != folders.constEnd(); ++it) {
        // The front-end counts each K7 folder as a 50-byte file that is done once it exists.
        files.insert(it->relpath, QVariantMap{{QStringLiteral("fileName"), it.key()},
                                              {QStringLiteral("totalBytes"), 50},
                                              {QStringLiteral("transferredBytes"), it->folderID.isEmpty() ? 0 : 50},
                                              {QStringLiteral("url"), it->relpath}});
    }
    map.insert(QStringLiteral("files"), files);
    return map;
}

QVariantMap takeFileStatistics(const QList<TransferFilePtr>& files)
{
    QVariantMap report;
    for (const TransferFilePtr& file : files) {
        QVariantMap statistics = file->takeStatistics();
        if (statistics.isEmpty())
            continue;
        statistics.insert(QStringLiteral("mbpsBandwidth"), file->speedMean);
        statistics.insert(QStringLiteral("mbpsBandwidthPeak"), file->speedPeak);
        report.insert(file->url.toString(), statistics);
    }
    return report;
}

namespace {
const QString kAssociationId = QStringLiteral("_associationId");
const QString kOutputFormat = QStringLiteral("_outputFormat");

void addFileEntries(QVariantMap& data, const TransferFile& file)
{
    data.insert(QStringLiteral("fileMetadata"), file.fileMetadata());
    data.insert(QStringLiteral("totalBytes"), file.totalBytes);
    data.insert(QStringLiteral("receiverTime"), QDateTime::currentMSecsSinceEpoch());
    data.insert(QStringLiteral("fileName"), fileNameOfPath(file.filePath()));
}
} // namespace

void Transfer::saveFormDataForFile(TransferFilePtr file)
{
    if (!file)
        return;
    QVariantMap data = formData();
    if (data.contains(kAssociationId)) {
        addFileEntries(data, *file);
        saveTicketToFile(data, file->filePath());
        return;
    }
    MTServices* services = site() ? site()->services() : nullptr;
    if (shipworks::clientToken() != QLatin1String("HVHS") || !services)
        return;
    UserInfoRequest* request = services->createUserInfoRequest();
    // The connection ends with the transfer: a removed transfer writes no ticket.
    connect(request, &UserInfoRequest::finished, this, [this, file](QVariant result) {
        const QVariantMap user = result.toMap().value(QStringLiteral("user")).toMap();
        if (!user.value(QStringLiteral("isSidecar")).toBool())
            return;
        QVariantMap data = formData();
        data.insert(kOutputFormat, user.value(QStringLiteral("sidecarFormat")).toString());
        addFileEntries(data, *file);
        saveTicketToFile(data, file->filePath());
    });
    request->start();
}

void Transfer::saveTicketToFile(QVariantMap ticketData, QString filePath)
{
    const QString associationId = ticketData.take(kAssociationId).toString();
    QString format = ticketData.take(kOutputFormat).toString();
    if (format.isEmpty())
        format = QStringLiteral("json");
    MTServices* services = site() ? site()->services() : nullptr;
    if (format == QLatin1String("xml+xslt") && !associationId.isEmpty() && services) {
        GetFormAssociationRequest* request = services->createGetFormAssociationRequest(associationId);
        const int serial = m_serial;
        connect(request, &GetFormAssociationRequest::finished, this,
                [serial, format, ticketData, filePath](QVariant result) {
                    FormDataTicket::write(serial, format, ticketData, filePath, result);
                });
        request->start();
        return;
    }
    FormDataTicket::write(m_serial, format, ticketData, filePath, QVariant());
}
