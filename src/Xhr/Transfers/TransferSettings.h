#pragma once

#include "utils/shipworks_global.h"

// The environment values that running transfers read, with their defaults when no engine
// exists (tools and tests that build transfers alone).
class SHIPWORKS_AUTOTEST_EXPORT TransferSettings {
public:
    static bool useMD5Validation();
    static int numOfConcurrentHTTPReqs();
    static int maxNumOfRetries();
    static bool billingIsOn();
};
