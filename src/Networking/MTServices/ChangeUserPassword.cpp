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
    // Answered, the change holds. Without an answer it may or may not have been made: the new
    // password is kept with the one given as current, and the next sign-in settles which holds.
    // A refusal leaves what was kept as it was.
    const bool answered = reply->error() == QNetworkReply::NoError;
    if ((answered || answerLost(reply)) && m_user) {
        const QJsonObject sent = jsonObjectFromByteArray(getSentData());
        m_user->setPassword(sent.value(QStringLiteral("newPassword")).toString());
        m_user->setPreviousPassword(answered ? QString() : sent.value(QStringLiteral("currentPassword")).toString());
        m_user->passwordChangedCallbacks.fire();
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A refusal says why in the service's own words (a wrong current password, say).
    const QString text = refusalText(reply, body);
    emit finished(status, text);
}
