/*
 * Gives code that needs a session a set of fixed or test-chosen answers. The user and the
 * transfers are members of the session double, handed out by address, so a test sets them up or
 * inspects them directly while the code under test reaches the same objects through the interface.
 * Signing in, logging out and the other actions do nothing.
 */
#pragma once

// A session double for what sits on a session rather than in it: it hands out a user, a
// middle-tier client when one is given, and a transfers interface that records the two calls
// made of it from outside (pausing and restarting).

#include "FakeLoggedInUser.h"
#include "TransferContainerInterface.h"
#include "shipworks_session.h"
#include "S3BucketList.h"

#include <QStringList>

class RecordingTransfers : public TransferContainerInterface {
public:
    // The recorded names in the order of the calls, so a test can check that a stop came before a
    // start. Nothing clears it, not even clear().
    QStringList calls;
    void stopAllTransfers() override { calls << QStringLiteral("stopAllTransfers"); }
    void startQueuedTransfers() override { calls << QStringLiteral("startQueuedTransfers"); }
    // Both answers are empty maps, without any keys, so a caller sees no transfers at all.
    QVariantMap getDownloadsResponse() override { return QVariantMap(); }
    QVariantMap getUploadsResponse() override { return QVariantMap(); }
    void downloadRequestAvailable(QVariantMap) override {}
    void clear() override {}
    void loadTransfers(bool) override {}
    bool openHistory() override { return false; }
    bool hasActiveTransfers() override { return false; }
    void getDownloads(int, QueryItems, QStringList, QVariantMap) override {}
    void putDownload(int, QueryItems, QStringList, QVariantMap) override {}
    void deleteDownload(int, QueryItems, QStringList, QVariantMap) override {}
    void getUploads(int, QueryItems, QStringList, QVariantMap) override {}
    void putUpload(int, QueryItems, QStringList, QVariantMap) override {}
    QVariantMap postUploads(int, QueryItems, QStringList, QVariantMap) override { return {}; }
    void deleteUpload(int, QueryItems, QStringList, QVariantMap) override {}
};

class FakeSession : public shipworks_session {
public:
    FakeLoggedInUser user;
    RecordingTransfers transfers_;
    // Null until the test sets it, and services() then returns null too. The session does not
    // delete it, so the test keeps the object alive for as long as the session is used.
    MTServices* servicesGiven = nullptr;
    QString bucketId;

    // There is no messaging connection here; code given this session must cope with null.
    XMPPInterface* xmpp() override { return nullptr; }
    void authenticate(const QString&) override {}
    void logOut(bool) override {}
    TransferContainerInterface* transfers() override { return &transfers_; }
    MTServices* services() override { return servicesGiven; }
    LoggedInUserInterface* loggedInUser() override { return &user; }
    const S3BucketList& s3BucketList() override { return m_buckets; }
    void completeSignIn(bool) override {}
    QString selectedS3BucketId() override { return bucketId; }
    QString s3BucketHost() override { return QStringLiteral("127.0.0.1"); }
    void resetS3BucketSelection() override {}
    std::map<QString, QString> configurationList() override { return {}; }
    void setFileMetadataProvider(std::function<QJsonObject(const QString&)>) override {}
    QObject* createPerformanceTestSession() override { return nullptr; }

private:
    // A member because s3BucketList() returns a reference, which has to outlive the call. It stays
    // as constructed.
    S3BucketList m_buckets;
};
