/*
 * Reads one text value from a JSON file and falls back to the build's own environment name when
 * that value cannot be had.
 */
#include "app/ConfigurationName.h"

#include "BuildInfo.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

QString readConfigurationName(const QString& path)
{
    const QString fallback = QString::fromUtf8(BuildInfo::EnvironmentName);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fallback;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError)
        return fallback;
    // A top level that is not an object, or an "env" that is not a string, also ends as an empty
    // name here.
    const QString name = document.object().value(QStringLiteral("env")).toString();
    return name.isEmpty() ? fallback : name;
}
