#pragma once

// A user's stored history edited while the program is stopped: a received download put back to
// where a run leaves it that has every byte and still waits for its sender's digests.

#include "Xhr/Store/MapColumn.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariantMap>

namespace storeddownloads {

// The download titled title (stored with or without its leading "/") is set running, with every
// digest its sender gave blanked in its remote info and in its files. Returns its row id, or -1
// when it is not there or could not be written.
inline int awaitSendersDigests(QSqlDatabase& db, const QString& title)
{
    QSqlQuery row(db);
    row.prepare(QStringLiteral("SELECT id, remoteInfo FROM download WHERE name = ? OR name = ?"));
    row.addBindValue(title);
    row.addBindValue(QLatin1Char('/') + title);
    if (!row.exec() || !row.next())
        return -1;
    const int id = row.value(0).toInt();
    QVariantMap remote = MapColumn::decode(row.value(1).toByteArray());
    QVariantMap digests = remote.value(QStringLiteral("remoteMD5Update")).toMap();
    if (digests.isEmpty())
        return -1;
    for (auto it = digests.begin(); it != digests.end(); ++it)
        it.value() = QString();
    remote.insert(QStringLiteral("remoteMD5Update"), digests);
    QSqlQuery update(db);
    update.prepare(QStringLiteral("UPDATE download SET status = 'running', remoteInfo = ? WHERE id = ?"));
    update.addBindValue(MapColumn::encode(remote));
    update.addBindValue(id);
    if (!update.exec())
        return -1;
    QSqlQuery files(db);
    files.prepare(QStringLiteral("UPDATE transferfile SET MD5Checksum = '' WHERE id IN "
                                 "(SELECT file_id FROM fileindownload WHERE transfer_id = ?)"));
    files.addBindValue(id);
    return files.exec() && files.numRowsAffected() > 0 ? id : -1;
}

} // namespace storeddownloads
