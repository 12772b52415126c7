#pragma once

#include "Networking/MTServices/MTServiceRequest.h"

#include <QJsonObject>

// GET /config: the middle tier's part of the environment settings.
class SHIPWORKS_AUTOTEST_EXPORT FetchEnvironmentRequest : public MTServiceRequest {
    Q_OBJECT
public:
    explicit FetchEnvironmentRequest(QNetworkAccessManager* manager);

signals:
    // Empty when the request failed or the answer is no JSON object.
    void finished(QJsonObject i_config);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
