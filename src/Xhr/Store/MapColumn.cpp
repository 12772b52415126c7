/*
 * Packs a map into the bytes a history column holds and unpacks them again, with the same fixed
 * stream version on both sides so that stored rows do not depend on the Qt release.
 */
#include "Xhr/Store/MapColumn.h"

#include <QDataStream>

namespace MapColumn {

QByteArray encode(const QVariantMap& map)
{
    if (map.isEmpty())
        return QByteArray(""); // not null: the columns are NOT NULL
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_5_15);
    stream << map;
    return bytes;
}

QVariantMap decode(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return QVariantMap();
    QDataStream stream(bytes);
    stream.setVersion(QDataStream::Qt_5_15);
    QVariantMap map;
    stream >> map;
    if (stream.status() != QDataStream::Ok)
        return QVariantMap();
    return map;
}

} // namespace MapColumn
