/*
 * Builds the "_" record afresh from the counter at each read.
 */
#include "Xhr/PageMaps/XhrObject.h"

XhrObject::XhrObject(QObject* parent)
    : QObject(parent)
{
}

QVariantMap XhrObject::versionRecord() const
{
    return QVariantMap{{QStringLiteral("version"), version()}};
}
