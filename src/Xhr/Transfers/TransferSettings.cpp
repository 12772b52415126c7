/*
 * Each call asks shipworks_env::current() again and keeps no copy here, so two reads during one
 * transfer can differ if the environment changes in between.
 */
#include "Xhr/Transfers/TransferSettings.h"

#include "shipworks_env.h"

bool TransferSettings::useMD5Validation()
{
    return shipworks_env::current().useMD5Validation();
}

int TransferSettings::numOfConcurrentHTTPReqs()
{
    return shipworks_env::current().numOfConcurrentHTTPReqs();
}

int TransferSettings::maxNumOfRetries()
{
    return shipworks_env::current().maxNumOfRetries();
}

bool TransferSettings::billingIsOn()
{
    return shipworks_env::current().billingIsOn();
}
