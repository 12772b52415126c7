/*
 * Fills the engine's settings from JSON and hands them out under a read-write lock. The
 * constructor applies the user's Config.cfg first and locks what it sets, then lets the built-in
 * file of the chosen environment fill the rest without locking; the public loadEnvironment later
 * applies the middle tier's answer on top. All three pass through one private loadEnvironment, so
 * a key is read the same way wherever it comes from. The middle tier address, the two UDT ports,
 * the download request recorder and the bucket list follow rules of their own instead of the usual
 * lock.
 */
#include "shipworks_env.h"

#include "shipworks.h"
#include "Networking/XMPP/JabberID.h"
#include "utils/QtJson.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QReadLocker>
#include <QWriteLocker>

#include <atomic>

namespace {

// The ":/" prefix makes this a Qt resource folder, so the files in it are read-only.
const QString builtInFolder = QStringLiteral(":/Configs/");

// The two ports are process-wide and never locked: the last source read wins.
std::atomic<int> s_udtPort{12345};
std::atomic<int> s_udtPortEncrypted{49921};

// NotOpened and NotParsed are kept apart because findConfigurationFile warns about the first
// alone; the constructor and setBuildMTUrl treat both as if there were no file.
enum class ReadResult { NotOpened, NotParsed, Parsed };

// Writes to out only when it returns Parsed, so after a failure the caller's object is as it was.
// An empty file fails to parse, and valid JSON with an array at its top level counts as NotParsed
// too.
ReadResult readObject(const QString& path, QJsonObject& out)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return ReadResult::NotOpened;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return ReadResult::NotParsed;
    out = document.object();
    return ReadResult::Parsed;
}

// Sorting by name makes "the first file" a fixed choice when two files carry the same "env". The
// constructor and findConfigurationFile both walk this list in order, so they settle on the same
// file.
QStringList builtInFiles()
{
    QStringList paths;
    const QDir folder(builtInFolder);
    for (const QString& name : folder.entryList(QDir::Files, QDir::Name))
        paths << folder.filePath(name);
    return paths;
}

// The lock flag decides between sources. With mtPingInterval at its default of 30000, a built-in
// 20000 is stored unlocked, a later answer of 10000 replaces and locks it, and a further answer of
// 5000 is ignored. An absent key changes neither value nor flag, so a later source can still set
// it.
template <typename T>
void apply(const QJsonObject& object, const QString& key, bool& locked, T& value, bool lock)
{
    if (locked)
        return;
    // Extraction goes into a temporary so that the setting changes only when extractValue reports
    // success; for number types the temporary holds nothing meaningful before that.
    T read;
    if (QtJson::extractValue(object, key, read)) {
        value = read;
        locked = lock;
    }
}

} // namespace

// Takes object and lock from the function it is used in, so it works only where both names exist.
// The key must be a string literal, because QStringLiteral needs one.
#define HV_APPLY(key, setting) apply(object, QStringLiteral(key), setting.locked, setting.value, lock)

shipworks_env::shipworks_env(const QString& envName, const QString& dataLocation)
    : m_dataLocation(dataLocation)
{
    // This lock is not recursive, so the code below must call the two-argument loadEnvironment;
    // the public one would wait for the lock forever.
    QWriteLocker locker(&m_lock);

    // Collects all named built-in environments for configurationList(), not just the chosen one.
    // Files that cannot be read or have no "env" are passed over silently here.
    for (const QString& path : builtInFiles()) {
        QJsonObject object;
        if (readObject(path, object) != ReadResult::Parsed)
            continue;
        QString name;
        if (!QtJson::extractValue(object, QStringLiteral("env"), name))
            continue;
        m_configurationList.emplace(name, path); // the first file of a name wins
    }

    QJsonObject overrides;
    // Config.cfg goes before the built-in file because the first source to name a middle tier
    // keeps it. For ordinary settings the locks set here keep the built-in values out.
    if (readObject(QDir(dataLocation).filePath(QStringLiteral("Config.cfg")), overrides) == ReadResult::Parsed) {
        // Set as soon as the file parses as an object, even one that is empty or has no known key.
        m_configurationOverridden = true;
        loadEnvironment(overrides, true);
        // Buckets named by the user's own file are kept; later sources only add to them.
        if (!m_buckets.empty())
            m_bucketsReplaceable = false;
    }

    // An unknown environment name gives an empty path; the settings then keep the values of
    // Config.cfg or their defaults.
    const QString builtIn = findConfigurationFile(envName);
    QJsonObject builtInObject;
    if (!builtIn.isEmpty() && readObject(builtIn, builtInObject) == ReadResult::Parsed)
        loadEnvironment(builtInObject, false);

    setBuildMTUrl(envName);
}

shipworks_env::shipworks_env() = default;

shipworks_env::~shipworks_env() = default;

// An engine shows up in instance() only after its constructor has returned, so code that runs
// while the environment is being built gets defaults(). The reference points into the engine's own
// object and must not be kept beyond the engine's life.
const shipworks_env& shipworks_env::current()
{
    if (shipworks* engine = shipworks::instance()) {
        if (const shipworks_env* env = engine->env())
            return *env;
    }
    return defaults();
}

const shipworks_env& shipworks_env::defaults()
{
    // Built on first use, which C++ makes thread-safe. Its settings stay at the member
    // initialisers of the header.
    static const shipworks_env defaults;
    return defaults;
}

// May be applied more than once: keys missing from one answer can still be set by the next, while
// ordinary settings that an answer has set stay fixed.
void shipworks_env::loadEnvironment(const QJsonObject& object)
{
    QWriteLocker locker(&m_lock);
    loadEnvironment(object, true);
}

// Callers hold the write lock.
void shipworks_env::loadEnvironment(const QJsonObject& object, bool lock)
{
    // A new setting needs a line here and another in settings(), which repeats the keys by hand.
    HV_APPLY("XMPP", m_xmppHost);
    HV_APPLY("XmppBosh", m_xmppBoshHost);
    HV_APPLY("XmppNoEncrypt", m_xmppNoEncrypt);
    HV_APPLY("XmppDefaultPort", m_xmppDefaultPort);
    HV_APPLY("mtPingInterval", m_mtPingInterval);
    HV_APPLY("mtCookieName", m_mtCookieName);
    HV_APPLY("XmppFallbackPort", m_xmppFallbackPort);
    HV_APPLY("traceXMPP", m_traceXMPP);
    HV_APPLY("udt+encryption", m_udtEncryption);
    HV_APPLY("billing", m_billing);
    HV_APPLY("minimumFileSizeForUDT", m_minimumFileSizeForUDT);
    HV_APPLY("minimumLatencyForUDT", m_minimumLatencyForUDT);
    HV_APPLY("minimumBandwidthForUDT", m_minimumBandwidthForUDT);
    HV_APPLY("K7", m_kelboxUrl);
    HV_APPLY("WebApp", m_webAppUrl);
    HV_APPLY("SignUpPath", m_signUpPath);
    HV_APPLY("ProfilePath", m_profilePath);
    HV_APPLY("BrowserProvider", m_browserProvider);

    // The first source that names a middle tier wins, whether it locks or not.
    if (!m_middleTierUrl.locked) {
        QString url;
        // MiddleTierS is tried first and MiddleTier only when that fails, so a source with both
        // yields the former. Since the built-in file locks this one as well, a /config answer
        // cannot move a middle tier that the built-in file has named.
        if (QtJson::extractValue(object, QStringLiteral("MiddleTierS"), url)
            || QtJson::extractValue(object, QStringLiteral("MiddleTier"), url)) {
            m_middleTierUrl.value = url;
            m_middleTierUrl.locked = true;
        }
    }

    HV_APPLY("ReleaseNotesUrl", m_releaseNotesUrl);
    HV_APPLY("geoip", m_geoLocationServiceUrl);
    HV_APPLY("creditTopupURL", m_creditTopupURL);
    HV_APPLY("mssWin", m_mssWin);
    HV_APPLY("cwnd", m_cwnd);
    HV_APPLY("httpUploadChunkSize", m_httpUploadChunkSize);
    HV_APPLY("maxHTTPSegmentsPerFile", m_maxHTTPSegmentsPerFile);
    HV_APPLY("minHTTPSegmentSizeMb", m_minHTTPSegmentSizeMb);
    HV_APPLY("udtBuffSize", m_udtBuffSize);

    // For example, 8000 in Config.cfg, then 9000 in the built-in file, leaves 9000, and a /config
    // answer of 7000 replaces that in turn. A source that gives just one of the ports leaves the
    // other alone.
    int port = 0;
    if (QtJson::extractValue(object, QStringLiteral("udtPort"), port))
        s_udtPort = port;
    if (QtJson::extractValue(object, QStringLiteral("udtPortEncrypted"), port))
        s_udtPortEncrypted = port;

    HV_APPLY("logUdtStatistic", m_logUdtStatistic);
    // There is no lock flag here, so a later source can replace the value even when Config.cfg
    // gave one.
    QtJson::extractValue(object, QStringLiteral("downloadRequestRecorder"), m_downloadRequestRecorder);
    HV_APPLY("useMD5Validation", m_useMD5Validation);
    HV_APPLY("numOfConcurrentHTTPReqs", m_numOfConcurrentHTTPReqs);
    HV_APPLY("crashRequested", m_crashRequested);
    HV_APPLY("maxNumOfRetries", m_maxNumOfRetries);

    // The lock argument plays no part for buckets; m_bucketsReplaceable decides in applyBuckets.
    // An entry that is not an object becomes an empty one and changes nothing.
    const auto buckets = object.constFind(QStringLiteral("buckets"));
    if (buckets != object.constEnd())
        applyBuckets(buckets->toObject());

    // Without an "s3Config" entry both sizes keep what an earlier source gave them, or the
    // defaults of 60000000 and 50000000.
    const auto s3 = object.constFind(QStringLiteral("s3Config"));
    if (s3 != object.constEnd()) {
        const QJsonObject s3Config = s3->toObject();
        qint64 maxSingle = 0;
        qint64 defaultPart = 0;
        QtJson::extractValue(s3Config, QStringLiteral("maxSinglepartSize"), maxSingle);
        QtJson::extractValue(s3Config, QStringLiteral("defaultPartSize"), defaultPart);
        if (!m_s3MaxSinglePartSize.locked) {
            m_s3MaxSinglePartSize.value = maxSingle;
            m_s3MaxSinglePartSize.locked = lock;
        }
        if (!m_s3DefaultPartSize.locked) {
            m_s3DefaultPartSize.value = defaultPart;
            m_s3DefaultPartSize.locked = lock;
        }
    }
}

#undef HV_APPLY

// Expects an object with an inner array that is also called "buckets" and an optional "autoBucket"
// object. Entries are gathered in a map first, so m_buckets changes in one step at the end. The
// caller must hold the write lock.
void shipworks_env::applyBuckets(const QJsonObject& buckets)
{
    QVariantMap map;
    const QJsonArray list = buckets.value(QStringLiteral("buckets")).toArray();
    for (const QJsonValue& element : list) {
        const QJsonObject bucket = element.toObject();
        QString name;
        QString id;
        // An entry without a name or an "_id" is skipped. The map holds one id per name: if "a"
        // comes with "1" and then with "2", "2" stays.
        if (QtJson::extractValue(bucket, QStringLiteral("name"), name)
            && QtJson::extractValue(bucket, QStringLiteral("_id"), id))
            map.insert(name, id);
    }
    // The automatic bucket travels in the same map under the name "autoBucket". It goes in last,
    // so it displaces an ordinary bucket of that name.
    const auto autoBucket = buckets.constFind(QStringLiteral("autoBucket"));
    if (autoBucket != buckets.constEnd()) {
        QString id;
        if (QtJson::extractValue(autoBucket->toObject(), QStringLiteral("_id"), id))
            map.insert(QStringLiteral("autoBucket"), id);
    }
    // A source with no usable bucket must not wipe the list that an earlier one filled.
    if (map.isEmpty())
        return;
    // The flag is still true while Config.cfg itself is applied, and the constructor clears it
    // only afterwards. If Config.cfg names no buckets, a later source replaces the whole list.
    if (m_bucketsReplaceable)
        m_buckets.replace(map);
    else
        m_buckets.append(map);
}

// Stores the address outside the Setting locks, so a middle tier from Config.cfg does not reach
// it. It stays empty when no built-in file has this name. The constructor calls it with the write
// lock held.
void shipworks_env::setBuildMTUrl(const QString& envName)
{
    const QString path = findConfigurationFile(envName);
    QJsonObject object;
    if (path.isEmpty() || readObject(path, object) != ReadResult::Parsed)
        return;
    // Update checks always go to the build's own middle tier, whatever overrides it.
    QtJson::extractValue(object, QStringLiteral("MiddleTier"), m_buildMiddleTierUrl);
}

// Compares "env" exactly, case included, and reads the files again on each call. It touches no
// member, so it can run with or without the lock held.
QString shipworks_env::findConfigurationFile(const QString& envName)
{
    for (const QString& path : builtInFiles()) {
        QJsonObject object;
        const ReadResult result = readObject(path, object);
        if (result == ReadResult::NotOpened) {
            // Only a file that cannot be opened is reported; one without a usable JSON object is
            // skipped in silence.
            qWarning().noquote() << QStringLiteral("Could not open configuration file ") + path;
            continue;
        }
        QString name;
        if (result == ReadResult::Parsed && QtJson::extractValue(object, QStringLiteral("env"), name)
            && name == envName)
            return path;
    }
    return QString();
}

// The result is copied before the locker is destroyed, so a later loadEnvironment cannot change it
// under the caller. The other getters with a locker rely on the same order.
QString shipworks_env::middleTierUrl() const
{
    QReadLocker locker(&m_lock);
    return m_middleTierUrl.value;
}

QString shipworks_env::xmppHost() const
{
    QReadLocker locker(&m_lock);
    return m_xmppHost.value;
}

// The fallback is worked out on each read, so an answer that changes XMPP alone also changes this
// result while no BOSH host is set.
QString shipworks_env::xmppBoshHost() const
{
    QReadLocker locker(&m_lock);
    return m_xmppBoshHost.value.isEmpty() ? m_xmppHost.value : m_xmppBoshHost.value;
}

// The stored key says the opposite: XmppNoEncrypt defaults to false, which gives true here.
bool shipworks_env::isXmppEncrypt() const
{
    QReadLocker locker(&m_lock);
    return !m_xmppNoEncrypt.value;
}

// Gives -1 until a source sets the port, so callers must be ready for that; the fallback port
// behaves alike.
int shipworks_env::xmppDefaultPort() const
{
    QReadLocker locker(&m_lock);
    return m_xmppDefaultPort.value;
}

int shipworks_env::xmppFallbackPort() const
{
    QReadLocker locker(&m_lock);
    return m_xmppFallbackPort.value;
}

bool shipworks_env::traceXMPP() const
{
    QReadLocker locker(&m_lock);
    return m_traceXMPP.value;
}

int shipworks_env::mtPingInterval() const
{
    QReadLocker locker(&m_lock);
    return m_mtPingInterval.value;
}

QString shipworks_env::mtCookieName() const
{
    QReadLocker locker(&m_lock);
    return m_mtCookieName.value;
}

bool shipworks_env::billingIsOn() const
{
    QReadLocker locker(&m_lock);
    return m_billing.value;
}

// Stays at -1 until a source sets it, as do the latency and bandwidth minimums below.
qint64 shipworks_env::minimumFileSizeForUDT() const
{
    QReadLocker locker(&m_lock);
    return m_minimumFileSizeForUDT.value;
}

float shipworks_env::minimumLatencyForUDT() const
{
    QReadLocker locker(&m_lock);
    return m_minimumLatencyForUDT.value;
}

float shipworks_env::minimumBandwidthForUDT() const
{
    QReadLocker locker(&m_lock);
    return m_minimumBandwidthForUDT.value;
}

QString shipworks_env::kelboxUrl() const
{
    QReadLocker locker(&m_lock);
    return m_kelboxUrl.value;
}

QString shipworks_env::webAppUrl() const
{
    QReadLocker locker(&m_lock);
    return m_webAppUrl.value;
}

QString shipworks_env::signUpPath() const
{
    QReadLocker locker(&m_lock);
    return m_signUpPath.value;
}

QString shipworks_env::profilePath() const
{
    QReadLocker locker(&m_lock);
    return m_profilePath.value;
}

QString shipworks_env::browserProvider() const
{
    QReadLocker locker(&m_lock);
    return m_browserProvider.value;
}

QString shipworks_env::releaseNotesUrl() const
{
    QReadLocker locker(&m_lock);
    return m_releaseNotesUrl.value;
}

// Without a "geoip" value the address is built from the current middle tier plus "/ip"; with no
// middle tier either, the result is just "/ip".
QString shipworks_env::geoLocationServiceUrl() const
{
    QReadLocker locker(&m_lock);
    if (m_geoLocationServiceUrl.value.isEmpty())
        return m_middleTierUrl.value + QStringLiteral("/ip");
    return m_geoLocationServiceUrl.value;
}

// Falls back to the web app address, which may itself be empty.
QString shipworks_env::creditTopupURL() const
{
    QReadLocker locker(&m_lock);
    return m_creditTopupURL.value.isEmpty() ? m_webAppUrl.value : m_creditTopupURL.value;
}

int shipworks_env::mssValueForUDT() const
{
    QReadLocker locker(&m_lock);
    return m_mssWin.value;
}

int shipworks_env::cwndSizeForUDT() const
{
    QReadLocker locker(&m_lock);
    return m_cwnd.value;
}

qint64 shipworks_env::httpUploadChunkSize() const
{
    QReadLocker locker(&m_lock);
    return m_httpUploadChunkSize.value;
}

int shipworks_env::maxHTTPSegmentsPerFile() const
{
    QReadLocker locker(&m_lock);
    return m_maxHTTPSegmentsPerFile.value;
}

// Returned in the unit the source used, 5 by default, with no conversion to bytes.
qint64 shipworks_env::minHTTPSegmentSizeMb() const
{
    QReadLocker locker(&m_lock);
    return m_minHTTPSegmentSizeMb.value;
}

qint64 shipworks_env::udtBuffSize() const
{
    QReadLocker locker(&m_lock);
    return m_udtBuffSize.value;
}

// The ports belong to the process and not to one object, so the atomics stand in for the lock. The
// last values read remain after the engine is gone.
int shipworks_env::udtPort()
{
    return s_udtPort;
}

int shipworks_env::udtPortEncrypted()
{
    return s_udtPortEncrypted;
}

bool shipworks_env::logUdtStatistic() const
{
    QReadLocker locker(&m_lock);
    return m_logUdtStatistic.value;
}

QString shipworks_env::downloadRequestRecorder() const
{
    QReadLocker locker(&m_lock);
    return m_downloadRequestRecorder;
}

bool shipworks_env::useMD5Validation() const
{
    QReadLocker locker(&m_lock);
    return m_useMD5Validation.value;
}

int shipworks_env::numOfConcurrentHTTPReqs() const
{
    QReadLocker locker(&m_lock);
    return m_numOfConcurrentHTTPReqs.value;
}

bool shipworks_env::crashRequested() const
{
    QReadLocker locker(&m_lock);
    return m_crashRequested.value;
}

int shipworks_env::maxNumOfRetries() const
{
    QReadLocker locker(&m_lock);
    return m_maxNumOfRetries.value;
}

qint64 shipworks_env::s3MaxSinglePartSize() const
{
    QReadLocker locker(&m_lock);
    return m_s3MaxSinglePartSize.value;
}

qint64 shipworks_env::s3DefaultPartSize() const
{
    QReadLocker locker(&m_lock);
    return m_s3DefaultPartSize.value;
}

S3BucketList shipworks_env::s3BucketList() const
{
    QReadLocker locker(&m_lock);
    return m_buckets;
}

qint64 shipworks_env::httpDownloadChunkSize() const
{
    QReadLocker locker(&m_lock);
    return m_httpDownloadChunkSize;
}

QString shipworks_env::s3BucketName() const
{
    QReadLocker locker(&m_lock);
    return m_s3BucketName;
}

QString shipworks_env::buildMiddleTierUrl() const
{
    QReadLocker locker(&m_lock);
    return m_buildMiddleTierUrl;
}

// Hands out a reference without the lock, which works only because the map is not written after
// construction. Code that changed it later would have to return a copy made under the lock.
const std::map<QString, QString>& shipworks_env::configurationList() const
{
    return m_configurationList;
}

bool shipworks_env::configurationOverridden() const
{
    QReadLocker locker(&m_lock);
    return m_configurationOverridden;
}

// The member is const, so no lock is needed.
QString shipworks_env::dataLocation() const
{
    return m_dataLocation;
}

QString shipworks_env::kelboxJabberId()
{
    return userID2JabberID(KELBOX_USERID);
}

// One read lock spans the whole list, so an answer applied to this object shows up in it entirely
// or not at all. The values are the stored ones, without the fallbacks of getters such as
// xmppBoshHost().
std::vector<shipworks_env::SettingState> shipworks_env::settings() const
{
    QReadLocker locker(&m_lock);
    std::vector<SettingState> out;
    auto add = [&out](const char* key, const QVariant& value, bool locked) {
        out.push_back(SettingState{QString::fromLatin1(key), value, locked});
    };
    // Generic because Setting is a different type for each value type; fromValue keeps that type
    // inside the QVariant.
    auto addSetting = [&add](const char* key, const auto& setting) {
        add(key, QVariant::fromValue(setting.value), setting.locked);
    };

    addSetting("XMPP", m_xmppHost);
    addSetting("XmppBosh", m_xmppBoshHost);
    addSetting("XmppNoEncrypt", m_xmppNoEncrypt);
    addSetting("XmppDefaultPort", m_xmppDefaultPort);
    addSetting("mtPingInterval", m_mtPingInterval);
    addSetting("mtCookieName", m_mtCookieName);
    addSetting("XmppFallbackPort", m_xmppFallbackPort);
    addSetting("traceXMPP", m_traceXMPP);
    addSetting("udt+encryption", m_udtEncryption);
    addSetting("billing", m_billing);
    addSetting("minimumFileSizeForUDT", m_minimumFileSizeForUDT);
    addSetting("minimumLatencyForUDT", m_minimumLatencyForUDT);
    addSetting("minimumBandwidthForUDT", m_minimumBandwidthForUDT);
    addSetting("K7", m_kelboxUrl);
    addSetting("WebApp", m_webAppUrl);
    addSetting("SignUpPath", m_signUpPath);
    addSetting("ProfilePath", m_profilePath);
    addSetting("BrowserProvider", m_browserProvider);
    // Reported under this key even when the value came from MiddleTierS.
    addSetting("MiddleTier", m_middleTierUrl);
    addSetting("ReleaseNotesUrl", m_releaseNotesUrl);
    addSetting("geoip", m_geoLocationServiceUrl);
    addSetting("creditTopupURL", m_creditTopupURL);
    addSetting("mssWin", m_mssWin);
    addSetting("cwnd", m_cwnd);
    addSetting("httpUploadChunkSize", m_httpUploadChunkSize);
    addSetting("maxHTTPSegmentsPerFile", m_maxHTTPSegmentsPerFile);
    addSetting("minHTTPSegmentSizeMb", m_minHTTPSegmentSizeMb);
    addSetting("udtBuffSize", m_udtBuffSize);
    // The flag is a plain false because no source can lock the ports.
    add("udtPort", s_udtPort.load(), false);
    add("udtPortEncrypted", s_udtPortEncrypted.load(), false);
    addSetting("logUdtStatistic", m_logUdtStatistic);
    add("downloadRequestRecorder", m_downloadRequestRecorder, false);
    addSetting("useMD5Validation", m_useMD5Validation);
    addSetting("numOfConcurrentHTTPReqs", m_numOfConcurrentHTTPReqs);
    addSetting("crashRequested", m_crashRequested);
    addSetting("maxNumOfRetries", m_maxNumOfRetries);

    QVariantMap buckets;
    for (const S3Bucket& bucket : m_buckets)
        buckets.insert(bucket.name(), bucket.id());
    if (!m_buckets.getAutoBucketId().isEmpty())
        buckets.insert(QStringLiteral("autoBucket"), m_buckets.getAutoBucketId());
    // Here the flag means that Config.cfg named buckets and later sources can only add to them,
    // not that the list is fixed.
    add("buckets", buckets, !m_bucketsReplaceable);

    // The dotted keys stand for members of the nested "s3Config" object.
    addSetting("s3Config.maxSinglepartSize", m_s3MaxSinglePartSize);
    addSetting("s3Config.defaultPartSize", m_s3DefaultPartSize);
    return out;
}
