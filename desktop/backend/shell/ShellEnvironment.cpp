/*
 * Serves the page values from the build, the engine's environment, the session and the
 * preferences, and turns the page's calls into signals for native code. Most values are read
 * afresh at each call, and a null session or preferences pointer gives an empty value. Avatar
 * photos are decoded within limits, cached by user id and sent out as data URLs. Proxy settings
 * are split: the password goes to the credential store and the rest to QSettings, and they meet
 * again when the proxy is applied to the application. Setters store first and emit afterwards, so
 * a listener that reads back gets the new value.
 */
#include "shell/ShellEnvironment.h"

#include "shell/AvatarImage.h"
#include "BuildInfo.h"
#include "LoggedInUserInterface.h"
#include "Networking/MTServices/MTServices.h"
#include "Networking/Support/LogFileUploader.h"
#include "bridge/PagePath.h"
#include "shell/ShellPreferences.h"
#include "TransferContainerInterface.h"
#include "shipworks_env.h"
#include "shipworks_session.h"
#include "utils/ExternalEnvironment.h"
#include "Networking/XMPP/JabberID.h"
#include "utils/Logger.h"
#include "S3BucketList.h"
#include "utils/StorePass.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDebug>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QPixmap>
#include <QSettings>

namespace {

// Set by the constructor and null again once the object it points at is destroyed.
ShellEnvironment* g_instance = nullptr;

// The QSettings key of the proxy map, which is stored without its password.
const QString proxySettingsKey = QStringLiteral("proxySettings");
// The credential-store user under which the proxy password is kept.
const QString proxyCredentialUser = QStringLiteral("proxy");

// A value of the engine's environment; its default before the engine exists.
template <class T>
T fromEnv(T (shipworks_env::*getter)() const)
{
    // The return type is deduced from the getter, so a getter of a bool makes T bool and no call
    // has to name it.
    return (shipworks_env::current().*getter)();
}

QString proxyCredentialService()
{
    // Read at each call, not kept: a password saved under one application name is not found once
    // the name changes.
    return QCoreApplication::applicationName();
}

QString pixmapDataUrl(const QPixmap& pixmap)
{
    // A null pixmap becomes a null image, and so an empty text.
    return ShellEnvironment::imageDataUrl(pixmap.toImage());
}

} // namespace

const QString ShellEnvironment::maskedPassword = QStringLiteral("********");

// Neither pointer is owned, and both may be null, which the methods test before use. The debug
// flag is read once, as the page treats isDebug as constant.
ShellEnvironment::ShellEnvironment(shipworks_session* session, ShellPreferences* preferences, QObject* parent)
    : QObject(parent), m_session(session), m_preferences(preferences)
{
    g_instance = this;
    m_isDebug = ExternalEnvironment::get().isLoggerEnabled();
    // Keeps the fact that the page reported ready, so code that asks isSignInReady after the
    // signal still learns of it. Nothing sets it back to false. Being the first connection, it
    // runs before slots connected later.
    connect(this, &ShellEnvironment::signInReady, this, [this] { m_signInReady = true; });
}

ShellEnvironment::~ShellEnvironment()
{
    // An older object destroyed after a newer one was made must leave the newer one registered.
    if (g_instance == this)
        g_instance = nullptr;
}

// Needs a session with services and a logger. Only one uploader is held, so a new call destroys
// the one before it. Transfers stopped here are started again by onLogFileUploadFinished.
void ShellEnvironment::uploadLogFiles(const QString& uploadTrigger, const QString& uuid)
{
    qDebug() << "ShellEnvironment::uploadLogFiles " << uploadTrigger << uuid;
    MTServices* services = m_session ? m_session->services() : nullptr;
    const Logger* logger = Logger::instance();
    // The refusal is posted to the event loop, so the caller has returned before
    // logFilesUploadFinished arrives with -1.
    if (!services || !logger) {
        // Without a session there is no middle tier to send to: said at once, nothing paused.
        QMetaObject::invokeMethod(
            this,
            [this] { emit logFilesUploadFinished(-1, QStringLiteral("Log files can be sent only when signed in")); },
            Qt::QueuedConnection);
        return;
    }
    const QString trigger = uploadTrigger.isEmpty() ? QStringLiteral("manual") : uploadTrigger;
    LogFileUploader::LogFileInfo info(trigger, uuid, *logger);
    // A crash upload goes without the user name. The test reads the text as it was passed in, so
    // an empty trigger counts as manual and carries the name.
    if (uploadTrigger != QLatin1String("crash")) {
        if (LoggedInUserInterface* user = m_session->loggedInUser())
            info.userName = user->username();
    }
    m_logUploader = std::make_unique<LogFileUploader>(services, info);
    m_logUploader->start();
    if (TransferContainerInterface* transfers = m_session->transfers())
        transfers->stopAllTransfers();
    connect(m_logUploader.get(), &LogFileUploader::finished, this, &ShellEnvironment::onLogFileUploadFinished);
}

// Runs for success and failure alike, so a failed upload does not leave the transfers stopped. The
// queue is started before the listeners hear of the result.
void ShellEnvironment::onLogFileUploadFinished(int error, const QString& errorString)
{
    qDebug() << "LogFileUploader response" << error << " string" << errorString;
    if (TransferContainerInterface* transfers = m_session ? m_session->transfers() : nullptr)
        transfers->startQueuedTransfers();
    emit logFilesUploadFinished(error, errorString);
}

ShellEnvironment* ShellEnvironment::instance()
{
    return g_instance;
}

QString ShellEnvironment::currentVersion() const
{
    return QString::fromUtf8(BuildInfo::Version);
}

QString ShellEnvironment::branch() const
{
    return QString::fromUtf8(BuildInfo::ReleaseBranch);
}

QString ShellEnvironment::kelboxUsername() const
{
    return escapedUserPart(KELBOX_USERID);
}

// Like the other environment getters it keeps no copy; the page learns of a change only when
// refreshEnvironment emits environmentChanged.
bool ShellEnvironment::billingIsOn() const
{
    return fromEnv(&shipworks_env::billingIsOn);
}

QString ShellEnvironment::webAppUrl() const
{
    return fromEnv(&shipworks_env::webAppUrl);
}

QString ShellEnvironment::signUpPath() const
{
    return fromEnv(&shipworks_env::signUpPath);
}

QString ShellEnvironment::profilePath() const
{
    return fromEnv(&shipworks_env::profilePath);
}

QString ShellEnvironment::browserProvider() const
{
    return fromEnv(&shipworks_env::browserProvider);
}

QString ShellEnvironment::autoS3BucketName() const
{
    return m_session ? m_session->s3BucketList().getAutoBucketName() : QString();
}

QStringList ShellEnvironment::s3BucketList() const
{
    QStringList names;
    if (m_session) {
        for (const S3Bucket& bucket : m_session->s3BucketList())
            names << bucket.name();
    }
    return names;
}

// Gives only the first part of each entry, its name; the second part is not handed to the page.
QStringList ShellEnvironment::configurationList() const
{
    QStringList names;
    if (m_session) {
        for (const auto& entry : m_session->configurationList())
            names << entry.first;
    }
    return names;
}

QString ShellEnvironment::selectedS3BucketName() const
{
    return m_preferences ? m_preferences->selectedS3BucketName() : QString();
}

// Emits settingsChanged even when the name is the same as before. Without preferences it neither
// stores nor emits.
void ShellEnvironment::setSelectedS3BucketName(const QString& name)
{
    if (!m_preferences)
        return;
    m_preferences->setSelectedS3BucketName(name);
    emit settingsChanged();
}

// A getter that can write: with nothing stored and services at hand, it stores the service's
// default, so later reads give the same source even if that default changes. Before the services
// exist it returns the empty text and stores nothing, which leaves the default to be taken by a
// later read.
QString ShellEnvironment::selectedAuthSource() const
{
    if (!m_preferences)
        return QString();
    const QString stored = m_preferences->authSource();
    if (!stored.isEmpty() || !m_session || !m_session->services())
        return stored;
    const QString fallback = m_session->services()->getDefaultAuthSourceId();
    m_preferences->setAuthSource(fallback);
    return fallback;
}

void ShellEnvironment::setSelectedAuthSource(const QString& source)
{
    if (!m_preferences)
        return;
    m_preferences->setAuthSource(source);
    emit settingsChanged();
}

QString ShellEnvironment::selectedConfiguration() const
{
    return m_preferences ? m_preferences->configuration() : QString();
}

bool ShellEnvironment::loggingIsOn() const
{
    Logger* logger = Logger::instance();
    return logger && logger->isOn();
}

// Without a logger nothing changes and nothing is emitted. The signal also makes the page read
// logsLocation again, which shares it.
void ShellEnvironment::setLoggingIsOn(bool on)
{
    if (Logger* logger = Logger::instance()) {
        logger->set(on);
        emit loggingIsOnChanged();
    }
}

QString ShellEnvironment::logsLocation() const
{
    Logger* logger = Logger::instance();
    return logger ? logger->logsLocation() : QString();
}

// The answer is the return value of the slot connected to this signal. With no slot connected it
// is false; with several, the last one called decides.
bool ShellEnvironment::downloadUpdateRunning()
{
    return emit isDownloadUpdateRunning();
}

// An empty id stays empty and is not converted. Avatars are matched against the converted id, so
// avatarLoaded must be given ids in that form to recognise the signed-in user.
void ShellEnvironment::setLoggedInUserId(const QString& userId)
{
    m_loggedInUserId = userId.isEmpty() ? QString() : userID2JabberID(userId);
    emit loggedInUserIdChanged();
}

// An empty function switches getFileMetadata off: it then returns an empty map.
void ShellEnvironment::setFileMetadataProvider(std::function<QJsonObject(const QString&)> provider)
{
    m_metadataProvider = std::move(provider);
}

// Encodes as PNG whatever the image came from. A null image and a failed encoding both give an
// empty text, which callers pass on as "no image".
QString ShellEnvironment::imageDataUrl(const QImage& image)
{
    if (image.isNull())
        return QString();
    QByteArray bytes;
    // The buffer writes into bytes, which is declared first so that it outlives the buffer.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return QString();
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
}

QObject* ShellEnvironment::createPerformanceTestSession()
{
    return m_session ? m_session->createPerformanceTestSession() : nullptr;
}

namespace {

// Compares every character whatever the first difference, so the time taken tells nothing.
bool samePassword(const QString& password, const QString& candidate)
{
    // A kept password that is empty matches nothing. Without this an empty candidate would pass,
    // as the loop would not run and the difference would stay 0.
    if (password.isEmpty())
        return false;
    const QByteArray expected = password.toUtf8();
    const QByteArray given = candidate.toUtf8();
    // The lengths count as a difference too: "abc" against "abcd" starts with 3 ^ 4 = 7, so the
    // result is false although the first three characters agree.
    unsigned difference = unsigned(expected.size() ^ given.size());
    for (int i = 0; i < expected.size(); ++i) {
        // Past the end of the candidate the complement of the expected byte is used. It differs in
        // all eight bits, so it counts as a mismatch without reading beyond the text.
        const char other = i < given.size() ? given.at(i) : char(~expected.at(i));
        difference |= unsigned(uchar(expected.at(i) ^ other));
    }
    return difference == 0;
}

} // namespace

bool ShellEnvironment::isLoggedInUserPassword(const QString& candidate)
{
    LoggedInUserInterface* user = m_session ? m_session->loggedInUser() : nullptr;
    if (!user)
        return false;
    // While changes are unconfirmed the service holds one of those kept; it decides which. Each
    // is compared, whichever matches.
    bool matches = false;
    // The comparison stands left of the ||, so it also runs after a match; the other way round the
    // loop would stop comparing at the first match.
    for (const QString& kept : user->passwordsToTry())
        matches = samePassword(kept, candidate) || matches;
    return matches;
}

// The store's answer is not looked at: the signal goes out either way, and the page reads back
// whatever configuration is in force.
void ShellEnvironment::setSelectedConfiguration(const QString& configuration)
{
    if (!m_preferences)
        return;
    m_preferences->setSelectedConfiguration(configuration);
    emit settingsChanged();
}

// An empty map stands for a refused path and a missing provider as well as for a file without a
// report; the page cannot tell them apart.
QVariantMap ShellEnvironment::getFileMetadata(const QString& i_filepath)
{
    // Only regular files: a device or a pipe could block the reader.
    if (!m_metadataProvider || PagePath::climbs(i_filepath) || !QFileInfo(i_filepath).isFile())
        return QVariantMap();
    return m_metadataProvider(i_filepath).toVariantMap();
}

// Takes the platform's icon for the path. The picture can be smaller than the width and height
// asked for. The icon provider is made on first use and shared with getDefaultFileIcon.
QString ShellEnvironment::getFileIcon(const QString& filepath, int width, int height)
{
    if (PagePath::climbs(filepath))
        return QString();
    if (!m_iconProvider)
        m_iconProvider = std::make_unique<QFileIconProvider>();
    const QIcon icon = m_iconProvider->icon(QFileInfo(filepath));
    return pixmapDataUrl(icon.pixmap(width, height, QIcon::Normal, QIcon::Off));
}

QString ShellEnvironment::getDefaultFileIcon(int width, int height)
{
    // The generic icon is fetched once and kept; each call only renders it at the size asked for.
    // A null icon is not kept, so the next call asks again.
    if (m_defaultFileIcon.isNull()) {
        if (!m_iconProvider)
            m_iconProvider = std::make_unique<QFileIconProvider>();
        m_defaultFileIcon = m_iconProvider->icon(QFileIconProvider::File);
    }
    return pixmapDataUrl(m_defaultFileIcon.pixmap(width, height));
}

void ShellEnvironment::exit()
{
    // Only tells the event loop to end with code 0: the call returns, and the rest of the shutdown
    // runs after the loop.
    QCoreApplication::exit(0);
}

void ShellEnvironment::jsSignInReady()
{
    emit signInReady();
}

// The password only passes through to the slots of signInClicked; it is not stored here.
void ShellEnvironment::jsSignInClicked(const QString& username, const QString& password, bool signInAutomatically)
{
    emit signInClicked(username, password, signInAutomatically);
}

void ShellEnvironment::jsClearAvatar()
{
    emit clearAvatar();
}

void ShellEnvironment::jsSetAvatar(const QString& dataUrl)
{
    // In "data:image/png;base64,..." the comma is at index 21, and the text before it must end in
    // ";base64". The data starts at index 22. The image type named there is not used: the decoder
    // recognises the format from the bytes.
    const int comma = dataUrl.indexOf(QLatin1Char(','));
    if (!dataUrl.startsWith(QLatin1String("data:image/")) || comma < 0
        || !dataUrl.leftRef(comma).endsWith(QLatin1String(";base64")))
        return;
    const QImage image = QImage::fromData(QByteArray::fromBase64(dataUrl.midRef(comma + 1).toLatin1()));
    if (!image.isNull())
        emit setAvatar(image);
}

// Works on the text alone, so the file need not exist. A path that ends in a slash gives an empty
// name.
QString ShellEnvironment::getFileNameFromPath(const QString& path)
{
    return QFileInfo(path).fileName();
}

// Names a transfer after its first entry in key order. "report.final.pdf" has no folder part and
// gives "report", the text before the first dot; "photos/2020/a.jpg" gives "photos", the top
// folder.
QString ShellEnvironment::getTransferNameFromFiles(const QVariantMap& path)
{
    if (path.isEmpty())
        return QString();
    const QString relative = path.first().toMap().value(QStringLiteral("relpath")).toString();
    const QFileInfo info(relative);
    if (info.fileName() == relative)
        return info.baseName();
    return relative.split(QLatin1Char('/')).first();
}

// The ids are the texts that applyProxySettings compares with, so the two must change together.
QVariantList ShellEnvironment::proxyTypes()
{
    static const QVariantList types{
        QVariantMap{{QStringLiteral("id"), QStringLiteral("auto")}, {QStringLiteral("label"), QStringLiteral("Auto Detect")}},
        QVariantMap{{QStringLiteral("id"), QStringLiteral("noproxy")}, {QStringLiteral("label"), QStringLiteral("No Proxy")}},
        QVariantMap{{QStringLiteral("id"), QStringLiteral("socks5")}, {QStringLiteral("label"), QStringLiteral("SOCKS5")}}};
    return types;
}

// With nothing stored, the defaults are automatic detection and port 8080.
QVariantMap ShellEnvironment::storedProxySettings()
{
    QVariantMap stored = QSettings().value(proxySettingsKey).toMap();
    if (stored.isEmpty()) {
        stored = QVariantMap{{QStringLiteral("type"), QStringLiteral("auto")},
                             {QStringLiteral("host"), QString()},
                             {QStringLiteral("port"), 8080},
                             {QStringLiteral("login"), QString()}};
    }
    // A password found in the stored map is dropped here, so both readers get it from the
    // credential store alone.
    stored.remove(QStringLiteral("password"));
    return stored;
}

QVariantMap ShellEnvironment::proxySettings()
{
    QVariantMap settings = storedProxySettings();
    // The page learns only whether a password exists; the mask has the same length for every
    // password.
    const bool hasPassword = !StorePass::read(proxyCredentialService(), proxyCredentialUser).isEmpty();
    settings.insert(QStringLiteral("password"), hasPassword ? maskedPassword : QString());
    return settings;
}

void ShellEnvironment::setProxySettings(const QVariantMap& proxyMap)
{
    QVariantMap stored = proxyMap;
    const QString password = stored.take(QStringLiteral("password")).toString();
    // The page shows the mask in place of the stored password: sent back unchanged, it keeps it.
    if (password != maskedPassword) {
        // An empty password deletes the stored one. A failed save is only logged, and the other
        // settings are still stored and applied.
        if (password.isEmpty())
            StorePass::remove(proxyCredentialService(), proxyCredentialUser);
        else if (!StorePass::save(proxyCredentialService(), proxyCredentialUser, password))
            qWarning() << "ShellEnvironment::setProxySettings could not store the proxy password";
    }
    QSettings settings;
    settings.setValue(proxySettingsKey, stored);
    // Writes the settings out now instead of at a later turn of the event loop.
    settings.sync();
    applyProxySettings();
    emit proxySettingsUpdated();
}

// Static, so it works before an object exists. It reads only stored values, which is why
// setProxySettings must store before calling it.
void ShellEnvironment::applyProxySettings()
{
    const QVariantMap settings = storedProxySettings();
    const QString type = settings.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("noproxy")) {
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return;
    }
    if (type == QLatin1String("auto")) {
        // In this order: setting an application proxy switches the platform's configuration off.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        QNetworkProxyFactory::setUseSystemConfiguration(true);
        return;
    }
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    // Types other than the three offered by proxyTypes, an empty one included, end up as an HTTP
    // proxy.
    QNetworkProxy proxy(type == QLatin1String("socks5") ? QNetworkProxy::Socks5Proxy : QNetworkProxy::HttpProxy);
    proxy.setHostName(settings.value(QStringLiteral("host")).toString());
    // A port that is missing or not a number becomes 0.
    proxy.setPort(static_cast<quint16>(settings.value(QStringLiteral("port")).toInt()));
    const QString login = settings.value(QStringLiteral("login")).toString();
    // Without a login the proxy gets no credentials and the credential store is not read.
    if (!login.isEmpty()) {
        proxy.setUser(login);
        proxy.setPassword(StorePass::read(proxyCredentialService(), proxyCredentialUser));
    }
    QNetworkProxy::setApplicationProxy(proxy);
}

bool ShellEnvironment::configurationOverridden()
{
    return fromEnv(&shipworks_env::configurationOverridden);
}

void ShellEnvironment::avatarLoaded(const QString& userId, const QByteArray& avatar)
{
    qDebug() << "ShellEnvironment::avatarLoaded invoked for" << userId;
    // Every fetch of a profile brings its photo again: decoded only when it changed.
    const auto known = m_avatarBytes.constFind(userId);
    if (known != m_avatarBytes.constEnd() && known.value() == avatar && m_avatars.contains(userId))
        return;
    QString why;
    const QImage image = AvatarImage::decode(avatar, &why);
    // A photo that cannot be used leaves the earlier image and bytes in place and emits nothing.
    // Its bytes are not kept, so the same photo is tried again next time.
    if (image.isNull()) {
        qDebug().noquote() << "ShellEnvironment::avatarLoaded failed for" << userId << why;
        return;
    }
    // Both tables are filled before a signal goes out, so a slot that asks avatarImage finds the
    // new picture.
    m_avatarBytes.insert(userId, avatar);
    m_avatars.insert(userId, image);
    if (userId == m_loggedInUserId)
        emit loggedInUserAvatarAvailable(imageDataUrl(image));
    else
        emit avatarAvailable(userId, imageDataUrl(image));
}

void ShellEnvironment::searchXmpp(const QVariantMap& searchRequest)
{
    emit searchRequested(searchRequest);
}

// Gives an empty text for a user without a picture and starts no fetch; a picture that comes later
// is announced by avatarLoaded.
QString ShellEnvironment::getAvatarForUser(const QString& userId)
{
    auto it = m_avatars.find(userId);
    if (it == m_avatars.end())
        it = m_avatars.insert(userId, QImage());
    return imageDataUrl(it.value());
}

// Only a failed test marked fatal has an effect: qFatal ends the program. A failed test that is
// not fatal passes silently.
void ShellEnvironment::jsAssert(bool test, bool fatal)
{
    if (!test && fatal)
        qFatal("ShellEnvironment::assert failed");
}

void ShellEnvironment::clearLoggedInUserAvatar()
{
    m_avatars.remove(m_loggedInUserId);
    emit loggedInUserAvatarCleared();
}

void ShellEnvironment::getUpdate()
{
    emit startUpdate();
}

// The second signal makes the page read the chosen bucket, sign-in source and configuration again,
// which environmentChanged does not cover.
void ShellEnvironment::refreshEnvironment()
{
    emit environmentChanged();
    emit settingsChanged();
}
