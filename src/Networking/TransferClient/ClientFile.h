#pragma once

#include "Networking/DataPath/TransferFileData.h"
#include "utils/shipworks_global.h"

#include <QMetaType>
#include <QString>
#include <QVariantMap>

#include <memory>

// A file handed to the transfer client: the data path's record, what the client reads of the
// file and its transfer to choose and run a data path, and what it tells them back. The
// transfers model implements it, so that the client needs nothing of the model.
class SHIPWORKS_AUTOTEST_EXPORT ClientFile : public TransferFileData {
public:
    enum class Direction { Unknown, Upload, Download };

    // The file's transfer as it is now: read afresh at each use, since registration and status
    // changes move it on meanwhile.
    struct TransferFacts {
        // Null once the transfer is gone; one value per transfer.
        const void* key = nullptr;
        Direction direction = Direction::Unknown;
        QString id; // braced, as the middle tier's requests carry it
        bool s3 = false;
        bool k7 = false;
        QString k7Type;
        // Of an upload, else empty: its agency, and the asset or the file that its attachments
        // and revisions belong to.
        QString k7UploadAgencyId;
        QString k7UploadAssetId;
        QString k7UploadFileId;
        // Being canceled or failing: a registered upload is withdrawn.
        bool stopping = false;

        bool exists() const { return key != nullptr; }
    };

    virtual TransferFacts transferFacts() const = 0;

    // The file's own record.
    virtual QString relativePath() const = 0;
    virtual QString originalFileName() const = 0;
    virtual QString k7AgencyId() const = 0;
    virtual QString k7FileId() const = 0;
    virtual QString k7elementId() const = 0;
    // A download's segment plan, read from the history where it was left there.
    virtual QVariantMap segDownloadProgressMap() const = 0;
    // Registered, and all its bytes or parts sent.
    virtual bool isComplete() = 0;
    // Registered with the middle tier and not yet completed there.
    virtual bool hasRegisteredUpload() = 0;
    // Also saved later.
    virtual void setComplete(bool value) = 0;
    // A new local path, saved later.
    virtual void setLocalPath(const QString& path) = 0;
    // Whatever stands at the target is not this download's (the user chose to replace it, or
    // another place): what it received so far is dropped, and it starts from its first byte.
    virtual void startOver() = 0;
    // Saved now while it has a row and a transfer; a failure is the transfer's database error.
    virtual void saveNow() = 0;

    // The K7 folders of an upload.
    virtual bool isInK7ProjectFolder() const = 0;
    virtual QString k7FolderId() const = 0;
    // The id of a folder below the upload's root (empty: the root); empty when unknown.
    virtual QString k7FolderIdForPath(const QString& relativeDir) const = 0;
    virtual void addK7Folder(const QString& relativeDir, const QString& folderId) = 0;

    // Told to the file's transfer; nothing happens once it is gone.
    virtual void setTransferProtocol(int protocol) = 0;
    virtual void setS3Transfer(bool s3) = 0;
    virtual void setTransferError(const QString& text) = 0;
    virtual void cancelTransfer() = 0;
    // The target exists: the user is asked what to do with it.
    virtual void askAboutExistingFile(const QString& fileName, const QString& filePath, qint64 fileSize) = 0;
    // The user chose to replace what stands at the target now, and only that.
    virtual void replaceTarget() {}

    // Read by the transfer's run loop: a download whose address is being fetched, and the time
    // (milliseconds since the epoch) before which the file is not tried again.
    bool urlRequestPending = false;
    qint64 notBefore = 0;
    // A registration of the file went out and its answer was never taken (lost, or dropped once
    // the file was aborted): the service may hold it, so a refusal of a later one that hands
    // over a registration counts as the file's, as it does for a file that asks again for the
    // registration it has.
    bool registrationUnanswered = false;
    // A registration of the file went out whole, in this run or an earlier one (stored the moment
    // it goes out): after a restart too, the service may hold it.
    bool registrationSent = false;
};

using ClientFilePtr = std::shared_ptr<ClientFile>;

Q_DECLARE_METATYPE(ClientFilePtr)
