/*
 * Builds a body-less PUT whose path ends in the report's uuid, then turns the reply into a single
 * finished signal. A network error passes through with its Qt code and text.
 */
#include "Networking/MTServices/CompleteRegisterCrashReport.h"

#include "Networking/MTServices/MTRequestEncoding.h"

#include <QNetworkReply>

CompleteRegisterCrashReport::CompleteRegisterCrashReport(QNetworkAccessManager* manager, const QString& uuid)
    : MTServiceRequest(manager, "CompleteRegisterCrashReport")
{
    // The uuid comes from the crash database on disk: it stays one path segment.
    const QString segment = MTRequestEncoding::idSegment(uuid);
    // An empty segment means idSegment gave nothing usable for a path, so the constructor leaves
    // before initPUT.
    if (segment.isEmpty()) {
        qWarning() << "CompleteRegisterCrashReport::CompleteRegisterCrashReport refuses the report id" << uuid;
        return;
    }
    initPUT(QStringLiteral("/v2/crashReports/") + segment, QByteArray());
}

void CompleteRegisterCrashReport::handleRequestFinished(QNetworkReply* reply, const QByteArray&)
{
    if (reply->error() == QNetworkReply::NoError)
        emit finished(0, QString());
    else
        emit finished(reply->error(), reply->errorString());
}
