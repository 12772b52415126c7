#include "Xhr/Transfers/Upload.h"

#include "LoggedInUserInterface.h"
#include "Networking/XMPP/JabberID.h"
#include "Networking/MTServices/MTServices.h"
#include "S3Utils.h"
#include "Xhr/Transfers/FileInTransfer.h"
#include "Xhr/Transfers/RegistrationFileMaps.h"
#include "Xhr/Transfers/RegistrationRequests.h"
#include "Xhr/Store/MapColumn.h"
#include "Xhr/Transfers/TransferSettings.h"
#include "Xhr/Transfers/TransferSite.h"
#include "Xhr/PageMaps/XhrMap.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QUuid>

Upload::Upload(TransferSite* site)
    : Transfer(site)
{
    setUniqueID(QUuid::createUuid());
}

Upload::~Upload()
{
    // Nothing of the job reaches this object from now on; the job is not waited for.
    m_checksums.cancel();
    beforeDestroy(this);
    if (isPendingDestruction()) {
        qDebug() << "Upload::~Upload: upload will be removed from db";
        removeFilesFromDb();
        remove(this);
    }
}

void Upload::setRemoteInfo(const QString& recipient, const RemoteInfo_Data& info)
{
    RemoteInfo* remote = m_recipients.value(recipient);
    if (!remote)
        return;
    remote->assign(info);
    // Only the recipients' own decision ends the upload: a download that failed may be tried
    // again, and the upload stays deliverable for it. A recipient whose offer could not be sent
    // never decides: an upload that reaches nobody else has failed, it was not rejected.
    bool allGone = true;
    bool anyUnreachable = false;
    for (auto it = m_recipients.constBegin(); it != m_recipients.constEnd(); ++it) {
        const int id = it.value()->remoteStatus.id;
        const bool unreachable = id == TransferStatus::Failed && m_unreachable.contains(it.key());
        anyUnreachable = anyUnreachable || unreachable;
        if (id != TransferStatus::Canceled && id != TransferStatus::Rejected && !unreachable)
            allGone = false;
    }
    if (allGone && anyUnreachable) {
        failUndeliverable();
        return;
    }
    if (allGone) {
        internalSetStatus(TransferStatus(TransferStatus::Rejected));
        return;
    }
    bumpVersion();
}

void Upload::offerRefused(const QString& recipient, const RemoteInfo_Data& info)
{
    // Refused is final: the offer is not made again at a later start.
    if (m_offersUnsent.remove(recipient))
        saveLaterUnlessDestroying();
    // What failed keeps the reason it failed for: reports go on after a refusal or a failure,
    // and one refused later (larger by the file ids stored since) must not replace it.
    const int id = status().id;
    if (m_unreachable.contains(recipient) || id == TransferStatus::Failing || id == TransferStatus::Failed) {
        qDebug().noquote() << "Upload::offerRefused: already failed, kept as it was:" << info.remoteErrorString;
        return;
    }
    setErrorString(info.remoteErrorString);
    m_unreachable.insert(recipient);
    setRemoteInfo(recipient, info);
}

void Upload::failUndeliverable()
{
    const int id = status().id;
    if (id == TransferStatus::Failed || id == TransferStatus::Canceled || id == TransferStatus::Canceling)
        return;
    // A running upload stops its parts first; the reason stays its error meanwhile.
    if (id == TransferStatus::Running) {
        internalSetStatus(TransferStatus(TransferStatus::Failed, errorString()));
        return;
    }
    // Also after its last part: stored, but nobody can be offered it.
    changeStatus(TransferStatus(TransferStatus::Failed, errorString()));
    saveLater(this);
    bumpVersion();
}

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

bool Upload::getRemoteInfo(const QString& recipient, RemoteInfo_Data& info)
{
    RemoteInfo* remote = m_recipients.value(recipient);
    if (!remote)
        return false;
    info = remote->data();
    return true;
}

bool Upload::isK7Transfer() const
{
    for (auto it = m_recipients.constBegin(); it != m_recipients.constEnd(); ++it) {
        if (isK7Peer(it.key()))
            return true;
    }
    return false;
}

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
    m_checksums.cancel();
}

void Upload::createK7Destination(const QString& folderPath, const QString& relpath)
{
    TransferSite* owner = site();
    MTServices* services = owner ? owner->services() : nullptr;
    if (!services)
        return;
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
    // What the sources are as the send begins: a digest counts only for these bytes.
    for (const TransferFilePtr& file : fileList())
        m_sentModified.insert(file.get(), QFileInfo(file->filePath()).lastModified());
    computeChecksums(fileList());
}

bool Upload::owesDigests() const
{
    if (!TransferSettings::useMD5Validation() || isK7Transfer() || status().endsUncompleted() || isCompleteForAll())
        return false;
    for (const TransferFilePtr& file : fileList()) {
        if (file->md5Checksum().isEmpty())
            return true;
    }
    return false;
}

void Upload::resumeChecksums()
{
    if (!owesDigests())
        return;
    QList<TransferFilePtr> files;
    for (const TransferFilePtr& file : fileList()) {
        if (!file->md5Checksum().isEmpty())
            continue;
        const QFileInfo source(file->filePath());
        // The digest of what is there now would not be that of what was sent.
        if (source.isFile() && source.size() == file->totalBytes) {
            files << file;
        } else {
            qWarning() << serial() << "Upload::resumeChecksums: no digest for" << file->filePath()
                       << "- it has changed since it was sent";
            m_digestless.insert(file.get());
        }
    }
    if (files.isEmpty()) {
        QMetaObject::invokeMethod(this, &Upload::checksumsComputed, Qt::QueuedConnection);
        return;
    }
    computeChecksums(files);
}

bool Upload::givesDigestOf(const TransferFile& file) const
{
    if (!file.md5Checksum().isEmpty())
        return true;
    // Deleted, it computes nothing more.
    return TransferSettings::useMD5Validation() && !m_digestless.contains(&file) && !isPendingDestruction();
}

bool Upload::recipientAwaitsCheck(const RemoteInfo_Data& report) const
{
    // Waiting for digests, a download may have given its turn to another transfer (queued), or
    // its user may have paused it.
    const int id = report.remoteStatus.id;
    if (id != TransferStatus::Running && id != TransferStatus::Queued && id != TransferStatus::Paused)
        return false;
    // The recipient keys its files by the names it gave them: their sum is what counts.
    qlonglong received = 0;
    for (const QVariant& bytes : report.remoteProgress)
        received += bytes.toLongLong();
    return received == totalBytes();
}

void Upload::computeChecksums(const QList<TransferFilePtr>& list)
{
    QList<ChecksumJob::Source> sources;
    QList<std::weak_ptr<TransferFile>> files;
    for (const TransferFilePtr& file : list) {
        // The size sent; the time it had when sent, where this run knows it.
        sources << ChecksumJob::Source{file->filePath(), file->totalBytes, m_sentModified.value(file.get())};
        files << file;
    }
    const int count = files.size();
    // Reaches this upload from its event loop, and only while the job is its current one.
    m_checksums.start(this, sources, [this, files, count](int index, const QString& md5) {
        if (const TransferFilePtr file = files.at(index).lock()) {
            // Gone, changed or unreadable since it was sent: its recipients are told not to wait.
            if (md5.isNull())
                m_digestless.insert(file.get());
            else
                file->setMd5Checksum(md5);
        }
        if (index == count - 1)
            emit checksumsComputed();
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

void Upload::setRecipients(const QVariantMap& recipients)
{
    for (auto it = recipients.constBegin(); it != recipients.constEnd(); ++it) {
        RemoteInfo written;
        fromXhrMap(it.value().toMap(), &written);
        // An id of the form earlier versions wrote is the person it names; one that names nobody
        // stays as it is, and fails when its messages are refused.
        const QString person = personJabberID(it.key());
        const QString recipient = person.isEmpty() ? it.key() : person;
        if (recipient != it.key())
            m_unoffered.insert(recipient);
        RemoteInfo*& remote = m_recipients[recipient];
        if (!remote)
            remote = new RemoteInfo(static_cast<QObject*>(this));
        remote->assign(written.data());
    }
}

QStringList Upload::takeUnofferedRecipients()
{
    const QStringList unoffered(m_unoffered.cbegin(), m_unoffered.cend());
    m_unoffered.clear();
    return unoffered;
}

void Upload::offersHandedOver(const QStringList& recipients)
{
    m_recipientsNotified = true;
    for (const QString& recipient : recipients)
        m_offersUnsent.insert(recipient);
    storeNow();
}

void Upload::offerSent(const QString& recipient)
{
    if (m_offersUnsent.remove(recipient))
        storeNow();
}

void Upload::storeEndWhileOwing()
{
    if (!m_recipientsNotified || !m_offersUnsent.isEmpty())
        storeNow();
}

QStringList Upload::offersUnsent() const
{
    QStringList unsent(m_offersUnsent.cbegin(), m_offersUnsent.cend());
    unsent.sort();
    return unsent;
}

QByteArray Upload::offersUnsentColumn() const
{
    return QJsonDocument(QJsonArray::fromStringList(offersUnsent())).toJson(QJsonDocument::Compact);
}

void Upload::setOffersUnsentColumn(const QByteArray& value)
{
    m_offersUnsent.clear();
    for (const QJsonValue& recipient : QJsonDocument::fromJson(value).array()) {
        if (recipient.isString() && !recipient.toString().isEmpty())
            m_offersUnsent.insert(recipient.toString());
    }
    // Offered again at the first report: the server never took them from an earlier run.
    m_unoffered.unite(m_offersUnsent);
}

void Upload::storeNow()
{
    if (isPendingDestruction())
        return;
    if (!hasRow() || !save(this))
        saveLater(this);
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

QString Upload::k7FolderIdForPath(const TransferFile& file, const QString& relativeDir) const
{
    const QString localPath =
        relativeDir.isEmpty() ? relativeDir : uploadRootFolderOf(file) + QLatin1Char('/') + relativeDir;
    return k7FolderIdForLocalFolder(localPath);
}

QString Upload::k7FolderIdForLocalFolder(const QString& localPath) const
{
    if (k7Type() == QLatin1String("library") || folderList().isEmpty() || localPath.isEmpty())
        return k7UploadRootFolderId();
    return folderList().value(localPath).folderID;
}

// ---- registration and credit ----

bool Upload::hasValidCreditReservation() const
{
    return !m_reservationId.isEmpty() && m_reservationExpiry.isValid()
           && m_reservationExpiry >= QDateTime::currentDateTimeUtc();
}

void Upload::requestCredit()
{
    TransferSite* owner = site();
    MTServices* services = owner ? owner->services() : nullptr;
    if (!services)
        return;
    auto* request = services->createUploadCreditReservationRequest(uniqueIDText(), remainingBytes());
    connect(request, &UploadCreditReservationRequest::finished, this, &Upload::UploadCreditReservationReply);
    request->start();
}

void Upload::UploadCreditReservationReply(bool i_ok, QString i_msg, QString i_expiresAt)
{
    qCDebug(lcTransfer) << serial() << i_msg;
    // A late answer must not start or pause a transfer that the user has moved on meanwhile.
    if (isPendingDestruction() || status().id != TransferStatus::Preparing) {
        qCDebug(lcTransfer) << serial() << "credit reservation answer ignored in status" << status();
        return;
    }
    if (i_ok) {
        m_reservationId = i_msg;
        m_reservationExpiry = QDateTime::fromString(i_expiresAt, Qt::ISODateWithMs);
        if (!m_reservationExpiry.isValid())
            m_reservationExpiry = QDateTime::fromString(i_expiresAt, Qt::ISODate);
        setStatus(TransferStatus(TransferStatus::Running));
        return;
    }
    setStatus(TransferStatus(TransferStatus::Paused, QStringLiteral("not enough credits")));
    emit creditReservationError(i_msg);
}

bool Upload::registerNewTransfer()
{
    if (m_registrationRunning)
        return true;
    if (m_filesHeld > 0)
        return registerTransferFiles(quint64(m_filesHeld));
    TransferSite* owner = site();
    MTServices* services = owner ? owner->services() : nullptr;
    if (!services)
        return false;
    // The middle tier keys files by relative path and name: two files of one key would become one.
    const QString duplicate = RegistrationFileMaps(this).duplicateKey();
    if (!duplicate.isEmpty()) {
        const QString reason = QStringLiteral("two files would be sent as %1").arg(duplicate);
        qWarning() << serial() << "Transfer::registerNewTransfer:" << reason;
        setErrorString(reason);
        QMetaObject::invokeMethod(
            this, [this, reason]() { internalSetStatus(TransferStatus(TransferStatus::Failed, reason)); },
            Qt::QueuedConnection);
        return true;
    }
    LoggedInUserInterface* user = owner->loggedInUser();
    auto* registration = services->createRegisterNewTransferRequest(
        RegistrationRequests::newTransfer(user ? user->username() : QString(), this));
    // Whether one went out before this one, here or before a restart: this one going out does
    // not make its own refusal a repeat's.
    const bool sentBefore = m_registrationSent;
    connect(registration, &MTServiceRequestBase::bodySent, this, [this]() {
        if (m_registrationSent || isPendingDestruction())
            return;
        m_registrationSent = true;
        // Now: the program may be ended before any deferred save.
        storeNow();
    });
    connect(registration, &RegisterNewTransfer::finished, this,
            [this, sentBefore](QVariant result, int i_error, QString i_errorString, bool sentUnanswered) {
                m_registrationRunning = false;
                m_registrationUnanswered = m_registrationUnanswered || sentBefore || sentUnanswered;
                const QVariantMap answer = result.toMap();
                const int firstBlock = qMin(fileList().size(), RegistrationFileMaps::blockSize());
                const QString named = answer.value(QStringLiteral("uniqueID")).toString();
                // Only a registration that went out before, its answer never taken (lost, or the
                // program ended meanwhile), can have been taken by the service: a refusal of the
                // first one is a refusal (a proxy's, say).
                if (i_error == QNetworkReply::ContentConflictError && m_registrationUnanswered
                    && (named.isEmpty() || QUuid(named) == uniqueID())) {
                    // Asked again after an answer that never came: the service took the first
                    // registration. What it says it holds counts; else what the send knows.
                    qCDebug(lcTransfer) << serial() << "Transfer::registerNewTransfer: the transfer is registered already";
                    const int held = answer.value(QStringLiteral("filesRegistered")).toInt();
                    transferHeld(answer.value(QStringLiteral("isS3"), isS3Transfer()).toBool(),
                                 held > 0 ? qMin(held, fileList().size()) : firstBlock);
                    return;
                }
                if (i_error != 0) {
                    qWarning() << serial() << "Transfer::createRegisterNewTransferRequest: Error registering transfer "
                               << i_error << i_errorString;
                    reportRegistrationError(uint(i_error), i_errorString);
                    return;
                }
                transferHeld(answer.value(QStringLiteral("isS3")).toBool(), firstBlock);
            });
    m_registrationRunning = true;
    registration->start();
    return true;
}

void Upload::transferHeld(bool isS3, int filesHeld)
{
    setIsS3Transfer(isS3);
    for (const TransferFilePtr& file : fileList()) {
        const int parts = S3Utils::partsRequiredForFile(isS3Transfer(), file->totalBytes);
        if (parts > 1) {
            file->isMultiPart = true;
            file->partsCount = parts;
        }
    }
    saveLaterUnlessDestroying();
    m_filesHeld = filesHeld;
    if (filesHeld < fileList().size()) {
        registerTransferFiles(quint64(filesHeld));
        return;
    }
    m_transferRegistered = true;
    runAgainIfRunning();
}

bool Upload::registerTransferFiles(quint64 offset)
{
    qCDebug(lcTransfer) << serial() << "Transfer::registerTransferFiles - Number of files already registered" << offset;
    TransferSite* owner = site();
    MTServices* services = owner ? owner->services() : nullptr;
    if (!services)
        return false;
    auto* request = services->createRegisterTransferFilesRequest(RegistrationRequests::files(this, offset));
    connect(request, &RegisterTransferFiles::finished, this,
            [this, offset](size_t filesRegistered, int error, QString errorString) {
                m_registrationRunning = false;
                // An answer that does not move on would ask for the same block forever.
                if (error == 0 && filesRegistered <= offset) {
                    error = RegisterTransferFiles::MissingCountError;
                    errorString = QStringLiteral("registerFiles answer registered no further file");
                }
                if (error != 0) {
                    qWarning() << serial() << "Transfer::registerTransferFiles: Error registering transfer " << error
                               << errorString;
                    reportRegistrationError(uint(error), errorString);
                    return;
                }
                m_filesHeld = int(qMin(filesRegistered, size_t(fileList().size())));
                if (filesRegistered < size_t(fileList().size())) {
                    registerTransferFiles(filesRegistered);
                    return;
                }
                m_transferRegistered = true;
                runAgainIfRunning();
            });
    m_registrationRunning = true;
    request->start();
    return true;
}

bool isK7Peer(const QString& jid)
{
    return !unescapedUserPart(jid.section(QLatin1Char('@'), 0, 0)).contains(QLatin1Char('@'));
}
