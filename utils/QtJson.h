#pragma once

#include "utils/shipworks_global.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonParseError>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

class QObject;

// JSON of the front-end and the service: a writer over QVariant, parsing, conversion between an
// object's properties and a map, and typed reading of members.
namespace QtJson {

// Compact JSON text; empty when the value cannot be written (NaN, infinity, unsupported type).
SHIPWORKS_EXPORT QByteArray serialize(const QVariant& value);
// The same, telling the caller whether writing succeeded, so that a failure is not mistaken for a
// document to send. ok may be null.
SHIPWORKS_EXPORT QByteArray serialize(const QVariant& value, bool* ok);
SHIPWORKS_EXPORT QVariant parse(const QString& json, QJsonParseError& error);

SHIPWORKS_EXPORT QVariantMap qobject2qvariant(const QObject* object);
SHIPWORKS_EXPORT QVariantMap qobject2qvariant(const QObject* object, const QStringList& ignored);
SHIPWORKS_EXPORT void qvariant2qobject(const QVariantMap& map, QObject* object);

// Typed read of one member; out is written only when true is returned. Supported for int,
// qint64, quint64, double, float, bool and QString.
template <typename T>
bool extractValue(const QJsonObject& object, const QString& key, T& out);

template <> SHIPWORKS_EXPORT bool extractValue<int>(const QJsonObject&, const QString&, int&);
template <> SHIPWORKS_EXPORT bool extractValue<qint64>(const QJsonObject&, const QString&, qint64&);
template <> SHIPWORKS_EXPORT bool extractValue<quint64>(const QJsonObject&, const QString&, quint64&);
template <> SHIPWORKS_EXPORT bool extractValue<double>(const QJsonObject&, const QString&, double&);
template <> SHIPWORKS_EXPORT bool extractValue<float>(const QJsonObject&, const QString&, float&);
template <> SHIPWORKS_EXPORT bool extractValue<bool>(const QJsonObject&, const QString&, bool&);
template <> SHIPWORKS_EXPORT bool extractValue<QString>(const QJsonObject&, const QString&, QString&);

} // namespace QtJson
