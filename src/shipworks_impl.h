#pragma once

#include "SessionParts.h"
#include "shipworks.h"
#include "utils/shipworks_global.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>

#include <functional>
#include <memory>

template <typename T>
class QFutureWatcher;
class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class MTServiceRequestBase;

// The one implementation of the engine's front door.
class SHIPWORKS_AUTOTEST_EXPORT shipworks_impl : public QObject, public shipworks {
    Q_OBJECT
public:
    shipworks_impl(const QString& envName, const QString& dataLocation);
    ~shipworks_impl() override;

    void fetchEnvironment() override;
    shipworks_env* env() override;
    bool isEnvironmentLoaded() override;
    bool isEnvironmentFailed() override;
    shipworks_session* createSession(shipworks_session_config* config) override;
    // A session of the given parts (SessionParts::standard() for the one above); null without a
    // signed-in user part.
    shipworks_session* createSession(shipworks_session_config* config, SessionParts parts);
    CheckUpdateRequest* createCheckUpdateRequest() override;
    CheckUpdateRequest* createHeadlessCheckUpdateRequest() override;
    CreateHeadlessUpdateSubscription* createHeadlessUpdateSubscription(const QString& email) override;
    bool isSoftwareUpdateDownloadRunning() override;
    void downloadSoftwareUpdate(const QVariantMap& info) override;

    // Shared by the engine's own requests and by every session it creates.
    QNetworkAccessManager* networkManager() const;
    QString dataLocation() const;

    // Trust anchors beyond the system's, for set-ups that run their own certificate authority
    // (the tests' stand-in of the service). Added to the process's default TLS configuration,
    // which every middle-tier and data-path exchange uses; certificate checks stay on. The
    // shipped program never calls it.
    static void addTestCaCertificates(const QList<QSslCertificate>& certificates);

    // Whether the whole file has this digest: 32 hex digits are an MD5, 64 a SHA-256. Reads the
    // whole file: never called on the GUI thread. False once stop answers true between two reads.
    static bool fileMatchesChecksum(const QString& path, const QString& checksum,
                                    const std::function<bool()>& stop = {});

private:
    enum class UpdateAnswer { Undecided, Append, Discard };

    void handleEnvironment(const QJsonObject& config);
    void fireEnvironmentLoaded();
    void handleUpdateData();
    void handleUpdateFinished();
    void openUpdateFile(const QString& url, const QString& target);
    void startUpdateRequest(const QString& url, qint64 existingBytes);
    // Hashes the package in the thread pool (a package is large; the GUI thread must not wait)
    // and hands the verdict to then, back in this thread.
    void checkUpdatePackage(const QString& path, std::function<void(bool)> then);
    void forgetFinishedRequests();

    // Declared first so that it is destroyed last: sessions' requests may still hold it.
    std::unique_ptr<QNetworkAccessManager> m_manager;
    const QString m_dataLocation;
    std::unique_ptr<shipworks_env> m_env;
    bool m_loaded = false;
    bool m_failed = false;
    // The environment requests in flight, aborted when the engine goes.
    QList<QPointer<MTServiceRequestBase>> m_environmentRequests;

    qint64 m_updateTotalBytes = 0;
    QString m_updateChecksum;
    std::unique_ptr<QFile> m_updateFile;
    QNetworkReply* m_updateReply = nullptr;
    UpdateAnswer m_updateAnswer = UpdateAnswer::Undecided;
    bool m_updateOverflow = false;
    // The package's digest check while it runs; a download counts as running until it ends.
    std::unique_ptr<QFutureWatcher<bool>> m_updateCheck;
};
