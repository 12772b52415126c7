#pragma once

#include "utils/shipworks_global.h"

#include <QJsonArray>
#include <QString>
#include <QVariantMap>

// The part list of an S3 multipart upload as the middle tier's completion request sends it.
namespace S3Utils {

// A part number is written as a positive decimal without sign, spaces or leading zeros.
SHIPWORKS_AUTOTEST_EXPORT bool partNumberFromKey(const QString& key, int& number);
SHIPWORKS_AUTOTEST_EXPORT QString partKey(int number);

// The part list of the completion request: [{"PartNumber": n, "ETag": text}, ...] for the parts
// present, in increasing part number.
SHIPWORKS_AUTOTEST_EXPORT QJsonArray createSortedJsonFromMap(const QVariantMap& partNumberToETag);

}
