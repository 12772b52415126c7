/*
 * Turns the middle tier's registration answer into a file's id and part layout, and starts waiting
 * actions on the addresses it lists. The answer must be stored before the actions start, because
 * startOnUrlEntry reads isMultiPart from the file to decide whether the entry's part number
 * counts.
 */
#include "Networking/TransferClient/RegistrationAnswer.h"

#include "Networking/DataPath/TransferAction.h"
#include "utils/LogRedaction.h"
#include "utils/FileStepsLog.h"

#include <QDebug>
#include <QJsonDocument>

QJsonObject registrationAnswer(const QVariant& result)
{
    return result.type() == QVariant::Map || result.type() == QVariant::Hash
               ? QJsonObject::fromVariantMap(result.toMap())
               : QJsonDocument::fromJson(result.toByteArray()).object();
}

QJsonArray storeRegistration(TransferFileData& file, const QJsonObject& answer)
{
    file.fileId = answer.value(QStringLiteral("fileId")).toVariant().toString();
    file.isMultiPart = answer.value(QStringLiteral("isMultipart")).toBool(false);
    if (file.isMultiPart) {
        // Read as a double because toInt() gives its default for a number beyond the int range, so
        // a part size of 3000000000 would come out as 0.
        file.partSize = static_cast<qint64>(answer.value(QStringLiteral("partSize")).toDouble());
        file.partsCount = answer.value(QStringLiteral("parts")).toInt(0);
    } else {
        file.partSize = file.totalBytes;
        file.partsCount = 1;
    }
    return answer.value(QStringLiteral("urlList")).toArray();
}

void startOnUrlEntry(TransferAction& action, const TransferFileDataPtr& file, const QJsonArray& urlList, int i)
{
    if (i >= urlList.size()) {
        action.start(file);
        return;
    }
    const QJsonObject entry = urlList.at(i).toObject();
    const int part = file->isMultiPart ? entry.value(QStringLiteral("part")).toInt() : 1;
    const QString url = entry.value(QStringLiteral("url")).toString();
    qCDebug(lcFileSteps) << " the url and part is " << part << " url  " << LogRedaction::url(url);
    action.start(file, part, url);
}
