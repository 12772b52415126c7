#pragma once

#include "Networking/MTServices/MTServiceRequestBase.h"

#include <QList>

class QSslError;

// A middle-tier request that needs no sign-in: sent on the manager it was given, completed by
// itself.
class SHIPWORKS_EXPORT MTServiceRequest : public MTServiceRequestBase {
    Q_OBJECT
public:
    Q_INVOKABLE void start();

protected:
    MTServiceRequest(QNetworkAccessManager* manager, const char* name);
    QNetworkAccessManager* manager() const { return m_manager; }

private slots:
    void handleQNetworkReplyFinished();
    void handleSslErrors(QNetworkReply* reply, const QList<QSslError>& errors);

private:
    QNetworkAccessManager* m_manager;
};
