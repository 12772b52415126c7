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
    // For a constructor that will not send what it was given: the request keeps no path, and
    // started it ends with this error (no HTTP status) instead of the one of a missing path.
    void refuseToSend(const QString& reason) { m_refusal = reason; }

private:
    friend class MTServices;

    MTServices* m_services;
    QString m_refusal;
};
