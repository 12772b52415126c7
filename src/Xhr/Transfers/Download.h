#pragma once

#include "Xhr/Transfers/ChecksumJob.h"
#include "Xhr/Transfers/DownloadTargets.h"
#include "Xhr/Transfers/RemoteInfo.h"
#include "Xhr/Transfers/Transfer.h"

#include <QSet>

class SHIPWORKS_AUTOTEST_EXPORT Download : public Transfer {
    Q_OBJECT
    Q_PROPERTY(QString sender READ sender WRITE setSender)
    Q_PROPERTY(QByteArray remoteInfoColumn READ remoteInfoColumn WRITE setRemoteInfoColumn SCRIPTABLE false)
    Q_CLASSINFO("remoteInfoColumn", "db_column=remoteInfo")
    Q_PROPERTY(bool filesResolved READ filesResolved WRITE setFilesResolved)
    Q_PROPERTY(QString downloadLocation READ downloadLocation WRITE setDownloadLocation)
    Q_PROPERTY(QVariantMap remoteInfo READ remoteInfo WRITE setRemoteInfoMap)
    Q_CLASSINFO("remoteInfo", "ignore_field=true")
    // For the page: "checking" while the received files are checked, "awaitingSender" while the
    // check waits for the sender's digests, "mismatch" for a download received with a file that
    // did not match a digest given after it ended, "unchecked" for one received with files whose
    // digest never came or is still to be checked, else empty.
    Q_PROPERTY(QString fileCheck READ fileCheckText)
    Q_CLASSINFO("fileCheck", "ignore_field=true")
    // For the page: which received files did not match a digest given after the download ended,
    // else empty.
    Q_PROPERTY(QString checksumMismatch READ checksumMismatchText)
    Q_CLASSINFO("checksumMismatch", "ignore_field=true")
    // For the page: the names files took beside their own, which were taken, else empty.
    Q_PROPERTY(QString savedAs READ savedAsText)
    Q_CLASSINFO("savedAs", "ignore_field=true")

public:
    Q_INVOKABLE explicit Download(TransferSite* site = nullptr);
    ~Download() override;

    TransferType::T type() const override { return TransferType::kDownload; }
    void setRemoteInfo(const QString& peer, const RemoteInfo_Data& info) override;
    bool getRemoteInfo(const QString& peer, RemoteInfo_Data& info) override;
    bool isK7Transfer() const override;
    bool filesResolved() const override { return m_filesResolved; }
    // Each file's target below the download folder; a target that cannot be kept there leaves
    // the files unresolved, with the reason as the transfer's error.
    void resolveFiles() override;
    // Never over a file that is there already: only what this download made is its own.
    QString writeEmptyFile(const TransferFilePtr& file) override;
    bool isEnoughDiskSpace() override;
    // Deletes what this download wrote and resets its files to start over; refused while it
    // runs, since a running action would go on writing into the deleted file.
    bool removeLocalFiles() override;
    // Compares every received file whose MD5 the sender gave with it, on the global thread pool;
    // matched when all are the same. Nothing to check with validation off.
    bool checkFiles(std::function<void(bool matched)> done) override;
    void stopFileCheck() override;
    // The one place where received files take their own names.
    QString placeReceivedFiles() override;
    // A sender names in its digest map every file whose digest it gives, empty until it has it:
    // such a file has no digest here yet. A K7 account gives none, and with validation off none
    // is taken; an empty file has nothing to check.
    bool awaitsSenderDigests() const override;
    QString fileCheckText() const;
    // The sender, asked, says nothing of the digests it named (it deleted the send, or never
    // sends a digest after its upload completed): a download that waits for them ends without
    // them, the files they were for unchecked; one aside in the queue waits for them no more.
    void senderGivesNoDigests();
    // Received, with a file that was not checked: validation was on, and its digest never came.
    bool endedUnchecked() const;
    QString checksumMismatchText() const;
    // Received files are read against digests that came after the download ended.
    bool checksLateDigests() const { return m_lateCheck.isRunning(); }
    QString savedAsText() const;
    bool isCompleteForAll() const override;
    qlonglong peerTransferredBytes(const TransferFilePtr& file) const override;
    bool peerCompletedUpload() const override;
    void cleanUpCancelledTransfer() override;
    bool loadFiles(QList<TransferFilePtr>& files) override;
    bool linkFilesToTransfer(QList<TransferFilePtr>& files) override;
    bool removeFilesFromDb() override;

    // The key under which the sender's maps name a file.
    QString progressKey(const TransferFile& file) const;
    // A file's name below the transfer: its relative folder, "/" and its name.
    static QString fileKey(const TransferFile& file);

    QString sender() const { return m_sender; }
    // An id of the form earlier versions wrote is the person it names.
    void setSender(const QString& value);
    QVariantMap remoteInfo() const;
    void setRemoteInfoMap(const QVariantMap& map);
    QByteArray remoteInfoColumn() const;
    void setRemoteInfoColumn(const QByteArray& value);
    void setFilesResolved(bool value) { m_filesResolved = value; }
    QString downloadLocation() const { return m_downloadLocation; }
    void setDownloadLocation(const QString& value) { m_downloadLocation = value; }

private:
    ChecksumJob m_check{"Download::checkFiles"};
    // Counts the checks started and stopped: a verdict of an earlier one is dropped.
    quint64 m_checkRound = 0;
    std::function<void(bool matched)> m_checkDone;
    // Reads the received files that have a late digest where they stand, and decides by what it
    // reads. One at a time: a digest that comes meanwhile starts it anew.
    ChecksumJob m_lateCheck{"Download::checkLateDigests"};
    void checkLateDigests();
    void lateDigestRead(const TransferFilePtr& file, const QString& expected, const QString& md5);
    // The sender gives no more digests: the download waits for none.
    bool m_digestsWithheld = false;
    QString m_sender;
    RemoteInfo* m_remote;
    // Files of this download that were written, and so may be removed: partial files, and the
    // files it wrote under their own names.
    QStringList writtenFiles();
    QString configuredLocation() const;
    // The target wanted, or, where another download goes there (a name in taken), a free name
    // beside it that is neither on disk, nor taken, nor one of this download's own targets. A
    // name given out is added to taken.
    QString freeTarget(const QString& wanted, const QSet<QString>& own, QSet<QString>& taken) const;

    bool m_filesResolved = false;
    QString m_downloadLocation;
    // Folders that did not exist when the targets were resolved: this download makes them.
    QStringList m_createdFolders;
    // Empty files this download made, and so may remove.
    QStringList m_createdEmptyFiles;
};
