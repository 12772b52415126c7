#include "Xhr/Transfers/TransferFile.h"

#include "Networking/TransferClient/FileExistsChoices.h"
#include "Xhr/Store/MapColumn.h"
#include "Xhr/Transfers/DownloadTargets.h"
#include "Xhr/Transfers/Transfer.h"
#include "Xhr/Transfers/TransferStatus.h"
#include "Xhr/Transfers/TransferType.h"
#include "Xhr/Transfers/Upload.h"
#include "utils/PathUtils.h"

#include <QDir>
#include <QDjango.h>
#include <QSqlError>
#include <QSqlQuery>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
void registerTransferFilePtr()
{
    qRegisterMetaType<TransferFilePtr>("TransferFilePtr");
}
Q_CONSTRUCTOR_FUNCTION(registerTransferFilePtr)

// The target's name with ".part" (".N.part" for a counter above 0) in its folder.
QString partialCandidate(const QString& target, int counter)
{
    const int slash = target.lastIndexOf(QLatin1Char('/'));
    return DownloadTargets::withEnding(target.left(slash + 1), target.mid(slash + 1),
                                       counter == 0 ? QStringLiteral(".part") : QStringLiteral(".%1.part").arg(counter));
}

// What stands at the path, as far as telling it from any other file goes; empty for nothing.
QString stampOf(const QString& path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QString();
    const qint64 msecs = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    return QStringLiteral("%1:%2:%3").arg(qint64(info.st_size)).arg(msecs).arg(quint64(info.st_ino));
}

bool standsAt(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// A rename that never replaces: false with errno set, EEXIST when something stands at to.
bool renameWithoutReplacing(const QString& from, const QString& to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without it: a hard link is made only where nothing stands.
    if (::link(source.constData(), target.constData()) != 0)
        return false;
    ::unlink(source.constData());
    return true;
}
}

TransferFile::TransferFile(QObject* parent)
    : HVDjangoModelProxy(parent)
{
}

TransferFile::TransferFile(Transfer* transfer)
    : HVDjangoModelProxy(nullptr), m_transfer(transfer)
{
}

TransferFile::~TransferFile()
{
    beforeDestroy(this);
}

QString TransferFile::writingPath() const
{
    return m_partialPath.isEmpty() ? m_fileName : m_partialPath;
}

QIODevice* TransferFile::openForWriting()
{
    materializeResumeState();
    if (m_partialPath.isEmpty())
        takePartialPath();
    const QString path = writingPath();
    const QFileInfo info(path);
    QDir().mkpath(info.absolutePath());
    const qint64 onDisk = info.exists() ? info.size() : 0;
    if (onDisk < transferredBytes) {
        segDownloadProgress.clear();
        transferredBytes = 0;
    }
    // Only ever a file of this download: its partial file is named where nothing stood.
    auto* file = new QFile(path);
    if (info.exists() && onDisk > totalBytes) {
        qWarning() << "TransferFile::openForWriting error: File bigger than expected " << onDisk
                   << " totalBytes=" << totalBytes;
        file->resize(totalBytes);
    }
    if (transferredBytes == 0 && file->exists())
        file->remove();
    file->open(QIODevice::ReadWrite);
    return file;
}

void TransferFile::takePartialPath()
{
    const QString partial = freePartialPath();
    // The bytes of a download that an earlier version began: that version wrote them under the
    // file's own name. That they are its own was settled before it started: the transfer client
    // asks about a file there whose size does not show it.
    const bool earlierBytes
        = (transferredBytes > 0 || !segDownloadProgress.isEmpty()) && QFileInfo(m_fileName).isFile();
    if (earlierBytes) {
        if (!QFile::rename(m_fileName, partial)) {
            // They go on where they are, as that version would have: nothing is lost.
            qWarning() << "TransferFile: the bytes received under" << m_fileName << "could not move to" << partial;
            return;
        }
        qDebug() << "TransferFile: the bytes received under" << m_fileName << "moved to" << partial;
    }
    m_partialPath = partial;
    // Before a byte is written there: a restart must find the bytes where they are.
    saveNow();
}

QString TransferFile::freePartialPath() const
{
    QSet<QString> taken;
    if (m_transfer) {
        for (const TransferFilePtr& other : m_transfer->fileList()) {
            if (other.get() == this)
                continue;
            taken << other->filePath();
            if (!other->partialPath().isEmpty())
                taken << other->partialPath();
        }
    }
    for (int counter = 0;; ++counter) {
        const QString candidate = partialCandidate(m_fileName, counter);
        const QFileInfo info(candidate);
        // A dangling link counts as taken: writing through it would make its target.
        if (!taken.contains(candidate) && !info.exists() && !info.isSymLink())
            return candidate;
    }
}

QString TransferFile::receivedPath() const
{
    if (!m_partialPath.isEmpty() && !QFileInfo::exists(m_partialPath)) {
        const QFileInfo placed(m_fileName);
        if (placed.isFile() && placed.size() == totalBytes)
            return m_fileName;
    }
    return writingPath();
}

bool TransferFile::earlierBytesAreOwn() const
{
    const QFileInfo info(m_fileName);
    return info.isFile()
           && FileExistsChoices::earlierBytesAreOwn(info.size(), transferredBytes, totalBytes,
                                                    !segDownloadProgress.isEmpty());
}

QString TransferFile::moveToFinalName()
{
    if (m_partialPath.isEmpty())
        return QString();
    if (receivedPath() != m_fileName) {
        const auto refused = [this](int error) {
            const QString reason = QString::fromLocal8Bit(std::strerror(error));
            qWarning() << "TransferFile::moveToFinalName:" << m_partialPath << "to" << m_fileName << reason;
            return QStringLiteral("cannot put \"%1\" in place: %2").arg(fileNameOfPath(m_fileName), reason);
        };
        // A folder is never replaced by a file.
        if (QFileInfo(m_fileName).isDir())
            return refused(EISDIR);
        if (!m_targetStamp.isEmpty() && stampOf(m_fileName) == m_targetStamp) {
            // One rename: the file she chose to replace goes in the same step, never before the
            // new file is whole.
            if (std::rename(QFile::encodeName(m_partialPath).constData(), QFile::encodeName(m_fileName).constData()) != 0)
                return refused(errno);
        } else {
            // Nobody chose to replace what stands there now (a file saved under the name meanwhile,
            // her file changed since she answered, another download's): it stays.
            const QString wanted = m_fileName;
            int error = 0;
            for (int counter = 1; !error; ++counter) {
                if (!standsAt(m_fileName)) {
                    // Stored first: a restart goes on to the name taken.
                    if (m_fileName != wanted)
                        saveNow();
                    if (renameWithoutReplacing(m_partialPath, m_fileName))
                        break;
                    if (errno != EEXIST) {
                        error = errno;
                        break;
                    }
                }
                m_fileName = DownloadTargets::nameBeside(wanted, counter);
            }
            if (error) {
                const bool renamed = m_fileName != wanted;
                m_fileName = wanted;
                if (renamed)
                    saveNow();
                return refused(error);
            }
            if (m_fileName != wanted)
                qDebug() << "TransferFile::moveToFinalName:" << wanted << "is taken; the file is saved as" << m_fileName;
        }
    }
    m_partialPath.clear();
    m_targetStamp.clear();
    saveLater(this);
    return QString();
}

void TransferFile::replaceTarget()
{
    m_targetStamp = stampOf(m_fileName);
    // A restart must not take a file found there later for the one she decided about.
    saveNow();
}

QIODevice* TransferFile::openForReading()
{
    auto* file = new QFile(m_fileName);
    file->open(QIODevice::ReadOnly);
    return file;
}

void TransferFile::setStatistics(const QVariantMap& i_statistics)
{
    QMutexLocker locker(&m_statisticsLock);
    m_statistics = i_statistics;
}

void TransferFile::keepResumeState()
{
    if (!hasRow())
        return;
    // Everything pending goes with it, in one transaction: without the transfer's status and the
    // resolved targets of its files a restart would not know the file as its own.
    saveLater(this);
    if (m_transfer)
        saveLater(m_transfer.data());
    if (!saveAll())
        qWarning() << "TransferFile::keepResumeState: the resume state of" << m_fileName << "was not stored";
}

QVariantMap TransferFile::takeStatistics()
{
    QMutexLocker locker(&m_statisticsLock);
    QVariantMap taken;
    taken.swap(m_statistics);
    return taken;
}

Transfer* TransferFile::transfer() const
{
    return m_transfer.data();
}

void TransferFile::setTransfer(Transfer* transfer)
{
    m_transfer = transfer;
}

bool TransferFile::isComplete()
{
    materializeResumeState();
    if (fileId.isEmpty())
        return false;
    if (isMultiPart)
        return totalBytes > 0 && uploadedParts.size() == partsCount;
    if (transferredBytes > totalBytes) {
        qWarning() << "Transferred more bytes than we were expecting: transferred=" << transferredBytes
                   << " totalBytes= " << totalBytes;
        transferredBytes = 0;
        segDownloadProgress.clear();
    }
    // An empty file has nothing to send: registered, it is complete; in S3 storage only once its
    // one empty part is stored, which a pause may have cut off.
    if (totalBytes == 0 && m_transfer && m_transfer->type() == TransferType::kUpload && m_transfer->isS3Transfer())
        return uploadedParts.size() >= partsCount;
    return transferredBytes == totalBytes;
}

QString TransferFile::k7Type() const
{
    return m_transfer ? m_transfer->k7Type() : QString();
}

bool TransferFile::isK7Transfer() const
{
    return m_transfer && m_transfer->isK7Transfer();
}

QString TransferFile::k7FolderId() const
{
    auto* upload = qobject_cast<Upload*>(m_transfer.data());
    if (!upload)
        return QString();
    if (!m_relativePath.isEmpty())
        return upload->k7FolderIdForLocalFolder(parentPath(m_fileName, true));
    return upload->k7UploadRootFolderId();
}

bool TransferFile::isInK7ProjectFolder() const
{
    return m_transfer && !m_relativePath.isEmpty() && m_transfer->k7Type() == QLatin1String("projects")
           && !m_transfer->folders().isEmpty();
}

bool TransferFile::hasRegisteredUpload()
{
    // Not yet marked complete: all bytes may be up while the completion is still to be sent.
    return m_transfer && m_transfer->type() == TransferType::kUpload && !m_complete && !fileId.isEmpty();
}

ClientFile::TransferFacts TransferFile::transferFacts() const
{
    TransferFacts facts;
    Transfer* transfer = m_transfer.data();
    if (!transfer)
        return facts;
    facts.key = transfer;
    switch (transfer->type()) {
    case TransferType::kUpload:
        facts.direction = Direction::Upload;
        break;
    case TransferType::kDownload:
        facts.direction = Direction::Download;
        break;
    default:
        break;
    }
    facts.id = transfer->uniqueIDText();
    facts.s3 = transfer->isS3Transfer();
    facts.k7 = transfer->isK7Transfer();
    facts.k7Type = transfer->k7Type();
    if (auto* upload = qobject_cast<Upload*>(transfer)) {
        facts.k7UploadAgencyId = upload->k7UploadAgencyId();
        facts.k7UploadAssetId = upload->assetId();
        facts.k7UploadFileId = upload->fileId();
    }
    const int status = transfer->status().id;
    facts.stopping = status == TransferStatus::Canceling || status == TransferStatus::Failing;
    return facts;
}

void TransferFile::setLocalPath(const QString& path)
{
    m_fileName = path;
    saveLater(this);
}

void TransferFile::startOver()
{
    materializeResumeState();
    // The partial file was named where nothing stood: it is this download's own.
    if (!m_partialPath.isEmpty()) {
        QFile::remove(m_partialPath);
        m_partialPath.clear();
    }
    m_targetStamp.clear();
    transferredBytes = 0;
    segDownloadProgress.clear();
    saveLater(this);
}

void TransferFile::saveNow()
{
    if (hasRow() && m_transfer && !HVDjangoModelProxy::save(this))
        m_transfer->reportDbError();
}

QString TransferFile::k7FolderIdForPath(const QString& relativeDir) const
{
    auto* upload = qobject_cast<Upload*>(m_transfer.data());
    return upload ? upload->k7FolderIdForPath(*this, relativeDir) : QString();
}

void TransferFile::addK7Folder(const QString& relativeDir, const QString& folderId)
{
    if (m_transfer)
        m_transfer->addFolder(*this, relativeDir, folderId);
}

void TransferFile::setTransferProtocol(int protocol)
{
    if (m_transfer)
        m_transfer->setProtocol(protocol);
}

void TransferFile::setS3Transfer(bool s3)
{
    if (m_transfer)
        m_transfer->setIsS3Transfer(s3);
}

void TransferFile::setTransferError(const QString& text)
{
    if (!m_transfer)
        return;
    // A transfer that fails keeps the reason it fails for: the parts it stopped end with errors
    // of their own, some only later (a registration answered after its part was aborted).
    const int status = m_transfer->status().id;
    if (status == TransferStatus::Failing || status == TransferStatus::Failed)
        return;
    m_transfer->setErrorString(text);
}

void TransferFile::cancelTransfer()
{
    if (m_transfer)
        m_transfer->setStatus(TransferStatus(TransferStatus::Canceled));
}

void TransferFile::askAboutExistingFile(const QString& fileName, const QString& filePath, qint64 fileSize)
{
    if (m_transfer)
        emit m_transfer->fileAlreadyExists(fileName, filePath, fileSize);
}

QVariantMap TransferFile::fileMetadata() const
{
    if (m_metadataEncoded) {
        m_fileMetadata = MapColumn::decode(m_encodedMetadata);
        m_encodedMetadata.clear();
        m_metadataEncoded = false;
    }
    return m_fileMetadata;
}

void TransferFile::setFileMetadata(const QVariantMap& value)
{
    m_fileMetadata = value;
    m_encodedMetadata.clear();
    m_metadataEncoded = false;
}

QByteArray TransferFile::fileMetadataColumn() const
{
    return m_metadataEncoded ? m_encodedMetadata : MapColumn::encode(m_fileMetadata);
}

void TransferFile::setFileMetadataColumn(const QByteArray& value)
{
    m_fileMetadata.clear();
    m_encodedMetadata = value.isNull() ? QByteArray("") : value;
    m_metadataEncoded = true;
}

void TransferFile::materializeResumeState()
{
    if (!m_resumeStateInHistory)
        return;
    m_resumeStateInHistory = false;
    QSqlQuery query(QDjango::database());
    query.prepare(QStringLiteral("SELECT segDownloadProgress, uploadedParts FROM transferfile WHERE id = ?"));
    query.addBindValue(rowId());
    if (!query.exec() || !query.next()) {
        qWarning() << "TransferFile: the resume state of" << m_fileName << "could not be read:" << query.lastError().text();
        return;
    }
    segDownloadProgress = MapColumn::decode(query.value(0).toByteArray());
    uploadedParts = MapColumn::decode(query.value(1).toByteArray());
}

QStringList TransferFile::columnsLeftInHistory() const
{
    if (!m_resumeStateInHistory)
        return QStringList();
    return QStringList{QStringLiteral("segDownloadProgressColumn"), QStringLiteral("uploadedPartsColumn")};
}

QVariantMap TransferFile::segDownloadProgressMap() const
{
    const_cast<TransferFile*>(this)->materializeResumeState();
    return segDownloadProgress;
}

void TransferFile::setSegDownloadProgress(const QVariantMap& value)
{
    materializeResumeState();
    segDownloadProgress = value;
}

QVariantMap TransferFile::uploadedPartsMap() const
{
    const_cast<TransferFile*>(this)->materializeResumeState();
    return uploadedParts;
}

void TransferFile::setUploadedParts(const QVariantMap& value)
{
    materializeResumeState();
    uploadedParts = value;
}

QByteArray TransferFile::segDownloadProgressColumn() const
{
    const_cast<TransferFile*>(this)->materializeResumeState();
    return MapColumn::encode(segDownloadProgress);
}

void TransferFile::setSegDownloadProgressColumn(const QByteArray& value)
{
    if (m_leaveInHistory) {
        m_resumeStateInHistory = hasRow();
        return;
    }
    segDownloadProgress = MapColumn::decode(value);
}

QByteArray TransferFile::uploadedPartsColumn() const
{
    const_cast<TransferFile*>(this)->materializeResumeState();
    return MapColumn::encode(uploadedParts);
}

void TransferFile::setUploadedPartsColumn(const QByteArray& value)
{
    if (m_leaveInHistory) {
        m_resumeStateInHistory = hasRow();
        return;
    }
    uploadedParts = MapColumn::decode(value);
}

void TransferFile::setComplete(bool value)
{
    m_complete = value;
    saveLater(this);
}
