#pragma once

#include "utils/shipworks_global.h"

#include <QString>

struct S3BucketSettings {
    bool autoS3BucketDiscover = false;
    QString selectedS3BucketName;
};

// The user's transfer preferences as the GUI program keeps them; the engine reads and stores
// them through this, from the GUI thread.
class SHIPWORKS_EXPORT shipworks_session_config {
public:
    shipworks_session_config();
    virtual ~shipworks_session_config();

    virtual S3BucketSettings s3BucketSettings() = 0;
    // Folder where accepted incoming transfers are saved.
    virtual QString jobsAutoAcceptLocation() = 0;
    virtual bool removeFilesWhenTransferCanceled() = 0;
    virtual bool autoAcceptTransfers() = 0;
    // 1 selects plain HTTP transfers; any other value HTTP with the switch to UDT.
    virtual int transferProtocol() = 0;
    virtual QString lastRunningUploadId() = 0;
    virtual void setLastRunningUploadId(const QString& id) = 0;
    virtual QString lastRunningDownloadId() = 0;
    virtual void setLastRunningDownloadId(const QString& id) = 0;
    virtual QString selectedConfiguration() = 0;
    virtual bool setSelectedConfiguration(const QString& name) = 0;
};
