/*
 * Host for transfers in tests: both start calls go straight to the transfer client with the
 * protocol fixed at construction, while the configuration, the user and the bucket id come back
 * null or empty.
 */
#pragma once

// A transfer site for the tests: the middle-tier client given, no session behind it.

#include "Xhr/Transfers/TransferSite.h"

class TestTransferSite : public TransferSite {
public:
    explicit TestTransferSite(QNetworkAccessManager* manager, MTServices* services = nullptr,
                              TransferProtocol protocol = TransferProtocolHTTP)
        : TransferSite(manager), m_services(services), m_protocol(protocol)
    {
    }

    // There are no preferences to ask, which is why the protocol is a constructor argument.
    shipworks_session_config* config() override { return nullptr; }
    MTServices* services() override { return m_services; }
    LoggedInUserInterface* loggedInUser() override { return nullptr; }
    QString selectedS3BucketId() override { return QString(); }
    void startUpload(TransferFilePtr file) override { transferClient()->startUpload(file, m_protocol); }
    void startDownload(TransferFilePtr file) override { transferClient()->startDownload(file, m_protocol); }

private:
    MTServices* m_services;
    TransferProtocol m_protocol;
};
