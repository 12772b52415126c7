/*
 * Moves the calling thread into new mount and network namespaces and adapts them for tests:
 * loopback is switched on and chosen files under /etc are covered by bind mounts. Entering must
 * come first, because the hosts file is replaced only once that has succeeded. The first step that
 * fails is kept with its errno, from which the error text is built later.
 */
#include "PrivateNetwork.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
// Plain data only: enter() runs from static initialisers, possibly before this file's own.
bool entered = false;
const char* failure = nullptr;
int failureErrno = 0;

// Call it directly after the failed step, before anything else can change errno. Only the pointer
// is kept, so step must be a string literal.
bool fail(const char* step)
{
    failure = step;
    failureErrno = errno;
    return false;
}

bool bringLoopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        // The flags were read first so that the new ones are added to those already set. Loopback
        // starts out down in a new network namespace.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up;
}

// Lays a file with the content over target, in this mount namespace only.
bool mountOver(const char* target, const char* content, size_t size)
{
    char path[] = "/tmp/hv-netfile-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, content, size) == static_cast<ssize_t>(size);
    ::fchmod(fd, 0644);
    ::close(fd);
    const bool mounted = written && ::mount(path, target, nullptr, MS_BIND, nullptr) == 0;
    // unlink() may overwrite errno, which fail() still has to read for the mount.
    const int savedErrno = errno;
    ::unlink(path); // the mount keeps the file
    errno = savedErrno;
    return mounted;
}

bool useOwnResolvConf()
{
    static const char content[] = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    // The size leaves out the terminating zero byte, which does not belong in the file.
    return mountOver("/etc/resolv.conf", content, sizeof content - 1);
}
} // namespace

bool PrivateNetwork::enter()
{
    if (entered)
        return true;
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return fail("unshare");
    // Mounts made here must not propagate back to the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail("making / private");
    if (!bringLoopbackUp())
        return fail("bringing loopback up");
    if (!useOwnResolvConf())
        return fail("mounting a private /etc/resolv.conf");
    entered = true;
    failure = nullptr;
    return true;
}

bool PrivateNetwork::setHosts(const QByteArray& lines)
{
    if (!entered)
        return false;
    // Each call mounts a new file over the previous one, so the lines replace those of an earlier
    // call and are not added to them.
    const QByteArray content = "127.0.0.1 localhost\n::1 localhost\n" + lines;
    return mountOver("/etc/hosts", content.constData(), static_cast<size_t>(content.size()));
}

QString PrivateNetwork::errorString()
{
    if (!failure)
        return QString();
    return QStringLiteral("PrivateNetwork: %1 failed: %2 (needs root)")
        .arg(QString::fromLatin1(failure), QString::fromLocal8Bit(std::strerror(failureErrno)));
}
