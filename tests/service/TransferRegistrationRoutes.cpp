/*
 * Keeps transfers and their file keys in memory and answers registrations over HTTP from them. A
 * transfer has to be registered through handleTransfer() before handleFiles() adds keys to it;
 * both work on the same map, keyed by the uniqueID sent. Requests are counted in a map of their
 * own, so repeats show up without changing the transfer. One mutex guards the maps and the S3
 * setting between the route handlers and the accessors; it is not recursive, so code that holds it
 * must use the maps directly and not call the accessors.
 */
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
    standIn.addRoute("GET", "/stand-in/registrations",
                     [this](const httplib::Request&, httplib::Response& response) { handleCounts(response); });
}

void TransferRegistrationRoutes::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_isS3 = false;
    m_transfers.clear();
    // With the map empty, the numbering of transfer ids starts over at "transfer-1".
    m_requests.clear();
}

void TransferRegistrationRoutes::setS3(bool isS3)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_isS3 = isS3;
}

QSet<QString> TransferRegistrationRoutes::registeredFiles(const QString& uniqueId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An unknown id gives an empty set: value() returns a default Held and, unlike operator[],
    // inserts nothing.
    return m_transfers.value(uniqueId).files;
}

bool TransferRegistrationRoutes::isRegistered(const QString& uniqueId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_transfers.contains(uniqueId);
}

int TransferRegistrationRoutes::registrationRequests(const QString& uniqueId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.value(uniqueId);
}

void TransferRegistrationRoutes::handleCounts(httplib::Response& response) const
{
    QJsonObject counts;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_requests.cbegin(); it != m_requests.cend(); ++it) {
        counts.insert(it.key(), QJsonObject{{QStringLiteral("requests"), it.value()},
                                            {QStringLiteral("files"), m_transfers.value(it.key()).files.size()}});
    }
    answer(response, 200, counts);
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
    // Counted after the checks above, so a request refused with 400 does not count, while one
    // answered 409 does.
    ++m_requests[id];
    // Has to be asked before the next line, because operator[] inserts the transfer when it is not
    // there.
    const bool repeated = m_transfers.contains(id);
    Held& held = m_transfers[id];
    if (!repeated) {
        // The new entry is already part of the size, so the first transfer becomes "transfer-1"
        // and the second "transfer-2".
        held.id = QStringLiteral("transfer-") + QString::number(m_transfers.size());
        // Fixed at registration: a later setS3() affects new transfers only, and a repeat still
        // reports this value.
        held.isS3 = m_isS3;
        for (const QString& key : files.toObject().keys())
            held.files.insert(key);
    }
    QJsonObject registration{{QStringLiteral("_id"), held.id},
                             {QStringLiteral("uniqueID"), id},
                             {QStringLiteral("isS3"), held.isS3},
                             {QStringLiteral("filesRegistered"), held.files.size()}};
    if (!repeated) {
        answer(response, 201, registration);
        return;
    }
    // A service that keeps its registrations: the refusal says what it holds.
    registration.insert(QStringLiteral("error"),
                        QJsonObject{{QStringLiteral("message"), QStringLiteral("transfer registered already")}});
    // The files of a repeat are not added: after a first request with a and b, a repeat with c
    // still reports 2.
    answer(response, 409, registration);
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
    // Checked first, since operator[] below would otherwise create the transfer.
    if (!m_transfers.contains(id)) {
        refuse(response, 404, QStringLiteral("no such transfer"));
        return;
    }
    QSet<QString>& held = m_transfers[id].files;
    for (const QString& key : files.toObject().keys())
        held.insert(key);
    // The total held, not the size of this block: with a and b held, a block of b and c answers 3.
    answer(response, 200, QJsonObject{{QStringLiteral("filesRegistered"), held.size()}});
}
