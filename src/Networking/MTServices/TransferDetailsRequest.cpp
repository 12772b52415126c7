#include "TransferDetailsRequest.h"

#include "MTRequestEncoding.h"

#include <QJsonObject>
#include <QNetworkReply>

TransferDetailsRequest::TransferDetailsRequest(MTServices* services, const QString& transferId, int filesNumber)
    : MTAuthenticatedServiceRequest(services, "TransferDetails")
{
    // The id comes from the middle tier's list: one path segment whatever it holds. Dots are
    // never encoded on the wire, so an id that would read as this folder or its parent, like an
    // empty one, leaves the request without a path: it is never sent.
    if (transferId.isEmpty() || transferId == QLatin1String(".") || transferId == QLatin1String(".."))
        return;
    initGET(QStringLiteral("/transfers/") + MTRequestEncoding::pathSegment(transferId)
            + QStringLiteral("?filesNumber=") + QString::number(filesNumber) + QStringLiteral("&filesPage=1"));
}

void TransferDetailsRequest::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    if (reply->error() != QNetworkReply::NoError) {
        emit finished(false, QVariantMap());
        return;
    }
    emit finished(true, jsonObjectFromByteArray(body).value(QStringLiteral("transfer")).toObject().toVariantMap());
}
