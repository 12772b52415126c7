/*
 * Builds the GET for the destination list, with a fixed path and no parameters.
 */
#include "Networking/MTServices/K7GetDestinationsRequest.h"

K7GetDestinationsRequest::K7GetDestinationsRequest(MTServices* services)
    : K7Request(services, "K7-listDestination")
{
    initGET(QStringLiteral("/destinations/list"));
}
