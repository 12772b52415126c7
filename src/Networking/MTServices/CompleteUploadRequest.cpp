/*
 * Closes a multipart upload by sending its part list as JSON in a PUT to one of two endpoints,
 * picked by isK7. The body is built and logged first, then the upload id is checked, and only a
 * usable id leads to a request. The reply's body is ignored: success or failure follows from the
 * network error alone.
 */
#include "Networking/MTServices/CompleteUploadRequest.h"

#include "Networking/MTServices/MTRequestEncoding.h"
#include "Networking/MTServices/S3PartList.h"
#include "utils/FileStepsLog.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

CompleteUploadRequest::CompleteUploadRequest(MTServices* services, bool isK7, const QString& uploadId,
                                             const QVariantMap& parts)
    : MTAuthenticatedServiceRequest(services, "CompleteUpload")
{
    // In increasing part number, only the parts present.
    const QJsonDocument document(QJsonObject{{QStringLiteral("partList"), S3Utils::createSortedJsonFromMap(parts)}});
    qCDebug(lcFileSteps).noquote() << "CompleteUploadRequest::CompleteUploadRequest"
                                    << QString::fromUtf8(document.toJson(QJsonDocument::Compact));
    const QString base = isK7 ? QStringLiteral("/v2/transfers/kelbox/files/upload/")
                              : QStringLiteral("/v2/transfers/s3/files/upload/");
    const QString segment = MTRequestEncoding::idSegment(uploadId);
    // The return also skips markSafeToRepeat, which applies only to a request that was set up.
    if (segment.isEmpty())
        return;
    initPUT(base + segment, document.toJson());
    // A completion asked again is answered as the first.
    markSafeToRepeat();
}

void CompleteUploadRequest::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    Q_UNUSED(body)
    if (reply->error() != QNetworkReply::NoError) {
        emit finished(reply->error(), reply->errorString());
        return;
    }
    emit finished(0, QString());
}
