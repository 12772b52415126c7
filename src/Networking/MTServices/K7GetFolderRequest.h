/*
 * Declares the GET request for a folder's metadata, configured entirely by its constructor.
 */
#pragma once

#include "Networking/MTServices/K7Request.h"

#include <QString>

// A folder's metadata.
class SHIPWORKS_EXPORT K7GetFolderRequest : public K7Request {
    Q_OBJECT
public:
    K7GetFolderRequest(MTServices* services, const QString& agencyId, const QString& folderId);
};
