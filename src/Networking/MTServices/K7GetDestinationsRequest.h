#pragma once

#include "Networking/MTServices/K7Request.h"

#include <QString>

// The K7 destinations the user may send to; the only request of the family without an agency.
class SHIPWORKS_EXPORT K7GetDestinationsRequest : public K7Request {
    Q_OBJECT
public:
    explicit K7GetDestinationsRequest(MTServices* services);
};
