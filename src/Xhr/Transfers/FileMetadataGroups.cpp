/*
 * Picks a few files out of each numbered sequence and adds media metadata to their maps. attach()
 * asks representatives() for the paths and calls the provider for those that have no metadata yet.
 */
#include "Xhr/Transfers/FileMetadataGroups.h"

#include "utils/PathUtils.h"
#include "utils/FileStepsLog.h"

#include <QDebug>

#include <algorithm>
#include <map>
#include <utility>

namespace {

bool isSidecar(const QString& name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    static const QStringList excluded{QStringLiteral("msg"), QStringLiteral("chk"), QStringLiteral("md5"),
                                      QStringLiteral("lnk"), QStringLiteral("mxf"), QStringLiteral("trk")};
    // Compared in lower case, so "A.MD5" is excluded as well.
    return excluded.contains(name.mid(dot + 1).toLower());
}

// "shot_0001.dpx" and "shot_0002.dpx" both become "shot_.dpx". Digits in the extension go too.
QString withoutDigits(const QString& name)
{
    QString stem;
    stem.reserve(name.size());
    for (const QChar c : name) {
        if (c.category() != QChar::Number_DecimalDigit)
            stem.append(c);
    }
    return stem;
}

} // namespace

QStringList FileMetadataGroups::representatives(const QStringList& paths)
{
    // The map is ordered by folder and stem, so the result does not depend on the order of the
    // input.
    std::map<std::pair<QString, QString>, QStringList> groups;
    for (const QString& path : paths) {
        const QString name = fileNameOfPath(path);
        if (isSidecar(name))
            continue;
        groups[{parentPath(path, false), withoutDigits(name)}].append(path);
    }
    QStringList chosen;
    for (auto& group : groups) {
        QStringList& members = group.second;
        // Sorted as text: "f10" comes before "f2".
        std::sort(members.begin(), members.end());
        chosen.append(members.mid(0, 3));
    }
    return chosen;
}

void FileMetadataGroups::attach(QVariantMap& files, const Provider& provider)
{
    const QString key = QStringLiteral("fileMetadata");
    for (const QString& path : representatives(files.keys())) {
        QVariantMap file = files.value(path).toMap();
        if (!file.contains(key)) {
            // Without a provider the metadata is empty and the file's map stays as it was.
            const QJsonObject metadata = provider ? provider(path) : QJsonObject();
            if (metadata.isEmpty())
                qCDebug(lcFileSteps) << "no metadata for" << path;
            else
                file.insert(key, metadata.toVariantMap());
        }
        files.insert(path, file);
    }
}
