/*
 * Declares the GET request for one file, configured entirely by its constructor.
 */
#pragma once

#include "Networking/MTServices/K7Request.h"

#include <QString>

// One file.
class SHIPWORKS_EXPORT K7GetFileRequest : public K7Request {
    Q_OBJECT
public:
    K7GetFileRequest(MTServices* services, const QString& agencyId, const QString& fileId);
};
