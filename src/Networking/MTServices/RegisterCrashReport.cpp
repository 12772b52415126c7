/*
 * Posts a crash report's metadata as compact JSON and passes on the "url" string of the answer. A
 * network or HTTP error is reported with an empty address instead, and the body is then not
 * parsed.
 */
#include "Networking/MTServices/RegisterCrashReport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

RegisterCrashReport::RegisterCrashReport(QNetworkAccessManager* manager, const QString& uuid, const QString& version,
                                         const QString& description, const QString& userName)
    : MTServiceRequest(manager, "RegisterCrashReport")
{
    QJsonObject body{{QStringLiteral("uuid"), uuid}, {QStringLiteral("version"), version}};
    // The text goes as Base64 of its UTF-8 bytes, so "é" is sent as "w6k=". When empty, the key is
    // left out altogether.
    if (!description.isEmpty())
        body.insert(QStringLiteral("description"), QString::fromLatin1(description.toUtf8().toBase64()));
    if (!userName.isEmpty())
        body.insert(QStringLiteral("userName"), userName);
    initPOST(QStringLiteral("/v2/crashReports"), QJsonDocument(body).toJson(QJsonDocument::Compact));
}

void RegisterCrashReport::handleRequestFinished(QNetworkReply* reply, const QByteArray& body)
{
    if (reply->error() != QNetworkReply::NoError) {
        emit finished(QUrl(), reply->error(), reply->errorString());
        return;
    }
    const QString url = jsonObjectFromByteArray(body).value(QStringLiteral("url")).toString();
    // Tolerant parsing lets QUrl correct small encoding slips, such as a bare space.
    emit finished(QUrl(url, QUrl::TolerantMode), 0, QString());
}
