#pragma once

#include "Xhr/PageApi/TransferRowIndex.h"
#include "utils/CallbackList.h"
#include "utils/shipworks_global.h"

#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class Transfer;
class TransfersContainer;
class TransfersContainerHelper;
class Upload;

// The page's transfers API: GET, PUT and DELETE of /downloads and /uploads and POST of /uploads,
// answered on the container's reply lists, and the answers that wait for a transfer's next change
// (a PUT, a POST of new uploads) or else the push of that change. The transfers are the
// container's: the API finds them in its registries (by the page's number, through an index of
// each) and takes an entry out on DELETE, pushing its removal. GUI thread only; a member of the
// container.
class SHIPWORKS_AUTOTEST_EXPORT FrontendTransfersApi {
public:
    using Registry = TransferRowIndex::Registry;

    // The page's key of a transfer, as pushes and answers carry it ("uploads/17").
    static QString pushKey(const Transfer* transfer);

    FrontendTransfersApi(TransfersContainer& container, TransfersContainerHelper* helper, Registry& downloads,
                         Registry& uploads);

    void getDownloads(int id);
    void getUploads(int id);
    QVariantMap getDownloadsResponse() const;
    QVariantMap getUploadsResponse() const;
    void putDownload(int id, const QStringList& parameters, const QVariantMap& body);
    void putUpload(int id, const QStringList& parameters, const QVariantMap& body);
    // Throw for a number that names no transfer of the kind.
    void deleteDownload(int id, const QStringList& parameters);
    void deleteUpload(int id, const QStringList& parameters);
    void postUploads(int id, const QVariantMap& body);

    // Answers the PUT or POST that waits for the transfer's change, else pushes the change.
    void transferPropsChanged(Transfer* transfer);
    // Pushes the transfers' maps as one change. A transfer on its way out (deleted, its parts
    // still ending) has left the page: its removal was pushed, and nothing of it follows.
    void pushChanges(const QList<Transfer*>& transfers);
    // A waiting PUT names the transfer by its address, which a later transfer may reuse.
    void forgetGoneTransfers();
    // The waiting answers are dropped, never given.
    void clear();

private:
    enum class UpdateOutcome { Pending, AlreadyPending, Conflict, RestartRefused };
    struct TransferUpdate {
        QPointer<Transfer> transfer;
        UpdateOutcome outcome = UpdateOutcome::Conflict;
    };
    struct PendingPut {
        QPointer<Transfer> transfer;
        int requestId = -1;
    };
    struct WaitingUpload {
        QPointer<Upload> upload;
        // The page's key of the upload, "uploads/" taken out.
        QString key;
    };
    // The answer to a POST /uploads that waits until its uploads are ready.
    struct PendingPost {
        QHash<const Upload*, WaitingUpload> waiting;
        QVariantMap ready;
        // Page keys of refused uploads of the pending request, with the reason.
        QVariantMap refused;
        int requestId = -1;
    };

    // Throws for a number that names no transfer of the index.
    TransferUpdate applyTransferUpdate(int id, const QStringList& params, const QVariantMap& body, const QString& kind,
                                       TransferRowIndex& index);
    void replyToUpdate(int id, const TransferUpdate& update, const QString& kind,
                       CallbackList<int, QVariantMap, bool>& replies);
    // Throws for a number that names no transfer of the registry.
    void deleteTransfer(int id, const QString& number, const QString& kind, Registry& registry, TransferRowIndex& index,
                        CallbackList<int, QVariantMap, bool>& replies);
    static void errorReply(QVariantMap& body, const QString& message);
    // The posted uploads that were refused, each with its reason, as the answer's error.
    static void refusedReply(QVariantMap& body, const QVariantMap& refused);
    void groupFileMetadata(QVariantMap& files);

    TransfersContainer& m_container;
    TransfersContainerHelper* m_helper;
    Registry& m_downloads;
    Registry& m_uploads;
    TransferRowIndex m_downloadRows;
    TransferRowIndex m_uploadRows;
    PendingPost m_pendingPost;
    QHash<const Transfer*, PendingPut> m_pendingPuts;
};
