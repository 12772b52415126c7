/*
 * Fetches the user's profile and reports map or error text through one QVariant, so receivers tell
 * them apart by its type.
 */
#include "Networking/MTServices/UserInfoRequest.h"

#include <QNetworkReply>

UserInfoRequest::UserInfoRequest(MTServices* services)
    : MTAuthenticatedServiceRequest(services, "UserInfo")
{
    initGET(QStringLiteral("/users/me"));
}

void UserInfoRequest::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    // The reply's own error is dropped for a fixed text.
    if (reply->error() != QNetworkReply::NoError) {
        emit finished(QStringLiteral("network error"));
        return;
    }
    emit finished(jsonObjectFromByteArray(body).toVariantMap());
}
