#pragma once

#include "utils/CallbackList.h"
#include "utils/shipworks_global.h"

#include <QString>
#include <QVariantMap>

class shipworks_env;
class shipworks_session;
class shipworks_session_config;
class CheckUpdateRequest;
class CreateHeadlessUpdateSubscription;

// The engine's front door: one process-wide object, made by create() with an environment name
// and the data folder before anything else of the engine.
class SHIPWORKS_EXPORT shipworks {
public:
    virtual ~shipworks();

    static shipworks* create(const QString& envName, const QString& dataLocation);
    static shipworks* instance();
    static QString UserAgent();
    // The client's flavour as the user agent names it: the program's token and the build suffix.
    static QString clientToken();

    virtual void fetchEnvironment() = 0;
    virtual shipworks_env* env() = 0;
    virtual bool isEnvironmentLoaded() = 0;
    virtual bool isEnvironmentFailed() = 0;
    virtual shipworks_session* createSession(shipworks_session_config* config) = 0;
    virtual CheckUpdateRequest* createCheckUpdateRequest() = 0;
    virtual CheckUpdateRequest* createHeadlessCheckUpdateRequest() = 0;
    virtual CreateHeadlessUpdateSubscription* createHeadlessUpdateSubscription(const QString& email) = 0;
    virtual bool isSoftwareUpdateDownloadRunning() = 0;
    virtual void downloadSoftwareUpdate(const QVariantMap& info) = 0;

    CallbackList<> environmentLoadedCallbacks;
    CallbackList<QString> softwareUpdateReadyCallbacks;
};
