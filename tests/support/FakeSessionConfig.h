#pragma once

#include "shipworks_session_config.h"

// The session's preference questions answered with defaults; the bucket settings are the
// test's to set, and the questions about them are counted.
class FakeSessionConfig : public shipworks_session_config {
public:
    S3BucketSettings buckets;
    int bucketQuestions = 0;

    S3BucketSettings s3BucketSettings() override
    {
        ++bucketQuestions;
        return buckets;
    }
    QString jobsAutoAcceptLocation() override { return QString(); }
    bool removeFilesWhenTransferCanceled() override { return false; }
    bool autoAcceptTransfers() override { return false; }
    int transferProtocol() override { return 0; }
    QString lastRunningUploadId() override { return QString(); }
    void setLastRunningUploadId(const QString&) override {}
    QString lastRunningDownloadId() override { return QString(); }
    void setLastRunningDownloadId(const QString&) override {}
    QString selectedConfiguration() override { return QString(); }
    bool setSelectedConfiguration(const QString&) override { return true; }
};
