#include "TransferRegistrationRoutes.h"

#include "JsonRouteAnswers.h"
#include "ServiceStandIn.h"


using jsonroute::answer;
using jsonroute::bodyOf;
using jsonroute::refuse;

void TransferRegistrationRoutes::install(ServiceStandIn& standIn)
{
    standIn.addRoute("POST", "/v2/transfers/", [this](const httplib::Request& request, httplib::Response& response) {
        handleTransfer(request, response);
    });
    standIn.addRoute("POST", "/v2/transfers/registerFiles",
                     [this](const httplib::Request& request, httplib::Response& response) {
                         handleFiles(request, response);
                     });
}

void TransferRegistrationRoutes::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_isS3 = false;
    m_transfers.clear();
}

void TransferRegistrationRoutes::setS3(bool isS3)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_isS3 = isS3;
}

QSet<QString> TransferRegistrationRoutes::registeredFiles(const QString& uniqueId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_transfers.value(uniqueId);
}

bool TransferRegistrationRoutes::isRegistered(const QString& uniqueId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_transfers.contains(uniqueId);
}

void TransferRegistrationRoutes::handleTransfer(const httplib::Request& request, httplib::Response& response)
{
    const QJsonObject body = bodyOf(request);
    const QString id = body.value(QStringLiteral("uniqueID")).toString();
    const QJsonValue files = body.value(QStringLiteral("files"));
    if (id.isEmpty() || body.value(QStringLiteral("sender")).toString().isEmpty() || !files.isObject()) {
        refuse(response, 400, QStringLiteral("uniqueID, sender and files are required"));
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_transfers.contains(id)) {
        refuse(response, 409, QStringLiteral("transfer registered already"));
        return;
    }
    QSet<QString>& held = m_transfers[id];
    for (const QString& key : files.toObject().keys())
        held.insert(key);
    answer(response, 201,
           QJsonObject{{QStringLiteral("_id"), QStringLiteral("transfer-") + QString::number(m_transfers.size())},
                       {QStringLiteral("uniqueID"), id},
                       {QStringLiteral("isS3"), m_isS3},
                       {QStringLiteral("filesRegistered"), held.size()}});
}

void TransferRegistrationRoutes::handleFiles(const httplib::Request& request, httplib::Response& response)
{
    const QJsonObject body = bodyOf(request);
    const QString id = body.value(QStringLiteral("uniqueID")).toString();
    const QJsonValue files = body.value(QStringLiteral("files"));
    if (id.isEmpty() || !files.isObject()) {
        refuse(response, 400, QStringLiteral("uniqueID and files are required"));
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_transfers.contains(id)) {
        refuse(response, 404, QStringLiteral("no such transfer"));
        return;
    }
    QSet<QString>& held = m_transfers[id];
    for (const QString& key : files.toObject().keys())
        held.insert(key);
    answer(response, 200, QJsonObject{{QStringLiteral("filesRegistered"), held.size()}});
}
