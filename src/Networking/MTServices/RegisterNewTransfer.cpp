#include "Networking/MTServices/RegisterNewTransfer.h"

#include "Networking/MTServices/K7Request.h"
#include "utils/QtJson.h"

#include <QNetworkReply>

RegisterNewTransfer::RegisterNewTransfer(MTServices* services, const Request& request)
    : MTAuthenticatedServiceRequest(services, "RegisterNewTransfer")
{
    initPOST(QStringLiteral("/v2/transfers/"), QtJson::serialize(request.body), K7Request::agencyHeader(request.k7AgencyId));
    // A repeat is refused with 409 and what the service holds, which Upload takes as registered.
    markSafeToRepeat();
}

void RegisterNewTransfer::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    if (reply->error() != QNetworkReply::NoError) {
        // A refusal because the transfer is registered already may say what the service holds.
        const QVariant held = reply->error() == QNetworkReply::ContentConflictError
                                  ? QVariant(jsonObjectFromByteArray(body).toVariantMap())
                                  : QVariant();
        emit finished(held, reply->error(), refusalText(reply, body), sentUnanswered(reply));
        return;
    }
    emit finished(jsonObjectFromByteArray(body).toVariantMap(), 0, QString(), sentUnanswered(reply));
}
