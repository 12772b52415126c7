#pragma once

#include <QByteArray>
#include <QString>

// Gives one test process a network of its own, so that nothing it sends can leave the machine:
// a new network namespace holding only loopback (brought up), and a new mount namespace in
// which /etc/resolv.conf names a single name server on 127.0.0.1 (see LoopbackNameServer).
// Needs root (or CAP_SYS_ADMIN and CAP_NET_ADMIN).
class PrivateNetwork {
public:
    // Namespaces are per thread: call it before the process starts any thread, e.g. from a
    // static initialiser of the test program. Idempotent; false when it could not be entered.
    static bool enter();
    // Replaces /etc/hosts, which name lookups of the system read before asking the name server,
    // with localhost and the given lines ("127.0.0.1 name\n"). Only after enter(); any thread.
    static bool setHosts(const QByteArray& lines);
    // Why enter() failed; empty after a success.
    static QString errorString();
};
