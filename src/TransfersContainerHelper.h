#pragma once

#include <QJsonObject>
#include <QString>

class LoggedInUserInterface;
class MTServices;
class shipworks_session_config;

// What the transfers container asks of its session.
class TransfersContainerHelper {
public:
    virtual shipworks_session_config* config() = 0;
    virtual LoggedInUserInterface* loggedInUser() = 0;
    virtual MTServices* services() = 0;
    virtual QString selectedS3BucketId() = 0;
    virtual QString s3BucketHost() = 0;
    // The provider's answer; an empty object when no provider is set.
    virtual QJsonObject fileMetadata(const QString& path) = 0;

protected:
    ~TransfersContainerHelper() = default;
};
