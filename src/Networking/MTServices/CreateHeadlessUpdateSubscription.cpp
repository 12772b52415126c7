/*
 * Posts an e-mail address as a compact JSON object and reduces the reply to a yes or no. The
 * answer's body is not read, so true means only that the reply carried no network error.
 */
#include "Networking/MTServices/CreateHeadlessUpdateSubscription.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

CreateHeadlessUpdateSubscription::CreateHeadlessUpdateSubscription(QNetworkAccessManager* manager,
                                                                   const QString& email)
    : MTServiceRequest(manager, "UpdateSubscription")
{
    const QJsonObject body{{QStringLiteral("email"), email}};
    initPOST(QStringLiteral("/headless/createUpdateSubscription"), QJsonDocument(body).toJson(QJsonDocument::Compact));
}

void CreateHeadlessUpdateSubscription::handleRequestFinished(QNetworkReply* reply, const QByteArray&)
{
    emit finished(reply->error() == QNetworkReply::NoError);
}
