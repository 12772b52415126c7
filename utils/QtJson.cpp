/*
 * Turns QVariant trees into compact JSON, parses JSON text into variants, copies between a
 * QObject's properties and a map, and reads typed members from a QJsonObject. serialize runs the
 * recursive writeValue, which appends to one shared buffer; a failure at any depth ends the walk
 * and the buffer is dropped. The numeric extractValue specializations rest on extractWhole and
 * extractReal, which also accept numbers held in strings.
 */
#include "utils/QtJson.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMetaObject>
#include <QMetaProperty>
#include <QObject>

#include <cmath>
#include <limits>

namespace {

// A JSON number as a whole number of type T, truncated toward zero; false when it lies outside
// T's range (a silent wrap would hand out a different value).
template <typename T>
bool wholeFromDouble(double value, T& out)
{
    // NaN must go first: it compares false with both bounds below, so it would pass the range
    // check and reach a cast that is undefined for it.
    if (!std::isfinite(value))
        return false;
    const double truncated = std::trunc(value);
    // The upper bound is exclusive: max() + 1 is a power of two and exact as a double.
    const double upper = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
    const double lower = static_cast<double>(std::numeric_limits<T>::min());
    // For int the limits are -2147483648 and 2147483648: 2147483647.9 truncates to 2147483647 and
    // passes, 2147483648 is refused.
    if (truncated < lower || truncated >= upper)
        return false;
    out = static_cast<T>(truncated);
    return true;
}

// Takes a JSON number or a string of decimal digits. A number passes through a double, so
// 9007199254740993 (2^53 + 1) arrives as 9007199254740992, while the same digits in a string stay
// exact. The number 12.5 gives 12, but the string "12.5" is refused.
template <typename T>
bool extractWhole(const QJsonObject& object, const QString& key, T& out)
{
    const QJsonValue value = object.value(key);
    if (value.isDouble())
        return wholeFromDouble(value.toDouble(), out);
    if (value.isString()) {
        bool ok = false;
        // Qt's conversions return 0 on failure, so the result waits here and out keeps its old
        // value unless ok is set.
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
    // A missing key ends here too, as do null, booleans, arrays and objects.
    return false;
}

// Expects UTF-8 and escapes only what JSON demands; bytes of multi-byte characters pass through
// unchanged, so the output is UTF-8 and not pure ASCII.
void writeQuoted(QByteArray& out, const QByteArray& utf8)
{
    static const char hex[] = "0123456789abcdef";
    out.append('"');
    for (const char ch : utf8) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the control
        // character test below.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\f': out.append("\\f"); break;
        case '\r': out.append("\\r"); break;
        default:
            if (c < 0x20) {
                // A raw control character would make the document invalid JSON.
                out.append("\\u00");
                out.append(hex[c >> 4]);
                out.append(hex[c & 0x0f]);
            } else {
                out.append(ch);
            }
        }
    }
    out.append('"');
}

bool writeReal(QByteArray& out, double value)
{
    if (!std::isfinite(value)) {
        qCritical("Attempt to write NaN or infinity, which is not supported by json");
        return false;
    }
    // Fixed notation with six decimals, never an exponent. 2.5 becomes 2.500000 and is trimmed to
    // 2.5; 3.0 ends as 3; 0.0000001 is rounded away to 0.
    QByteArray text = QByteArray::number(value, 'f', 6);
    if (text.contains('.')) {
        int end = text.size();
        // The point stops this loop at the latest, so 100.000000 loses its decimals but keeps the
        // zeros of 100.
        while (text.at(end - 1) == '0')
            --end;
        if (text.at(end - 1) == '.')
            --end;
        text.truncate(end);
    }
    out.append(text);
    return true;
}

// Picks the form by the exact stored type, without trying conversions, so a type without a case
// fails the whole document. On false, out may already hold a partial text, which the caller must
// discard.
bool writeValue(QByteArray& out, const QVariant& value)
{
    const int type = value.userType();
    switch (type) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr: // what the JSON parser makes of null
        out.append("null");
        return true;
    case QMetaType::Bool:
        out.append(value.toBool() ? "true" : "false");
        return true;
    case QMetaType::Int:
    case QMetaType::LongLong:
        out.append(QByteArray::number(value.toLongLong()));
        return true;
    // Kept apart from the signed types: a value from 2^63 up would turn negative through
    // toLongLong.
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        out.append(QByteArray::number(value.toULongLong()));
        return true;
    case QMetaType::Double:
    case QMetaType::Float:
        return writeReal(out, value.toDouble());
    case QMetaType::QVariantMap: {
        // QVariantMap is sorted by key, so members come out in key order, not in the order they
        // were inserted.
        const QVariantMap map = value.toMap();
        out.append('{');
        bool first = true;
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            if (!first)
                out.append(',');
            first = false;
            writeQuoted(out, it.key().toUtf8());
            out.append(':');
            if (!writeValue(out, it.value()))
                return false;
        }
        out.append('}');
        return true;
    }
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        out.append('[');
        for (int i = 0; i < list.size(); ++i) {
            if (i > 0)
                out.append(',');
            if (!writeValue(out, list.at(i)))
                return false;
        }
        out.append(']');
        return true;
    }
    case QMetaType::QString:
        writeQuoted(out, value.toString().toUtf8());
        return true;
    // The bytes are written as text, not as base64, so they must already be UTF-8.
    case QMetaType::QByteArray:
        writeQuoted(out, value.toByteArray());
        return true;
    // A string list is a variant type of its own, which the QVariantList case does not catch.
    case QMetaType::QStringList: {
        const QStringList list = value.toStringList();
        out.append('[');
        for (int i = 0; i < list.size(); ++i) {
            if (i > 0)
                out.append(',');
            writeQuoted(out, list.at(i).toUtf8());
        }
        out.append(']');
        return true;
    }
    default:
        qDebug() << "QtJson::serialize can not write a variant of type" << type;
        return false;
    }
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

// An empty result can only mean failure: an invalid variant still writes null, and an empty string
// writes two quotes.
QByteArray serialize(const QVariant& value)
{
    return serialize(value, nullptr);
}

QByteArray serialize(const QVariant& value, bool* ok)
{
    QByteArray out;
    out.reserve(1024);
    const bool written = writeValue(out, value);
    if (ok)
        *ok = written;
    // Never hand out the part written before the failure.
    return written ? out : QByteArray();
}

// error is filled on success as well, and it is what tells a failure apart. Qt's parser wants an
// object or array at the top level, so a bare value that serialize can write, such as 5, does not
// parse back.
QVariant parse(const QString& json, QJsonParseError& error)
{
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return QVariant();
    return document.toVariant();
}

QVariantMap qobject2qvariant(const QObject* object)
{
    return qobject2qvariant(object, QStringList());
}

QVariantMap qobject2qvariant(const QObject* object, const QStringList& ignored)
{
    QVariantMap map;
    if (!object)
        return map;
    const QMetaObject* meta = object->metaObject();
    // The count includes inherited properties, so objectName lands in the map unless it is
    // ignored. Dynamic properties are not part of the meta-object and stay out.
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (!property.isReadable())
            continue;
        const QString name = QString::fromLatin1(property.name());
        if (ignored.contains(name))
            continue;
        map.insert(name, property.read(object));
    }
    return map;
}

// Applies what fits and silently skips the rest: unknown keys, read-only properties and values
// that do not convert. Setters run in key order, so they must not depend on another order.
void qvariant2qobject(const QVariantMap& map, QObject* object)
{
    if (!object)
        return;
    const QMetaObject* meta = object->metaObject();
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const int index = meta->indexOfProperty(it.key().toLatin1().constData());
        if (index < 0)
            continue;
        const QMetaProperty property = meta->property(index);
        if (!property.isWritable())
            continue;
        QVariant value = it.value();
        // Handled before the general conversion so that a key name reaches write() as text, where
        // Qt resolves it to the enum value.
        if (property.isEnumType()) {
            // An enum property takes a key name or an int; parsed JSON numbers are 64-bit or double.
            if (value.userType() != QMetaType::QString && !value.convert(QMetaType::Int))
                continue;
            property.write(object, value);
            continue;
        }
        const int type = property.userType();
        // A property of type QVariant takes the value as it is.
        if (type != QMetaType::QVariant && value.userType() != type) {
            // canConvert looks only at the pair of types: the text "abc" passes it for an int and
            // fails in convert, which leaves the property unchanged.
            if (!value.isValid() || !value.canConvert(type) || !value.convert(type))
                continue;
        }
        property.write(object, value);
    }
}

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
        // Numbers between -1 and 0 truncate to zero, as for the signed types: -0.5 reads as 0, -1
        // is refused.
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
    // Read into a local first, so that out stays untouched when the member is missing or not
    // numeric.
    double value = 0;
    if (!extractReal(object, key, value))
        return false;
    out = static_cast<float>(value);
    return true;
}

// Accepts booleans, numbers (zero is false) and strings. The match is exact and case-sensitive:
// any other text, "1" and "True" included, reads as false and still returns true.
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

// No conversion here: a number or boolean member returns false instead of its text.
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
