#pragma once

#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include <QString>
#include <QVariantMap>

// Asks the middle tier to mail a password reset to the user.
class SHIPWORKS_EXPORT ResetUserPassword : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    ResetUserPassword(MTServices* services, const QString& userId);

signals:
    // HTTP status (0 when none), the reply's error text and the answer as a map.
    void finished(int status, QString err, QVariantMap answer);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
