#include "MTServices.h"

#include "MTAuthenticatedServiceRequest.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

MTServices::MTServices(QNetworkAccessManager& manager, QObject* parent)
    : QObject(parent)
    , m_manager(manager)
{
}

MTServices::~MTServices()
{
    // Each abort completes its request at once and takes it out of the map.
    while (!m_running.empty()) {
        QNetworkReply* reply = m_running.begin()->first;
        if (reply->isRunning()) {
            reply->abort();
        } else {
            m_running.erase(m_running.begin());
        }
    }
}

void MTServices::start(MTAuthenticatedServiceRequest* request)
{
    MTServiceRequestBase* base = request;
    QNetworkReply* reply = base->execute(&m_manager);
    if (!reply)
        return;
    m_running.emplace(reply, request);
    connect(reply, &QNetworkReply::finished, this, &MTServices::handleQNetworkReplyFinished);
}

void MTServices::handleQNetworkReplyFinished()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    const auto entry = m_running.find(reply);
    if (!reply || entry == m_running.end())
        return;
    MTServiceRequestBase* request = entry->second.data();
    m_running.erase(entry);
    reply->deleteLater();
    if (!request)
        return;

    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    // Failures are written also for muted requests.
    request->logCompletion(reply, body, true);
    request->handleRequestFinished(reply, body);
    request->cleanFinished();
    request->deleteLater();
}
