#include "Networking/MTServices/RegisterNewTransfer.h"

#include "Networking/MTServices/K7Request.h"
#include "utils/QtJson.h"

#include <QNetworkReply>

RegisterNewTransfer::RegisterNewTransfer(MTServices* services, const Request& request)
    : MTAuthenticatedServiceRequest(services, "RegisterNewTransfer")
{
    initPOST(QStringLiteral("/v2/transfers/"), QtJson::serialize(request.body), K7Request::agencyHeader(request.k7AgencyId));
}

void RegisterNewTransfer::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    if (reply->error() != QNetworkReply::NoError) {
        emit finished(QVariant(), reply->error(), reply->errorString());
        return;
    }
    emit finished(jsonObjectFromByteArray(body).toVariantMap(), 0, QString());
}
