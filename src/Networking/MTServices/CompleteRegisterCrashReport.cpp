#include "CompleteRegisterCrashReport.h"

#include "MTRequestEncoding.h"

#include <QNetworkReply>

CompleteRegisterCrashReport::CompleteRegisterCrashReport(QNetworkAccessManager* manager, const QString& uuid)
    : MTServiceRequest(manager, "CompleteRegisterCrashReport")
{
    // The uuid comes from the crash database on disk: it stays one path segment. "." and ".."
    // would still name another resource, so such a request is never sent.
    if (uuid.isEmpty() || uuid == QLatin1String(".") || uuid == QLatin1String("..")) {
        qWarning() << "CompleteRegisterCrashReport::CompleteRegisterCrashReport refuses the report id" << uuid;
        return;
    }
    initPUT(QStringLiteral("/v2/crashReports/") + MTRequestEncoding::pathSegment(uuid), QByteArray());
}

void CompleteRegisterCrashReport::handleRequestFinished(QNetworkReply* reply, const QByteArray&)
{
    if (reply->error() == QNetworkReply::NoError)
        emit finished(0, QString());
    else
        emit finished(reply->error(), reply->errorString());
}
