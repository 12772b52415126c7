#pragma once

#include "CallbackList.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

// The transfers container as the session and the GUI program reach it; used in the GUI thread
// only. A QObject that implements it declares Q_INTERFACES(TransferContainerInterface), so that
// qobject_cast finds the interface.
class TransferContainerInterface {
public:
    virtual ~TransferContainerInterface() = default;

    // A download request that a peer sent through the messaging client.
    virtual void downloadRequestAvailable(QVariantMap request) = 0;
    // Empties the container and closes the history; ends with the signal clearFinished().
    virtual void clear() = 0;
    virtual void loadTransfers(bool trimHistory) = 0;
    // Opens the signed-in user's history. True when it is large: largeHistoryCallbacks has
    // fired and loading waits for the user's choice.
    virtual bool openHistory() = 0;
    virtual bool hasActiveTransfers() = 0;
    // Asks the busy transfers to go to queued; ends with the signal allTransfersStopped().
    virtual void stopAllTransfers() = 0;
    virtual void startQueuedTransfers() = 0;

    CallbackList<QString, QString, QString> downloadAddedCallbacks;
    CallbackList<> transferCompletedCallbacks;
    CallbackList<> largeHistoryCallbacks;
};

Q_DECLARE_INTERFACE(TransferContainerInterface, "com.morvanta.halvoren.TransferContainerInterface")
