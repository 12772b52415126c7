/*
 * Gets the configuration object and emits finished once per handled reply, with an empty object
 * standing in for a network failure.
 */
#include "Networking/MTServices/FetchEnvironmentRequest.h"

#include <QNetworkReply>

FetchEnvironmentRequest::FetchEnvironmentRequest(QNetworkAccessManager* manager)
    : MTServiceRequest(manager, "Config")
{
    initGET(QStringLiteral("/config"));
}

void FetchEnvironmentRequest::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    emit finished(reply->error() == QNetworkReply::NoError ? jsonObjectFromByteArray(body) : QJsonObject());
}
