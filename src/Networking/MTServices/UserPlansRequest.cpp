/*
 * Fetches the user's plans and reports them like the profile request: one QVariant, whose type
 * separates answer from failure.
 */
#include "Networking/MTServices/UserPlansRequest.h"

#include <QNetworkReply>

UserPlansRequest::UserPlansRequest(MTServices* services)
    : MTAuthenticatedServiceRequest(services, "UserPlans")
{
    initGET(QStringLiteral("/users/me/plans"));
}

void UserPlansRequest::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    // Which error occurred is not passed on.
    if (reply->error() != QNetworkReply::NoError) {
        emit finished(QStringLiteral("network error"));
        return;
    }
    emit finished(jsonObjectFromByteArray(body).toVariantMap());
}
