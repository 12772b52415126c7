#pragma once

#include "Networking/MTServices/MTServiceRequest.h"

#include <QString>
#include <QUrl>

// Announces a crash report; the answer names where to upload it.
class SHIPWORKS_EXPORT RegisterCrashReport : public MTServiceRequest {
    Q_OBJECT
public:
    RegisterCrashReport(QNetworkAccessManager* manager, const QString& uuid, const QString& version,
                        const QString& description, const QString& userName);

signals:
    void finished(QUrl url, int error, QString errorString);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
