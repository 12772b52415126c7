/*
 * Builds the GET for one project's metadata, with the agency travelling in a header.
 */
#include "Networking/MTServices/K7GetProjectRequest.h"

#include "Networking/MTServices/MTRequestEncoding.h"

K7GetProjectRequest::K7GetProjectRequest(MTServices* services, const QString& agencyId, const QString& projectId)
    : K7Request(services, "K7-getProject")
{
    const QString segment = MTRequestEncoding::idSegment(projectId);
    // An empty, "." or ".." id leaves the request without a path.
    if (segment.isEmpty())
        return;
    initGET(QStringLiteral("/v2/transfers/kelbox/projects/") + segment + QStringLiteral("/metadata"),
            agencyHeader(agencyId));
}
