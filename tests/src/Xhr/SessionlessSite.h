#pragma once

// The transfers' site as the container would be, without the session around it: the
// preferences a download needs, the middle-tier client and the user given; plain HTTP unless
// the preferences say otherwise.

#include "FakeLoggedInUser.h"
#include "FakeSessionConfig.h"
#include "Xhr/Transfers/TransferSite.h"

namespace transfertest {

class SessionlessConfig : public FakeSessionConfig {
public:
    QString location;
    bool removeFiles = true;
    // The user's setting: 1 is "HTTP only", anything else lets files take the gateway's offer.
    int protocol = 1;
    QString jobsAutoAcceptLocation() override { return location; }
    bool removeFilesWhenTransferCanceled() override { return removeFiles; }
    int transferProtocol() override { return protocol; }
};

class SessionlessSite : public TransferSite {
public:
    SessionlessSite(QNetworkAccessManager* manager, MTServices* services, SessionlessConfig* config,
                    FakeLoggedInUser* user = nullptr)
        : TransferSite(manager), m_services(services), m_config(config), m_user(user)
    {
    }
    shipworks_session_config* config() override { return m_config; }
    MTServices* services() override { return m_services; }
    LoggedInUserInterface* loggedInUser() override { return m_user; }
    QString selectedS3BucketId() override { return QStringLiteral("bucket-1"); }
    void startUpload(TransferFilePtr file) override
    {
        transferClient()->startUpload(file, startProtocol(m_config->transferProtocol()));
    }
    void startDownload(TransferFilePtr file) override
    {
        transferClient()->startDownload(file, startProtocol(m_config->transferProtocol()));
    }

private:
    MTServices* m_services;
    SessionlessConfig* m_config;
    FakeLoggedInUser* m_user;
};

} // namespace transfertest
