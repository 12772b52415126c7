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
    // password goes before every one kept so far, and before the one given as current, since the
    // service may still hold any of them; the next sign-in settles which. A refusal leaves what
    // was kept as it was: it may have been refused for the new password alone.
    const bool answered = reply->error() == QNetworkReply::NoError;
    if ((answered || answerLost(reply)) && m_user) {
        const QJsonObject sent = jsonObjectFromByteArray(getSentData());
        const QString wanted = sent.value(QStringLiteral("newPassword")).toString();
        QStringList previous;
        if (!answered) {
            previous = m_user->passwordsToTry() << sent.value(QStringLiteral("currentPassword")).toString();
            previous.removeAll(QString());
            previous.removeAll(wanted);
            previous.removeDuplicates();
        }
        m_user->setPassword(wanted);
        m_user->setPreviousPasswords(previous);
        m_user->passwordChangedCallbacks.fire();
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A refusal says why in the service's own words (a wrong current password, say).
    const QString text = refusalText(reply, body);
    emit finished(status, text);
}
