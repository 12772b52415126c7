#pragma once

#include "utils/shipworks_global.h"

#include <QString>
#include <QVariantMap>

class QObject;

// Property maps of the front-end's resources.

// The object's properties without "objectName"; stored records also leave out their database and
// part bookkeeping.
SHIPWORKS_AUTOTEST_EXPORT QVariantMap toXhrMap(const QObject* object);
SHIPWORKS_AUTOTEST_EXPORT void fromXhrMap(const QVariantMap& map, QObject* object);
// {key: body} for a collection answer that holds only some of its entries.
SHIPWORKS_AUTOTEST_EXPORT QVariantMap makePartialResponse(const QString& key, QVariantMap body);
