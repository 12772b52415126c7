#pragma once

#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include <QVariant>

// GET /users/me/plans: the plans of the signed-in user's account.
class SHIPWORKS_EXPORT UserPlansRequest : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    explicit UserPlansRequest(MTServices* services);

signals:
    // The answer as a map (empty when it is not JSON), or the text "network error".
    void finished(QVariant result);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
