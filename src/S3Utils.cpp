/*
 * Works out how many parts an upload is split into and how many bytes its finished parts amount
 * to. The short overload of partsRequiredForFile() takes its limits from the current environment
 * and leaves the arithmetic to the long one. convertPartsToBytes() relies on the layout stored in
 * the file data, not on a fresh calculation.
 */
#include "S3Utils.h"

#include "Networking/MTServices/S3PartList.h"
#include "shipworks_env.h"

#include <QJsonObject>

#include <algorithm>
#include <map>

int S3Utils::partsRequiredForFile(bool multipart, qint64 size, qint64 maxSinglePartSize,
                                  qint64 defaultPartSize, int maxSegments)
{
    if (!multipart || size <= maxSinglePartSize || size <= 0)
        return 1;
    const qint64 partSize = defaultPartSize > 0 ? defaultPartSize : shipworks_env::defaults().s3DefaultPartSize();
    // Rounded up without size + partSize - 1, which could overflow for huge sizes.
    const qint64 parts = size / partSize + (size % partSize != 0 ? 1 : 0);
    const qint64 limit = std::max(maxSegments, 1);
    // With parts of 10, a size of 25 gives 2 + 1 = 3. The limit came from an int, so the cast
    // cannot overflow.
    return static_cast<int>(std::min(parts, limit));
}

int S3Utils::partsRequiredForFile(bool multipart, qint64 size)
{
    const shipworks_env& env = shipworks_env::current();
    return partsRequiredForFile(multipart, size, env.s3MaxSinglePartSize(), env.s3DefaultPartSize(),
                                env.maxHTTPSegmentsPerFile());
}

qint64 S3Utils::convertPartsToBytes(const TransferFileDataPtr& file)
{
    if (!file)
        return 0;
    const qint64 partSize = file->partSize;
    const qint64 partsCount = file->partsCount;
    qint64 stored = 0;
    bool lastStored = false;
    for (auto it = file->uploadedParts.cbegin(); it != file->uploadedParts.cend(); ++it) {
        int part = 0;
        // Keys outside the file's layout would count bytes that do not exist.
        if (!S3Utils::partNumberFromKey(it.key(), part) || part > partsCount)
            continue;
        ++stored;
        if (part == partsCount)
            lastStored = true;
    }
    // Counts every part as full, then corrects for the last: with parts of 10, a total of 25 and
    // parts 1 and 3 stored, 20 + (25 - 30) = 15.
    qint64 bytes = partSize * stored;
    if (lastStored)
        bytes += file->totalBytes - partSize * partsCount;
    // The inner max keeps the upper bound from falling below 0, which std::clamp requires.
    return std::clamp<qint64>(bytes, 0, std::max<qint64>(file->totalBytes, 0));
}
