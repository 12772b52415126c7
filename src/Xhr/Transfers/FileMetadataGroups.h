#pragma once

#include "utils/shipworks_global.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

// Media metadata for the files of a posted upload. Files of one folder whose names differ only in
// their digits (a numbered sequence of frames) form a group, and only the first three files of a
// group are described: a long sequence costs three look-ups.
class SHIPWORKS_AUTOTEST_EXPORT FileMetadataGroups {
public:
    using Provider = std::function<QJsonObject(const QString& path)>;

    // The paths to describe: groups in order of folder and stem, each with its first three paths.
    // Sidecar and index files (msg, chk, md5, lnk, mxf, trk) are left out.
    static QStringList representatives(const QStringList& paths);
    // files maps a local path to the file's map; a map that already holds "fileMetadata" keeps it
    // and still counts towards its group's three.
    static void attach(QVariantMap& files, const Provider& provider);
};
