#pragma once

#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include <QString>
#include <QVariantMap>

// One transfer with the first page of its files. An empty, "." or ".." id gives a request that
// is never sent and ends with an error.
class SHIPWORKS_EXPORT TransferDetailsRequest : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    TransferDetailsRequest(MTServices* services, const QString& transferId, int filesNumber);

signals:
    // The answer's "transfer" (empty when missing); false and an empty map on a failed reply.
    void finished(bool ok, QVariantMap transfer);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
