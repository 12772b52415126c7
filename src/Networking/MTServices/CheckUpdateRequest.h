#pragma once

#include "Networking/MTServices/MTServiceRequest.h"

#include <QJsonObject>
#include <QString>
#include <QVariantMap>

// Asks the build's own middle tier for a newer build of this branch. Reports 202 with the
// offered version and the answer, 304 with "no updates", or the network error's code.
class SHIPWORKS_EXPORT CheckUpdateRequest : public MTServiceRequest {
    Q_OBJECT
public:
    CheckUpdateRequest(QNetworkAccessManager* manager, bool headless);

    // 32 hex digits are an MD5, 64 a SHA-256 of the whole package.
    static bool isPackageChecksum(const QString& text);

signals:
    // Both are emitted every time, this one first.
    void finished(int status, QString mes);
    void finished(int status, QVariantMap data);

protected:
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override;
    bool prepareUpdateDownload(const QJsonObject& answer);

private:
    bool cameFromBuildMiddleTier(QNetworkReply* reply) const;
    void reportError(int code, const QString& text);
};
