#include "MTAuthenticatedServiceRequest.h"

#include "MTServices.h"

MTAuthenticatedServiceRequest::MTAuthenticatedServiceRequest(MTServices* services, const char* name)
    : MTServiceRequestBase(name)
    , m_services(services)
{
}

void MTAuthenticatedServiceRequest::start()
{
    if (m_services && hasPath() && !currentReply())
        m_services->start(this);
}
