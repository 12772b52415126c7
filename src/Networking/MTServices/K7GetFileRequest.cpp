/*
 * Builds the GET for one file, with the agency travelling in a header.
 */
#include "Networking/MTServices/K7GetFileRequest.h"

#include "Networking/MTServices/MTRequestEncoding.h"

K7GetFileRequest::K7GetFileRequest(MTServices* services, const QString& agencyId, const QString& fileId)
    : K7Request(services, "K7-getFile")
{
    const QString segment = MTRequestEncoding::idSegment(fileId);
    // An empty, "." or ".." id leaves the request without a path.
    if (segment.isEmpty())
        return;
    initGET(QStringLiteral("/v2/transfers/kelbox/files/") + segment, agencyHeader(agencyId));
}
