/*
 * Posts the description of a log upload as JSON and hands the answer's whole object to the
 * receiver as a variant map, without picking out fields. On an error the receiver gets an invalid
 * QVariant with the code and text.
 */
#include "Networking/MTServices/RegisterLogFile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

RegisterLogFile::RegisterLogFile(QNetworkAccessManager* manager, const QString& type, const QString& uuid,
                                 const QString& version, const QString& username,
                                 const std::map<QString, std::vector<QString>>& logTypes)
    : MTServiceRequest(manager, "RegisterLogFile")
{
    // Only the map's keys are sent, in ascending order; the string lists stay behind. Keys "net"
    // and "app" give ["app","net"], whatever their lists hold.
    QJsonArray types;
    for (const auto& entry : logTypes)
        types.append(entry.first);
    QJsonObject body{{QStringLiteral("type"), type},
                     {QStringLiteral("uuid"), uuid},
                     {QStringLiteral("version"), version},
                     {QStringLiteral("logTypes"), types}};
    // An empty name leaves the key out rather than sending an empty string.
    if (!username.isEmpty())
        body.insert(QStringLiteral("username"), username);
    initPOST(QStringLiteral("/v2/logFiles"), QJsonDocument(body).toJson(QJsonDocument::Indented));
}

void RegisterLogFile::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    if (reply->error() != QNetworkReply::NoError) {
        emit finished(QVariant(), reply->error(), reply->errorString());
        return;
    }
    emit finished(jsonObjectFromByteArray(body).toVariantMap(), 0, QString());
}
