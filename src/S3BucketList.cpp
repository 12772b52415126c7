/*
 * Keeps the buckets in a vector and looks them up by a linear search on the name. Both replace()
 * and append() go through readBucketMap(), which records the automatic bucket and passes the other
 * usable entries to a callback. The callback alone decides what happens to the list.
 */
#include "S3BucketList.h"

#include <algorithm>

namespace {
const QString autoBucketKey = QStringLiteral("autoBucket");
}

S3BucketList::const_iterator S3BucketList::find(const QString& name) const
{
    return std::find_if(m_buckets.begin(), m_buckets.end(),
                        [&](const S3Bucket& bucket) { return bucket.name() == name; });
}

const S3Bucket& S3BucketList::get(const QString& name) const
{
    const auto it = find(name);
    return it != end() ? *it : m_buckets.front();
}

QString S3BucketList::getId(const QString& name) const
{
    const auto it = find(name);
    return it != end() ? it->id() : QString();
}

void S3BucketList::replace(const QVariantMap& map)
{
    // Collected aside first, so that a map without usable entries leaves the old buckets in place.
    std::vector<S3Bucket> fresh;
    readBucketMap(map, [&](const QString& name, const QString& id) { fresh.emplace_back(name, id); });
    if (!fresh.empty())
        m_buckets = std::move(fresh);
}

void S3BucketList::append(const QVariantMap& map)
{
    readBucketMap(map, [&](const QString& name, const QString& id) {
        // Also sees buckets added by this same call: {"a": "1", "b": "1"} adds only "a".
        const bool listed = std::any_of(m_buckets.begin(), m_buckets.end(),
                                        [&](const S3Bucket& bucket) { return bucket.id() == id; });
        if (!listed)
            m_buckets.emplace_back(name, id);
    });
}

void S3BucketList::readBucketMap(const QVariantMap& map, const std::function<void(const QString&, const QString&)>& take)
{
    // Read before the loop, so that each entry can be compared with it whatever its key order.
    m_autoBucketId = map.value(autoBucketKey).toString();
    for (auto it = map.begin(); it != map.end(); ++it) {
        const QString id = it.value().toString();
        if (it.key() == autoBucketKey || id.isEmpty())
            continue;
        if (id == m_autoBucketId)
            m_autoBucketName = it.key();
        take(it.key(), id);
    }
}
