/*
 * Builds a DELETE path from the storage kind and the encoded upload id, then reports 0 with an
 * empty text on success, or Qt's network error number, not the HTTP status, on failure.
 */
#include "Networking/MTServices/CancelRegisteredFileUpload.h"

#include "Networking/MTServices/MTRequestEncoding.h"

#include <QNetworkReply>

CancelRegisteredFileUpload::CancelRegisteredFileUpload(MTServices* services, bool isK7, const QString& uploadId)
    : MTAuthenticatedServiceRequest(services, "CancelRegisteredFileUpload")
{
    const QString base = isK7 ? QStringLiteral("/v2/transfers/kelbox/files/upload/")
                              : QStringLiteral("/v2/transfers/s3/files/upload/");
    const QString segment = MTRequestEncoding::idSegment(uploadId);
    // With an empty segment the path would name the upload collection instead of one upload, so no
    // DELETE is set up.
    if (segment.isEmpty())
        return;
    initDELETE(base + segment);
}

void CancelRegisteredFileUpload::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    Q_UNUSED(body)
    if (reply->error() != QNetworkReply::NoError) {
        emit finished(reply->error(), reply->errorString());
        return;
    }
    emit finished(0, QString());
}
