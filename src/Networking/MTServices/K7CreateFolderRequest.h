#pragma once

#include "Networking/MTServices/K7Request.h"

#include <QString>

// Creates a folder in K7 below a parent folder, before a folder tree is uploaded into it.
class SHIPWORKS_EXPORT K7CreateFolderRequest : public K7Request {
    Q_OBJECT
public:
    K7CreateFolderRequest(MTServices* services, const QString& agencyId, const QString& parentFolderId,
                          const QString& folderName);
};
