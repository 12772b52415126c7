/*
 * Builds the GET for one page of an agency's projects; with no id in the path, it is configured
 * unconditionally.
 */
#include "Networking/MTServices/K7ListProjectsRequest.h"

K7ListProjectsRequest::K7ListProjectsRequest(MTServices* services, const QString& agencyId, const QString& searchText,
                                             int page, int size)
    : K7Request(services, "K7-listProjects")
{
    initGET(QStringLiteral("/v2/transfers/kelbox/projects")
                + listQuery(page, size, searchText),
            agencyHeader(agencyId));
}
