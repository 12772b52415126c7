#include "bridge/PagePath.h"

#include <QDir>
#include <QRegularExpression>

bool PagePath::climbs(const QString& path)
{
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    return path.split(separators).contains(QStringLiteral(".."));
}

QString PagePath::inside(const QString& folder, const QString& relative)
{
    if (relative.isEmpty() || climbs(relative) || relative.startsWith(QLatin1Char('/')))
        return QString();
    const QString base = QDir::cleanPath(folder);
    const QString joined = QDir::cleanPath(base + QLatin1Char('/') + relative);
    return joined.startsWith(base + QLatin1Char('/')) ? joined : QString();
}
