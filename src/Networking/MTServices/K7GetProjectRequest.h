/*
 * Declares the GET request for a project's metadata, configured entirely by its constructor.
 */
#pragma once

#include "Networking/MTServices/K7Request.h"

#include <QString>

// A project's metadata.
class SHIPWORKS_EXPORT K7GetProjectRequest : public K7Request {
    Q_OBJECT
public:
    K7GetProjectRequest(MTServices* services, const QString& agencyId, const QString& projectId);
};
