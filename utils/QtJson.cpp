#include "QtJson.h"

#include <QJsonValue>

#include <cmath>
#include <limits>

namespace {

// A JSON number as a whole number of type T, truncated toward zero; false when it lies outside
// T's range (a silent wrap would hand out a different value).
template <typename T>
bool wholeFromDouble(double value, T& out)
{
    if (!std::isfinite(value))
        return false;
    const double truncated = std::trunc(value);
    // The upper bound is exclusive: max() + 1 is a power of two and exact as a double.
    const double upper = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
    const double lower = static_cast<double>(std::numeric_limits<T>::min());
    if (truncated < lower || truncated >= upper)
        return false;
    out = static_cast<T>(truncated);
    return true;
}

template <typename T>
bool extractWhole(const QJsonObject& object, const QString& key, T& out)
{
    const QJsonValue value = object.value(key);
    if (value.isDouble())
        return wholeFromDouble(value.toDouble(), out);
    if (value.isString()) {
        bool ok = false;
        T parsed;
        if constexpr (std::is_same_v<T, quint64>)
            parsed = value.toString().toULongLong(&ok, 10);
        else if constexpr (std::is_same_v<T, qint64>)
            parsed = value.toString().toLongLong(&ok, 10);
        else
            parsed = value.toString().toInt(&ok, 10);
        if (ok)
            out = parsed;
        return ok;
    }
    return false;
}

bool extractReal(const QJsonObject& object, const QString& key, double& out)
{
    const QJsonValue value = object.value(key);
    if (value.isDouble()) {
        out = value.toDouble();
        return true;
    }
    if (value.isString()) {
        bool ok = false;
        const double parsed = value.toString().toDouble(&ok);
        if (ok)
            out = parsed;
        return ok;
    }
    return false;
}

} // namespace

namespace QtJson {

template <>
bool extractValue<int>(const QJsonObject& object, const QString& key, int& out)
{
    return extractWhole(object, key, out);
}

template <>
bool extractValue<qint64>(const QJsonObject& object, const QString& key, qint64& out)
{
    return extractWhole(object, key, out);
}

template <>
bool extractValue<quint64>(const QJsonObject& object, const QString& key, quint64& out)
{
    const QJsonValue value = object.value(key);
    if (value.isDouble()) {
        // Negative numbers have no unsigned value; values from 2^63 up are taken as they are.
        const double d = value.toDouble();
        if (!std::isfinite(d) || d <= -1.0)
            return false;
        return wholeFromDouble(d < 0 ? 0.0 : d, out);
    }
    return extractWhole(object, key, out);
}

template <>
bool extractValue<double>(const QJsonObject& object, const QString& key, double& out)
{
    return extractReal(object, key, out);
}

template <>
bool extractValue<float>(const QJsonObject& object, const QString& key, float& out)
{
    double value = 0;
    if (!extractReal(object, key, value))
        return false;
    out = static_cast<float>(value);
    return true;
}

template <>
bool extractValue<bool>(const QJsonObject& object, const QString& key, bool& out)
{
    const QJsonValue value = object.value(key);
    if (value.isBool()) {
        out = value.toBool();
        return true;
    }
    if (value.isDouble()) {
        out = value.toDouble() != 0;
        return true;
    }
    if (value.isString()) {
        const QString text = value.toString();
        out = text == QLatin1String("on") || text == QLatin1String("true") || text == QLatin1String("yes");
        return true;
    }
    return false;
}

template <>
bool extractValue<QString>(const QJsonObject& object, const QString& key, QString& out)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

} // namespace QtJson
