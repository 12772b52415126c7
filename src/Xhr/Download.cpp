/*
 * Implements the receiving side of a transfer, whose peer is m_sender. Reports from that peer go
 * into m_remote, and the checksums and file ids they carry are copied to the local files.
 * progressKey() ties the two sides together: the same key finds a file's checksum, id and progress
 * in the peer's maps. The remaining methods load, link and remove the file records and convert the
 * remote info to and from its map and column forms.
 */
#include "Download.h"

#include "ChecksumJob.h"
#include "FileInTransfer.h"
#include "MapColumn.h"
#include "PathUtils.h"
#include "TransferSettings.h"
#include "Upload.h"
#include "XhrMap.h"

#include <QIODevice>

#include <memory>

Download::Download(TransferSite* site)
    : Transfer(site), m_remote(new RemoteInfo(static_cast<QObject*>(this)))
{
}

// The file records are removed here, before the transfer's own, because the Download part no
// longer exists once the base destructor runs.
Download::~Download()
{
    beforeDestroy(this);
    if (isPendingDestruction()) {
        qDebug() << "Download::~Download: download will be removed from db";
        removeFilesFromDb();
        remove(this);
    }
}

void Download::setRemoteInfo(const QString& peer, const RemoteInfo_Data& info)
{
    if (peer != m_sender)
        return;
    m_remote->assign(info);
    const bool takeChecksums = TransferSettings::useMD5Validation();
    // Only fills gaps: a checksum or file id the file already has is kept, and a file is saved
    // only when something was set.
    for (const TransferFilePtr& file : fileList()) {
        const QString key = progressKey(*file);
        const QString md5 = info.remoteMD5Update.value(key).toString();
        if (takeChecksums && file->md5Checksum().isEmpty() && !md5.isEmpty()) {
            file->setMd5Checksum(md5);
            saveLater(file.get());
        }
        const QString fileId = info.remoteFileIdUpdate.value(key).toString();
        if (file->fileId.isEmpty() && !fileId.isEmpty()) {
            file->setFileId(fileId);
            saveLater(file.get());
        }
    }
    // Each of these three ends on the peer's side becomes Rejected here, and the early return
    // skips bumpVersion().
    const int id = info.remoteStatus.id;
    if (id == TransferStatus::Failed || id == TransferStatus::Canceled || id == TransferStatus::Rejected) {
        internalSetStatus(TransferStatus(TransferStatus::Rejected));
        return;
    }
    bumpVersion();
}

// True means that no mismatch was found: files without a checksum and files that cannot be opened
// are passed over. The first mismatch ends the check.
bool Download::fileChecksumsMatched()
{
    if (!TransferSettings::useMD5Validation())
        return true;
    for (const TransferFilePtr& file : fileList()) {
        if (file->md5Checksum().isEmpty())
            continue;
        qDebug() << "Download::fileChecksumsMatched checking MD5 for file" << file->filePath();
        const std::unique_ptr<QIODevice> device(file->openForReading());
        if (!device)
            continue;
        const QString md5 = ChecksumJob::md5(*device);
        if (md5 != file->md5Checksum()) {
            qDebug() << "Download::fileChecksumsMatched failed checksum=" << md5;
            return false;
        }
    }
    return true;
}

bool Download::getRemoteInfo(const QString& peer, RemoteInfo_Data& info)
{
    if (peer != m_sender)
        return false;
    info = m_remote->data();
    return true;
}

bool Download::isK7Transfer() const
{
    return isK7Peer(m_sender);
}

bool Download::isCompleteForAll() const
{
    return status().id == TransferStatus::Complete;
}

qlonglong Download::peerTransferredBytes(const TransferFilePtr& file) const
{
    // For a K7 sender the full size is given without looking at m_remote. For others, a file
    // missing from the progress map counts as 0 bytes.
    if (isK7Transfer())
        return file->totalBytes;
    return m_remote->remoteProgress.value(progressKey(*file)).toLongLong();
}

void Download::cleanUpCancelledTransfer()
{
}

bool Download::loadFiles(QList<TransferFilePtr>& files)
{
    return loadFilesOfKind("fileindownload", files);
}

bool Download::linkFilesToTransfer(QList<TransferFilePtr>& files)
{
    return FileInTransfer::linkFilesToTransfer(this, files);
}

bool Download::removeFilesFromDb()
{
    return removeFilesOfKind("fileindownload");
}

// Must yield the keys the peer uses in its maps. For S3, relative path "a/b" and name "c.txt" give
// "a/b/c.txt"; otherwise the key is the file's URL.
QString Download::progressKey(const TransferFile& file) const
{
    if (!isS3Transfer())
        return file.url.toString();
    const QString name = file.originalFileName().isEmpty() ? fileNameOfPath(file.filePath()) : file.originalFileName();
    if (file.relativePath().isEmpty())
        return name;
    return file.relativePath() + QLatin1Char('/') + name;
}

QVariantMap Download::remoteInfo() const
{
    return toXhrMap(m_remote);
}

void Download::setRemoteInfoMap(const QVariantMap& map)
{
    fromXhrMap(map, m_remote);
}

// Encodes the map from remoteInfo(); setRemoteInfoColumn() takes the same steps backwards, so the
// two must change together.
QByteArray Download::remoteInfoColumn() const
{
    return MapColumn::encode(remoteInfo());
}

void Download::setRemoteInfoColumn(const QByteArray& value)
{
    setRemoteInfoMap(MapColumn::decode(value));
}
