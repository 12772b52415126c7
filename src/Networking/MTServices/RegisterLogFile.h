#pragma once

#include "Networking/MTServices/MTServiceRequest.h"

#include <QString>
#include <QVariant>

#include <map>
#include <vector>

// Announces an upload of log files; the answer names one upload URL per log type.
class SHIPWORKS_EXPORT RegisterLogFile : public MTServiceRequest {
    Q_OBJECT
public:
    RegisterLogFile(QNetworkAccessManager* manager, const QString& type, const QString& uuid, const QString& version,
                    const QString& username, const std::map<QString, std::vector<QString>>& logTypes);

signals:
    // The answer as a map with 0 and an empty text, or an invalid value with the reply's error.
    void finished(QVariant result, int i_error, QString i_errorString);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
