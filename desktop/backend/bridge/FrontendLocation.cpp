#include "bridge/FrontendLocation.h"

#include <QDebug>
#include <QDir>
#include <QFile>

QString FrontendLocation::baseAddress(const QString& dataFolder, bool jsDebug)
{
    const QString bundle = QStringLiteral("qrc:///frontend");
    QFile file(dataFolder + QStringLiteral("/baseWebDir"));
    if (!file.open(QIODevice::ReadOnly))
        return bundle;
    if (!jsDebug) {
        qWarning() << "FrontendLocation: baseWebDir ignored without the JS debug setting";
        return bundle;
    }
    const QString folder = QString::fromUtf8(file.readAll());
    if (!QDir(folder).exists()) {
        qWarning() << "FrontendLocation: baseWebDir names no folder:" << folder;
        return bundle;
    }
    return QStringLiteral("file:///") + folder;
}
