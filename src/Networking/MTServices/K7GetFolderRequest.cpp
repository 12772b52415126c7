/*
 * Builds the GET for one folder's metadata, with the agency travelling in a header.
 */
#include "Networking/MTServices/K7GetFolderRequest.h"

#include "Networking/MTServices/MTRequestEncoding.h"

K7GetFolderRequest::K7GetFolderRequest(MTServices* services, const QString& agencyId, const QString& folderId)
    : K7Request(services, "K7-getFolder")
{
    const QString segment = MTRequestEncoding::idSegment(folderId);
    // An empty, "." or ".." id leaves the request without a path.
    if (segment.isEmpty())
        return;
    initGET(QStringLiteral("/v2/transfers/kelbox/folders/") + segment + QStringLiteral("/metadata"),
            agencyHeader(agencyId));
}
