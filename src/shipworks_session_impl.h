#pragma once

#include "SessionParts.h"
#include "TransfersContainerHelper.h"
#include "shipworks_session.h"
#include "S3BucketList.h"
#include "utils/shipworks_global.h"

#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>

class QNetworkAccessManager;
class QNetworkCookieJar;
class QNetworkReply;
class QSslError;
class QThread;
class GeoLocation;
class Pinger;
class XMPPWorker;

// The one implementation of the session: owns its parts and drives the connection state from
// the sign-in request through the middle-tier sign-in and the messaging log-in to online, keeps
// the connection up, queues transfers while it is lost, and signs out.
class SHIPWORKS_AUTOTEST_EXPORT shipworks_session_impl : public shipworks_session, public TransfersContainerHelper {
    Q_OBJECT
public:
    // The names also appear in every state log line after "status:".
    enum Status { Disconnected = 0, Offline = 1, Online = 2, Queuing = 3, ConnectMT = 4, ConnectXMPP = 5 };
    Q_ENUM(Status)

    // How long destruction waits for each of the session's threads.
    static const int threadWaitMs = 3000;

    shipworks_session_impl(shipworks_session_config* config, QNetworkAccessManager* manager, SessionParts parts);
    ~shipworks_session_impl() override;

    XMPPInterface* xmpp() override;
    void authenticate(const QString& jwt) override;
    void logOut(bool quitting) override;
    TransferContainerInterface* transfers() override;
    MTServices* services() override;
    LoggedInUserInterface* loggedInUser() override;
    const S3BucketList& s3BucketList() override;
    void completeSignIn(bool trimHistory) override;
    QString selectedS3BucketId() override;
    QString s3BucketHost() override;
    void resetS3BucketSelection() override;
    std::map<QString, QString> configurationList() override;
    void setFileMetadataProvider(std::function<QJsonObject(const QString& path)> provider) override;
    QObject* createPerformanceTestSession() override;

    shipworks_session_config* config() override;
    QJsonObject fileMetadata(const QString& path) override;

    Status status() const { return m_status; }
    // For tests only, before the first sign-in: the keep-alive's period.
    void setPingPeriod(int ms) { m_pingPeriod = ms; }
    static QString statusName(Status status);
    // The host suffix of the public S3 service's virtual-hosted buckets.
    static const QString s3VirtualHostSuffix;

signals:
    void pingerStart(QNetworkCookieJar* sharedCookieJar);
    void pingerStop();

private slots:
    void handleSignInResult(int error, const QByteArray& token, const QString& userId);
    void handleXmppOnline(bool online, int error, const QString& errorString);
    void handleAllTransfersStopped();
    void handlePingStatus(int error, const QString& errorString);
    // Unknown counts as accessible.
    void handleNetworkAccessible(bool accessible);
    void handleSslErrors(QNetworkReply* reply, const QList<QSslError>& errors);
    void forwardDownloadRequest(const QVariantMap& request);
    void handleStoppedForLogOut();
    void handleClearedForLogOut();
    void finishLogOut();

private:
    void wireParts();
    void ensurePinger();
    void startGeoLocation();
    void goOnline();
    void setUserOnline(bool online);
    void emitOffline(Error reason);
    void setStatus(Status status);
    bool networkAccessible() const;
    void releaseThread(QThread* thread, QObject* worker, bool& ended);

    shipworks_session_config* m_config;
    QThread* m_xmppThread = nullptr;
    XMPPWorker* m_xmppObject = nullptr;
    QObject* m_xmppProxyObject = nullptr;
    XMPPInterface* m_xmpp = nullptr;
    SessionParts::User m_user;
    QObject* m_transfersObject = nullptr;
    TransferContainerInterface* m_transfers = nullptr;
    SessionParts::Reconciler m_reconciler;
    QNetworkAccessManager* m_manager;
    MTServices* m_services = nullptr;
    std::function<QJsonObject(const QString&)> m_fileMetadataProvider;
    QThread* m_pingerThread = nullptr;
    QPointer<Pinger> m_pinger;
    QPointer<QObject> m_performanceTestSession;
    int m_pingPeriod = 0;
    Status m_status = Disconnected;
    bool m_hasBeenOnline = false;
    // The history was large: loading waits for completeSignIn.
    bool m_awaitingCompleteSignIn = false;
    bool m_geoLocationStarted = false;
    // Gone by itself once answered.
    QPointer<GeoLocation> m_geoLocation;
    S3BucketList m_bucketList;
    QString m_selectedBucketId;
    QString m_selectedBucketName;
    std::map<QString, QString> m_configurations;
    SessionParts m_parts;

    // Sign-out in progress: whether it waits for the container's two ends, and whether the
    // program quits.
    bool m_logOutStopped = false;
    bool m_logOutCleared = false;
    bool m_logOutQuitting = false;
};
