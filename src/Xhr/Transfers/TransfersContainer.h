#pragma once

#include "TransferContainerInterface.h"
#include "Xhr/PageApi/FrontendTransfersApi.h"
#include "Xhr/Transfers/PeerSignalling.h"
#include "Xhr/Transfers/TransferSite.h"
#include "Xhr/Transfers/TransferStatus.h"
#include "Xhr/Transfers/TransfersHistory.h"
#include "utils/shipworks_global.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QSqlError>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <vector>

class QNetworkAccessManager;
class TransferProgress;
class TransfersContainerHelper;

// The signed-in user's uploads and downloads: the session's transfers container. It is the site
// of every transfer, keeps the registries of both kinds, keeps one transfer running while the
// others wait queued, hands batched progress to the page, the history, the peers and the
// performance log, and takes in incoming download requests. The page's /uploads and /downloads
// routes (new uploads among them) are its FrontendTransfersApi, the maps exchanged with the
// transfers' peers its PeerSignalling; their entry points stay here, where the session, the
// program's routes and the tests reach them. GUI thread only.
class SHIPWORKS_AUTOTEST_EXPORT TransfersContainer : public TransferSite, public TransferContainerInterface {
    Q_OBJECT
    Q_INTERFACES(TransferContainerInterface)

public:
    // uniqueID text (braced) to transfer.
    using Registry = QHash<QString, QPointer<Transfer>>;
    // Oldest first: the order in which transfers leave the page's list when it is trimmed.
    using Order = QList<QPointer<Transfer>>;

    // Transfers of one kind the page lists while trimming.
    static constexpr int ListedTransfers = 500;
    // Request id of the container's own deletes (trimming): one the page never uses.
    static constexpr int InternalRequestId = -1;
    static constexpr int QueueRetryMs = 500;

    TransfersContainer(TransfersContainerHelper* helper, QNetworkAccessManager* manager, QObject* parent = nullptr);
    ~TransfersContainer() override;

    // TransferContainerInterface
    void downloadRequestAvailable(QVariantMap request) override;
    void clear() override;
    void loadTransfers(bool trimHistory) override;
    bool openHistory() override;
    bool hasActiveTransfers() override;
    void stopAllTransfers() override;
    void startQueuedTransfers() override;
    void getDownloads(int id, QueryItems query, QStringList parameters, QVariantMap body) override;
    void putDownload(int id, QueryItems query, QStringList parameters, QVariantMap body) override;
    void deleteDownload(int id, QueryItems query, QStringList parameters, QVariantMap body) override;
    void getUploads(int id, QueryItems query, QStringList parameters, QVariantMap body) override;
    void putUpload(int id, QueryItems query, QStringList parameters, QVariantMap body) override;
    QVariantMap postUploads(int id, QueryItems query, QStringList parameters, QVariantMap body) override;
    void deleteUpload(int id, QueryItems query, QStringList parameters, QVariantMap body) override;

    // TransferSite
    shipworks_session_config* config() override;
    MTServices* services() override;
    LoggedInUserInterface* loggedInUser() override;
    QString selectedS3BucketId() override;
    void startUpload(TransferFilePtr file) override;
    void startDownload(TransferFilePtr file) override;

    // Wires the transfer's signals to the container and its event lists.
    void connectTransfer(Transfer* transfer);
    // Downloads and uploads together (a copy).
    Registry allTransfers() const;
    // A download request with this uniqueID was taken, now or in an earlier run of this user's
    // history (its download may have been deleted since), or a download with it exists.
    bool hasDownload(const QString& uniqueId) const;
    // A request with this uniqueID was taken in this run and its download is not registered yet.
    bool awaitsDownload(const QString& uniqueId) const;

    const Registry& downloads() const { return m_downloads; }
    const Registry& uploads() const { return m_uploads; }
    bool isTrimming() const { return m_trimming; }
    bool isLargeHistory() const { return m_largeHistory; }
    // No history is open whose transfers wait to be loaded (a large one waits for the user's
    // choice): what the registries lack, this side does not have.
    bool isHistoryLoaded() const { return !m_awaitingLoad; }
    bool isStopping() const { return m_stopping; }
    QString connectionName() const { return m_history.connectionName(); }
    // The signed-in user is known and online.
    bool isUserOnline();

    // Running or on its way to another status; preparing is not busy.
    static bool isBusy(const Transfer* transfer);

signals:
    void requestDownload(QString i_recipient, QVariantMap i_downloadInfo);
    void reportProgress(QString i_otherSide, QVariantMap i_progressInfo);
    // The send ended before the server took its offers: those the messaging client holds are
    // dropped.
    void withdrawOffers(QString i_transferId);
    // Wired to the messaging client; the container itself never sends confirmations.
    void confirmDownload(QString i_recipient, qlonglong i_uniqueId);
    void allTransfersStopped();
    void clearFinished();

public slots:
    void downloadConfirmationAvailable(QString i_uniqueId, QString i_sender, qlonglong i_uniqueIdNumber);
    void progressReportAvailable(QString i_otherSide, QVariantMap i_progressInfo);
    // The messaging client would not send a map (too large); transferId is the transfer it was about.
    void messageRefused(QString i_to, QString i_subject, QString i_reason, QString i_transferId);
    // The server took the offer of the transfer (the messaging client has its acknowledgement).
    void offerSent(QString i_to, QString i_transferId);
    // The server took a progress report about the transfer, ending with that status.
    void reportTaken(QString i_to, QString i_transferId, QString i_status);
    void userOnlineStatus(QString i_userId, bool i_online);
    QVariantMap getDownloadsResponse() override;
    QVariantMap getUploadsResponse() override;

private slots:
    void transferStatusChanged(TransferStatus i_old, TransferStatus i_new, bool i_pendingDestruction);
    // A running download that only waits for its sender's bytes gives its turn to a queued
    // transfer; it is passed over until its sender's report lets it start a file.
    void transferWaitsForSender();
    void transferPropsChanged();
    // The download's check waits for its sender's digests: its report tells the sender so.
    void transferAwaitsSenderDigests();
    // An upload's checksum job has ended.
    void uploadChecksumsComputed();
    void uiProgress(std::vector<TransferFilePtr> i_batch);
    void dbProgress(std::vector<TransferFilePtr> i_batch);
    void peerProgress(std::vector<TransferFilePtr> i_batch);
    void logProgress(std::vector<TransferFilePtr> i_batch);
    void folderProgress(Transfer* i_transfer);
    void handleNextDownloadRequest();
    void debugDbError(QSqlError i_error);

private:
    // Queue pass over every transfer; false when a transfer has no status yet.
    bool startNextTransfers(const QString& lastRunningId);
    QPointer<Transfer> nextQueuedTransfer() const;
    bool isAnyTransferBusy() const;
    // Registers a transfer at its first status and trims the page's list of its kind.
    void registerNewTransfer(Transfer* transfer);
    void loadKind(const QList<Transfer*>& loaded, bool trimHistory, Registry& registry, Order& order,
                  CallbackList<int, QVariantMap, bool>& deletedCallbacks, const QString& kind,
                  QSqlError (*removeRows)(const QVariantList&));
    static TransferStatus storedStatus(const Transfer* transfer);
    void createDownloadFromRequest(QVariantMap request);
    // Reads the ids of the sends this user's history took.
    void loadTakenSends();

    TransfersContainerHelper* m_helper;
    // The page's routes on the registries below, and the answers that wait.
    FrontendTransfersApi m_api;
    // The maps exchanged with the transfers' peers over messaging.
    PeerSignalling m_peers;
    // The private connection to the signed-in user's history, named after a random UUID.
    TransfersHistory m_history;
    bool m_largeHistory = false;
    // From opening a large history until its loaded transfers are wired (a small one loads at once).
    bool m_awaitingLoad = false;
    bool m_trimming = false;
    Registry m_downloads;
    Registry m_uploads;
    Order m_downloadOrder;
    Order m_uploadOrder;
    TransferProgress* m_uiBatcher = nullptr;
    TransferProgress* m_dbBatcher = nullptr;
    TransferProgress* m_peerBatcher = nullptr;
    TransferProgress* m_logBatcher = nullptr;
    bool m_stopping = false;
    // Download requests waiting to become downloads, oldest first.
    QList<QVariantMap> m_requestQueue;
    // A request became a download in this turn of the event loop; the next waits for the next turn.
    bool m_requestTurnTaken = false;
    // Loaded transfers that had finished: wired once their stored statuses are applied, so that
    // taking those statuses is no change to act on, and their peers' reports reach their rows.
    QList<QPointer<Transfer>> m_loadedFinished;
    // uniqueIDs of the download requests taken since the container was last emptied.
    QSet<QString> m_seenRequestIds;
    // Of those, the ones whose download is not registered yet.
    QSet<QString> m_awaitedIds;
    // uniqueIDs of every send the open history took in as a download, deleted ones included.
    QSet<QString> m_takenSends;
};
