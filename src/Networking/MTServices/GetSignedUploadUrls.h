#pragma once

#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include <QString>
#include <QVariant>

// Asks for signed URLs of parts of a registered upload; the answer's "urlList" holds
// {"url", "part"} entries.
class SHIPWORKS_EXPORT GetSignedUploadUrls : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    GetSignedUploadUrls(MTServices* services, bool isK7, const QString& uploadId, const QString& partNumbers);

signals:
    void finished(QVariant result, int error, QString errorString);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
