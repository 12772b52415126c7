/*
 * Carries what uploads and downloads share: status, files, folders, running time and history rows.
 * A status change starts in setStatus(), which only notes the request and posts a signal. Later
 * pendingSetStatus() saves a new transfer or settles one loaded from the history,
 * internalSetStatus() applies the transition rules, and changeStatus() switches the status and the
 * clock and tells listeners. Until that queued step has run, a loaded transfer's stored status
 * sits in m_requested, so the loading methods look there before m_status. Row changes are mostly
 * queued through saveLater() rather than written at once.
 */
#include "Transfer.h"

#include "HistoryReader.h"
#include "MapColumn.h"
#include "PathUtils.h"
#include "TransferSite.h"
#include "XhrMap.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QDjango.h>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

Q_LOGGING_CATEGORY(lcTransfer, "Transfer")

namespace {

// Atomic, so that transfers created on different threads still get distinct serials; the first one
// is 1.
QAtomicInt serialCounter;

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

const QString kFailedToLoadFiles = QStringLiteral("its files could not be read from the transfer history");

} // namespace

Transfer::Transfer(TransferSite* site)
    : TransferInfo(site), m_serial(serialCounter.fetchAndAddOrdered(1) + 1)
{
    qCDebug(lcTransfer) << m_serial << "created";
    // Queued, so a request takes effect only from the event loop, never inside the caller of
    // setStatus().
    connect(this, &Transfer::setStatusRequested, this, &Transfer::pendingSetStatus, Qt::QueuedConnection);
}

Transfer::~Transfer()
{
    qCDebug(lcTransfer) << m_serial << "destroyed";
    // Upload and Download have written their pending change already; this only drops the entry.
    cancelSaveLater(this);
    // A result that arrives for one of these files from now on finds no transfer.
    if (TransferSite* owner = site()) {
        // An entry is dropped only while it still names this transfer; a file registered to
        // another one since then keeps its entry.
        for (const TransferFilePtr& file : m_files) {
            if (owner->transferForFile(file) == this)
                owner->unregisterFile(file.get());
        }
    }
    m_files.clear();
}

void Transfer::actionFinished(const TransferFilePtr&, const TransferClient::Result&)
{
}

void Transfer::setStatus(const TransferStatus& requested)
{
    if (requested.id != TransferStatus::Running)
        qCDebug(lcTransfer) << m_serial << "setStatus:" << requested << "requested";
    // A request still waiting has its signal posted already, so only the value is replaced.
    // Running followed by Failed before the event loop runs gives a single pass, with Failed.
    const bool waiting = m_requested.isSet();
    m_requested = requested;
    if (!waiting)
        emit setStatusRequested();
}

void Transfer::pendingSetStatus()
{
    qCDebug(lcTransfer) << m_serial << "pendingSetStatus invoked with" << m_requested;
    if (m_pendingDestruction)
        return;
    TransferStatus request = m_requested;
    // Cleared before the request is acted on: a setStatus() call made by a listener during this
    // pass then finds nothing waiting and posts a pass of its own.
    m_requested = TransferStatus();
    if (hasRow()) {
        if (!m_status.isSet()) {
            // Just loaded from the history: an interrupted change ends where it was going, and a
            // status taken as it was stored leaves the row as it is.
            if (request.isTransitional()) {
                request = request.endOfTransition();
            } else if (request.isSet()) {
                changeStatus(request);
                incrementVersion();
                emit propsChanged();
                return;
            }
        }
    } else if (save(this)) {
        // The transfer's row has to exist before the files are linked, because each link row
        // stores the transfer's id.
        qCDebug(lcTransfer) << m_serial << "saveFilesToDb invoked";
        if (!linkFilesToTransfer(m_files))
            reportDbError();
    }
    // Requests that reach a transfer which has already ended are dropped here.
    if (m_status.isFinal())
        return;
    internalSetStatus(request);
}

void Transfer::internalSetStatus(const TransferStatus& requested)
{
    // The first status is taken as requested; after that the transition rules decide, and their
    // result may equal the current status, in which case only the version moves.
    TransferStatus result = m_status.isSet() ? TransferStatus::transition(m_status, requested) : requested;
    qCDebug(lcTransfer) << m_serial << "internalSetStatus invoked with" << requested << ", will be set to" << result
                        << " currentStatus" << m_status;
    if (result.id != m_status.id) {
        if (!filesResolved() && result.id == TransferStatus::Running)
            resolveFiles();
        // No file action runs yet at this stage of the model, so a transitional status ends at once.
        if (result.isTransitional())
            result = result.endOfTransition();
        // A status change is queued for saving even while destruction is pending; the plain
        // version bump further down is not.
        if (result.isSet()) {
            changeStatus(result);
            saveLater(this);
        }
    }
    incrementVersion();
    if (!m_pendingDestruction) {
        saveLater(this);
        emit propsChanged();
    }
}

// Applies a status without consulting the transition rules and without saving, which is left to
// the caller. The order matters: resume state and running time are settled under the old status,
// then status and clock switch, then listeners are told, and clean-up comes last.
void Transfer::changeStatus(const TransferStatus& newStatus)
{
    if (!newStatus.isSet()) {
        qCDebug(lcTransfer) << m_serial << "failed changeStatus from" << m_status << "to not valid" << newStatus;
        return;
    }
    qCDebug(lcTransfer) << m_serial << "changeStatus from" << m_status << "to" << newStatus;
    const TransferStatus old = m_status;
    // A transfer that has not ended may still continue, so its files need the resume state that
    // loading can leave behind in the history.
    if (!newStatus.isFinal()) {
        for (const TransferFilePtr& file : m_files)
            file->materializeResumeState();
    }
    // Time spent running so far is kept before the stretch ends.
    elapsedMSecs();
    m_status = newStatus;
    // Running starts a new stretch. Another active status keeps the old mark, which elapsedMSecs()
    // ignores until Running sets it afresh.
    if (newStatus.id == TransferStatus::Running)
        m_runningSince = now();
    else if (!newStatus.isActive())
        m_runningSince = -1;
    emit statusChanged(old, m_status, m_pendingDestruction);
    if (m_status.id == TransferStatus::Canceled || m_status.id == TransferStatus::Rejected
        || m_status.id == TransferStatus::Failed) {
        // Comes after statusChanged, so listeners are told before anything is cleaned up. The
        // deletion that may follow is deferred, because internalSetStatus() still uses members
        // once this method returns.
        cleanUpCancelledTransfer();
        if (m_pendingDestruction)
            deleteLater();
    }
}

// Although const, this adds the time since the last mark to m_elapsed and moves the mark to now,
// so no stretch is counted twice. With 5000 ms stored and a mark 2000 ms old it returns 7000 and
// stores that. It counts only while the status is Running, hence the call in changeStatus() before
// the status switches.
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
    // Files that share a key collapse into one entry, the last one in the list.
    for (const TransferFilePtr& file : m_files)
        map.insert(transferFileKey(*file), toXhrMap(file.get()));
    return map;
}

// Fills only a transfer without a row; a stored one gets its files from the history. The loop runs
// over the map's values, so its keys play no part. Entries are appended, so a second call before
// the first save adds to the list instead of replacing it.
void Transfer::setFiles(const QVariantMap& files)
{
    if (hasRow() || files.isEmpty())
        return;
    for (const QVariant& value : files) {
        const QVariantMap entry = value.toMap();
        auto file = std::make_shared<TransferFile>(this);
        fromXhrMap(entry, file.get());
        // These ids go by other names in the front-end's map, such as elementId for k7elementId,
        // so they are copied by hand.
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
        // The key is absent while the folder has no id; setFolders() reads the missing key back as
        // an empty string.
        if (!it->folderID.isEmpty())
            value.insert(QStringLiteral("folderID"), it->folderID);
        map.insert(it.key(), value);
    }
    return map;
}

// Replaces the whole set. The local path is taken from each entry's folderPath, not from the map's
// key, and loses its trailing separators so that one folder cannot appear under two spellings.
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
    // Files may still hold their last sample after a transfer stops, so anything but Running
    // reports 0.
    if (m_pendingDestruction || m_status.id != TransferStatus::Running)
        return 0;
    qlonglong speed = 0;
    for (const TransferFilePtr& file : m_files)
        speed += file->lastSpeedSample;
    return speed;
}

void Transfer::appendFile(const TransferFilePtr& file)
{
    file->setTransfer(this);
    m_files.append(file);
}

void Transfer::addFolder(const TransferFilePtr& file, const QString& relpath, const QString& folderID)
{
    // The local path is the key: root /data/job with relpath a/b gives /data/job/a/b. Adding the
    // same folder again replaces its entry, including the id.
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

// Null when the parent is not a TransferSite, and also while the site's QObject destructor is
// deleting its children, so callers must check the result.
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

// Takes over the files read for a stored transfer, whether by loadFilesFromDb() or by the bulk
// load in TransferSite. A successful read that leaves the transfer without files counts as a
// failure too. Files that were read before an error are kept, and a transfer that had not ended
// has its waiting request replaced by Failed.
void Transfer::takeLoadedFiles(const QList<TransferFilePtr>& files, bool loaded)
{
    // The stored status is still a request here.
    const TransferStatus stored = m_requested.isSet() ? m_requested : m_status;
    for (const TransferFilePtr& file : files) {
        // An ended transfer skips this step; changeStatus() makes up for it if the transfer leaves
        // its final status.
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

// The version moves even during destruction, but then nothing is saved or announced.
void Transfer::bumpVersion()
{
    incrementVersion();
    if (m_pendingDestruction)
        return;
    saveLater(this);
    emit propsChanged();
}

// Succeeds only if the query worked and added at least one file; the size is compared because the
// list may already hold entries. Each file is told where its resume state stays before the reader
// fills it.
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

// Deletes this transfer's link rows and the files they name. The ids are collected first, because
// once the links are gone nothing here tells which files belonged to the transfer.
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
    // Given a list, execBatch() runs the DELETE once per id. It stands before the && so that it
    // runs even if deleting the links failed; either failure makes the result false.
    ok = deleteFiles.execBatch() && ok;
    return ok;
}

QString uploadRootFolderOf(const TransferFilePtr& file)
{
    QString folder = parentPath(file->filePath()).replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Cuts the relative path and the separator before it: /data/job/a with relative path a loses 1
    // + 1 characters and leaves /data/job. Only lengths are counted, so the folder must really end
    // in the relative path.
    folder.chop(file->relativePath().size() + 1);
    return folder;
}

QMap<QString, qlonglong> fileSizesByPath(const QList<TransferFilePtr>& files)
{
    QMap<QString, qlonglong> sizes;
    for (const TransferFilePtr& file : files)
        sizes.insert(file->filePath(), file->totalBytes);
    return sizes;
}

// Joins relative path and name, so a/b and c.txt give a/b/c.txt; without a relative path the name
// stands alone, with no leading slash.
QString transferFileKey(const TransferFile& file)
{
    const QString name = fileNameOfPath(file.filePath());
    if (file.relativePath().isEmpty())
        return name;
    return file.relativePath() + QLatin1Char('/') + name;
}

// Only a K7 upload differs from the plain property map: its folders move from their own entry into
// "files" under their relpath, where a file with the same key would be replaced.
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

// Gathers the statistics of the files that have some, keyed by URL; of two files with the same URL
// the later one's remain.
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
