#pragma once

#include "Networking/MTServices/K7Request.h"

#include <QString>

// One page of the agency's projects matching a search text.
class SHIPWORKS_EXPORT K7ListProjectsRequest : public K7Request {
    Q_OBJECT
public:
    K7ListProjectsRequest(MTServices* services, const QString& agencyId, const QString& searchText, int page,
                          int size);
};
