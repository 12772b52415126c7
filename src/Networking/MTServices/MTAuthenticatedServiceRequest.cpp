#include "Networking/MTServices/MTAuthenticatedServiceRequest.h"

#include "Networking/MTServices/MTServices.h"

MTAuthenticatedServiceRequest::MTAuthenticatedServiceRequest(MTServices* services, const char* name)
    : MTServiceRequestBase(name)
    , m_services(services)
{
}

void MTAuthenticatedServiceRequest::start()
{
    // One without a path (an id that is no path segment) is refused by the services: it ends
    // with an error and is never sent.
    if (m_services && !currentReply())
        m_services->start(this);
}
