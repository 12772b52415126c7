#pragma once

#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include <QMap>
#include <QString>
#include <QVariant>

// The family of K7 platform requests relayed by the middle tier: one result signal and one
// reading of the answer for all of them.
class SHIPWORKS_EXPORT K7Request : public MTAuthenticatedServiceRequest {
    Q_OBJECT
public:
    // The "x-k7-agency" header; sent also when the agency is empty.
    static QMap<QString, QVariant> agencyHeader(const QString& agencyId);

signals:
    // The answer as a map, or {"error": code, "errorString": text} on a failed reply.
    void finished(QVariant result);

protected:
    K7Request(MTServices* services, const char* name);

    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;

    // "?page=P&size=S&q=TEXT" with the search text as one query value.
    static QString listQuery(int page, int size, const QString& searchText);
};
