/*
 * Builds the GET for one asset, with the agency travelling in a header.
 */
#include "Networking/MTServices/K7GetAssetRequest.h"

#include "Networking/MTServices/MTRequestEncoding.h"

K7GetAssetRequest::K7GetAssetRequest(MTServices* services, const QString& agencyId, const QString& assetId)
    : K7Request(services, "K7-getAsset")
{
    const QString segment = MTRequestEncoding::idSegment(assetId);
    // An empty, "." or ".." id leaves the request without a path.
    if (segment.isEmpty())
        return;
    initGET(QStringLiteral("/v2/transfers/kelbox/assets/") + segment, agencyHeader(agencyId));
}
