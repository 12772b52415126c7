/*
 * Declares a PUT request whose outcome arrives through finished: code 0 with an empty text on
 * success, otherwise the QNetworkReply error and its text.
 */
#pragma once

#include "Networking/MTServices/MTServiceRequest.h"

#include <QString>

// Reports a crash report's upload as complete.
class SHIPWORKS_EXPORT CompleteRegisterCrashReport : public MTServiceRequest {
    Q_OBJECT
public:
    CompleteRegisterCrashReport(QNetworkAccessManager* manager, const QString& uuid);

signals:
    void finished(int i_error = 0, QString i_errorString = QString());

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
};
