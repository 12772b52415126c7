#pragma once

#include "utils/shipworks_global.h"

#include <QString>

// A storage bucket the service offers for S3 transfers.
class SHIPWORKS_EXPORT S3Bucket {
public:
    S3Bucket() = default;
    S3Bucket(const QString& name, const QString& id);

    QString name() const { return m_name; }
    QString id() const { return m_id; }

private:
    QString m_name;
    QString m_id;
};
