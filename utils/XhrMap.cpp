#include "XhrMap.h"

#include "QtJson.h"

#include <QObject>
#include <QStringList>

QVariantMap toXhrMap(const QObject* object)
{
    QStringList ignored{QStringLiteral("objectName")};
    if (object && object->inherits("QDjangoModel")) {
        ignored << QStringLiteral("pk") << QStringLiteral("uploadedParts") << QStringLiteral("isMultiPart")
                << QStringLiteral("partsCount") << QStringLiteral("partSize")
                << QStringLiteral("segDownloadProgress");
    }
    return QtJson::qobject2qvariant(object, ignored);
}

void fromXhrMap(const QVariantMap& map, QObject* object)
{
    QtJson::qvariant2qobject(map, object);
}

QVariantMap makePartialResponse(const QString& key, QVariantMap body)
{
    body.insert(QStringLiteral("_"), QVariantMap{{QStringLiteral("partial"), true}});
    return QVariantMap{{key, body}};
}
