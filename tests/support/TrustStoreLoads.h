#pragma once

// Counts the loads of the system trust store into GnuTLS credentials in this process. Each load
// reads and parses every certificate of the store; gloox's TLS makes one before a handshake.
// The test program's own gnutls_certificate_set_x509_system_trust counts and passes the call on:
// gloox, linked into every test, makes the linker export it, so it is found before GnuTLS's.
class TrustStoreLoads {
public:
    static int count();
};
