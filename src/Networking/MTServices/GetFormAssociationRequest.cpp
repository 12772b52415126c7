/*
 * Looks up the form data of one association id and passes the answer's JSON object on as a map.
 */
#include "Networking/MTServices/GetFormAssociationRequest.h"

#include "Networking/MTServices/MTRequestEncoding.h"

#include <QJsonObject>
#include <QNetworkReply>

GetFormAssociationRequest::GetFormAssociationRequest(MTServices* services, const QString& associationId)
    : MTAuthenticatedServiceRequest(services, "GetFormAssociation")
{
    // The id comes from a peer: one query value whatever it holds.
    initGET(QStringLiteral("/associations/instance/getConversionFileData?associationId=")
            + MTRequestEncoding::queryValue(associationId));
}

void GetFormAssociationRequest::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    if (reply->error() != QNetworkReply::NoError) {
        // An invalid QVariant marks failure; a successful answer without fields still gives a
        // valid, empty map, so receivers should test isValid().
        emit finished(QVariant());
        return;
    }
    emit finished(jsonObjectFromByteArray(body).toVariantMap());
}
