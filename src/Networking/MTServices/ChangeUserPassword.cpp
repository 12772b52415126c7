#include "Networking/MTServices/ChangeUserPassword.h"

#include "LoggedInUserInterface.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

ChangeUserPassword::ChangeUserPassword(MTServices* services, LoggedInUserInterface* user,
                                       const QString& currentPassword, const QString& newPassword)
    : MTAuthenticatedServiceRequest(services, "ChangeUserPassword")
    , m_user(user)
{
    const QJsonObject body{{QStringLiteral("currentPassword"), currentPassword},
                           {QStringLiteral("newPassword"), newPassword}};
    initPUT(QStringLiteral("/user/me"), QJsonDocument(body).toJson(QJsonDocument::Compact));
}

void ChangeUserPassword::handleRequestFinished(QNetworkReply* reply, const QByteArray&)
{
    if (reply->error() == QNetworkReply::NoError && m_user) {
        const QString newPassword
            = jsonObjectFromByteArray(getSentData()).value(QStringLiteral("newPassword")).toString();
        m_user->setPassword(newPassword);
        m_user->passwordChangedCallbacks.fire();
    }
    emit finished(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->errorString());
}
