#pragma once

#include "Networking/MTServices/MTServiceRequestBase.h"

class MTServices;

// A middle-tier request that needs the user signed in: MTServices sends it on the shared
// manager and completes it.
class SHIPWORKS_EXPORT MTAuthenticatedServiceRequest : public MTServiceRequestBase {
    Q_OBJECT
public:
    Q_INVOKABLE void start();

protected:
    MTAuthenticatedServiceRequest(MTServices* services, const char* name);
    MTServices* services() const { return m_services; }

private:
    friend class MTServices;

    MTServices* m_services;
};
