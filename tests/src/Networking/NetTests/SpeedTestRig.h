#pragma once

// The speed tests' surroundings: the stand-in's storage routes behind a real transfer client, a
// transfer site and a session double that hands out a user and a transfers interface which
// records what the test session asks of it.

#include "FakeSession.h"
#include "Networking/MTServices/MTServices.h"
#include "Networking/NetTests/NetworkTest.h"
#include "S3Routes.h"
#include "ServiceStandIn.h"
#include "TransferContainerInterface.h"
#include "Xhr/Transfers/TransferSite.h"
#include "shipworks.h"
#include "shipworks_impl.h"
#include "shipworks_session.h"
#include "S3BucketList.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace speedtest {

const int waitMs = 60000;
// Shared by the site and the session, so that both name the same bucket.
const QString siteBucket = QStringLiteral("bucket-7");

class RigSite : public TransferSite {
public:
    RigSite(QNetworkAccessManager* manager, MTServices* services) : TransferSite(manager), m_services(services) {}
    shipworks_session_config* config() override { return nullptr; }
    MTServices* services() override { return m_services; }
    LoggedInUserInterface* loggedInUser() override { return nullptr; }
    QString selectedS3BucketId() override { return siteBucket; }
    void startUpload(TransferFilePtr) override {}
    void startDownload(TransferFilePtr) override {}

private:
    MTServices* m_services;
};

class RigSession : public FakeSession {
public:
    RigSession() { bucketId = siteBucket; }
};

// The stand-in with storage routes, an engine whose middle tier it is, and one transfer client.
class Rig {
public:
    // engineConfig: more of the engine's environment file than the stand-in's address.
    bool start(QJsonObject engineConfig = QJsonObject())
    {
        if (!m_folder.isValid())
            return false;
        s3 = std::make_unique<S3Routes>(m_folder.path());
        s3->install(standIn);
        if (!standIn.start())
            return false;
        m_data = std::make_unique<QTemporaryDir>();
        QFile config(m_data->filePath("Config.cfg"));
        if (!config.open(QIODevice::WriteOnly))
            return false;
        engineConfig.insert(QStringLiteral("MiddleTier"), standIn.httpUrl());
        config.write(QJsonDocument(engineConfig).toJson());
        // The content must be on disk before the engine is created on this folder.
        config.close();
        m_engine.reset(shipworks::create(QStringLiteral("nettest"), m_data->path()));
        if (!m_engine)
            return false;
        QNetworkAccessManager* manager = static_cast<shipworks_impl*>(m_engine.get())->networkManager();
        m_services = std::make_unique<MTServices>(*manager);
        site = std::make_unique<RigSite>(manager, m_services.get());
        return true;
    }

    void stop()
    {
        // Reverse order of creation: the site points to the services, which use the engine's
        // network manager. s3 is dereferenced below, so start() must have created it.
        site.reset();
        m_services.reset();
        m_engine.reset();
        s3->shutdown();
        standIn.stop();
    }

    void reset()
    {
        // Server and engine keep running; with the recorded requests cleared, counts start from
        // zero again.
        s3->releaseStalls();
        s3->reset();
        standIn.clearScripts();
        standIn.clearRequests();
    }

    int requestsTo(const QByteArray& method, const QByteArray& pathStart) const
    {
        int count = 0;
        for (const RecordedRequest& request : standIn.requests())
            count += request.method == method && request.path().startsWith(pathStart) ? 1 : 0;
        return count;
    }

    // The file ids the test downloads asked the middle tier for.
    QStringList downloadedIds() const
    {
        const QByteArray prefix = "/v2/transfers/s3/files/";
        QStringList ids;
        for (const RecordedRequest& request : standIn.requests()) {
            // For /v2/transfers/s3/files/42 the rest is 42, which is kept; for
            // /v2/transfers/s3/files/42/parts it holds a slash and is skipped.
            const QByteArray rest = request.path().mid(prefix.size());
            if (request.method == "GET" && request.path().startsWith(prefix) && !rest.contains('/'))
                ids << QString::fromUtf8(rest);
        }
        return ids;
    }

    bool waitForRequestsTo(const QByteArray& method, const QByteArray& pathStart, int count) const
    {
        // qWait() runs the event loop, so transfers go on in between. The count after the loop
        // catches a request that arrived as time ran out.
        QDeadlineTimer deadline(waitMs);
        while (requestsTo(method, pathStart) < count && !deadline.hasExpired())
            QTest::qWait(10);
        return requestsTo(method, pathStart) >= count;
    }

    ServiceStandIn standIn;
    std::unique_ptr<S3Routes> s3;
    std::unique_ptr<RigSite> site;

private:
    QTemporaryDir m_folder;
    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<shipworks> m_engine;
    std::unique_ptr<MTServices> m_services;
};

// What one test reported, kept beyond its deletion.
struct Reports {
    explicit Reports(NetworkTest* test)
        : finished(test, &NetworkTest::finished), progress(test, &NetworkTest::progress)
    {
    }
    // wait() only sees signals emitted after it is called, so a report that is already here is
    // checked first.
    bool waitFinished() { return finished.count() > 0 || finished.wait(waitMs); }
    // The second signal argument carries the report, the first the test's name.
    QVariantMap last() const { return finished.isEmpty() ? QVariantMap() : finished.last().at(1).toMap(); }

    QSignalSpy finished;
    QSignalSpy progress;
};

} // namespace speedtest
