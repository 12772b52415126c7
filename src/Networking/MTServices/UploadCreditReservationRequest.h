#pragma once

#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include <QString>

// Reserves upload credit for the bytes of a transfer.
class SHIPWORKS_EXPORT UploadCreditReservationRequest : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    UploadCreditReservationRequest(MTServices* services, const QString& transferId, qint64 bytesRequested);

signals:
    // On success the reservation's id and expiry; otherwise false and an explanation.
    void finished(bool i_ok, QString i_msg, QString i_expiresAt);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
