/*
 * Builds a bucket from its name and id, checking neither.
 */
#include "S3Bucket.h"

S3Bucket::S3Bucket(const QString& name, const QString& id)
    : m_name(name)
    , m_id(id)
{
}
