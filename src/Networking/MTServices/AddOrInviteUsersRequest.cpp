#include "Networking/MTServices/AddOrInviteUsersRequest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

AddOrInviteUsersRequest::AddOrInviteUsersRequest(MTServices* services, const QList<QVariant>& users,
                                                 OpType operation)
    : MTAuthenticatedServiceRequest(services, "AddOrInviteUsers")
{
    QString path;
    if (operation == Add)
        path = QStringLiteral("/users/me/roster");
    else if (operation == Invite)
        path = QStringLiteral("/invites");
    else
        return;

    QJsonArray items;
    for (const QVariant& user : users)
        items.append(QJsonObject{{QStringLiteral("email"), user.toString()}});
    const QJsonObject body{{QStringLiteral("items"), items}};
    initPOST(path, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

void AddOrInviteUsersRequest::handleRequestFinished(QNetworkReply* reply, const QByteArray&)
{
    emit usersRequestResponse(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                              reply->errorString());
}
