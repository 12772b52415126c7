#include "shipworks_impl.h"

#include "shipworks_env.h"

#include <QNetworkAccessManager>

#include <atomic>

namespace {
std::atomic<shipworks_impl*> s_engine{nullptr};
}

shipworks* shipworks::create(const QString& envName, const QString& dataLocation)
{
    auto* engine = new shipworks_impl(envName, dataLocation);
    s_engine = engine;
    return engine;
}

shipworks* shipworks::instance()
{
    return s_engine;
}

shipworks_impl::shipworks_impl(const QString& envName, const QString& dataLocation)
    : m_manager(new QNetworkAccessManager())
    , m_dataLocation(dataLocation)
    , m_env(new shipworks_env(envName, dataLocation))
{
}

shipworks_impl::~shipworks_impl()
{
    shipworks_impl* self = this;
    s_engine.compare_exchange_strong(self, nullptr);
}

void shipworks_impl::fetchEnvironment()
{
    // The middle-tier client brings the /config fetch.
}

shipworks_env* shipworks_impl::env()
{
    return m_env.get();
}

bool shipworks_impl::isEnvironmentLoaded()
{
    return m_loaded;
}

bool shipworks_impl::isEnvironmentFailed()
{
    return m_failed;
}

shipworks_session* shipworks_impl::createSession(shipworks_session_config*)
{
    // The middle-tier client brings the session.
    return nullptr;
}

CheckUpdateRequest* shipworks_impl::createCheckUpdateRequest()
{
    // The middle-tier client brings the update check.
    return nullptr;
}

CheckUpdateRequest* shipworks_impl::createHeadlessCheckUpdateRequest()
{
    // The middle-tier client brings the update check.
    return nullptr;
}

CreateHeadlessUpdateSubscription* shipworks_impl::createHeadlessUpdateSubscription(const QString&)
{
    // The middle-tier client brings the update subscription.
    return nullptr;
}

bool shipworks_impl::isSoftwareUpdateDownloadRunning()
{
    // The middle-tier client brings the update download.
    return false;
}

void shipworks_impl::downloadSoftwareUpdate(const QVariantMap&)
{
    // The middle-tier client brings the update download.
}

QNetworkAccessManager* shipworks_impl::networkManager() const
{
    return m_manager.get();
}

QString shipworks_impl::dataLocation() const
{
    return m_dataLocation;
}
