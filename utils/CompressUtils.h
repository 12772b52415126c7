#pragma once

#include "utils/shipworks_global.h"

#include <QByteArray>
#include <QString>

#include <vector>

// gzip compression for the log-file upload.
namespace CompressUtils {

// The data as one gzip stream (RFC 1952) at zlib's default level; empty when compression fails.
SHIPWORKS_AUTOTEST_EXPORT QByteArray gzCompress(const QByteArray& data);
// The contents of the files in list order; files that cannot be opened are skipped.
SHIPWORKS_AUTOTEST_EXPORT QByteArray readDataFromFiles(const std::vector<QString>& paths);

}
