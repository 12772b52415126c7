/*
 * Fetches one transfer by its id and hands out the "transfer" object of the answer.
 */
#include "Networking/MTServices/TransferDetailsRequest.h"

#include "Networking/MTServices/MTRequestEncoding.h"

#include <QJsonObject>
#include <QNetworkReply>

TransferDetailsRequest::TransferDetailsRequest(MTServices* services, const QString& transferId, int filesNumber)
    : MTAuthenticatedServiceRequest(services, "TransferDetails")
{
    // The id comes from the middle tier's list: one path segment whatever it holds.
    const QString segment = MTRequestEncoding::idSegment(transferId);
    if (segment.isEmpty())
        return;
    // Segment "abc" with 50 files gives "/transfers/abc?filesNumber=50&filesPage=1".
    initGET(QStringLiteral("/transfers/") + segment
            + QStringLiteral("?filesNumber=") + QString::number(filesNumber) + QStringLiteral("&filesPage=1"));
}

void TransferDetailsRequest::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    if (reply->error() != QNetworkReply::NoError) {
        emit finished(false, QVariantMap());
        return;
    }
    // ok reflects the reply only: an answer without a "transfer" object still gives true, with an
    // empty map, so receivers need to check the map as well.
    emit finished(true, jsonObjectFromByteArray(body).value(QStringLiteral("transfer")).toObject().toVariantMap());
}
