#pragma once

#include "shipworks_global.h"

#include <QObject>
#include <QPointer>

#include <map>

class QNetworkAccessManager;
class QNetworkReply;
class MTAuthenticatedServiceRequest;

// The session's middle-tier client. For now it only sends authenticated requests on the shared
// manager and completes them like plain ones; sign-in, the parking of requests answered 401
// and the request factories come with the sign-in client.
class SHIPWORKS_EXPORT MTServices : public QObject {
    Q_OBJECT
public:
    explicit MTServices(QNetworkAccessManager& manager, QObject* parent = nullptr);
    ~MTServices() override;

private slots:
    void handleQNetworkReplyFinished();

private:
    friend class MTAuthenticatedServiceRequest;

    void start(MTAuthenticatedServiceRequest* request);

    QNetworkAccessManager& m_manager;
    std::map<QNetworkReply*, QPointer<MTAuthenticatedServiceRequest>> m_running;
};
