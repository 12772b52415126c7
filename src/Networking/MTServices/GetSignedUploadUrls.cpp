/*
 * Requests signed URLs for the given parts of an upload, from the endpoint isK7 selects. The part
 * numbers travel as one encoded query value, and the answer's JSON object is passed on whole as a
 * map, without checking its fields.
 */
#include "Networking/MTServices/GetSignedUploadUrls.h"

#include "Networking/MTServices/MTRequestEncoding.h"

#include <QJsonObject>
#include <QNetworkReply>

GetSignedUploadUrls::GetSignedUploadUrls(MTServices* services, bool isK7, const QString& uploadId,
                                         const QString& partNumbers)
    : MTAuthenticatedServiceRequest(services, "GetSignedUploadUrls")
{
    const QString base = isK7 ? QStringLiteral("/v2/transfers/kelbox/files/upload/")
                              : QStringLiteral("/v2/transfers/s3/files/upload/");
    const QString segment = MTRequestEncoding::idSegment(uploadId);
    if (segment.isEmpty())
        return;
    initGET(base + segment + QStringLiteral("?partNumbers=")
            + MTRequestEncoding::queryValue(partNumbers));
}

void GetSignedUploadUrls::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    if (reply->error() != QNetworkReply::NoError) {
        // The invalid QVariant goes with a non-zero error; success always comes with error 0.
        emit finished(QVariant(), reply->error(), reply->errorString());
        return;
    }
    emit finished(jsonObjectFromByteArray(body).toVariantMap(), 0, QString());
}
