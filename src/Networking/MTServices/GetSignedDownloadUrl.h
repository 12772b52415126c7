#pragma once

#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QUrl>

// Asks where to fetch a file's bytes: a redirect to a signed URL, or 202 when the file is not
// available yet.
class SHIPWORKS_EXPORT GetSignedDownloadUrl : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    struct Response {
        QUrl url;             // empty on error and when not ready
        bool isHttps3 = false; // download straight from S3
        int error = 0;
        QString errorString;
        bool ready = true;
        int retryIn = 0; // "X-K7-Retry-In" of a 202 answer
        QByteArray body; // of a 202 answer
    };

    // A K7 file.
    GetSignedDownloadUrl(MTServices* services, const QString& agencyId, const QString& fileId,
                         const QString& elementId, const QString& transferId);
    // A file between users of the service.
    GetSignedDownloadUrl(MTServices* services, const QString& fileId, const QString& bucketId, bool isSpeedTest);

    // Error code of an answer that names no address to fetch from.
    static constexpr int NoLocationError = 399; // QNetworkReply::ProtocolFailure

signals:
    void finished(GetSignedDownloadUrl::Response response);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};

Q_DECLARE_METATYPE(GetSignedDownloadUrl::Response)
