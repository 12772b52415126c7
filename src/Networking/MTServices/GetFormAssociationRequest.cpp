#include "GetFormAssociationRequest.h"

#include <QJsonObject>
#include <QNetworkReply>
#include <QUrl>

GetFormAssociationRequest::GetFormAssociationRequest(MTServices* services, const QString& associationId)
    : MTAuthenticatedServiceRequest(services, "GetFormAssociation")
{
    // The id comes from a peer: one query value whatever it holds.
    initGET(QStringLiteral("/associations/instance/getConversionFileData?associationId=")
            + QString::fromLatin1(QUrl::toPercentEncoding(associationId)));
}

void GetFormAssociationRequest::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    if (reply->error() != QNetworkReply::NoError) {
        emit finished(QVariant());
        return;
    }
    emit finished(jsonObjectFromByteArray(body).toVariantMap());
}
