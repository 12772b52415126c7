#pragma once

#include "Networking/MTServices/MTServiceRequest.h"

#include <QVariant>

// GET /login/sources: the sign-in sources, kept process-wide for the middle-tier client.
class SHIPWORKS_EXPORT AuthSourcesListRequest : public MTServiceRequest {
    Q_OBJECT
public:
    explicit AuthSourcesListRequest(QNetworkAccessManager* manager);

    // The last answer as converted from JSON; invalid before the first and after a failed one.
    static QVariant sources();

signals:
    void finished(QVariant result);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
