#pragma once

#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include <QString>

class LoggedInUserInterface;

// Changes the signed-in user's password; a successful change is also stored in the user. One
// that went out and got no answer in time may have been made: the user then holds the new
// password and, as previous ones, those it held before and the one given as current.
class SHIPWORKS_EXPORT ChangeUserPassword : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    // The user is not owned and must outlive the request.
    ChangeUserPassword(MTServices* services, LoggedInUserInterface* user, const QString& currentPassword,
                       const QString& newPassword);

signals:
    // HTTP status (0 when none) and the reply's error text; for a refusal whose answer gives a
    // reason ({"error": {"message": ...}}), that reason.
    void finished(int status, QString err);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;

private:
    LoggedInUserInterface* m_user;
};
