#pragma once

#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include <QString>
#include <QVariantMap>

// Completes a multipart upload with the stored parts (part number text -> ETag).
class SHIPWORKS_EXPORT CompleteUploadRequest : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    CompleteUploadRequest(MTServices* services, bool isK7, const QString& uploadId, const QVariantMap& parts);

signals:
    void finished(int error, QString errorString);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
