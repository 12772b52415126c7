/*
 * Posts the new folder's name and its parent's id as JSON, with the agency in the headers; replies
 * are left to the K7Request base class.
 */
#include "Networking/MTServices/K7CreateFolderRequest.h"

#include <QJsonDocument>
#include <QJsonObject>

K7CreateFolderRequest::K7CreateFolderRequest(MTServices* services, const QString& agencyId,
                                             const QString& parentFolderId, const QString& folderName)
    : K7Request(services, "K7-createFolder")
{
    const QJsonObject body{{QStringLiteral("name"), folderName}, {QStringLiteral("parentId"), parentFolderId}};
    initPOST(QStringLiteral("/v2/transfers/kelbox/folders"), QJsonDocument(body).toJson(QJsonDocument::Compact),
             agencyHeader(agencyId));
}
