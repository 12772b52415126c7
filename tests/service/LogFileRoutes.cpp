#include "LogFileRoutes.h"

#include "ServiceStandIn.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace {

const char* const jsonType = "application/json; charset=utf-8";

} // namespace

LogFileRoutes::LogFileRoutes(const QString& uploadBase)
    : m_uploadBase(uploadBase)
{
}

void LogFileRoutes::install(ServiceStandIn& standIn)
{
    standIn.addRoute("POST", "/v2/logFiles", [this](const httplib::Request& request, httplib::Response& response) {
        handleRegister(request, response);
    });
    standIn.addRoute("PUT", "/v2/logFiles/*", [](const httplib::Request&, httplib::Response& response) {
        response.status = 200;
        response.set_content("{}", jsonType);
    });
}

void LogFileRoutes::handleRegister(const httplib::Request& request, httplib::Response& response) const
{
    // Malformed JSON gives an empty object here, so it ends in the 400 below just like a missing
    // uuid.
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
    const QString uuid = body.value(QStringLiteral("uuid")).toString();
    if (uuid.isEmpty() || !body.value(QStringLiteral("logTypes")).isArray()) {
        response.status = 400;
        response.set_content(R"({"message": "uuid and logTypes expected"})", jsonType);
        return;
    }
    QJsonArray urls;
    for (const QJsonValue& type : body.value(QStringLiteral("logTypes")).toArray()) {
        const QString name = type.toString();
        // Encoding both parts keeps a '/' inside them from adding a path segment: the log type
        // "a/b" becomes "a%2Fb".
        const QString url = m_uploadBase + QStringLiteral("/logUploads/") + QUrl::toPercentEncoding(uuid)
            + QLatin1Char('/') + QUrl::toPercentEncoding(name);
        urls.append(QJsonObject{{name, url}});
    }
    response.status = 200;
    response.set_content(QJsonDocument(QJsonObject{{QStringLiteral("urlList"), urls}}).toJson().toStdString(), jsonType);
}
