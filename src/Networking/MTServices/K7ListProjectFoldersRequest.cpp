/*
 * Builds the GET for one page of a project's folders; it shares its path stem with the metadata
 * request but ends in the list query.
 */
#include "Networking/MTServices/K7ListProjectFoldersRequest.h"

#include "Networking/MTServices/MTRequestEncoding.h"

K7ListProjectFoldersRequest::K7ListProjectFoldersRequest(MTServices* services, const QString& agencyId,
                                                         const QString& projectId, const QString& searchText,
                                                         int page, int size)
    : K7Request(services, "K7-listProjectFolders")
{
    const QString segment = MTRequestEncoding::idSegment(projectId);
    // Without this check an empty id would ask for "projects/" itself.
    if (segment.isEmpty())
        return;
    initGET(QStringLiteral("/v2/transfers/kelbox/projects/") + segment
                + listQuery(page, size, searchText),
            agencyHeader(agencyId));
}
