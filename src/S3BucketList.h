#pragma once

#include "S3Bucket.h"
#include "utils/shipworks_global.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <vector>

// The ordered list of storage buckets with the service's automatic bucket. Built from a map of
// bucket name to id plus the optional key "autoBucket" holding the automatic bucket's id.
class SHIPWORKS_EXPORT S3BucketList {
public:
    using const_iterator = std::vector<S3Bucket>::const_iterator;

    const_iterator begin() const { return m_buckets.begin(); }
    const_iterator end() const { return m_buckets.end(); }
    bool empty() const { return m_buckets.empty(); }

    QString getAutoBucketName() const { return m_autoBucketName; }
    QString getAutoBucketId() const { return m_autoBucketId; }

    const_iterator find(const QString& name) const;
    // The first bucket of that name, else the first bucket; only for a list that is not empty.
    const S3Bucket& get(const QString& name) const;
    QString getId(const QString& name) const;

    // Takes the map's buckets in place of the listed ones (when it names any).
    void replace(const QVariantMap& map);
    // Adds the map's buckets whose ids are not listed yet.
    void append(const QVariantMap& map);

private:
    // Takes the automatic bucket's id and name from the map and hands on every other entry
    // with an id, in key order.
    void readBucketMap(const QVariantMap& map, const std::function<void(const QString&, const QString&)>& take);

    std::vector<S3Bucket> m_buckets;
    QString m_autoBucketName;
    QString m_autoBucketId;
};
