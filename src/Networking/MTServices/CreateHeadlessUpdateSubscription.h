#pragma once

#include "Networking/MTServices/MTServiceRequest.h"

#include <QString>

// Registers an e-mail address for update notices of the headless build.
class SHIPWORKS_AUTOTEST_EXPORT CreateHeadlessUpdateSubscription : public MTServiceRequest {
    Q_OBJECT
public:
    CreateHeadlessUpdateSubscription(QNetworkAccessManager* manager, const QString& email);

signals:
    void finished(bool ok);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
