/*
 * Declares the probe whose single signal carries 0 and an empty text on success, otherwise the
 * QNetworkReply error code and its text.
 */
#pragma once

#include "Networking/MTServices/MTServiceRequest.h"

#include <QString>

// HEAD /info: is the middle tier reachable.
class SHIPWORKS_EXPORT PingRequest : public MTServiceRequest {
    Q_OBJECT
public:
    explicit PingRequest(QNetworkAccessManager* manager);

signals:
    void finished(int i_error = 0, QString i_errorString = QString());

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
