/*
 * Converts between part numbers and their text keys, and builds a part list in numeric order.
 */
#include "Networking/MTServices/S3PartList.h"

#include <QJsonObject>

#include <map>

bool S3Utils::partNumberFromKey(const QString& key, int& number)
{
    bool ok = false;
    const int value = key.toInt(&ok);
    // Writing the number back catches forms that toInt accepts: "07" parses as 7, whose key "7"
    // differs. On refusal number stays untouched.
    if (!ok || value <= 0 || partKey(value) != key)
        return false;
    number = value;
    return true;
}

QString S3Utils::partKey(int number)
{
    return QString::number(number);
}

QJsonArray S3Utils::createSortedJsonFromMap(const QVariantMap& partNumberToETag)
{
    // QVariantMap orders its keys as text ("10" before "2"); the list must go by number.
    std::map<int, QString> parts;
    for (auto it = partNumberToETag.cbegin(); it != partNumberToETag.cend(); ++it) {
        int part = 0;
        // Keys that are not part numbers are left out of the list without notice.
        if (partNumberFromKey(it.key(), part))
            parts[part] = it.value().toString();
    }
    QJsonArray list;
    for (const auto& [part, etag] : parts)
        list.append(QJsonObject{{QStringLiteral("PartNumber"), part}, {QStringLiteral("ETag"), etag}});
    return list;
}
