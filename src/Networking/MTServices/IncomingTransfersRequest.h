#pragma once

#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include <QVariantList>

// The most recent incoming transfers, newest first. Polled: muted from the start, so only its
// failures reach the log.
class SHIPWORKS_EXPORT IncomingTransfersRequest : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    IncomingTransfersRequest(MTServices* services, int size);

signals:
    // The answer's "transfers" (empty when missing); false and an empty list on a failed reply.
    void finished(bool ok, QVariantList transfers);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
