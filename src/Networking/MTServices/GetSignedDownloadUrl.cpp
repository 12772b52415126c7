/*
 * Asks for a file's download address through one of two constructors, each with its own endpoint,
 * and maps the reply to one Response. The handler checks in a fixed order: network error, then
 * 202, then the Location header. Each branch emits finished exactly once.
 */
#include "Networking/MTServices/GetSignedDownloadUrl.h"

#include "Networking/MTServices/MTRequestEncoding.h"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace {
// Runs at static initialisation, so Response can cross queued connections under its scoped name
// before a request exists.
const int registered = qRegisterMetaType<GetSignedDownloadUrl::Response>("GetSignedDownloadUrl::Response");
}

static_assert(GetSignedDownloadUrl::NoLocationError == QNetworkReply::ProtocolFailure, "the protocol failure code");

GetSignedDownloadUrl::GetSignedDownloadUrl(MTServices* services, const QString& agencyId, const QString& fileId,
                                           const QString& elementId, const QString& transferId)
    : MTAuthenticatedServiceRequest(services, "K7-DownloadInfo")
{
    Q_UNUSED(registered)
    const QString element = MTRequestEncoding::idSegment(elementId);
    const QString file = MTRequestEncoding::idSegment(fileId);
    // Both ids are path segments here, so one empty segment is enough to build no request.
    if (element.isEmpty() || file.isEmpty())
        return;
    initGET(QStringLiteral("/v2/transfers/kelbox/files/") + element + QLatin1Char('/') + file,
            {{QStringLiteral("x-k7-agency"), MTRequestEncoding::headerValue(agencyId)},
             {QStringLiteral("transferId"), MTRequestEncoding::headerValue(transferId)}});
}

GetSignedDownloadUrl::GetSignedDownloadUrl(MTServices* services, const QString& fileId, const QString& bucketId,
                                           bool isSpeedTest)
    : MTAuthenticatedServiceRequest(services, "GetSignedDownloadUrl")
{
    const QString file = MTRequestEncoding::idSegment(fileId);
    if (file.isEmpty())
        return;
    // With plain ids "f1" and "b2" that need no encoding, the path ends in "f1?bucketId=b2".
    QString path = QStringLiteral("/v2/transfers/s3/files/") + file + QStringLiteral("?bucketId=") + MTRequestEncoding::queryValue(bucketId);
    if (isSpeedTest)
        path += QStringLiteral("&isSpeedTest=true");
    initGET(path);
}

void GetSignedDownloadUrl::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    Response response;
    // The code is 0 for NoError. On a failure ready keeps its default of true, so receivers must
    // look at error before ready.
    response.error = reply->error();
    if (reply->error() != QNetworkReply::NoError) {
        response.errorString = reply->errorString();
        emit finished(response);
        return;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Qt counts 202 as success, so it has to be caught before the Location check, which would turn
    // it into NoLocationError.
    if (status.isValid() && status.toInt() == 202) {
        response.ready = false;
        bool ok = false;
        const int retryIn = reply->rawHeader("X-K7-Retry-In").trimmed().toInt(&ok);
        // "30" gives 30, while a missing header or text that is no number gives 0.
        response.retryIn = ok ? retryIn : 0;
        response.body = body;
        emit finished(response);
        return;
    }
    response.isHttps3 = reply->rawHeader("x-hv-protocol") == "https3";
    const QByteArray location = reply->rawHeader("Location").trimmed();
    // Location may be relative: "/a/b" is resolved against the scheme and host of the reply's own
    // URL.
    const QUrl url = location.isEmpty() ? QUrl() : reply->url().resolved(QUrl::fromEncoded(location));
    if (!url.isValid() || url.isEmpty()) {
        // Success with an empty address would send the download nowhere.
        response.error = NoLocationError;
        response.errorString = QStringLiteral("GetSignedDownloadUrl: answer without Location");
        emit finished(response);
        return;
    }
    response.url = url;
    emit finished(response);
}
