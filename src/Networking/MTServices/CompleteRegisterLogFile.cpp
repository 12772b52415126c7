/*
 * Sends a PUT for one upload id with the log type in a small JSON body, and reports the reply
 * through finished. The id goes into the path and the log type only into the body, so just the id
 * has to pass idSegment.
 */
#include "Networking/MTServices/CompleteRegisterLogFile.h"

#include "Networking/MTServices/MTRequestEncoding.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

CompleteRegisterLogFile::CompleteRegisterLogFile(QNetworkAccessManager* manager, const QString& uuid,
                                                 const QString& logType)
    : MTServiceRequest(manager, "CompleteRegisterLogFile")
{
    // The uuid may come from the caller: it stays one path segment.
    const QString segment = MTRequestEncoding::idSegment(uuid);
    // Leaving here skips initPUT, so no path is built without an id.
    if (segment.isEmpty()) {
        qWarning() << "CompleteRegisterLogFile::CompleteRegisterLogFile refuses the upload id" << uuid;
        return;
    }
    const QJsonObject body{{QStringLiteral("logType"), logType}};
    initPUT(QStringLiteral("/v2/logFiles/") + segment,
            QJsonDocument(body).toJson(QJsonDocument::Indented));
}

void CompleteRegisterLogFile::handleRequestFinished(QNetworkReply* reply, const QByteArray&)
{
    if (reply->error() == QNetworkReply::NoError)
        emit finished(0, QString());
    else
        emit finished(reply->error(), reply->errorString());
}
