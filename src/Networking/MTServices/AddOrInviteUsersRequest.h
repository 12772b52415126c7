#pragma once

#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include <QList>
#include <QString>
#include <QVariant>

// Adds e-mail addresses to the user's roster, or invites them to the service.
class SHIPWORKS_EXPORT AddOrInviteUsersRequest : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    enum OpType { Add = 0, Invite = 1 };

    // Any other operation leaves the request without a path: it is never sent and ends with an
    // error. So does a list with an entry that is not an e-mail address (a map, an empty text):
    // started, it ends with the error naming that entry and status 0, and nobody is posted.
    AddOrInviteUsersRequest(MTServices* services, const QList<QVariant>& users, OpType operation);

signals:
    // HTTP status (0 when none) and the reply's error text.
    void usersRequestResponse(int status, QString err);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
