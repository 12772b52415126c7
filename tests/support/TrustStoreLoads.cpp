#include "TrustStoreLoads.h"

#include <gnutls/gnutls.h>

#include <atomic>
#include <dlfcn.h>

namespace {
std::atomic<int> loads{0};
} // namespace

int TrustStoreLoads::count()
{
    return loads.load();
}

// Every caller in the process (gloox) reaches this one first; it passes the call on to GnuTLS.
extern "C" int gnutls_certificate_set_x509_system_trust(gnutls_certificate_credentials_t credentials)
{
    using Load = int (*)(gnutls_certificate_credentials_t);
    static const auto library = reinterpret_cast<Load>(dlsym(RTLD_NEXT, "gnutls_certificate_set_x509_system_trust"));
    ++loads;
    return library ? library(credentials) : GNUTLS_E_UNIMPLEMENTED_FEATURE;
}
