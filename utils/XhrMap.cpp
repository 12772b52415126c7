/*
 * Converts objects to and from the variant maps exchanged with the page; both directions share one
 * filter, so a non-scriptable property is neither sent nor overwritten by incoming data.
 */
#include "XhrMap.h"

#include "QtJson.h"

#include <QMetaProperty>
#include <QObject>
#include <QStringList>

namespace {
// Properties declared SCRIPTABLE false (the byte-array columns of stored maps) are not for the page.
QStringList unscriptable(const QObject* object)
{
    QStringList names;
    const QMetaObject* meta = object->metaObject();
    // Counting from 0 instead of propertyOffset() covers inherited properties too.
    for (int i = 0; i < meta->propertyCount(); ++i) {
        if (!meta->property(i).isScriptable())
            names << QString::fromLatin1(meta->property(i).name());
    }
    return names;
}
}

QVariantMap toXhrMap(const QObject* object)
{
    QStringList ignored{QStringLiteral("objectName")};
    if (object && object->inherits("QDjangoModel")) {
        ignored << QStringLiteral("pk") << QStringLiteral("uploadedParts") << QStringLiteral("isMultiPart")
                << QStringLiteral("partsCount") << QStringLiteral("partSize")
                << QStringLiteral("segDownloadProgress");
    }
    if (object)
        ignored << unscriptable(object);
    return QtJson::qobject2qvariant(object, ignored);
}

void fromXhrMap(const QVariantMap& map, QObject* object)
{
    if (!object)
        return;
    // Filtering a copy keeps the caller's map intact; removing an absent name does nothing.
    QVariantMap accepted = map;
    for (const QString& name : unscriptable(object))
        accepted.remove(name);
    QtJson::qvariant2qobject(accepted, object);
}

QVariantMap makePartialResponse(const QString& key, QVariantMap body)
{
    // Replaces any "_" already in body: key "a" with {x: 1} gives {a: {x: 1, _: {partial: true}}}.
    body.insert(QStringLiteral("_"), QVariantMap{{QStringLiteral("partial"), true}});
    return QVariantMap{{key, body}};
}
