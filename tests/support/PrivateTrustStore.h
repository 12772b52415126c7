#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Lets one test process trust certificate authorities of its own through the system store, the
// only store some libraries (gloox with GnuTLS, Qt's on-demand lookup) read, without touching the
// machine's store: the process gets a mount namespace of its own, in which the system certificate
// folder is replaced by a copy with the extra authorities, appended to the bundle and under their
// hashed names. Needs root (or CAP_SYS_ADMIN).
class PrivateTrustStore {
public:
    // Unshares the mount namespace. A namespace is per thread: call it before the process starts
    // any thread, e.g. from a static initialiser of the test program. Idempotent.
    static bool enter();
    // Replaces the bundle seen by this process: the machine's bundle plus the given PEM
    // certificates. A later call replaces the earlier one.
    static bool trust(const QList<QByteArray>& authorityPems, QString* error = nullptr);

    static QString systemBundlePath();
    static QString systemFolder();
};
