/*
 * Completes a download request before it is used. For a request with a type but no remoteInfo,
 * prepared() first drops empty files and then fills in the sender's state from what is left. In
 * every request that has files, each entry also gets its originalFileName.
 */
#include "Xhr/Transfers/IncomingDownloadRequest.h"

#include <QDebug>
#include <QStringList>

namespace {
const QString kFiles = QStringLiteral("files");
const QString kFileName = QStringLiteral("fileName");
const QString kTotalBytes = QStringLiteral("totalBytes");
const QString kRemoteInfo = QStringLiteral("remoteInfo");
const QString kProxy = QStringLiteral("_proxy");

QString beforeFirstDot(const QString& name)
{
    // "shot.v2.mov" gives "shot", and a name without a dot is returned whole.
    return name.section(QLatin1Char('.'), 0, 0);
}
} // namespace

QVariantMap IncomingDownloadRequest::prepared(QVariantMap request)
{
    if (request.contains(QStringLiteral("type")) && !request.contains(kRemoteInfo)) {
        QVariantMap remoteInfo{{QStringLiteral("remoteStatus"), QStringLiteral("complete")},
                               {QStringLiteral("uniqueID"), request.value(QStringLiteral("uniqueID"))}};
        QVariantMap files = request.value(kFiles).toMap();
        // Has to come before the loop, or dropped files would still appear in remoteProgress.
        dropEmptyFiles(files);
        QVariantMap progress;
        for (auto it = files.begin(); it != files.end(); ++it) {
            QVariantMap entry = it.value().toMap();
            // Progress equal to the total marks the file as fully sent.
            progress.insert(it.key(), entry.value(kTotalBytes).toLongLong());
            entry.insert(QStringLiteral("url"), it.key());
            // toMap() gave a copy, so the changed entry has to be written back.
            it.value() = entry;
        }
        request.insert(kFiles, files);
        remoteInfo.insert(QStringLiteral("remoteProgress"), progress);
        request.insert(kRemoteInfo, remoteInfo);
    }
    if (request.contains(kFiles)) {
        QVariantMap files = request.value(kFiles).toMap();
        for (auto it = files.begin(); it != files.end(); ++it) {
            QVariantMap entry = it.value().toMap();
            // Replaces any originalFileName the request already had.
            entry.insert(QStringLiteral("originalFileName"), entry.value(kFileName));
            it.value() = entry;
        }
        request.insert(kFiles, files);
    }
    return request;
}

// One pass in key order: an empty original also empties its proxies, so a proxy that comes later
// is dropped by the same pass, while one that came earlier stays with size 0.
void IncomingDownloadRequest::dropEmptyFiles(QVariantMap& files)
{
    // A copy of the keys, as entries are removed during the walk.
    const QStringList keys = files.keys();
    for (const QString& key : keys) {
        if (!files.contains(key))
            continue;
        const QVariantMap entry = files.value(key).toMap();
        // A missing or unreadable totalBytes also reads as 0, so such a file is dropped.
        if (entry.value(kTotalBytes).toLongLong() != 0)
            continue;
        qDebug() << "skip Zero KB file";
        const QString name = entry.value(kFileName).toString();
        // An empty proxy goes alone; only an empty original takes others with it.
        if (!name.contains(kProxy)) {
            qDebug() << "As normal file is a Zero KB file skip its proxy file as well ";
            // "shot.mov" gives "shot_proxy", which matches "shot_proxy.mp4" whatever its
            // extension.
            const QString proxyStem = beforeFirstDot(name) + kProxy;
            for (auto it = files.begin(); it != files.end(); ++it) {
                QVariantMap other = it.value().toMap();
                if (beforeFirstDot(other.value(kFileName).toString()) == proxyStem) {
                    // Set to 0 instead of removed, as the inner loop is still iterating over the
                    // map.
                    other.insert(kTotalBytes, 0);
                    it.value() = other;
                    qDebug() << "delete proxy of Zero KB file";
                }
            }
            qDebug() << "proxy updated";
        }
        files.remove(key);
    }
}
