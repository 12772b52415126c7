/*
 * Supplies the parts a container test is put together from: settings held in plain members, a
 * helper that answers from them, callbacks that record what the container delivers, a running
 * engine with its services, and stored history rows. The helper's service pointer is null until a
 * test sets it, for which Engine::services() has the object once start() returned true. Replies
 * collects bodies in order of arrival, and waitFor runs the event loop until a condition, such as
 * a count in those lists, holds.
 */
#pragma once

// The container as its session would hold it: a helper standing in for the session, the engine
// for the data folder, and each test's user with a history of its own.

#include "FakeLoggedInUser.h"
#include "FakeSessionConfig.h"
#include "Networking/MTServices/MTServices.h"
#include "TransferTestFiles.h"
#include "TransfersContainerHelper.h"
#include "Xhr/Store/HVDjangoModelProxy.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/TransfersContainer.h"
#include "shipworks.h"
#include "shipworks_impl.h"
#include "Networking/XMPP/JabberID.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDjango.h>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <functional>
#include <memory>

namespace containertest {

const int waitMs = 60000;

class Config : public FakeSessionConfig {
public:
    QString location;
    // Both ids stay in this object: what a setter stores is what the next read returns.
    QString lastUpload;
    QString lastDownload;
    // 1: plain HTTP; 0: HTTP that takes the gateway's offer.
    int protocol = 1;
    QString jobsAutoAcceptLocation() override { return location; }
    bool removeFilesWhenTransferCanceled() override { return true; }
    int transferProtocol() override { return protocol; }
    QString lastRunningUploadId() override { return lastUpload; }
    void setLastRunningUploadId(const QString& id) override { lastUpload = id; }
    QString lastRunningDownloadId() override { return lastDownload; }
    void setLastRunningDownloadId(const QString& id) override { lastDownload = id; }
};

class Helper : public TransfersContainerHelper {
public:
    Config settings;
    FakeLoggedInUser user;
    // Not owned, so whoever sets it has to keep the object alive as long as services() may be
    // asked.
    MTServices* mt = nullptr;

    // Hands out the member itself, so a change a test makes to settings shows at the next read.
    shipworks_session_config* config() override { return &settings; }
    LoggedInUserInterface* loggedInUser() override { return &user; }
    MTServices* services() override { return mt; }
    QString selectedS3BucketId() override { return QStringLiteral("bucket-1"); }
    QString s3BucketHost() override { return QString(); }
    QJsonObject fileMetadata(const QString&) override { return QJsonObject(); }
};

// Everything a reply or push list delivered, in order.
struct Replies {
    struct Reply {
        int id;
        QVariantMap body;
        bool conflict;
    };
    QList<Reply> deletedDownloads;
    QList<Reply> deletedUploads;
    QList<QVariantMap> pushes;

    // The lambdas hold this, so the object must neither move nor go away while the container can
    // still call them. A copy made later receives nothing.
    void attach(TransferContainerInterface& container)
    {
        container.deleteDownloadReadyCallbacks.append(
            [this](int id, QVariantMap body, bool conflict) { deletedDownloads.append({id, body, conflict}); });
        container.deleteUploadReadyCallbacks.append(
            [this](int id, QVariantMap body, bool conflict) { deletedUploads.append({id, body, conflict}); });
        container.transfersPushCallbacks.append([this](QVariantMap body) { pushes.append(body); });
    }
};

// Calls done() every 10 ms or so, with the event loop running in between so that replies can
// arrive; done() should therefore have no side effects. It is asked once more at the end, so a
// condition that turned true during the last wait still counts.
inline bool waitFor(const std::function<bool()>& done, int ms = waitMs)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QTest::qWait(10);
    return done();
}

// The engine for the data folder, one per test program.
class Engine {
public:
    bool start(const QByteArray& configJson = "{}")
    {
        // Config.cfg is written before create() is given the folder, so it is in place when the
        // engine starts.
        if (!m_data.isValid() || !transfertest::writeFile(m_data.filePath("Config.cfg"), configJson))
            return false;
        m_engine.reset(shipworks::create(QStringLiteral("containertest"), m_data.path()));
        if (!m_engine)
            return false;
        m_services = std::make_unique<MTServices>(*manager());
        return true;
    }
    // The services were built on the engine's network manager, so they go before it.
    void stop()
    {
        m_services.reset();
        m_engine.reset();
    }
    // The cast is unchecked and the engine is dereferenced, so this needs a start() that returned
    // true.
    QNetworkAccessManager* manager() const { return static_cast<shipworks_impl*>(m_engine.get())->networkManager(); }
    MTServices* services() const { return m_services.get(); }
    QString dataPath() const { return m_data.path(); }

private:
    // Members are destroyed from the last to the first: services, engine, then the folder they
    // worked in.
    QTemporaryDir m_data;
    std::unique_ptr<shipworks> m_engine;
    std::unique_ptr<MTServices> m_services;
};

// Finished downloads from sender stored as an earlier run left them, the oldest first: enough of
// them make the history large, or its list trimmed.
inline bool storeFinishedDownloads(int count, const QString& sender)
{
    QList<Download*> made;
    for (int i = 0; i < count; ++i) {
        auto* download = new Download(nullptr);
        download->setUniqueID(QUuid::createUuid());
        download->setName(QStringLiteral("stored %1").arg(i));
        download->setSender(sender);
        download->changeStatus(TransferStatus(TransferStatus::Complete));
        made << download;
    }
    QSqlDatabase db = QDjango::database();
    // One transaction spares a commit per row, which tells when count is large.
    bool saved = db.transaction();
    for (Download* download : made)
        saved = saved && HVDjangoModelProxy::save(download);
    // commit() stands first so that it runs even after a failed save and ends the transaction; the
    // result is still false then.
    saved = db.commit() && saved;
    qDeleteAll(made);
    return saved;
}

} // namespace containertest
