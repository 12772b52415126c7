#include "Xhr/PageMaps/XhrMap.h"

#include "utils/QtJson.h"

#include <QHash>
#include <QMetaProperty>
#include <QObject>
#include <QStringList>
#include <QVector>

namespace {
// Properties declared SCRIPTABLE false (the byte-array columns of stored maps) are not for the page.
QStringList unscriptable(const QObject* object)
{
    QStringList names;
    const QMetaObject* meta = object->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        if (!meta->property(i).isScriptable())
            names << QString::fromLatin1(meta->property(i).name());
    }
    return names;
}
}

namespace {
struct PageProperty {
    QMetaProperty property;
    QString name;
};

// The properties the page reads of one class, worked out once per class rather than per object:
// a transfer's map holds one map for each of its files, and it may have thousands.
const QVector<PageProperty>& pageProperties(const QObject* object)
{
    thread_local QHash<const QMetaObject*, QVector<PageProperty>> known;
    const QMetaObject* meta = object->metaObject();
    const auto found = known.constFind(meta);
    if (found != known.constEnd())
        return *found;
    QStringList ignored{QStringLiteral("objectName")};
    if (object->inherits("QDjangoModel")) {
        ignored << QStringLiteral("pk") << QStringLiteral("uploadedParts") << QStringLiteral("isMultiPart")
                << QStringLiteral("partsCount") << QStringLiteral("partSize")
                << QStringLiteral("segDownloadProgress");
    }
    ignored << unscriptable(object);
    QVector<PageProperty> properties;
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        const QString name = QString::fromLatin1(property.name());
        if (property.isReadable() && !ignored.contains(name))
            properties.append({property, name});
    }
    return *known.insert(meta, properties);
}
} // namespace

QVariantMap toXhrMap(const QObject* object)
{
    QVariantMap map;
    if (!object)
        return map;
    for (const PageProperty& page : pageProperties(object))
        map.insert(page.name, page.property.read(object));
    return map;
}

void fromXhrMap(const QVariantMap& map, QObject* object)
{
    if (!object)
        return;
    QVariantMap accepted = map;
    for (const QString& name : unscriptable(object))
        accepted.remove(name);
    QtJson::qvariant2qobject(accepted, object);
}

QVariantMap makePartialResponse(const QString& key, QVariantMap body)
{
    body.insert(QStringLiteral("_"), QVariantMap{{QStringLiteral("partial"), true}});
    return QVariantMap{{key, body}};
}
