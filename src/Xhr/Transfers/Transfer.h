#pragma once

#include "Networking/TransferClient/TransferClient.h"
#include "Xhr/Transfers/RemoteInfo_Data.h"
#include "Xhr/Transfers/TransferFile.h"
#include "Xhr/Transfers/TransferInfo.h"

#include <QDateTime>
#include <QHash>
#include <QLoggingCategory>
#include <QList>
#include <QMap>
#include <QTimer>

#include <functional>
#include <map>
#include <vector>

class TransferSite;
class QSqlError;

Q_DECLARE_LOGGING_CATEGORY(lcTransfer)

// The stored model of one transfer: the base of Upload and Download. Lives in the GUI thread as a
// child of its TransferSite.
class SHIPWORKS_AUTOTEST_EXPORT Transfer : public TransferInfo {
    Q_OBJECT
    Q_PROPERTY(QVariantMap files READ files WRITE setFiles)
    Q_CLASSINFO("files", "ignore_field=true")
    Q_PROPERTY(QByteArray foldersColumn READ foldersColumn WRITE setFoldersColumn SCRIPTABLE false)
    Q_CLASSINFO("foldersColumn", "db_column=folders")
    Q_PROPERTY(qlonglong transferSpeed READ transferSpeed)
    Q_CLASSINFO("transferSpeed", "ignore_field=true")
    Q_PROPERTY(QString statusReason READ statusReason)
    Q_CLASSINFO("statusReason", "ignore_field=true")
    Q_PROPERTY(QVariantMap folders READ folders WRITE setFolders)
    Q_CLASSINFO("folders", "ignore_field=true")

public:
    struct FolderEntry {
        QString relpath;
        QString folderID;
        TransferFilePtr file;
    };

    explicit Transfer(TransferSite* site);
    ~Transfer() override;

    // TransferInfo
    TransferStatus status() const override { return m_status; }
    // Queues the request; several requests before the event loop runs collapse into the last.
    void setStatus(const TransferStatus& requested) override;
    qlonglong elapsedMSecs() const override;
    void setElapsedMSecs(qlonglong value) override;

    // A restart: forgets what was received and starts over as pending. False, with nothing
    // changed, while the transfer runs or has actions on their way.
    virtual bool removeLocalFiles() { return true; }
    virtual void setRemoteInfo(const QString& peer, const RemoteInfo_Data& info) = 0;
    virtual bool getRemoteInfo(const QString& peer, RemoteInfo_Data& info) = 0;
    virtual bool isK7Transfer() const = 0;
    // Starts the check of the received files off the GUI thread; its verdict reaches done on this
    // transfer's thread. False, and done is never called, when there is nothing to check.
    virtual bool checkFiles(std::function<void(bool matched)> done)
    {
        Q_UNUSED(done)
        return false;
    }
    // Ends a check under way: its verdict never arrives.
    virtual void stopFileCheck() {}
    // Every file has all its bytes and has passed its check, or has none to pass: a download's
    // files take their own names, replacing what stands there. The reason when one could not
    // (the files before it took theirs), else empty.
    virtual QString placeReceivedFiles() { return QString(); }
    // The sender gives digests of files that it has not given yet: a check now would pass them
    // unchecked. False for a transfer that has nothing to wait for.
    virtual bool awaitsSenderDigests() const { return false; }
    virtual bool isEnoughDiskSpace() { return true; }
    virtual void resolveFiles() {}
    virtual bool filesResolved() const { return true; }
    // A file with nothing to fetch: a download writes it as it is, empty. The reason when the
    // file could not be made, else empty.
    virtual QString writeEmptyFile(const TransferFilePtr& file) { Q_UNUSED(file) return QString(); }
    virtual bool isCompleteForAll() const = 0;
    virtual qlonglong peerTransferredBytes(const TransferFilePtr& file) const;
    // The sender has reported its upload complete: every file of it is stored.
    virtual bool peerCompletedUpload() const { return false; }
    virtual void cleanUpCancelledTransfer() = 0;
    virtual void createK7Destination(const QString& folderPath, const QString& relpath);
    // False when the query failed or found no file.
    virtual bool loadFiles(QList<TransferFilePtr>& files) = 0;
    virtual bool linkFilesToTransfer(QList<TransferFilePtr>& files) = 0;
    virtual bool removeFilesFromDb() = 0;
    // The end of one data-path action of a file of this transfer, with its verdict.
    virtual void actionFinished(const TransferFilePtr& file, const TransferClient::Result& result);

    // The form data written as a ticket beside the file that completed the download: when the form
    // asks for one, or, in the service flavour, when the user's profile asks for sidecars.
    void saveFormDataForFile(TransferFilePtr file);
    // Writes the ticket of the data beside filePath, fetching the form's stylesheet first when the
    // format asks for it.
    void saveTicketToFile(QVariantMap ticketData, QString filePath);

    // Ends the transfer: an active one is canceled first; it is deleted from the event loop.
    void destroy();
    // The upload's credit, when billing is on: false while its reservation is missing or
    // expired. A download needs none.
    virtual bool hasValidCreditReservation() const { return true; }
    virtual QString reservationId() const { return QString(); }
    // Enters every file into the site's registry with this transfer.
    void registerFilesWithSite();
    bool hasRunningActions() const { return !m_actionsPerFile.empty(); }
    quint64 threadsInUse() const { return m_threadsInUse; }
    bool isRetryPending() const { return m_retryTimer.isActive(); }
    // A download with nothing running and nothing it could start but files its sender has not
    // sent in full yet.
    bool waitsOnlyForSender() const;
    // What a run whose files have all arrived is doing before it ends; a download aside in the
    // queue for the sender's digests awaits them too.
    enum class FileCheck { None, Checking, AwaitingSenderDigests };
    FileCheck fileCheck() const;
    // The sender's report may have brought the digests that the end of the run waits for.
    void senderReported();
    // Set by the queue while such a download has given its turn to another transfer.
    bool isAside() const { return m_aside; }
    void setAside(bool aside) { m_aside = aside; }

    // Applies a status now, through the transition table.
    void internalSetStatus(const TransferStatus& requested);
    // Stores a status without the table and announces it.
    void changeStatus(const TransferStatus& newStatus);

    QVariantMap files() const;
    void setFiles(const QVariantMap& files);
    QVariantMap folders() const;
    void setFolders(const QVariantMap& folders);
    QByteArray foldersColumn() const;
    void setFoldersColumn(const QByteArray& value);
    qlonglong transferSpeed() const;
    QString statusReason() const { return m_status.reason; }

    const QList<TransferFilePtr>& fileList() const { return m_files; }
    void appendFile(const TransferFilePtr& file);
    const QMap<QString, FolderEntry>& folderList() const { return m_folders; }
    void addFolder(const TransferFile& file, const QString& relpath, const QString& folderID);
    void addFolder(const TransferFilePtr& file, const QString& relpath, const QString& folderID)
    {
        addFolder(*file, relpath, folderID);
    }

    qlonglong totalBytes() const;
    qlonglong remainingBytes() const;
    qlonglong ageMSecs() const;
    TransferSite* site() const;
    int serial() const { return m_serial; }
    bool isPendingDestruction() const { return m_pendingDestruction; }
    TransferStatus requestedStatus() const { return m_requested; }

    // Fills the file list from the history. A transfer that should still run is failed, with
    // the reason, when its files cannot be read: it must not pass for complete.
    bool loadFilesFromDb();
    // Takes the files read for it by a bulk load; loaded is false when their query failed.
    void takeLoadedFiles(const QList<TransferFilePtr>& files, bool loaded);
    void reportDbError();
    void reportDbError(const QSqlError& error);
    void saveLaterUnlessDestroying();
    // Version + 1, deferred save and propsChanged (the last two not while pending destruction).
    void bumpVersion();

    QString k7UploadRootFolderId() const { return m_k7UploadRootFolderId; }
    void setK7UploadRootFolderId(const QString& value) { m_k7UploadRootFolderId = value; }
    QString k7UploadAgencyId() const { return m_k7UploadAgencyId; }
    void setK7UploadAgencyId(const QString& value) { m_k7UploadAgencyId = value; }
    QString assetId() const { return m_assetId; }
    void setAssetId(const QString& value) { m_assetId = value; }
    QString fileId() const { return m_fileId; }
    void setFileId(const QString& value) { m_fileId = value; }
    bool transferRegistered() const { return m_transferRegistered; }
    void setTransferRegistered(bool value) { m_transferRegistered = value; }

signals:
    void statusChanged(TransferStatus i_old, TransferStatus i_new, bool i_pendingDestruction);
    void propsChanged();
    void setStatusRequested();
    void notEnoughDiskSpace(qlonglong i_required, qlonglong i_available);
    void creditReservationError(QString i_error);
    void fileAlreadyExists(QString i_fileName, QString i_filePath, qlonglong i_fileSize);
    void deferredActionFinished(TransferFilePtr i_tf);
    // A running download found nothing to start but files its sender has not sent yet.
    void onlyWaitingForSender();
    // Every file has arrived and the run waits for the sender's digests of some.
    void awaitingSenderDigests();
    void folderProgress(Transfer* i_transfer);

public slots:
    void pendingSetStatus();
    // Hands files to the data path within the concurrency limit; false when nothing is left.
    bool run();
    // The end of an action whose verdict is success (a file whose actions were already gone).
    void actionFinished(TransferFilePtr tf);
    void k7FolderCreated(QString localPath, QVariant answer);

protected:
    // The upload's registration with the middle tier before its files run: true while it goes
    // on, false when nothing can be registered (always, for a download).
    virtual bool registerNewTransfer() { return false; }
    bool createNextK7Folder();
    // next: the status the transfer is on its way to, which says why the actions stop.
    void abortRunningActions(const TransferStatus& next);
    // A failed registration answer reaches the verdict as an action end of the first file.
    void reportRegistrationError(uint error, const QString& text);
    void runAgainIfRunning();
    // Asks the middle tier for the upload's credit; a download needs none.
    virtual void requestCredit() {}
    void countActionEnd(const TransferFilePtr& tf);
    // An S3 upload's file has stored only its parts that storage acknowledged.
    bool countsStoredParts(const TransferFilePtr& tf) const;
    // Bytes of the file that are where they go: kept by the service (upload), written here
    // (download).
    qint64 storedBytes(const TransferFilePtr& tf) const;
    // A restart: the time spent so far and the status go back without a status change.
    void restartQuietly();

    // The files of this transfer as rows of their link table (upload or download).
    bool loadFilesOfKind(const char* linkTable, QList<TransferFilePtr>& files);
    bool removeFilesOfKind(const char* linkTable);

    QString m_k7UploadRootFolderId;
    QString m_k7UploadAgencyId;
    QString m_assetId;
    QString m_fileId;
    bool m_transferRegistered = false;

private:
    enum class DownloadWait { None, Service, Sender };
    // Why a download file without an action cannot start now.
    DownloadWait downloadWait(const TransferFilePtr& file, qint64 current) const;
    // Every file has arrived: the status the transfer ends with, or none while its files are
    // checked. lastFile is the one whose end ended the run, when there is one.
    TransferStatus endOfRun(const TransferFilePtr& lastFile);
    TransferStatus endStatus(const TransferFilePtr& lastFile, bool matched);
    void fileCheckEnded(const TransferFilePtr& lastFile, bool matched);
    // Until the sender's digests come the run is over, yet the transfer stays running.
    void waitForSenderDigests();
    // Takes the status an event ends with, stores the transfer and announces it.
    void settle(const TransferStatus& next);

    bool m_aside = false;
    TransferStatus m_status;
    TransferStatus m_requested;
    bool m_pendingDestruction = false;
    QList<TransferFilePtr> m_files;
    QMap<QString, FolderEntry> m_folders;
    int m_serial = 0;
    QTimer m_retryTimer;
    bool m_folderCreationRunning = false;
    // The run has ended and the files are checked: the transfer still runs, with nothing to start.
    bool m_checkingFiles = false;
    // The run has ended, and its check waits for the sender's digests; endingFile is the file
    // whose end ended the run. Never stored: a run loaded from the history ends anew and finds
    // the digests still missing.
    bool m_awaitingDigests = false;
    TransferFilePtr m_endingFile;
    quint32 m_foldersCreated = 0;
    quint64 m_threadsInUse = 0;
    std::map<TransferFilePtr, int> m_actionsPerFile;
    mutable qlonglong m_elapsed = 0;
    mutable qlonglong m_runningSince = -1;
};

// The folder an upload was sent from: the file's folder without its relative path.
SHIPWORKS_AUTOTEST_EXPORT QString uploadRootFolderOf(const TransferFile& file);
inline QString uploadRootFolderOf(const TransferFilePtr& file)
{
    return uploadRootFolderOf(*file);
}
// Each file's local path with its size.
SHIPWORKS_AUTOTEST_EXPORT QMap<QString, qlonglong> fileSizesByPath(const QList<TransferFilePtr>& files);
// The key of a file in the transfer's maps: relative path, "/", the last part of its local path.
SHIPWORKS_AUTOTEST_EXPORT QString transferFileKey(const TransferFile& file);
// The key of a file of that name in that relative folder.
SHIPWORKS_AUTOTEST_EXPORT QString transferFileKey(const QString& relativePath, const QString& name);
SHIPWORKS_AUTOTEST_EXPORT QVariantMap transferToXhrMap(Transfer* transfer);
// Per-file transport statistics for the peer's report, keyed by URL; empties each file's map.
SHIPWORKS_AUTOTEST_EXPORT QVariantMap takeFileStatistics(const QList<TransferFilePtr>& files);
