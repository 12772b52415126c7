#pragma once

#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include <QString>

// Asks how many bytes of a registered file the storage holds.
class SHIPWORKS_EXPORT GetUploadedInfo : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    GetUploadedInfo(MTServices* services, const QString& fileId, const QString& bucketId);

signals:
    void finished(qulonglong bytesUploaded, int error, QString errorString);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
