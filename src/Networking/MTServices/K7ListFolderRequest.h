#pragma once

#include "Networking/MTServices/K7Request.h"

#include <QString>

// One page of a folder's content matching a search text.
class SHIPWORKS_EXPORT K7ListFolderRequest : public K7Request {
    Q_OBJECT
public:
    K7ListFolderRequest(MTServices* services, const QString& agencyId, const QString& folderId,
                        const QString& searchText, int page, int size);
};
