#pragma once

#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include <QMap>
#include <QString>
#include <QStringList>

// Asks the middle tier to mail the recipients of a new transfer. Fire and forget: it reports
// nothing, only a failure reaches the log.
class SHIPWORKS_EXPORT NewTransferRequest : public MTAuthenticatedServiceRequest {
public:
    NewTransferRequest(MTServices* services, const QString& uuid, const QString& firstName, const QString& lastName,
                       const QString& sender, const QStringList& recipients, const QMap<QString, qint64>& files);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
