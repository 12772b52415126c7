/*
 * Fetches the first page of incoming transfers, at most as long as the size asked for, sorted by
 * the server through the query.
 */
#include "Networking/MTServices/IncomingTransfersRequest.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkReply>

IncomingTransfersRequest::IncomingTransfersRequest(MTServices* services, int size)
    : MTAuthenticatedServiceRequest(services, "IncomingTransfers")
{
    noLog(true);
    initGET(QStringLiteral("/transfers/incoming?size=") + QString::number(size)
            + QStringLiteral("&page=1&sort=started&order=desc"));
}

void IncomingTransfersRequest::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    if (reply->error() != QNetworkReply::NoError) {
        emit finished(false, QVariantList());
        return;
    }
    // A "transfers" value that is no array also becomes an empty list, with ok still true.
    emit finished(true, jsonObjectFromByteArray(body).value(QStringLiteral("transfers")).toArray().toVariantList());
}
