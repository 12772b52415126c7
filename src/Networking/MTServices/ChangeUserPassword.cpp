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

void ChangeUserPassword::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    // Without an answer the change may have been made. The new password is kept then too: a
    // change that went out is more likely made than not (the service was slow, not absent), and
    // should it not have been, the previous password, which the user has long known, still
    // signs in by hand.
    if ((reply->error() == QNetworkReply::NoError || answerLost(reply)) && m_user) {
        const QString newPassword
            = jsonObjectFromByteArray(getSentData()).value(QStringLiteral("newPassword")).toString();
        m_user->setPassword(newPassword);
        m_user->passwordChangedCallbacks.fire();
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QString text = reply->errorString();
    // A refusal says why in the service's own words (a wrong current password, say).
    if (status >= 400) {
        const QString reason = jsonObjectFromByteArray(body)
                                   .value(QStringLiteral("error")).toObject()
                                   .value(QStringLiteral("message")).toString();
        if (!reason.trimmed().isEmpty())
            text = reason;
    }
    emit finished(status, text);
}
