/*
 * Sends a HEAD request for a file and takes the stored size from the Content-Length header, since
 * such an answer has no body.
 */
#include "Networking/MTServices/GetUploadedInfo.h"

#include "Networking/MTServices/MTRequestEncoding.h"

#include <QNetworkReply>

GetUploadedInfo::GetUploadedInfo(MTServices* services, const QString& fileId, const QString& bucketId)
    : MTAuthenticatedServiceRequest(services, "GetUploadedInfo")
{
    const QString segment = MTRequestEncoding::idSegment(fileId);
    if (segment.isEmpty())
        return;
    initHEAD(QStringLiteral("/v2/transfers/s3/file/") + segment
             + QStringLiteral("?bucketId=") + MTRequestEncoding::queryValue(bucketId));
}

void GetUploadedInfo::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    Q_UNUSED(body)
    if (reply->error() != QNetworkReply::NoError) {
        emit finished(0, reply->error(), reply->errorString());
        return;
    }
    bool ok = false;
    // A missing or unreadable length is reported as 0 bytes with error 0, just like a length of
    // zero.
    const qulonglong stored = reply->rawHeader("Content-Length").trimmed().toULongLong(&ok);
    emit finished(ok ? stored : 0, 0, QString());
}
