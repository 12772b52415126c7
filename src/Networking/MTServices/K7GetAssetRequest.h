/*
 * Declares the GET request for one asset, configured entirely by its constructor.
 */
#pragma once

#include "Networking/MTServices/K7Request.h"

#include <QString>

// One asset.
class SHIPWORKS_EXPORT K7GetAssetRequest : public K7Request {
    Q_OBJECT
public:
    K7GetAssetRequest(MTServices* services, const QString& agencyId, const QString& assetId);
};
