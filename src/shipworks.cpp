/*
 * Builds the names by which the client identifies itself, from the running application's name and
 * the build constants. The application name must be set before either is asked for, or the
 * fallback token is used.
 */
#include "shipworks.h"

#include "BuildInfo.h"

#include <QCoreApplication>

shipworks::~shipworks() = default;

QString shipworks::clientToken()
{
    QString token = QStringLiteral("HV");
    const QString appName = QCoreApplication::applicationName();
    if (appName == QLatin1String("Halvoren"))
        token = QString::fromUtf8(BuildInfo::DesktopToken);
    else if (appName == QLatin1String("HalvorenService"))
        token = QString::fromUtf8(BuildInfo::ServiceToken);

    const QString suffix = QString::fromUtf8(BuildInfo::BuildSuffix);
    if (!suffix.isEmpty())
        token += QLatin1Char('_') + suffix;
    return token;
}

// On branch "main" at version 1.2, a client token of "HV" gives "HV_main/1.2".
QString shipworks::UserAgent()
{
    return clientToken() + QLatin1Char('_') + QString::fromUtf8(BuildInfo::ReleaseBranch) + QLatin1Char('/')
        + QString::fromUtf8(BuildInfo::Version);
}
