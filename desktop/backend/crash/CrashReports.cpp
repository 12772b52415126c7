/*
 * Keeps the crash handler running for the shell and sends the reports that earlier runs left on
 * disk. initCrashHandler has to come first: until m_crashHandler exists, uploads, metadata and
 * test crashes are skipped. handleReportsAtStart then either uploads directly or emits
 * crashWindowRequested, and the two slots taking a map receive the user's answer. An upload has an
 * entry in m_uploaders from its start until its finished signal, which both limits the number in
 * flight and stops a path from being sent twice. A failed upload leaves its report on disk, so a
 * later call lists it again.
 */
#include "crash/CrashReports.h"

#include "crash/Faultcatch.h"
#include "Networking/Support/CrashReportUploader.h"
#include "shell/UserSettings.h"
#include "utils/StandardFolders.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

const QString CrashReports::fallbackVersion = QStringLiteral("2.0.5.2232");
const QString CrashReports::testCrashUserName = QStringLiteral("crash-test@halvoren.invalid");

CrashReports::CrashReports(UserSettings* settings, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
{
}

CrashReports::~CrashReports() = default;

QString CrashReports::reportFolder()
{
    return FindSpecialFolder(AppDataFolder) + QLatin1Char('/') + QCoreApplication::applicationName()
        + QStringLiteral("/crashReport");
}

void CrashReports::initCrashHandler()
{
    const QString folder = reportFolder();
    const QString handler = QCoreApplication::applicationDirPath() + QStringLiteral("/crashpad_handler.exe");
    // The previous handler is gone before the next one starts, because startCrashHandler refuses
    // while a report file is open in this process.
    m_crashHandler.reset();
    m_crashHandler = std::make_unique<Faultcatch>(handler, folder, folder);
    // Stored with the report because the run that uploads it may be a newer version than the one
    // that crashed.
    m_crashHandler->addMetaData(QStringLiteral("version"), QCoreApplication::applicationVersion());
    m_crashHandler->startCrashHandler();
}

void CrashReports::setUserName(const QString& userName)
{
    if (m_crashHandler)
        m_crashHandler->addMetaData(QStringLiteral("username"), userName);
}

bool CrashReports::testCrashRequested(const QString& dataFolder)
{
    QFile file(QDir(dataFolder).filePath(QStringLiteral("Config.cfg")));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // A missing file, broken JSON, a missing key or a value that is not a JSON boolean all give
    // false; the string "true" does not count.
    return QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("crashRequested")).toBool();
}

void CrashReports::simulateTestCrash()
{
    if (!m_crashHandler)
        return;
    // Both marks must be on disk before the crash, since simulateCrash does not return. The second
    // replaces any user name set earlier.
    m_crashHandler->addMetaData(QStringLiteral("testCrashReport"), QStringLiteral("true"));
    m_crashHandler->addMetaData(QStringLiteral("username"), testCrashUserName);
    m_crashHandler->simulateCrash();
}

bool CrashReports::handleReportsAtStart()
{
    if (!m_crashHandler || m_crashHandler->crashReportCount() <= 0)
        return false;
    // Without settings the user is asked. A direct upload has no description.
    if (m_settings && m_settings->hideCrashWindow())
        uploadCrashReports(QString());
    else
        emit crashWindowRequested();
    return true;
}

void CrashReports::uploadCrashReports(const QString& description)
{
    if (!m_crashHandler)
        return;
    qInfo().noquote() << "DesktopApplication::uploadCrashReports crashReports=" + QString::number(m_crashHandler->crashReportCount());
    MTServices* services = m_services ? m_services() : nullptr;
    if (!services) {
        qWarning() << "DesktopApplication::uploadCrashReports: no middle tier to send to; the reports stay";
        return;
    }
    QString lastUuid;
    for (const QString& path : m_crashHandler->getCrashReports()) {
        if (int(m_uploaders.size()) >= maxUploads)
            return; // the rest waits for a later call, and so do the logs
        // The map is keyed by uploader, so the path is looked up in the property set on each one
        // below.
        bool inFlight = false;
        for (const auto& entry : m_uploaders)
            inFlight = inFlight || entry.second->property("reportPath").toString() == path;
        if (inFlight)
            continue; // already on its way
        CrashReportUploader::CrashInfo info;
        info.filePath = path;
        info.uuid = m_crashHandler->getUUId(path);
        info.version = m_crashHandler->getMetaData(path, QStringLiteral("version"));
        if (info.version.isEmpty())
            info.version = fallbackVersion;
        // Metadata values are strings, hence the comparison with "true". The replaced uuid also
        // reaches the log upload through lastUuid.
        if (m_crashHandler->getMetaData(path, QStringLiteral("testCrashReport")) == QLatin1String("true"))
            info.uuid = QStringLiteral("test");
        info.userName = m_crashHandler->getMetaData(path, QStringLiteral("username"));
        info.description = description;
        // Reports come oldest first, so this ends as the newest one started here. It stays empty
        // when every report was already in flight, and then no logs are sent.
        lastUuid = info.uuid;

        auto uploader = std::make_shared<CrashReportUploader>(services, info);
        uploader->setProperty("reportPath", path);
        CrashReportUploader* key = uploader.get();
        // Registered before start(), so that the finished handler finds the entry however early
        // the signal comes.
        m_uploaders.emplace(key, uploader);
        connect(key, &CrashReportUploader::finished, this, [this, key, path](int error, const QString& errorString) {
            onCrashReportUploaded(key, path, error, errorString);
        });
        key->start();
    }
    if (m_crashHandler->crashReportCount() > 0 && m_logUpload && !lastUuid.isEmpty())
        m_logUpload(QStringLiteral("crash"), lastUuid);
}

void CrashReports::onCrashReportUploaded(CrashReportUploader* uploader, const QString& path, int error,
                                         const QString& errorString)
{
    // A second finished signal from the same uploader finds no entry and is ignored.
    auto found = m_uploaders.find(uploader);
    if (found == m_uploaders.end())
        return;
    // The uploader is still inside its own signal: it is released from the event loop.
    std::shared_ptr<CrashReportUploader> held = found->second;
    m_uploaders.erase(found);
    held->disconnect(this);
    // The queued lambda's copy of the pointer keeps the uploader alive after this method returns.
    QMetaObject::invokeMethod(this, [held] {}, Qt::QueuedConnection);
    if (error == 0) {
        if (m_crashHandler)
            m_crashHandler->deleteCrashReport(path);
        return;
    }
    qWarning().noquote() << "CrashReportUploader error" << error << " string" << errorString;
}

void CrashReports::storeHideCrashWindow(const QVariantMap& map)
{
    // A map without the key counts as false and so turns a stored "hide" off.
    const bool hide = map.value(QStringLiteral("HideCrashWindow"), false).toBool();
    if (m_settings && m_settings->hideCrashWindow() != hide)
        m_settings->setHideCrashWindow(hide);
}

void CrashReports::onUploadCrashReportsRequested(const QVariantMap& map)
{
    storeHideCrashWindow(map);
    uploadCrashReports(map.value(QStringLiteral("description")).toString());
}

void CrashReports::onCancelCrashReportsUpload(const QVariantMap& map)
{
    storeHideCrashWindow(map);
    // Declined reports are never sent: they go now.
    if (!m_crashHandler)
        return;
    // getCrashReports returns a finished list, so deleting files does not disturb the loop.
    for (const QString& path : m_crashHandler->getCrashReports())
        m_crashHandler->deleteCrashReport(path);
}
