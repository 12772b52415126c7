/*
 * Answers each setting from the engine's environment, looked up anew on every call. Without an
 * engine or an environment, fixed values apply: MD5 validation on, 6 concurrent requests, 4
 * retries and billing off.
 */
#include "Xhr/TransferSettings.h"

#include "shipworks.h"
#include "shipworks_env.h"

namespace {

shipworks_env* environment()
{
    shipworks* engine = shipworks::instance();
    return engine ? engine->env() : nullptr;
}

} // namespace

bool TransferSettings::useMD5Validation()
{
    shipworks_env* env = environment();
    return env ? env->useMD5Validation() : true;
}

int TransferSettings::numOfConcurrentHTTPReqs()
{
    shipworks_env* env = environment();
    return env ? env->numOfConcurrentHTTPReqs() : 6;
}

int TransferSettings::maxNumOfRetries()
{
    shipworks_env* env = environment();
    return env ? env->maxNumOfRetries() : 4;
}

bool TransferSettings::billingIsOn()
{
    shipworks_env* env = environment();
    return env ? env->billingIsOn() : false;
}
