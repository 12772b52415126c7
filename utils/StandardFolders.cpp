/*
 * Maps each SpecialFolder value to a path from QStandardPaths and strips trailing slashes, so that
 * callers can append "/name". Only the machine-wide folder takes a search of its own, since
 * writableLocation gives per-user places.
 */
#include "utils/StandardFolders.h"

#include <QDir>
#include <QStandardPaths>

namespace {

QString withoutTrailingSeparator(QString path)
{
    // The size check keeps the root "/" from becoming empty.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

QString writable(QStandardPaths::StandardLocation location)
{
    return withoutTrailingSeparator(QStandardPaths::writableLocation(location));
}

// The machine-wide configuration folder of the desktop standards: the first system entry of the
// configuration search path ($XDG_CONFIG_DIRS, normally /etc/xdg), after the user's own one.
QString machineWideFolder()
{
    const QString own = writable(QStandardPaths::GenericConfigLocation);
    const QStringList all = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
    for (const QString& entry : all) {
        const QString folder = withoutTrailingSeparator(entry);
        // Both sides are stripped, so the user's own folder is recognized even when listed with a
        // trailing slash.
        if (!folder.isEmpty() && folder != own)
            return folder;
    }
    // Reached when the search path names nothing besides the user's own folder.
    return QStringLiteral("/etc/xdg");
}

}

QString FindSpecialFolder(SpecialFolder kind)
{
    switch (kind) {
    case HomeFolder:
        return writable(QStandardPaths::HomeLocation);
    case AppDataFolder:
        return writable(QStandardPaths::GenericDataLocation);
    case CommonAppDataFolder:
        return machineWideFolder();
    case DocumentsFolder:
        return writable(QStandardPaths::DocumentsLocation);
    case TempFolder:
        return writable(QStandardPaths::TempLocation);
    case DownloadsFolder:
        return writable(QStandardPaths::DownloadLocation);
    case PicturesFolder:
        return writable(QStandardPaths::PicturesLocation);
    }
    // Reached only by a number cast to SpecialFolder that matches no enumerator.
    return QString();
}
