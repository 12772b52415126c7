#pragma once

// JSON answers of the middle-tier route groups: an object with its status, a refusal in the
// middle tier's {"error": {"message"}} form, and the request's body as an object.

#include <httplib.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace jsonroute {

inline void answer(httplib::Response& response, int status, const QJsonObject& body)
{
    response.status = status;
    response.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(),
                         "application/json; charset=utf-8");
}

inline void refuse(httplib::Response& response, int status, const QString& message)
{
    answer(response, status, QJsonObject{{QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), message}}}});
}

inline QJsonObject bodyOf(const httplib::Request& request)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
}

} // namespace jsonroute
