#pragma once

#include "S3BucketList.h"
#include "utils/shipworks_global.h"

#include <QJsonObject>
#include <QReadWriteLock>
#include <QString>
#include <QVariant>

#include <map>
#include <vector>

// The engine's environment settings. Three sources fill them: the built-in file of ":/Configs/"
// for the environment name, the override "Config.cfg" in the data folder and the middle tier's
// /config answer. A source that locks a setting fixes it for good; the built-in file does not
// lock, so the /config answer may still replace its values.
//
// Settings are read from every thread while a later /config answer may rewrite them, so every
// access goes through one read-write lock.
class SHIPWORKS_EXPORT shipworks_env {
public:
    // One setting as the sources left it, for inspection by hand.
    struct SettingState {
        QString key;
        QVariant value;
        bool locked = false;
    };

    shipworks_env(const QString& envName, const QString& dataLocation);
    ~shipworks_env();

    shipworks_env(const shipworks_env&) = delete;
    shipworks_env& operator=(const shipworks_env&) = delete;

    // The running engine's environment: every part of the engine reads its settings here. Before
    // the engine is made and once it is gone, defaults().
    static const shipworks_env& current();
    // The settings' defaults alone (no built-in file, no override, no /config answer): each
    // default is stated once, below.
    static const shipworks_env& defaults();

    // Applies a /config answer; its values lock the settings they set.
    void loadEnvironment(const QJsonObject& object);

    // Path of the first built-in file whose "env" is envName; empty when there is none.
    static QString findConfigurationFile(const QString& envName);

    QString middleTierUrl() const;
    QString xmppHost() const;
    QString xmppBoshHost() const;
    bool isXmppEncrypt() const;
    int xmppDefaultPort() const;
    int xmppFallbackPort() const;
    bool traceXMPP() const;
    int mtPingInterval() const;
    QString mtCookieName() const;
    bool billingIsOn() const;
    qint64 minimumFileSizeForUDT() const;
    float minimumLatencyForUDT() const;
    float minimumBandwidthForUDT() const;
    QString kelboxUrl() const;
    QString webAppUrl() const;
    QString signUpPath() const;
    QString profilePath() const;
    QString browserProvider() const;
    QString releaseNotesUrl() const;
    QString geoLocationServiceUrl() const;
    QString creditTopupURL() const;
    int mssValueForUDT() const;
    int cwndSizeForUDT() const;
    qint64 httpUploadChunkSize() const;
    int maxHTTPSegmentsPerFile() const;
    qint64 minHTTPSegmentSizeMb() const;
    qint64 udtBuffSize() const;
    static int udtPort();
    static int udtPortEncrypted();
    bool logUdtStatistic() const;
    QString downloadRequestRecorder() const;
    bool useMD5Validation() const;
    int numOfConcurrentHTTPReqs() const;
    bool crashRequested() const;
    int maxNumOfRetries() const;
    qint64 s3MaxSinglePartSize() const;
    qint64 s3DefaultPartSize() const;
    // A copy: a reference could not outlive the lock while a /config answer rewrites the list.
    S3BucketList s3BucketList() const;
    qint64 httpDownloadChunkSize() const;
    QString s3BucketName() const;
    QString buildMiddleTierUrl() const;
    // Filled once at construction and never changed afterwards.
    const std::map<QString, QString>& configurationList() const;
    bool configurationOverridden() const;
    QString dataLocation() const;
    static QString kelboxJabberId();

    // Every setting with its key, value and locked flag, in the order the sources apply them.
    std::vector<SettingState> settings() const;

private:
    // The defaults alone.
    shipworks_env();

    template <typename T>
    struct Setting {
        bool locked;
        T value;
    };

    void loadEnvironment(const QJsonObject& object, bool lock);
    void setBuildMTUrl(const QString& envName);
    void applyBuckets(const QJsonObject& buckets);

    mutable QReadWriteLock m_lock;

    Setting<QString> m_middleTierUrl{false, QString()};
    Setting<QString> m_xmppHost{false, QString()};
    Setting<QString> m_xmppBoshHost{false, QString()};
    Setting<bool> m_xmppNoEncrypt{false, false};
    Setting<int> m_xmppDefaultPort{false, -1};
    Setting<int> m_xmppFallbackPort{false, -1};
    Setting<bool> m_traceXMPP{false, false};
    Setting<bool> m_udtEncryption{false, true};
    Setting<int> m_mtPingInterval{false, 30000};
    Setting<QString> m_mtCookieName{false, QStringLiteral("sid")};
    Setting<bool> m_billing{false, false};
    Setting<qint64> m_minimumFileSizeForUDT{false, -1};
    Setting<float> m_minimumLatencyForUDT{false, -1.0f};
    Setting<float> m_minimumBandwidthForUDT{false, -1.0f};
    Setting<QString> m_kelboxUrl{false, QString()};
    Setting<QString> m_webAppUrl{false, QString()};
    Setting<QString> m_signUpPath{false, QString()};
    Setting<QString> m_profilePath{false, QString()};
    Setting<QString> m_browserProvider{false, QString()};
    Setting<QString> m_releaseNotesUrl{false, QString()};
    Setting<QString> m_geoLocationServiceUrl{false, QString()};
    Setting<QString> m_creditTopupURL{false, QString()};
    Setting<int> m_mssWin{false, 1470};
    Setting<int> m_cwnd{false, 25600};
    Setting<qint64> m_httpUploadChunkSize{false, -1};
    Setting<int> m_maxHTTPSegmentsPerFile{false, 6};
    Setting<qint64> m_minHTTPSegmentSizeMb{false, 5};
    Setting<qint64> m_udtBuffSize{false, -1};
    Setting<bool> m_logUdtStatistic{false, false};
    QString m_downloadRequestRecorder;
    Setting<bool> m_useMD5Validation{false, true};
    Setting<int> m_numOfConcurrentHTTPReqs{false, 6};
    Setting<bool> m_crashRequested{false, false};
    Setting<int> m_maxNumOfRetries{false, 4};
    Setting<qint64> m_s3MaxSinglePartSize{false, 60000000};
    Setting<qint64> m_s3DefaultPartSize{false, 50000000};
    S3BucketList m_buckets;
    bool m_bucketsReplaceable = true;
    qint64 m_httpDownloadChunkSize = -1;
    QString m_s3BucketName;
    QString m_buildMiddleTierUrl;
    std::map<QString, QString> m_configurationList;
    bool m_configurationOverridden = false;
    const QString m_dataLocation;
};
