#pragma once

#include "utils/CallbackList.h"
#include "utils/QueryItems.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The transfers container as the session and the GUI program reach it; used in the GUI thread
// only. A QObject that implements it declares Q_INTERFACES(TransferContainerInterface), so that
// qobject_cast finds the interface.
class TransferContainerInterface {
public:
    virtual ~TransferContainerInterface() = default;

    // A download request: a peer's as the messaging client accepted it (from its own sender, with
    // only the keys of an offer), or one the reconciler made for a K7 transfer (only these carry
    // "type").
    virtual void downloadRequestAvailable(QVariantMap request) = 0;
    // Empties the container and closes the history; ends by firing clearFinishedCallbacks.
    virtual void clear() = 0;
    virtual void loadTransfers(bool trimHistory) = 0;
    // Opens the signed-in user's history. True when it is large: largeHistoryCallbacks has
    // fired and loading waits for the user's choice.
    virtual bool openHistory() = 0;

    // The page's /downloads and /uploads routes: (request id, query, path parameters, body);
    // parameters[0] of the PUT and DELETE routes is the transfer's number. Each answers later
    // through its reply list with the same id.
    virtual void getDownloads(int id, QueryItems query, QStringList parameters, QVariantMap body) = 0;
    virtual void putDownload(int id, QueryItems query, QStringList parameters, QVariantMap body) = 0;
    virtual void deleteDownload(int id, QueryItems query, QStringList parameters, QVariantMap body) = 0;
    virtual void getUploads(int id, QueryItems query, QStringList parameters, QVariantMap body) = 0;
    virtual void putUpload(int id, QueryItems query, QStringList parameters, QVariantMap body) = 0;
    virtual QVariantMap postUploads(int id, QueryItems query, QStringList parameters, QVariantMap body) = 0;
    virtual void deleteUpload(int id, QueryItems query, QStringList parameters, QVariantMap body) = 0;

    virtual bool hasActiveTransfers() = 0;
    // Asks the busy transfers to go to queued; ends by firing allTransfersStoppedCallbacks.
    virtual void stopAllTransfers() = 0;
    virtual void startQueuedTransfers() = 0;
    // What GET /downloads and GET /uploads answer, at once: {"downloads": {<number>: map}} and
    // {"uploads": {...}}.
    virtual QVariantMap getDownloadsResponse() = 0;
    virtual QVariantMap getUploadsResponse() = 0;

    CallbackList<QString, QString, QString> downloadAddedCallbacks;
    CallbackList<> transferCompletedCallbacks;
    CallbackList<> largeHistoryCallbacks;
    CallbackList<qlonglong, qlonglong> notEnoughDiskSpaceCallbacks;
    CallbackList<QString> creditReservationErrorCallbacks;
    CallbackList<QString> downloadAwaitingAcceptanceCallbacks;
    CallbackList<QString, QString, qlonglong> fileAlreadyExistsCallbacks;
    // Fired by the shell with the user's answer to a file-exists question.
    CallbackList<QString, QString> fileAlreadyExistsChoiceCallbacks;
    CallbackList<int, QVariantMap, bool> getDownloadsReadyCallbacks;
    CallbackList<int, QVariantMap, bool> putDownloadReadyCallbacks;
    CallbackList<int, QVariantMap, bool> deleteDownloadReadyCallbacks;
    CallbackList<int, QVariantMap, bool> getUploadsReadyCallbacks;
    CallbackList<int, QVariantMap, bool> postUploadsReadyCallbacks;
    CallbackList<int, QVariantMap, bool> putUploadReadyCallbacks;
    CallbackList<int, QVariantMap, bool> deleteUploadReadyCallbacks;
    CallbackList<QVariantMap> transfersPushCallbacks;
    // The ends of clear() and stopAllTransfers(), for the session.
    CallbackList<> clearFinishedCallbacks;
    CallbackList<> allTransfersStoppedCallbacks;
};

Q_DECLARE_INTERFACE(TransferContainerInterface, "com.morvanta.halvoren.TransferContainerInterface")
