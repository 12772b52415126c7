/*
 * Builds the GET for one page of a folder's content: encoded folder id, then the list query.
 */
#include "Networking/MTServices/K7ListFolderRequest.h"

#include "Networking/MTServices/MTRequestEncoding.h"

K7ListFolderRequest::K7ListFolderRequest(MTServices* services, const QString& agencyId, const QString& folderId,
                                         const QString& searchText, int page, int size)
    : K7Request(services, "K7-listFolder")
{
    const QString segment = MTRequestEncoding::idSegment(folderId);
    // Without this check an empty id would ask for "folders/" itself.
    if (segment.isEmpty())
        return;
    initGET(QStringLiteral("/v2/transfers/kelbox/folders/") + segment
                + listQuery(page, size, searchText),
            agencyHeader(agencyId));
}
