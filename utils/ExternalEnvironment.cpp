/*
 * Fills one process-wide set of switches from two JSON files. The instance is reset first, then a
 * missing data folder is created and filled from an earlier one, and only then is the
 * configuration read. That order lets a Config.cfg just moved into the new folder take effect in
 * the same run. A file that cannot be opened or parsed leaves the switches as they stood.
 */
#include "utils/ExternalEnvironment.h"

#include "utils/QtJson.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStandardPaths>

void ExternalEnvironment::init(const QString& configPath, const QString& dataFolder)
{
    ExternalEnvironment& environment = get();
    environment = ExternalEnvironment();

    // The folder's absence is what marks a first run: once it exists, even empty, nothing is moved
    // again.
    if (!QFileInfo(dataFolder).isDir()) {
        if (!QDir().mkpath(dataFolder))
            qFatal("cannot create data folder");
        const QString genericData = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        const QString earlier = genericData + QStringLiteral("/Morvanta/Halvoren");
        // The earlier product's folder counts only when the earlier Halvoren one is absent.
        if (QFileInfo(earlier).isDir())
            migrate(earlier, dataFolder);
        else
            migrate(genericData + QStringLiteral("/Morvanta/Orvane 4"), dataFolder);
    }

    qDebug("ExternalEnvironment::loadConfiguration");
    environment.loadConfiguration(configPath);
    environment.loadConfiguration(QDir(dataFolder).filePath(QStringLiteral("Config.cfg")));
}

ExternalEnvironment& ExternalEnvironment::get()
{
    static ExternalEnvironment instance;
    return instance;
}

void ExternalEnvironment::setEnvironment(const QJsonObject& object)
{
    QtJson::extractValue(object, QStringLiteral("useStdOut"), m_useStdOut);
    QtJson::extractValue(object, QStringLiteral("DefaultLogging"), m_loggerEnabled);
    QtJson::extractValue(object, QStringLiteral("Context"), m_contextEnabled);
    QtJson::extractValue(object, QStringLiteral("JSDebug"), m_jsDebugEnabled);
}

void ExternalEnvironment::loadConfiguration(const QString& path)
{
    QFile file(path);
    // A configuration file may be absent, so this returns silently; only malformed JSON is worth a
    // warning.
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError) {
        qWarning().noquote() << path + QStringLiteral(":") + QString::number(error.offset)
                + QStringLiteral(": json error, ") + error.errorString();
        return;
    }
    // A top-level array parses without error but gives an empty object here.
    setEnvironment(document.object());
}

void ExternalEnvironment::migrate(const QString& earlierFolder, const QString& dataFolder)
{
    const QDir earlier(earlierFolder);
    // The caller does not check its fallback folder, and on a new system neither earlier folder
    // exists.
    if (!earlier.exists())
        return;
    const QFileInfoList entries =
        earlier.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        // Folders are listed too, so "history" may be one and then moves whole. The suffix test is
        // case-sensitive: "Config.cfg" moves, "Config.CFG" stays behind.
        if (name != QLatin1String("history") && !name.endsWith(QLatin1String(".cfg"))
            && !name.endsWith(QLatin1String(".ini")))
            continue;
        // A move that fails leaves the entry where it was.
        QDir().rename(entry.filePath(), QDir(dataFolder).filePath(name));
    }
}
