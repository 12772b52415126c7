#pragma once

#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include <QString>

// Drops a registered upload and whatever parts the storage holds of it.
class SHIPWORKS_EXPORT CancelRegisteredFileUpload : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    CancelRegisteredFileUpload(MTServices* services, bool isK7, const QString& uploadId);

signals:
    void finished(int errorNum, QString errorString);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
