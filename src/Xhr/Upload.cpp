/*
 * Keeps the sending side of a transfer: its recipients, how far each has come, and the digests of
 * its files. Recipient state lives in one map, filled from a property map or the stored column and
 * then updated by reports and download confirmations; from it the upload works out whether it is
 * rejected or complete for everyone. Digests are computed on a pool thread and posted back to the
 * upload's own thread, so the job has to end before the upload does. For K7 destinations, folders
 * are created parents first, and their ids are later looked up in the folder list.
 */
#include "Xhr/Upload.h"

#include "Networking/MTServices/MTServices.h"
#include "Xhr/FileInTransfer.h"
#include "Xhr/Store/MapColumn.h"
#include "Xhr/TransferSettings.h"
#include "Xhr/TransferSite.h"
#include "utils/XhrMap.h"

#include <QUuid>

Upload::Upload(TransferSite* site)
    : Transfer(site)
{
    setUniqueID(QUuid::createUuid());
}

Upload::~Upload()
{
    // The job may still deliver to this object: it ends before anything else goes.
    m_checksums.cancel();
    m_checksums.wait();
    beforeDestroy(this);
    // Only an upload marked for destruction loses its stored rows, its files' first and then its
    // own; otherwise the history keeps them.
    if (isPendingDestruction()) {
        qDebug() << "Upload::~Upload: upload will be removed from db";
        removeFilesFromDb();
        remove(this);
    }
}

// A report for an unknown recipient is dropped. The upload turns Rejected only when every
// recipient has failed, cancelled or rejected: with one Rejected and one Complete it keeps its
// status, and just the version is bumped.
void Upload::setRemoteInfo(const QString& recipient, const RemoteInfo_Data& info)
{
    RemoteInfo* remote = m_recipients.value(recipient);
    if (!remote)
        return;
    remote->assign(info);
    bool allEnded = true;
    for (RemoteInfo* other : qAsConst(m_recipients)) {
        const int id = other->remoteStatus.id;
        if (id != TransferStatus::Failed && id != TransferStatus::Canceled && id != TransferStatus::Rejected)
            allEnded = false;
    }
    if (allEnded) {
        internalSetStatus(TransferStatus(TransferStatus::Rejected));
        return;
    }
    bumpVersion();
}

// The recipient's new state stays in memory even if saving fails; the false result and the
// reported database error are then the only signs of it.
bool Upload::downloadConfirmed(const QString& sender, const QString& uniqueId)
{
    RemoteInfo* remote = m_recipients.value(sender);
    if (!remote) {
        qWarning().noquote() << "Protocol error -- download confirmation from unknown sender: " << sender;
        return true;
    }
    remote->remoteStatus = TransferStatus(TransferStatus::Running);
    remote->uniqueID = QUuid(uniqueId);
    const bool saved = save(this);
    if (!saved)
        reportDbError();
    bumpVersion();
    return saved;
}

// When the recipient is unknown, info is left untouched.
bool Upload::getRemoteInfo(const QString& recipient, RemoteInfo_Data& info)
{
    RemoteInfo* remote = m_recipients.value(recipient);
    if (!remote)
        return false;
    info = remote->data();
    return true;
}

// One K7 recipient among several is enough.
bool Upload::isK7Transfer() const
{
    for (auto it = m_recipients.constBegin(); it != m_recipients.constEnd(); ++it) {
        if (isK7Peer(it.key()))
            return true;
    }
    return false;
}

// The upload's own status must be Complete as well as each recipient's; with no recipients, its
// own status alone decides.
bool Upload::isCompleteForAll() const
{
    if (status().id != TransferStatus::Complete)
        return false;
    for (RemoteInfo* remote : m_recipients) {
        if (remote->remoteStatus.id != TransferStatus::Complete)
            return false;
    }
    return true;
}

void Upload::cleanUpCancelledTransfer()
{
    qDebug() << "Upload::cleanUpCancelledTransfer";
    // Waiting after the cancel blocks until the job has stopped, so no further digest is posted
    // once this returns.
    m_checksums.cancel();
    m_checksums.wait();
}

void Upload::createK7Destination(const QString& folderPath, const QString& relpath)
{
    TransferSite* owner = site();
    MTServices* services = owner ? owner->services() : nullptr;
    if (!services)
        return;
    // For "a/b/c" the new folder is "c" and its parent is looked up as "a/b"; a path of one part
    // goes straight under the upload's root folder.
    const QStringList parts = relpath.split(QLatin1Char('/'));
    const QString name = parts.last();
    QString parentId = k7UploadRootFolderId();
    if (parts.size() > 1) {
        const QString parent = QStringList(parts.mid(0, parts.size() - 1)).join(QLatin1Char('/'));
        parentId.clear();
        for (const FolderEntry& entry : folderList()) {
            if (entry.relpath == parent) {
                parentId = entry.folderID;
                break;
            }
        }
        // Folders are created in path order, so the parent has its id by now; without one the
        // folder would land in the wrong place.
        if (parentId.isEmpty()) {
            qWarning() << "Upload::createK7Destination: no folder id for the parent of" << relpath;
            // The failure is reported with an invalid QVariant through the event loop, so
            // k7FolderCreated runs after this call has returned, as it does for an answered
            // request.
            QMetaObject::invokeMethod(
                this, [this, folderPath]() { k7FolderCreated(folderPath, QVariant()); }, Qt::QueuedConnection);
            return;
        }
    }
    auto* request = services->createK7CreateFolderRequest(k7UploadAgencyId(), parentId, name);
    connect(request, &K7Request::finished, this,
            [this, folderPath](QVariant result) { k7FolderCreated(folderPath, result); });
    request->start();
}

void Upload::startChecksums()
{
    if (!TransferSettings::useMD5Validation())
        return;
    QStringList paths;
    // Weak pointers, so that a file released before its digest arrives is skipped rather than kept
    // alive by the job.
    QList<std::weak_ptr<TransferFile>> files;
    for (const TransferFilePtr& file : fileList()) {
        paths << file->filePath();
        files << file;
    }
    const int count = files.size();
    // Runs on the pool's thread; the upload outlives the job (its destructor waits for it).
    m_checksums.start(paths, [this, files, count](int index, const QString& md5) {
        // The signal travels in the same queued call as the digest of the highest index: with
        // three files, the call for index 2 emits it. This relies on the job reporting that index
        // last.
        QMetaObject::invokeMethod(
            this,
            [this, file = files.at(index), md5, last = index == count - 1]() {
                if (const TransferFilePtr alive = file.lock())
                    alive->setMd5Checksum(md5);
                if (last)
                    emit checksumsComputed();
            },
            Qt::QueuedConnection);
    });
}

bool Upload::loadFiles(QList<TransferFilePtr>& files)
{
    return loadFilesOfKind("fileinupload", files);
}

bool Upload::linkFilesToTransfer(QList<TransferFilePtr>& files)
{
    return FileInTransfer::linkFilesToTransfer(this, files);
}

bool Upload::removeFilesFromDb()
{
    return removeFilesOfKind("fileinupload");
}

QVariantMap Upload::recipients() const
{
    QVariantMap map;
    for (auto it = m_recipients.constBegin(); it != m_recipients.constEnd(); ++it)
        map.insert(it.key(), toXhrMap(it.value()));
    return map;
}

// Merges rather than replaces: a recipient absent from the map stays, and a known one keeps its
// RemoteInfo object and has its data overwritten.
void Upload::setRecipients(const QVariantMap& recipients)
{
    for (auto it = recipients.constBegin(); it != recipients.constEnd(); ++it) {
        RemoteInfo written;
        fromXhrMap(it.value().toMap(), &written);
        // A reference into the map: a new key gets a null entry here, which the allocation below
        // then fills in place.
        RemoteInfo*& remote = m_recipients[it.key()];
        if (!remote)
            remote = new RemoteInfo(static_cast<QObject*>(this));
        remote->assign(written.data());
    }
}

QByteArray Upload::recipientsColumn() const
{
    return MapColumn::encode(recipients());
}

void Upload::setRecipientsColumn(const QByteArray& value)
{
    setRecipients(MapColumn::decode(value));
}

QList<QPair<QString, QString>> Upload::recipientUniqueIds() const
{
    QList<QPair<QString, QString>> ids;
    for (auto it = m_recipients.constBegin(); it != m_recipients.constEnd(); ++it)
        ids.append(qMakePair(it.key(), it.value()->uniqueID.toString()));
    return ids;
}

// An empty relativeDir is passed on as it is, without the local root in front, because an empty
// path is what selects the upload's root folder.
QString Upload::k7FolderIdForPath(const TransferFilePtr& file, const QString& relativeDir) const
{
    const QString localPath =
        relativeDir.isEmpty() ? relativeDir : uploadRootFolderOf(file) + QLatin1Char('/') + relativeDir;
    return k7FolderIdForLocalFolder(localPath);
}

// A path that is not in a filled folder list gives the folderID of a default-made entry, not the
// root folder's.
QString Upload::k7FolderIdForLocalFolder(const QString& localPath) const
{
    if (k7Type() == QLatin1String("library") || folderList().isEmpty() || localPath.isEmpty())
        return k7UploadRootFolderId();
    return folderList().value(localPath).folderID;
}

// An "@" inside the user part is escaped as "\40", so "ann\40example.com@host" is a person and
// "acme@host" a K7 account.
bool isK7Peer(const QString& jid)
{
    return !jid.contains(QLatin1String("\\40"));
}
