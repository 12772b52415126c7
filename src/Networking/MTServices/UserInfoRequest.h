#pragma once

#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include <QVariant>

// GET /users/me: the signed-in user's profile.
class SHIPWORKS_EXPORT UserInfoRequest : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    explicit UserInfoRequest(MTServices* services);

signals:
    // The profile as a map (empty when the answer is not JSON), or the text "network error".
    void finished(QVariant result);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
