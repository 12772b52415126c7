#pragma once

#include "Networking/DataPath/TransferFileData.h"
#include "Networking/MTServices/S3PartList.h"
#include "utils/shipworks_global.h"

#include <QJsonArray>
#include <QVariantMap>

// Arithmetic of S3 multipart uploads shared by the data path, the transfers and the network tests.
namespace S3Utils {

// Number of parts for a file with the engine's environment values (largest single-part size,
// default part size, maximum segments per file).
SHIPWORKS_AUTOTEST_EXPORT int partsRequiredForFile(bool multipart, qint64 size);

// 1 unless the file is multipart and larger than maxSinglePartSize; otherwise the number of parts
// of defaultPartSize (the environment's default when it is not positive) that hold it, at most
// maxSegments and at least 1.
SHIPWORKS_AUTOTEST_EXPORT int partsRequiredForFile(bool multipart, qint64 size, qint64 maxSinglePartSize,
                                          qint64 defaultPartSize, int maxSegments);

// Bytes already stored of a multipart file, from its uploaded parts; the last part counts with its
// real, shorter length.
SHIPWORKS_AUTOTEST_EXPORT qint64 convertPartsToBytes(const TransferFileDataPtr& file);

}
