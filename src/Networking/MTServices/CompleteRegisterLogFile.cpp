#include "CompleteRegisterLogFile.h"

#include "MTRequestEncoding.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

CompleteRegisterLogFile::CompleteRegisterLogFile(QNetworkAccessManager* manager, const QString& uuid,
                                                 const QString& logType)
    : MTServiceRequest(manager, "CompleteRegisterLogFile")
{
    // The uuid may come from the caller: it stays one path segment, and "." or ".." (which would
    // still name another resource) is never sent.
    if (uuid.isEmpty() || uuid == QLatin1String(".") || uuid == QLatin1String("..")) {
        qWarning() << "CompleteRegisterLogFile::CompleteRegisterLogFile refuses the upload id" << uuid;
        return;
    }
    const QJsonObject body{{QStringLiteral("logType"), logType}};
    initPUT(QStringLiteral("/v2/logFiles/") + MTRequestEncoding::pathSegment(uuid),
            QJsonDocument(body).toJson(QJsonDocument::Indented));
}

void CompleteRegisterLogFile::handleRequestFinished(QNetworkReply* reply, const QByteArray&)
{
    if (reply->error() == QNetworkReply::NoError)
        emit finished(0, QString());
    else
        emit finished(reply->error(), reply->errorString());
}
