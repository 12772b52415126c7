#pragma once

#include "shipworks.h"
#include "shipworks_global.h"

#include <QObject>
#include <QString>

#include <memory>

class QNetworkAccessManager;

// The one implementation of the engine's front door.
class SHIPWORKS_EXPORT shipworks_impl : public QObject, public shipworks {
    Q_OBJECT
public:
    shipworks_impl(const QString& envName, const QString& dataLocation);
    ~shipworks_impl() override;

    void fetchEnvironment() override;
    shipworks_env* env() override;
    bool isEnvironmentLoaded() override;
    bool isEnvironmentFailed() override;
    shipworks_session* createSession(shipworks_session_config* config) override;
    CheckUpdateRequest* createCheckUpdateRequest() override;
    CheckUpdateRequest* createHeadlessCheckUpdateRequest() override;
    CreateHeadlessUpdateSubscription* createHeadlessUpdateSubscription(const QString& email) override;
    bool isSoftwareUpdateDownloadRunning() override;
    void downloadSoftwareUpdate(const QVariantMap& info) override;

    // Shared by the engine's own requests and by every session it creates.
    QNetworkAccessManager* networkManager() const;
    QString dataLocation() const;

private:
    // Declared first so that it is destroyed last: sessions' requests may still hold it.
    std::unique_ptr<QNetworkAccessManager> m_manager;
    const QString m_dataLocation;
    std::unique_ptr<shipworks_env> m_env;
    bool m_loaded = false;
    bool m_failed = false;
};
