#pragma once

#include "utils/shipworks_global.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;
class QSslError;

// One look-up of the client's position at a geolocation service. The callback gets
// (latitude, longitude), +infinity for what is unknown; the object then deletes itself.
class SHIPWORKS_AUTOTEST_EXPORT GeoLocation : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(double latitude, double longitude)>;

    GeoLocation(QNetworkAccessManager* manager, const QString& url, Callback callback);
    ~GeoLocation() override;

private slots:
    void requestFinished();
    void handleSslErrors(QNetworkReply* reply, const QList<QSslError>& errors);

private:
    void report(double latitude, double longitude);

    Callback m_callback;
    QPointer<QNetworkReply> m_reply;
};
