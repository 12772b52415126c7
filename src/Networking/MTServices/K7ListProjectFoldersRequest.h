#pragma once

#include "Networking/MTServices/K7Request.h"

#include <QString>

// One page of the folders of a project matching a search text.
class SHIPWORKS_EXPORT K7ListProjectFoldersRequest : public K7Request {
    Q_OBJECT
public:
    K7ListProjectFoldersRequest(MTServices* services, const QString& agencyId, const QString& projectId,
                                const QString& searchText, int page, int size);
};
