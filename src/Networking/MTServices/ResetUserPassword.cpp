/*
 * Posts the user id and passes on status, error text and answer together, with no separate path
 * for failures.
 */
#include "Networking/MTServices/ResetUserPassword.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

ResetUserPassword::ResetUserPassword(MTServices* services, const QString& userId)
    : MTAuthenticatedServiceRequest(services, "ResetPassword")
{
    const QJsonObject body{{QStringLiteral("userId"), userId}};
    initPOST(QStringLiteral("/resetpassword/mail"), QJsonDocument(body).toJson(QJsonDocument::Compact));
}

void ResetUserPassword::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    // Receivers should judge by the status: errorString can hold a text even when no error
    // occurred.
    emit finished(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->errorString(),
                  jsonObjectFromByteArray(body).toVariantMap());
}
