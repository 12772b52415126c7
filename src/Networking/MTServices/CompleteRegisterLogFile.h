/*
 * Declares a PUT request that names both an upload id and a log type; finished carries 0 on
 * success or the reply's network error.
 */
#pragma once

#include "Networking/MTServices/MTServiceRequest.h"

#include <QString>

// Reports one log type's upload as complete.
class SHIPWORKS_EXPORT CompleteRegisterLogFile : public MTServiceRequest {
    Q_OBJECT
public:
    CompleteRegisterLogFile(QNetworkAccessManager* manager, const QString& uuid, const QString& logType);

signals:
    void finished(int i_error = 0, QString i_errorString = QString());

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
