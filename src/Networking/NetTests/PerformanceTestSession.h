#pragma once

#include "utils/shipworks_global.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

class NetworkTest;
class TransferSite;
class UploadTest;
class shipworks_session;

// The diagnostics page's factory of network tests for one session. Around a speed test it pauses
// the session's transfers; its destruction lets the queued ones run again. It passes the storage
// identifiers of the last watched upload test on to the next download test. The tests it makes
// are not its own: each deletes itself once it has reported. Lives in the GUI thread.
class SHIPWORKS_EXPORT PerformanceTestSession : public QObject {
    Q_OBJECT
public:
    // container: the transfers whose client runs the speed tests.
    PerformanceTestSession(shipworks_session* session, TransferSite* container);
    ~PerformanceTestSession() override;

    // From the first call on, upload tests are watched for their identifiers.
    Q_INVOKABLE void beginSession(bool i_pauseTransfers);
    // Paused transfers stay paused until the test session is gone.
    Q_INVOKABLE void endSession();
    Q_INVOKABLE void destroy();

    Q_INVOKABLE NetworkTest* createNetworkInterfaceTest();
    // The XMPP host; when it is empty or an IPv4 address, a public XMPP service name instead.
    Q_INVOKABLE NetworkTest* createDNSTest();
    Q_INVOKABLE NetworkTest* createXMPPTCPConnectTest();
    Q_INVOKABLE NetworkTest* createXMPPBOSHConnectTest();
    Q_INVOKABLE NetworkTest* createRelayHTTPConnectTest();
    Q_INVOKABLE NetworkTest* createRelayUDTConnectTest();
    Q_INVOKABLE NetworkTest* createHalvorenNetworkTest();
    Q_INVOKABLE NetworkTest* createLatencyTest();
    // A fixed failure while the user is not online.
    Q_INVOKABLE NetworkTest* createUploadTest(qlonglong i_size);
    Q_INVOKABLE NetworkTest* createDownloadTest(qlonglong i_size);

private:
    bool userOnline() const;
    QString storageHost() const;
    // Every factory's result passes here.
    NetworkTest* watch(NetworkTest* test);
    void rememberIdentifiers(const QVariantMap& report);

    QPointer<shipworks_session> m_session;
    QPointer<TransferSite> m_container;
    bool m_begun = false;
    QPointer<UploadTest> m_lastUploadTest;
    QString m_fileId;
    QString m_bucketId;
};
