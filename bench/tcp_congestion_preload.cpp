// Preloaded into a bench program (LD_PRELOAD), sets the TCP congestion control named by
// BENCH_TCP_CC (e.g. "cubic", "bbr") on every TCP socket the program makes or accepts, so that a
// client or server that offers no such option can be measured with each sender. The machine's
// default stays as it is.

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void setCongestionControl(int fd)
{
    const char* name = std::getenv("BENCH_TCP_CC");
    if (fd < 0 || !name || !*name)
        return;
    const int saved = errno;
    if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, socklen_t(std::strlen(name))) != 0) {
        // Not a TCP socket (a UNIX or UDP one) answers ENOPROTOOPT or EOPNOTSUPP; anything else is
        // worth knowing, since the figures would not be what they claim.
        if (errno != ENOPROTOOPT && errno != EOPNOTSUPP)
            std::fprintf(stderr, "tcp_congestion_preload: %s refused: %s\n", name, std::strerror(errno));
    }
    errno = saved;
}

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int socket(int domain, int type, int protocol)
{
    static const auto real = next<int (*)(int, int, int)>("socket");
    const int fd = real(domain, type, protocol);
    if ((domain == AF_INET || domain == AF_INET6) && (type & 0xf) == SOCK_STREAM)
        setCongestionControl(fd);
    return fd;
}

int accept(int listener, sockaddr* address, socklen_t* length)
{
    static const auto real = next<int (*)(int, sockaddr*, socklen_t*)>("accept");
    const int fd = real(listener, address, length);
    setCongestionControl(fd);
    return fd;
}

int accept4(int listener, sockaddr* address, socklen_t* length, int flags)
{
    static const auto real = next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
    const int fd = real(listener, address, length, flags);
    setCongestionControl(fd);
    return fd;
}
}
