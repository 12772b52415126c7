/*
 * Gives a record's current version to the front-end as a one-entry map.
 */
#include "Xhr/Store/XhrDjangoModel.h"

XhrDjangoModel::XhrDjangoModel(QObject* parent)
    : HVDjangoModelProxy(parent)
{
}

QVariantMap XhrDjangoModel::versionRecord() const
{
    return QVariantMap{{QStringLiteral("version"), version()}};
}
