/*
 * Holds one user's preferences in memory and backs them with a QSettings store that also has the
 * installation's sign-in values. The constructor sets defaults, migrates an older store and reads
 * the installation-wide values; load() must then fill in the preferences of a particular user.
 * Page requests read the properties as one map or replace them through putSettings(), which
 * accepts a change only if its version matches. Some setters write to the store at once, while
 * others change memory only and rely on a later save(). Passwords go through StorePass, and losing
 * the password also switches automatic sign-in off.
 */
#include "shell/UserSettings.h"

#include "Networking/XMPP/JabberID.h"
#include "utils/QtJson.h"
#include "utils/StandardFolders.h"
#include "utils/StorePass.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>

namespace {
// Global keys of the installation, in the same store as the users' maps, which are keyed by Jabber
// ID. Existing installs hold values under these exact texts, so a renamed key reads as unset.
const QString usernameKey = QStringLiteral("username");
const QString signInAutomaticallyKey = QStringLiteral("signInAutomatically");
const QString authSourceKey = QStringLiteral("authSource");
const QString configurationKey = QStringLiteral("configuration");
const QString hideCrashWindowKey = QStringLiteral("hideCrashWindow");
const QString revisionKey = QStringLiteral("revision");
// The credential store's user under which the password is kept; the service is the program.
const QString passwordName = QStringLiteral("password");
// Beside it, while password changes are unconfirmed, the one held before the newest change, and
// the ones before that as a JSON array of texts, newest first. An install that kept only the
// first two reads as before.
const QString previousPasswordName = QStringLiteral("previousPassword");
const QString earlierPasswordsName = QStringLiteral("earlierPasswords");

// An empty secret removes the credential.
void keep(const QString& service, const QString& user, const QString& secret)
{
    if (secret.isEmpty())
        StorePass::remove(service, user);
    else
        StorePass::save(service, user, secret);
}
} // namespace

UserSettings* UserSettings::instance()
{
    // Never deleted: read until the very end of the program.
    static UserSettings* settings = new UserSettings();
    return settings;
}

// The defaults come first because resetToDefaults() also clears m_hideCrashWindow, which is then
// read back from its global key. No user's map is read here.
UserSettings::UserSettings(QObject* parent)
    : XhrObject(parent)
    , m_store(std::make_unique<QSettings>())
{
    resetToDefaults();
    migrateSettings();
    // Automatic sign-in needs a stored user name as well: a stored true with an empty name still
    // gives false.
    m_signInAutomatically =
        !m_store->value(usernameKey).toString().isEmpty() && m_store->value(signInAutomaticallyKey, false).toBool();
    m_authSource = m_store->value(authSourceKey).toString();
    m_hideCrashWindow = m_store->value(hideCrashWindowKey, false).toBool();
    m_configuration = m_store->value(configurationKey).toString();
}

UserSettings::~UserSettings() = default;

// Assigns the fields directly, so no signal is emitted and nothing is written; going through
// setHideCrashWindow() would overwrite the installation's stored choice. The sign-in flag,
// authSource and configuration are left alone, since load() calls this on a change of user and
// they don't belong to one. Apart from the download folder, the values repeat the header's
// initialisers, so change both together.
void UserSettings::resetToDefaults()
{
    m_jobsAutoStart = true;
    m_jobsAutoAcceptLocation = FindSpecialFolder(DownloadsFolder);
    m_numberOfSimultaneousJobs = 5;
    m_transferTimeoutSeconds = 10;
    m_bounceDock = true;
    m_hidePromptOnExit = false;
    m_hidePromptOnTransferRemoval = false;
    m_hidePromptOnUserRemoval = false;
    m_autoAcceptTransfers = true;
    m_transferProtocol = 0;
    m_removeFilesWhenTransferCanceled = false;
    m_autoS3BucketDiscover = true;
    m_selectedS3BucketName.clear();
    m_lastRunningUploadId.clear();
    m_lastRunningDownloadId.clear();
    m_hideCrashWindow = false;
}

// Runs one step according to the stored revision, then stamps the current one so that the step is
// not repeated. A store without a revision reads as 0 and takes the import; 1 and 2 take the
// protocol reset; 3 changes nothing. A new revision needs its own branch here as well as a higher
// currentRevision.
void UserSettings::migrateSettings()
{
    const int revision = m_store->value(revisionKey, 0).toInt();
    if (revision == 0)
        importEarlierProduct();
    else if (revision == 1 || revision == 2)
        resetTransferProtocols();
    m_store->setValue(revisionKey, currentRevision);
}

void UserSettings::importEarlierProduct()
{
    qDebug() << "upgrading preferences from Orvane";
    QSettings earlier(QCoreApplication::organizationName(), QStringLiteral("Orvane 4"));
    // Only keys that are Jabber IDs are copied, which means whole preference maps of users; other
    // settings of the earlier store stay behind. The earlier store is read and never changed.
    for (const QString& key : earlier.allKeys()) {
        if (!isJabberID(key))
            continue;
        const QVariant value = earlier.value(key);
        if (!value.isValid()) {
            // The earlier store keeps it; nothing of it is lost by leaving it there.
            qWarning().noquote() << "UserSettings::migrateSettings: could not read the earlier preferences of" << key;
            continue;
        }
        m_store->setValue(key, value);
    }
}

void UserSettings::resetTransferProtocols()
{
    // Earlier revisions offered protocols that no longer exist, and could switch the automatic
    // bucket choice off.
    for (const QString& key : m_store->allKeys()) {
        // Picks the users' maps out of the shared store by the domain at the end of the key;
        // global keys such as "username" don't match and are skipped.
        if (!key.endsWith(QLatin1String("@morvanta")) && !key.endsWith(QLatin1String("@quillane")))
            continue;
        const QVariant value = m_store->value(key);
        if (value.userType() != QMetaType::QVariantMap) {
            // Not a preferences map this program can read: kept as it is for whoever can.
            qWarning().noquote() << "UserSettings::migrateSettings: kept unreadable preferences of" << key << "as"
                                 << value.typeName();
            continue;
        }
        QVariantMap map = value.toMap();
        if (map.value(QStringLiteral("transferProtocol"), 0).toInt() != 0)
            map[QStringLiteral("transferProtocol")] = 0;
        // Set whatever was there before, so each readable map is written back even when its
        // protocol was already 0.
        map[QStringLiteral("autoS3BucketDiscover")] = true;
        m_store->setValue(key, map);
        m_store->sync();
    }
}

// An empty location is ignored, so the folder from resetToDefaults() or the last one chosen stays
// in use.
void UserSettings::setJobsAutoAcceptLocation(const QString& location)
{
    if (!location.isEmpty())
        m_jobsAutoAcceptLocation = location;
}

// The early return keeps protocolChanged() for real changes. Memory only: the value reaches the
// store with the next save() or putSettings().
void UserSettings::setTransferProtocol(int protocol)
{
    if (protocol == m_transferProtocol)
        return;
    m_transferProtocol = protocol;
    emit protocolChanged();
}

void UserSettings::setRemoveFilesWhenTransferCanceled(bool remove)
{
    if (remove != m_removeFilesWhenTransferCanceled)
        m_removeFilesWhenTransferCanceled = remove;
}

// Shares s3BucketSettingsChanged() with setSelectedS3BucketName(), so a listener has to read both
// values to learn which one changed.
void UserSettings::setAutoS3BucketDiscover(bool discover)
{
    if (discover == m_autoS3BucketDiscover)
        return;
    m_autoS3BucketDiscover = discover;
    emit s3BucketSettingsChanged();
}

void UserSettings::setSelectedS3BucketName(const QString& name)
{
    if (name == m_selectedS3BucketName)
        return;
    m_selectedS3BucketName = name;
    emit s3BucketSettingsChanged();
}

// The property's writer: it changes memory only, so that filling the object from a map doesn't
// trigger a save. setLastRunningUploadId() is the variant that also stores the value.
void UserSettings::setLastRunningUploadIdValue(const QString& id)
{
    if (id != m_lastRunningUploadId)
        m_lastRunningUploadId = id;
}

void UserSettings::setLastRunningDownloadIdValue(const QString& id)
{
    if (id != m_lastRunningDownloadId)
        m_lastRunningDownloadId = id;
}

void UserSettings::setHideCrashWindow(bool hide)
{
    if (hide == m_hideCrashWindow)
        return;
    // Belongs to the installation, not to a user: written at once under its global key.
    m_store->setValue(hideCrashWindowKey, hide);
    m_store->sync();
    m_hideCrashWindow = hide;
}

void UserSettings::setSignInAutomatically()
{
    m_store->setValue(signInAutomaticallyKey, true);
    m_store->sync();
    m_signInAutomatically = true;
}

// Stores the whole preferences map under userName, not just the id, so userName must be the user
// whose preferences are loaded; another name would receive this user's settings. An unchanged id
// costs no write.
void UserSettings::setLastRunningUploadId(const QString& userName, const QString& id)
{
    if (id == m_lastRunningUploadId)
        return;
    m_lastRunningUploadId = id;
    save(userName);
}

// Works like setLastRunningUploadId(), with the same condition on userName.
void UserSettings::setLastRunningDownloadId(const QString& userName, const QString& id)
{
    if (id == m_lastRunningDownloadId)
        return;
    m_lastRunningDownloadId = id;
    save(userName);
}

// Not a pure read: if the credential store yields no password, forgetPassword() also drops the
// previous ones and turns automatic sign-in off. The user name is kept and returned with the empty
// password.
QPair<QString, QString> UserSettings::credentials()
{
    const QString userName = m_store->value(usernameKey).toString();
    const QString password = StorePass::read(QCoreApplication::applicationName(), passwordName);
    if (password.isEmpty())
        forgetPassword();
    return qMakePair(userName, password);
}

// Puts the list split by saveCredentials() together again. The newest entry decides: if it is
// empty, the JSON array isn't looked at. Text that doesn't parse gives an empty array, so the
// newest password is still returned alone.
QStringList UserSettings::previousPasswords()
{
    const QString service = QCoreApplication::applicationName();
    const QString previous = StorePass::read(service, previousPasswordName);
    if (previous.isEmpty())
        return QStringList();
    QStringList passwords{previous};
    const QJsonArray earlier = QJsonDocument::fromJson(StorePass::read(service, earlierPasswordsName).toUtf8()).array();
    for (const QJsonValue& password : earlier) {
        if (!password.toString().isEmpty())
            passwords << password.toString();
    }
    return passwords;
}

// The list is newest first and is split over two credentials: for c, b, a the first holds c and
// the second the JSON array of b and a. An empty list gives two empty texts, which makes keep()
// remove both credentials.
void UserSettings::saveCredentials(const QString& userName, const QString& password,
                                   const QStringList& previousPasswords)
{
    // Set before the password is saved, because forgetPassword() in the failure branch must have
    // the last word. In the other order a failed save would leave automatic sign-in on without a
    // password.
    m_store->setValue(signInAutomaticallyKey, true);
    m_signInAutomatically = true;
    m_store->setValue(usernameKey, userName);
    const QString service = QCoreApplication::applicationName();
    if (!StorePass::save(service, passwordName, password)) {
        forgetPassword();
    } else {
        const QStringList earlier = previousPasswords.mid(1);
        keep(service, previousPasswordName, previousPasswords.value(0));
        keep(service, earlierPasswordsName,
             earlier.isEmpty() ? QString()
                               : QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(earlier))
                                                       .toJson(QJsonDocument::Compact)));
    }
    m_store->sync();
}

// Removes the current and all previous passwords together, so previousPasswords() can't return
// leftovers. The user name stays in the store.
void UserSettings::forgetPassword()
{
    m_store->setValue(signInAutomaticallyKey, false);
    m_signInAutomatically = false;
    StorePass::remove(QCoreApplication::applicationName(), passwordName);
    StorePass::remove(QCoreApplication::applicationName(), previousPasswordName);
    StorePass::remove(QCoreApplication::applicationName(), earlierPasswordsName);
    m_store->sync();
}

// An empty source is ignored and can't be used to clear the value; setConfiguration() does that.
void UserSettings::setAuthSource(const QString& source)
{
    if (source.isEmpty() || source == m_authSource)
        return;
    m_authSource = source;
    m_store->setValue(authSourceKey, source);
    m_store->sync();
}

void UserSettings::setConfiguration(const QString& name)
{
    // Normalised before the comparison, so an empty name while "live" is in use changes nothing.
    // On a fresh store the held name is empty, so "live" counts as a change and gets written.
    const QString selected = name.isEmpty() ? QStringLiteral("live") : name;
    if (selected == m_configuration)
        return;
    qDebug() << "Configuration changed from" << m_configuration << "to" << selected << "; clearing authSource";
    m_authSource.clear();
    m_store->remove(authSourceKey);
    m_store->setValue(configurationKey, selected);
    m_store->sync();
    m_configuration = selected;
}

bool UserSettings::setSelectedConfiguration(const QString& name)
{
    if (name == m_configuration)
        return true;
    m_store->setValue(configurationKey, name);
    // A choice made while no name was held is not announced as a change.
    if (!m_configuration.isEmpty())
        emit configurationChanged();
    m_configuration = name;
    return true;
}

QVariantMap UserSettings::currentMap() const
{
    return QtJson::qobject2qvariant(this);
}

void UserSettings::getSettings(int id, const QueryItems&, const QStringList&, const QVariantMap&)
{
    emit getSettingsReady(id, QVariantMap{{QStringLiteral("settings"), currentMap()}}, false);
}

// Optimistic locking: the sender returns the version it last saw. If the object is at 7, a body
// with 7 is stored and applied and the version moves on, so a second body with 7 collides. A
// refused change leaves store and object untouched, and its sender gets the current settings with
// an error. Both outcomes are also pushed.
void UserSettings::putSettings(const QString& i_userName, int id, const QueryItems&, const QStringList&,
                               QVariantMap body)
{
    const QVariantMap sent = body.value(QStringLiteral("settings")).toMap();
    // A body without "_" or "version" counts as version 0.
    const int sentVersion = sent.value(QStringLiteral("_")).toMap().value(QStringLiteral("version"), 0).toInt();
    if (sentVersion == static_cast<int>(version())) {
        qDebug() << "saving settings for user";
        m_store->setValue(i_userName, sent);
        m_store->sync();
        QtJson::qvariant2qobject(sent, this);
        // Incremented before currentMap() is taken, so that the reply describes the state after
        // the change.
        incrementVersion();
        body[QStringLiteral("settings")] = currentMap();
        emit putSettingsReady(id, body, false);
        emit settingsPush(body);
        return;
    }
    body[QStringLiteral("settings")] = currentMap();
    body[QStringLiteral("_error")] = QVariantMap{{QStringLiteral("message"), QStringLiteral("Modification collision")}};
    emit putSettingsReady(id, body, true);
    emit settingsPush(body);
}

void UserSettings::load(const QString& i_userName)
{
    // Earlier versions kept the preferences of a user whose id holds escaped characters under
    // the id they wrote for her: moved once; where both are kept, the later choices stay.
    const QString earlier = oldFormJabberID(i_userName);
    if (earlier != i_userName && !m_store->contains(i_userName) && m_store->contains(earlier)) {
        m_store->setValue(i_userName, m_store->value(earlier));
        m_store->remove(earlier);
        m_store->sync();
    }
    // Clears the previous user's values before the new map is applied. A user with nothing stored
    // gives an empty map and so starts from the defaults.
    resetToDefaults();
    QtJson::qvariant2qobject(m_store->value(i_userName).toMap(), this);
}

// Replaces the user's whole stored map with the current properties, so load() must have run for
// the same user first.
void UserSettings::save(const QString& i_userName)
{
    qDebug() << "saving settings for user";
    m_store->setValue(i_userName, currentMap());
    m_store->sync();
}
