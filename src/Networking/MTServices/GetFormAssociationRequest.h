#pragma once

#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include <QString>
#include <QVariant>

// The form data of a transfer's form association.
class SHIPWORKS_EXPORT GetFormAssociationRequest : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    GetFormAssociationRequest(MTServices* services, const QString& associationId);

signals:
    // The answer as a map; an invalid value on a failed reply.
    void finished(QVariant result);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
