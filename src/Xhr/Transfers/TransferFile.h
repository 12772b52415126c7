#pragma once

#include "Networking/TransferClient/ClientFile.h"
#include "Xhr/Store/HVDjangoModelProxy.h"

#include <QMutex>
#include <QPointer>

#include <memory>

class Transfer;

// The stored record of one file of a transfer, the record the data path works on, and the file
// the transfer client runs. Owned through TransferFilePtr; it has no QObject parent.
//
// Map-valued properties have byte-array twins (not scriptable, so the front-end never sees them)
// that carry their columns in the encoding of MapColumn.
class SHIPWORKS_AUTOTEST_EXPORT TransferFile : public HVDjangoModelProxy, public ClientFile {
    Q_OBJECT
    Q_PROPERTY(QString fileName READ fileName WRITE setFileName)
    Q_PROPERTY(QString relativePath READ relativePath WRITE setRelativePath)
    Q_PROPERTY(QString url READ urlString WRITE setUrlString)
    Q_PROPERTY(qlonglong totalBytes READ totalBytesValue WRITE setTotalBytes)
    Q_PROPERTY(QString MD5Checksum READ md5Checksum WRITE setMd5Checksum)
    Q_PROPERTY(qlonglong transferredBytes READ transferredBytesValue WRITE setTransferredBytes)
    Q_PROPERTY(QByteArray fileMetadataColumn READ fileMetadataColumn WRITE setFileMetadataColumn SCRIPTABLE false)
    Q_CLASSINFO("fileMetadataColumn", "db_column=fileMetadata")
    Q_PROPERTY(QString originalFileName READ originalFileName WRITE setOriginalFileName)
    Q_PROPERTY(QString k7elementId READ k7elementId WRITE setK7elementId)
    Q_PROPERTY(QString k7FileId READ k7FileId WRITE setK7FileId)
    Q_PROPERTY(QString k7AgencyId READ k7AgencyId WRITE setK7AgencyId)
    Q_PROPERTY(QByteArray segDownloadProgressColumn READ segDownloadProgressColumn WRITE setSegDownloadProgressColumn SCRIPTABLE false)
    Q_CLASSINFO("segDownloadProgressColumn", "db_column=segDownloadProgress")
    Q_PROPERTY(QString fileId READ fileIdValue WRITE setFileId)
    Q_PROPERTY(QString bucketId READ bucketIdValue WRITE setBucketId)
    Q_PROPERTY(QByteArray uploadedPartsColumn READ uploadedPartsColumn WRITE setUploadedPartsColumn SCRIPTABLE false)
    Q_CLASSINFO("uploadedPartsColumn", "db_column=uploadedParts")
    Q_PROPERTY(qlonglong partSize READ partSizeValue WRITE setPartSize)
    Q_PROPERTY(int partsCount READ partsCountValue WRITE setPartsCount)
    Q_PROPERTY(bool isMultiPart READ isMultiPartValue WRITE setIsMultiPart)
    Q_PROPERTY(QString effectiveUrlString READ effectiveUrlString WRITE setEffectiveUrlString)
    Q_PROPERTY(bool complete READ complete WRITE setComplete)
    // Nullable, so that an earlier engine that opens the history can still add its rows.
    Q_PROPERTY(bool registrationSent READ registrationSentValue WRITE setRegistrationSent SCRIPTABLE false)
    Q_CLASSINFO("registrationSent", "null=true")
    // Where a download writes its bytes until the file is whole and checked: a name of its own
    // beside the target, so that nobody takes them for the file. Empty before the first byte,
    // and once the file stands under its own name; so are the files that earlier versions wrote
    // under their own names from the first byte. Nullable, as registrationSent.
    Q_PROPERTY(QString partialPath READ partialPath WRITE setPartialPath SCRIPTABLE false)
    Q_CLASSINFO("partialPath", "null=true")
    // What a download may replace when its file takes its name: the file that stood at the target
    // when the user chose Overwrite, by its size and modification time ("size:msecs"); empty for
    // nothing. Nullable, as registrationSent.
    Q_PROPERTY(QString targetStamp READ targetStamp WRITE setTargetStamp SCRIPTABLE false)
    Q_CLASSINFO("targetStamp", "null=true")
    // A digest the sender gave once its download had ended received without one: not the file's
    // until a read of the received file matches it. Nullable, as registrationSent.
    Q_PROPERTY(QString lateDigest READ lateDigest WRITE setLateDigest SCRIPTABLE false)
    Q_CLASSINFO("lateDigest", "null=true")
    // A digest the sender gave late that the received file did not match; the file stays as it
    // is, the user's. Nullable, as registrationSent.
    Q_PROPERTY(QString mismatchedDigest READ mismatchedDigest WRITE setMismatchedDigest SCRIPTABLE false)
    Q_CLASSINFO("mismatchedDigest", "null=true")
    // The maps themselves, for the front-end and the peers; their columns are the twins above.
    Q_PROPERTY(QVariantMap fileMetadata READ fileMetadata WRITE setFileMetadata)
    Q_CLASSINFO("fileMetadata", "ignore_field=true")
    Q_PROPERTY(QVariantMap segDownloadProgress READ segDownloadProgressMap WRITE setSegDownloadProgress)
    Q_CLASSINFO("segDownloadProgress", "ignore_field=true")
    Q_PROPERTY(QVariantMap uploadedParts READ uploadedPartsMap WRITE setUploadedParts)
    Q_CLASSINFO("uploadedParts", "ignore_field=true")

public:
    Q_INVOKABLE explicit TransferFile(QObject* parent = nullptr);
    explicit TransferFile(Transfer* transfer);
    ~TransferFile() override;

    // TransferFileData
    QString filePath() const override { return m_fileName; }
    QString writingPath() const override;
    // A download's bytes go to its partial file, named on the first open; bytes that an earlier
    // version wrote under the file's own name move there first.
    QIODevice* openForWriting() override;
    QIODevice* openForReading() override;
    // May be called from a data-path thread.
    void setStatistics(const QVariantMap& i_statistics) override;
    // Stores this file and the transfer (its status and targets) at once.
    void keepResumeState() override;

    // ClientFile
    TransferFacts transferFacts() const override;
    bool isComplete() override;
    bool hasRegisteredUpload() override;
    void setLocalPath(const QString& path) override;
    void startOver() override;
    void saveNow() override;
    bool isInK7ProjectFolder() const override;
    QString k7FolderId() const override;
    QString k7FolderIdForPath(const QString& relativeDir) const override;
    void addK7Folder(const QString& relativeDir, const QString& folderId) override;
    void setTransferProtocol(int protocol) override;
    void setS3Transfer(bool s3) override;
    void setTransferError(const QString& text) override;
    void cancelTransfer() override;
    void askAboutExistingFile(const QString& fileName, const QString& filePath, qint64 fileSize) override;
    void replaceTarget() override;

    // Where the received bytes of a whole file are: its partial file, or its own name once they
    // took it (also when the program ended before that was stored).
    QString receivedPath() const;
    // The received file takes its own name, in one step that replaces what the user chose to
    // replace there. Any other file found there stays: the received one then takes a free name
    // beside it. Saved later. The reason when it could not, else empty.
    QString moveToFinalName();
    // Bytes an earlier version wrote under the file's own name are this download's only where
    // their size is one it could have left: from the stored count up to the whole size (a file
    // written in segments reaches past the count), and empty while nothing was counted.
    bool earlierBytesAreOwn() const;

    // The statistics handed over since the last call; empties them.
    QVariantMap takeStatistics();

    // Null once the transfer is deleted.
    Transfer* transfer() const;
    void setTransfer(Transfer* transfer);

    QString k7Type() const;
    bool isK7Transfer() const;

    QString fileName() const { return m_fileName; }
    void setFileName(const QString& value) { m_fileName = value; }
    QString relativePath() const override { return m_relativePath; }
    void setRelativePath(const QString& value) { m_relativePath = value; }
    QString urlString() const { return url.toString(); }
    void setUrlString(const QString& value) { url = QUrl(value); }
    qlonglong totalBytesValue() const { return totalBytes; }
    void setTotalBytes(qlonglong value) { totalBytes = value; }
    QString md5Checksum() const { return m_md5Checksum; }
    void setMd5Checksum(const QString& value) { m_md5Checksum = value; }
    qlonglong transferredBytesValue() const { return transferredBytes; }
    void setTransferredBytes(qlonglong value) { transferredBytes = value; }
    QVariantMap fileMetadata() const;
    void setFileMetadata(const QVariantMap& value);
    QByteArray fileMetadataColumn() const;
    void setFileMetadataColumn(const QByteArray& value);
    QString originalFileName() const override { return m_originalFileName; }
    void setOriginalFileName(const QString& value) { m_originalFileName = value; }
    QString k7elementId() const override { return m_k7elementId; }
    void setK7elementId(const QString& value) { m_k7elementId = value; }
    QString k7FileId() const override { return m_k7FileId; }
    void setK7FileId(const QString& value) { m_k7FileId = value; }
    QString k7AgencyId() const override { return m_k7AgencyId; }
    void setK7AgencyId(const QString& value) { m_k7AgencyId = value; }
    QVariantMap segDownloadProgressMap() const override;
    void setSegDownloadProgress(const QVariantMap& value);
    QByteArray segDownloadProgressColumn() const;
    void setSegDownloadProgressColumn(const QByteArray& value);
    QString fileIdValue() const { return fileId; }
    void setFileId(const QString& value) { fileId = value; }
    QString bucketIdValue() const { return bucketId; }
    void setBucketId(const QString& value) { bucketId = value; }
    QVariantMap uploadedPartsMap() const;
    void setUploadedParts(const QVariantMap& value);
    QByteArray uploadedPartsColumn() const;
    void setUploadedPartsColumn(const QByteArray& value);
    // 64 bits: parts of a very large file exceed 2 GiB.
    qlonglong partSizeValue() const { return partSize; }
    void setPartSize(qlonglong value) { partSize = value; }
    int partsCountValue() const { return partsCount; }
    void setPartsCount(int value) { partsCount = value; }
    bool isMultiPartValue() const { return isMultiPart; }
    void setIsMultiPart(bool value) { isMultiPart = value; }
    QString effectiveUrlString() const { return effectiveUrl.toString(); }
    void setEffectiveUrlString(const QString& value) { effectiveUrl = QUrl(value); }
    bool complete() const { return m_complete; }
    // Also schedules a deferred save.
    void setComplete(bool value) override;
    bool registrationSentValue() const { return registrationSent; }
    void setRegistrationSent(bool value) { registrationSent = value; }
    QString partialPath() const { return m_partialPath; }
    void setPartialPath(const QString& value) { m_partialPath = value; }
    QString targetStamp() const { return m_targetStamp; }
    void setTargetStamp(const QString& value) { m_targetStamp = value; }
    QString lateDigest() const { return m_lateDigest; }
    void setLateDigest(const QString& value) { m_lateDigest = value; }
    QString mismatchedDigest() const { return m_mismatchedDigest; }
    void setMismatchedDigest(const QString& value) { m_mismatchedDigest = value; }

    // The resume state (segDownloadProgress, uploadedParts) of a file whose transfer has finished
    // is never used again, and a long history holds thousands of them: the loader leaves it in the
    // history, and deferred saves leave its columns alone. materializeResumeState() reads it into
    // the fields; it runs whenever the transfer takes a status that is not final, and before
    // anything reads or writes the state through this class. Code that changes the fields
    // directly does so on a live transfer.
    void leaveResumeStateInHistory(bool leave) { m_leaveInHistory = leave; }
    void materializeResumeState();
    bool isResumeStateInHistory() const { return m_resumeStateInHistory; }
    QStringList columnsLeftInHistory() const override;

    // Retry bookkeeping of the run loop (with notBefore and urlRequestPending).
    int retryCount = 0;
    // What the file had stored when its last retry was counted.
    qint64 storedAtRetry = 0;
    // A retry is counted and its actions have not started yet.
    bool retryPending = false;
    // A download's file that storage did not hold yet: it waits for the sender's next report.
    bool awaitsSenderReport = false;

private:
    // Names the partial file, and moves there the bytes an earlier version left under the
    // file's own name; stored at once.
    void takePartialPath();
    // Beside the target, taken by no file on disk and by no target or partial file of the other
    // files of the transfer.
    QString freePartialPath() const;

    QPointer<Transfer> m_transfer;
    QString m_fileName;
    QString m_partialPath;
    QString m_targetStamp;
    QString m_lateDigest;
    QString m_mismatchedDigest;
    QString m_relativePath;
    QString m_md5Checksum;
    // Decoded on first use: only the page shows it.
    mutable QVariantMap m_fileMetadata;
    mutable QByteArray m_encodedMetadata;
    mutable bool m_metadataEncoded = false;
    bool m_resumeStateInHistory = false;
    bool m_leaveInHistory = false;
    QString m_originalFileName;
    QString m_k7elementId;
    QString m_k7FileId;
    QString m_k7AgencyId;
    bool m_complete = false;
    QMutex m_statisticsLock;
    QVariantMap m_statistics;
};

using TransferFilePtr = std::shared_ptr<TransferFile>;

Q_DECLARE_METATYPE(TransferFilePtr)
