#include "Xhr/Transfers/Download.h"

#include "Xhr/Transfers/DownloadTargets.h"
#include "Xhr/Transfers/FileInTransfer.h"
#include "Xhr/Store/MapColumn.h"
#include "Xhr/Transfers/TransferSettings.h"
#include "Xhr/Transfers/TransferSite.h"
#include "Xhr/Transfers/Upload.h"
#include "Networking/XMPP/JabberID.h"
#include "shipworks_session_config.h"
#include "utils/PathUtils.h"
#include "Xhr/PageMaps/XhrMap.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QStorageInfo>

#include <memory>

Download::Download(TransferSite* site)
    : Transfer(site), m_remote(new RemoteInfo(static_cast<QObject*>(this)))
{
    // Also as a received download is read from the history: what was left to check is checked.
    connect(this, &Transfer::statusChanged, this, [this](const TransferStatus&, const TransferStatus& now) {
        if (now.id == TransferStatus::Complete)
            checkLateDigests();
    });
}

Download::~Download()
{
    // Nothing of the check reaches this object from now on; it is not waited for.
    stopFileCheck();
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
    // A digest is what the received file is checked against before the download ends. One that
    // comes after it ended received (or while its files are read) checks nothing by being
    // stored: the file is read against it first. One that ended otherwise has nothing to check.
    const TransferStatus current = status().isSet() ? status() : requestedStatus();
    const bool late = current.id == TransferStatus::Complete
                      || (!current.isFinal() && fileCheck() == FileCheck::Checking);
    bool toCheck = false;
    for (const TransferFilePtr& file : fileList()) {
        // A file that storage did not hold yet may be asked for again.
        file->awaitsSenderReport = false;
        const QString key = progressKey(*file);
        const QString md5 = info.remoteMD5Update.value(key).toString();
        if (takeChecksums && file->md5Checksum().isEmpty() && !md5.isEmpty()) {
            if (!current.isFinal() && !late) {
                file->setMd5Checksum(md5);
                saveLater(file.get());
            } else if (late && md5 != file->lateDigest() && md5 != file->mismatchedDigest()) {
                qDebug() << serial() << "Download::setRemoteInfo: a digest came after the end of" << file->filePath()
                         << "; the file is read against it";
                file->setLateDigest(md5);
                saveLater(file.get());
                toCheck = true;
            }
        }
        // A sender that sends a file again (a single part after a pause) registers it anew: the
        // old registration will never be stored.
        const QString fileId = info.remoteFileIdUpdate.value(key).toString();
        if (!fileId.isEmpty() && fileId != file->fileId && !isK7Transfer()) {
            file->setFileId(fileId);
            saveLater(file.get());
        }
    }
    const int id = info.remoteStatus.id;
    if (id == TransferStatus::Failed || id == TransferStatus::Canceled || id == TransferStatus::Rejected) {
        internalSetStatus(TransferStatus(TransferStatus::Rejected));
        return;
    }
    bumpVersion();
    senderReported();
    if (toCheck && status().id == TransferStatus::Complete)
        checkLateDigests();
}

void Download::checkLateDigests()
{
    if (status().id != TransferStatus::Complete)
        return;
    QList<ChecksumJob::Source> sources;
    QList<TransferFilePtr> files;
    QStringList expected;
    for (const TransferFilePtr& file : fileList()) {
        if (file->lateDigest().isEmpty())
            continue;
        // Where it stands: a received file is never moved for a check.
        sources << ChecksumJob::Source{file->filePath(), -1, QDateTime()};
        files << file;
        expected << file->lateDigest();
    }
    if (sources.isEmpty())
        return;
    m_lateCheck.start(this, sources, [this, files, expected](int index, const QString& md5) {
        lateDigestRead(files.at(index), expected.at(index), md5);
    });
}

void Download::lateDigestRead(const TransferFilePtr& file, const QString& expected, const QString& md5)
{
    // Another digest came meanwhile, or a restart of the download dropped it: not this verdict.
    if (file->lateDigest() != expected || status().id != TransferStatus::Complete)
        return;
    if (md5.isNull()) {
        // Kept for the next start: the file may be readable then.
        qWarning() << serial() << "Download::checkLateDigests:" << file->filePath()
                   << "cannot be read: it stays not checked";
        return;
    }
    if (md5 == expected) {
        file->setMd5Checksum(md5);
        file->setMismatchedDigest(QString());
    } else {
        qWarning() << serial() << "Download::checkLateDigests:" << file->filePath() << "is" << md5
                   << "and does not match the sender's digest" << expected << "; it is kept as it is";
        file->setMismatchedDigest(expected);
    }
    file->setLateDigest(QString());
    saveLater(file.get());
    bumpVersion();
}

bool Download::awaitsSenderDigests() const
{
    if (!TransferSettings::useMD5Validation() || isK7Transfer() || m_digestsWithheld)
        return false;
    for (const TransferFilePtr& file : fileList()) {
        if (file->totalBytes > 0 && file->md5Checksum().isEmpty()
            && m_remote->remoteMD5Update.contains(progressKey(*file)))
            return true;
    }
    return false;
}

void Download::senderGivesNoDigests()
{
    if (m_digestsWithheld || !awaitsSenderDigests())
        return;
    qWarning() << serial() << "Download::senderGivesNoDigests: the sender answers nothing about its digests;"
               << "the files it has not given them for are not checked";
    m_digestsWithheld = true;
    senderReported();
}

bool Download::endedUnchecked() const
{
    if (status().id != TransferStatus::Complete || !TransferSettings::useMD5Validation() || isK7Transfer())
        return false;
    for (const TransferFilePtr& file : fileList()) {
        if (file->totalBytes > 0 && file->md5Checksum().isEmpty())
            return true;
    }
    return false;
}

QString Download::fileCheckText() const
{
    switch (fileCheck()) {
    case FileCheck::Checking:
        return QStringLiteral("checking");
    case FileCheck::AwaitingSenderDigests:
        return QStringLiteral("awaitingSender");
    case FileCheck::None:
        break;
    }
    if (!checksumMismatchText().isEmpty())
        return QStringLiteral("mismatch");
    return endedUnchecked() ? QStringLiteral("unchecked") : QString();
}

bool Download::checkFiles(std::function<void(bool matched)> done)
{
    if (!TransferSettings::useMD5Validation())
        return false;
    QList<ChecksumJob::Source> sources;
    QStringList expected;
    for (const TransferFilePtr& file : fileList()) {
        if (file->md5Checksum().isEmpty())
            continue;
        qDebug() << "Download::checkFiles checking MD5 for file" << file->filePath();
        sources << ChecksumJob::Source{file->receivedPath(), -1, QDateTime()};
        expected << file->md5Checksum();
    }
    if (sources.isEmpty())
        return false;
    const quint64 round = ++m_checkRound;
    m_checkDone = std::move(done);
    auto firstMismatch = std::make_shared<QString>();
    // Each digest reaches this download from its event loop, while the check is its current one.
    m_check.start(this, sources, [this, expected, firstMismatch, round](int index, const QString& md5) {
        // A file that cannot be read matches nothing.
        if (md5 != expected.at(index) && firstMismatch->isNull())
            *firstMismatch = md5.isNull() ? QStringLiteral("(unreadable)") : md5;
        if (index < expected.size() - 1 || round != m_checkRound)
            return;
        if (!firstMismatch->isNull())
            qDebug() << "Download::checkFiles failed checksum=" << *firstMismatch;
        const auto finished = std::move(m_checkDone);
        m_checkDone = nullptr;
        finished(firstMismatch->isNull());
    });
    return true;
}

namespace {

// A few of the names, then how many more.
QString someOf(const QStringList& names)
{
    const int shown = 5;
    if (names.size() <= shown)
        return names.join(QStringLiteral(", "));
    return QStringLiteral("%1 and %2 more").arg(QStringList(names.mid(0, shown)).join(QStringLiteral(", ")))
        .arg(names.size() - shown);
}

} // namespace

QString Download::checksumMismatchText() const
{
    if (status().id != TransferStatus::Complete)
        return QString();
    QStringList names;
    for (const TransferFilePtr& file : fileList()) {
        if (!file->mismatchedDigest().isEmpty() && file->md5Checksum().isEmpty())
            names << QStringLiteral("\"%1\"").arg(fileNameOfPath(file->filePath()));
    }
    if (names.isEmpty())
        return QString();
    if (names.size() == 1)
        return QStringLiteral("%1 does not match the sender's checksum: the file is kept as received")
            .arg(names.first());
    return QStringLiteral("Files that do not match the sender's checksums, kept as received: ") + someOf(names);
}

QString Download::placeReceivedFiles()
{
    // Each whole and checked file that can take its name takes it, whatever another one meets:
    // what stands in place is the user's from then on, and the reason says which are.
    QString refused;
    QStringList placed;
    QStringList notPlaced;
    const QString root = QDir::cleanPath(m_downloadLocation) + QLatin1Char('/');
    for (const TransferFilePtr& file : fileList()) {
        const QString reason = file->moveToFinalName();
        const QString below = file->filePath().startsWith(root) ? file->filePath().mid(root.size()) : file->filePath();
        if (reason.isEmpty()) {
            placed << below;
            continue;
        }
        notPlaced << below;
        if (refused.isEmpty())
            refused = reason;
    }
    if (!refused.isEmpty() && fileList().size() > 1) {
        refused += QStringLiteral("; not in place: ") + someOf(notPlaced);
        if (!placed.isEmpty())
            refused += QStringLiteral("; in place: ") + someOf(placed);
    }
    // One transaction for a folder of thousands of files. A program that ends before it is
    // written finds each file whole under its name at the restart, and takes it as placed.
    if (!HVDjangoModelProxy::saveAll())
        reportDbError();
    return refused;
}

void Download::stopFileCheck()
{
    ++m_checkRound;
    m_checkDone = nullptr;
    // Not waited for: a read under way ends at its next block, and a removed file's bytes stay
    // readable to it until then.
    m_check.cancel();
}

bool Download::getRemoteInfo(const QString& peer, RemoteInfo_Data& info)
{
    if (peer != m_sender)
        return false;
    info = m_remote->data();
    return true;
}

void Download::setSender(const QString& value)
{
    const QString person = personJabberID(value);
    m_sender = person.isEmpty() ? value : person;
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
    if (isK7Transfer())
        return file->totalBytes;
    return m_remote->remoteProgress.value(progressKey(*file)).toLongLong();
}

bool Download::peerCompletedUpload() const
{
    return m_remote->remoteStatus.id == TransferStatus::Complete;
}

QString Download::configuredLocation() const
{
    TransferSite* owner = site();
    shipworks_session_config* config = owner ? owner->config() : nullptr;
    return config ? config->jobsAutoAcceptLocation() : QString();
}

void Download::resolveFiles()
{
    if (!isK7Transfer() && !isS3Transfer()) {
        // The folder comes from where the sender's storage keeps the file; a URL that does not
        // say so keeps the folder that was offered (dropping it would put same-named files of
        // different folders onto one path).
        for (const TransferFilePtr& file : fileList()) {
            if (DownloadTargets::isPeerUploadUrl(file->url))
                file->setRelativePath(DownloadTargets::relativeFolderFromUrl(file->url));
        }
    }
    m_downloadLocation = configuredLocation();
    if (m_downloadLocation.isEmpty()) {
        setErrorString(QStringLiteral("no download folder is set"));
        return;
    }
    QList<DownloadTargets::File> files;
    for (const TransferFilePtr& file : fileList())
        files.append({file->relativePath(), file->originalFileName()});
    const QList<DownloadTargets::Target> targets = DownloadTargets::resolve(m_downloadLocation, name(), files);
    QString refused;
    m_createdFolders.clear();
    // The names other downloads go to, and this one's own: looked up once, whatever the count.
    QSet<QString> taken;
    if (TransferSite* owner = site())
        taken = owner->targetsOfOtherDownloads(this);
    QSet<QString> own;
    for (const DownloadTargets::Target& target : targets)
        own.insert(target.path);
    for (int i = 0; i < targets.size(); ++i) {
        const TransferFilePtr& file = fileList().at(i);
        if (targets.at(i).path.isEmpty()) {
            qWarning() << serial() << "Download::resolveFiles:" << targets.at(i).error;
            if (refused.isEmpty())
                refused = targets.at(i).error;
            continue;
        }
        file->setFileName(freeTarget(targets.at(i).path, own, taken));
        saveLater(file.get());
        for (const QString& folder : DownloadTargets::missingFolders(m_downloadLocation, targets.at(i).path)) {
            if (!m_createdFolders.contains(folder))
                m_createdFolders << folder;
        }
    }
    if (!refused.isEmpty()) {
        setErrorString(refused);
        return;
    }
    m_filesResolved = true;
}

QString Download::freeTarget(const QString& wanted, const QSet<QString>& own, QSet<QString>& taken) const
{
    if (!taken.contains(wanted))
        return wanted;
    // Another download that has not ended goes there: this one takes a free name beside it.
    for (int counter = 1;; ++counter) {
        const QString candidate = DownloadTargets::nameBeside(wanted, counter);
        const QFileInfo info(candidate);
        if (info.exists() || info.isSymLink() || taken.contains(candidate) || own.contains(candidate))
            continue;
        qDebug() << serial() << "Download::resolveFiles:" << wanted << "is the target of another download; this one goes to"
                 << candidate;
        taken.insert(candidate);
        return candidate;
    }
}

QString Download::savedAsText() const
{
    if (!m_filesResolved)
        return QString();
    QStringList names;
    for (const TransferFilePtr& file : fileList()) {
        const QString wanted = DownloadTargets::fileNameFor(file->originalFileName());
        const QString given = fileNameOfPath(file->filePath());
        if (!wanted.isEmpty() && given != wanted)
            names << given;
    }
    if (names.isEmpty())
        return QString();
    if (names.size() == 1)
        return QStringLiteral("Saved as \"%1\": its own name was taken").arg(names.first());
    return QStringLiteral("Saved under other names, as theirs were taken: ") + someOf(names);
}

bool Download::isEnoughDiskSpace()
{
    const QString location = configuredLocation();
    if (location.isEmpty())
        return true;
    QDir().mkpath(location);
    const QStorageInfo storage(location);
    const qint64 free = storage.isValid() ? storage.bytesAvailable() : -1;
    const qint64 remaining = remainingBytes();
    if (remaining >= free) {
        qWarning() << "Download::isEnoughDiskSpace: not enough disk space"
                   << "remaining" << remaining << "free" << free << "for path" << location;
        emit notEnoughDiskSpace(remaining, free);
        return false;
    }
    return true;
}

QStringList Download::writtenFiles()
{
    QStringList written;
    if (!m_filesResolved)
        return written; // the paths are still the sender's, never ours to delete
    for (const TransferFilePtr& file : fileList()) {
        file->materializeResumeState();
        if (!file->partialPath().isEmpty()) {
            written << file->partialPath();
        } else if (file->transferredBytes < file->totalBytes && file->earlierBytesAreOwn()) {
            // An earlier version's bytes under the file's own name, still under way. A file that
            // has taken its name is the user's: never one of these.
            written << file->filePath();
        }
    }
    for (const QString& empty : m_createdEmptyFiles) {
        const QFileInfo info(empty);
        if (info.isFile() && info.size() == 0)
            written << empty;
    }
    return written;
}

QString Download::writeEmptyFile(const TransferFilePtr& file)
{
    const QString path = file->filePath();
    if (!m_filesResolved || QFileInfo::exists(path))
        return QString();
    QDir().mkpath(QFileInfo(path).path());
    QFile empty(path);
    if (empty.open(QIODevice::WriteOnly)) {
        m_createdEmptyFiles << path;
        return QString();
    }
    qWarning() << serial() << "Download::writeEmptyFile: cannot create" << path << empty.errorString();
    // A name may be thousands of characters long: the reason shows its start.
    QString name = fileNameOfPath(path);
    if (name.size() > 80)
        name = name.left(80) + QChar(0x2026);
    return QStringLiteral("cannot create \"%1\": %2").arg(name, empty.errorString());
}

void Download::cleanUpCancelledTransfer()
{
    TransferSite* owner = site();
    shipworks_session_config* config = owner ? owner->config() : nullptr;
    if (!config || !config->removeFilesWhenTransferCanceled() || !m_filesResolved
        || status().id == TransferStatus::Complete)
        return;
    DownloadTargets::removeWritten(m_downloadLocation, writtenFiles(), m_createdFolders);
}

bool Download::removeLocalFiles()
{
    if (hasRunningActions() || status().id == TransferStatus::Running || status().isTransitional()) {
        qWarning() << serial() << "Download::removeLocalFiles: refused while the download runs" << status();
        return false;
    }
    const QStringList written = writtenFiles();
    DownloadTargets::removeWritten(m_downloadLocation, written, m_createdFolders);
    m_createdEmptyFiles.clear();
    // Received anew: checked against the sender's digests, however late they came.
    m_lateCheck.cancel();
    m_digestsWithheld = false;
    const bool takeChecksums = TransferSettings::useMD5Validation();
    for (const TransferFilePtr& file : fileList()) {
        file->setLateDigest(QString());
        file->setMismatchedDigest(QString());
        const QString md5 = m_remote->remoteMD5Update.value(progressKey(*file)).toString();
        if (takeChecksums && file->md5Checksum().isEmpty() && !md5.isEmpty())
            file->setMd5Checksum(md5);
        file->materializeResumeState();
        file->transferredBytes = 0;
        file->segDownloadProgress.clear();
        file->uploadedParts.clear();
        file->setPartialPath(QString());
        file->setTargetStamp(QString());
        saveLater(file.get());
    }
    m_filesResolved = false;
    if (TransferSite* owner = site())
        owner->transferClient()->clearPendingFileExistsChoicesForTransfer(uniqueIDText());
    restartQuietly();
    return true;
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

QString Download::progressKey(const TransferFile& file) const
{
    const QString key = fileKey(file);
    if (isS3Transfer())
        return key;
    // Outside storage the sender's maps may name a file by its URL; senders that offer the
    // placeholder URL name it by its file key, so the URL is taken only when the maps use it.
    const QString url = file.url.toString();
    return m_remote->remoteProgress.contains(key) && !m_remote->remoteProgress.contains(url) ? key : url;
}

QString Download::fileKey(const TransferFile& file)
{
    const QString name = file.originalFileName().isEmpty() ? fileNameOfPath(file.filePath()) : file.originalFileName();
    return transferFileKey(file.relativePath(), name);
}

QVariantMap Download::remoteInfo() const
{
    return toXhrMap(m_remote);
}

void Download::setRemoteInfoMap(const QVariantMap& map)
{
    fromXhrMap(map, m_remote);
}

QByteArray Download::remoteInfoColumn() const
{
    return MapColumn::encode(remoteInfo());
}

void Download::setRemoteInfoColumn(const QByteArray& value)
{
    setRemoteInfoMap(MapColumn::decode(value));
}
