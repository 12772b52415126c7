#pragma once

#include "utils/shipworks_global.h"

#include <QByteArray>
#include <QVariantMap>

// The one encoding of map-valued columns of the history: an empty map is the empty (not null)
// binary value, any other map the QDataStream (Qt 5.15 format) of the QVariantMap. The ORM does not
// store maps itself, so each map property has a byte-array twin that carries its column.
namespace MapColumn {
SHIPWORKS_AUTOTEST_EXPORT QByteArray encode(const QVariantMap& map);
// Bytes that do not read back as a whole map give the empty map.
SHIPWORKS_AUTOTEST_EXPORT QVariantMap decode(const QByteArray& bytes);
}
