// A long, lossy link for the benches, since these kernels have no netem: two network namespaces of
// its own, NAME-a (10.77.0.1) and NAME-b (10.77.0.2), each with one TUN device, joined by this
// process, which holds every packet for a one-way delay, drops a share of them at random and, with
// a rate cap, serialises them through a tail-drop queue as a slow line would. Both directions get
// the same figures. It removes the namespaces when it ends, also on SIGINT, SIGTERM and SIGHUP; it
// touches no interface outside them. Programs join a side with "ip netns exec NAME-a ...".
//
//   link_emulator --name NAME [--delay-ms 25] [--loss-percent 0.5] [--rate-mbit 0 (no cap)]
//                 [--queue-ms 50] [--seed 1] [--ready FILE] [--stats FILE]
//
// The ready FILE receives "ready" once both sides are up. Counters go to stderr at the end, and on
// SIGUSR1 to the stats FILE (replaced whole), one line per direction:
//   a->b|b->a FORWARDED LOST_AT_RANDOM LOST_TO_QUEUE LOST_ON_WRITE LATE_SUM_US LATE_MAX_US LATE_OVER_1MS
// where "late" is how long after its due time a packet was written, the forwarder's own jitter; the
// maximum is the one since the previous stats.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr const char* DeviceName = "lnk0";
constexpr const char* Addresses[2] = {"10.77.0.1", "10.77.0.2"};
constexpr size_t MaxPacket = 65536;
constexpr int Mtu = 1500;

struct Options {
    std::string name;
    double delayMs = 25;
    double lossPercent = 0;
    double rateMbit = 0;
    double queueMs = 50;
    uint64_t seed = 1;
    std::string ready;
    std::string stats;
};

int64_t nowNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Runs a command without a shell; true when it exits with 0.
bool run(const std::vector<std::string>& command)
{
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        std::vector<char*> argv;
        for (const std::string& part : command)
            argv.push_back(const_cast<char*>(part.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Packets of one direction in the order they leave: each with the time it reaches the far side.
struct Direction {
    struct Packet {
        int64_t deliverNs;
        std::vector<char> data;
    };
    std::deque<Packet> inFlight;
    std::vector<std::vector<char>> spare;
    int64_t lineFreeNs = 0; // when the capped line has sent everything queued before
    uint64_t forwarded = 0;
    uint64_t lostAtRandom = 0;
    uint64_t lostToQueue = 0;
    uint64_t lostOnWrite = 0;
    int64_t lateSumNs = 0;
    int64_t lateMaxNs = 0;
    int64_t lateMaxSinceStatsNs = 0;
    uint64_t lateOver1ms = 0;
};

class Link {
public:
    explicit Link(const Options& options)
        : m_options(options)
        , m_random(options.seed)
        , m_loss(options.lossPercent / 100.0)
    {
        for (int side = 0; side < 2; ++side)
            m_namespaces[side] = options.name + (side == 0 ? "-a" : "-b");
    }

    ~Link() { tearDown(); }

    bool setUp()
    {
        m_home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_home < 0)
            return fail("cannot open this process's network namespace");
        for (int side = 0; side < 2; ++side) {
            if (!run({"ip", "netns", "add", m_namespaces[side]}))
                return fail("cannot add namespace " + m_namespaces[side] + " (does it exist already?)");
            m_created[side] = true;
            if (!openDevice(side))
                return false;
            const std::string peer = Addresses[1 - side];
            const std::string& ns = m_namespaces[side];
            if (!run({"ip", "-n", ns, "link", "set", "lo", "up"})
                || !run({"ip", "-n", ns, "addr", "add", std::string(Addresses[side]) + "/32", "peer",
                         peer + "/32", "dev", DeviceName})
                || !run({"ip", "-n", ns, "link", "set", DeviceName, "mtu", std::to_string(Mtu), "txqueuelen",
                         "2000", "up"}))
                return fail("cannot configure " + std::string(DeviceName) + " in " + ns);
        }
        return true;
    }

    void tearDown()
    {
        for (int side = 0; side < 2; ++side) {
            if (m_devices[side] >= 0)
                close(m_devices[side]);
            m_devices[side] = -1;
            if (m_created[side])
                run({"ip", "netns", "delete", m_namespaces[side]});
            m_created[side] = false;
        }
        if (m_home >= 0)
            close(m_home);
        m_home = -1;
    }

    // Forwards until one of the stop signals arrives.
    bool forward(int signals)
    {
        const int poll = epoll_create1(EPOLL_CLOEXEC);
        const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (poll < 0 || timer < 0)
            return fail("cannot create the event loop");
        const int watched[] = {m_devices[0], m_devices[1], timer, signals};
        for (int fd : watched) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event);
        }
        std::vector<char> buffer(MaxPacket);
        bool stop = false;
        int64_t armedNs = 0;
        while (!stop) {
            epoll_event events[8];
            const int count = epoll_wait(poll, events, 8, -1);
            if (count < 0 && errno != EINTR)
                break;
            for (int i = 0; i < count; ++i) {
                const int fd = events[i].data.fd;
                if (fd == signals) {
                    signalfd_siginfo info{};
                    if (read(signals, &info, sizeof(info)) != ssize_t(sizeof(info)) || info.ssi_signo != SIGUSR1)
                        stop = true;
                    else
                        writeStats();
                } else if (fd == timer) {
                    uint64_t expirations;
                    (void)!read(timer, &expirations, sizeof(expirations));
                    armedNs = 0;
                } else {
                    receive(fd == m_devices[0] ? 0 : 1, buffer);
                }
            }
            const int64_t next = deliverDue();
            if (next > 0 && (armedNs == 0 || next < armedNs)) {
                itimerspec at{};
                at.it_value.tv_sec = next / 1000000000;
                at.it_value.tv_nsec = next % 1000000000;
                timerfd_settime(timer, TFD_TIMER_ABSTIME, &at, nullptr);
                armedNs = next;
            }
        }
        close(timer);
        close(poll);
        return true;
    }

    void report() const
    {
        for (int side = 0; side < 2; ++side) {
            const Direction& d = m_directions[side];
            std::fprintf(stderr,
                         "link %s: %llu forwarded, %llu lost at random, %llu lost to the queue, %llu lost on write; "
                         "written late by %.1f us on average, %.1f ms at most, %llu by over 1 ms\n",
                         DirectionNames[side], (unsigned long long)d.forwarded, (unsigned long long)d.lostAtRandom,
                         (unsigned long long)d.lostToQueue, (unsigned long long)d.lostOnWrite,
                         d.forwarded ? double(d.lateSumNs) / 1e3 / double(d.forwarded) : 0.0,
                         double(d.lateMaxNs) / 1e6, (unsigned long long)d.lateOver1ms);
        }
    }

private:
    static constexpr const char* DirectionNames[2] = {"a->b", "b->a"};

    // Written aside and renamed, so that a reader never sees half of it.
    void writeStats()
    {
        if (m_options.stats.empty())
            return;
        const std::string partial = m_options.stats + ".partial";
        FILE* file = std::fopen(partial.c_str(), "w");
        if (!file)
            return;
        for (int side = 0; side < 2; ++side) {
            const Direction& d = m_directions[side];
            std::fprintf(file, "%s %llu %llu %llu %llu %lld %lld %llu\n", DirectionNames[side],
                         (unsigned long long)d.forwarded, (unsigned long long)d.lostAtRandom,
                         (unsigned long long)d.lostToQueue, (unsigned long long)d.lostOnWrite,
                         (long long)(d.lateSumNs / 1000), (long long)(d.lateMaxSinceStatsNs / 1000),
                         (unsigned long long)d.lateOver1ms);
        }
        for (Direction& d : m_directions)
            d.lateMaxSinceStatsNs = 0;
        if (std::fclose(file) == 0)
            std::rename(partial.c_str(), m_options.stats.c_str());
    }

    bool fail(const std::string& message)
    {
        std::fprintf(stderr, "link_emulator: %s: %s\n", message.c_str(), errno ? std::strerror(errno) : "");
        return false;
    }

    // The TUN device is made in the namespace this thread is in: enter the side's, then return.
    bool openDevice(int side)
    {
        const std::string path = "/run/netns/" + m_namespaces[side];
        const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            if (ns >= 0)
                close(ns);
            return fail("cannot enter " + path);
        }
        close(ns);
        m_devices[side] = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        bool ok = m_devices[side] >= 0;
        if (ok) {
            ifreq request{};
            request.ifr_flags = IFF_TUN | IFF_NO_PI;
            std::strncpy(request.ifr_name, DeviceName, IFNAMSIZ - 1);
            ok = ioctl(m_devices[side], TUNSETIFF, &request) == 0;
        }
        const bool back = setns(m_home, CLONE_NEWNET) == 0;
        if (!ok)
            return fail("cannot open a TUN device in " + m_namespaces[side]);
        return back || fail("cannot return to this process's namespace");
    }

    void receive(int side, std::vector<char>& buffer)
    {
        Direction& direction = m_directions[side];
        const double nsPerByte = m_options.rateMbit > 0 ? 8000.0 / m_options.rateMbit : 0;
        const int64_t queueNs = int64_t(m_options.queueMs * 1e6);
        const int64_t delayNs = int64_t(m_options.delayMs * 1e6);
        for (int burst = 0; burst < 64; ++burst) {
            const ssize_t size = read(m_devices[side], buffer.data(), buffer.size());
            if (size <= 0)
                return;
            const int64_t now = nowNs();
            if (m_loss(m_random)) {
                ++direction.lostAtRandom;
                continue;
            }
            int64_t leaves = now;
            if (nsPerByte > 0) {
                const int64_t start = std::max(now, direction.lineFreeNs);
                if (start - now > queueNs) {
                    ++direction.lostToQueue;
                    continue;
                }
                leaves = start + int64_t(double(size) * nsPerByte);
                direction.lineFreeNs = leaves;
            }
            std::vector<char> data;
            if (!direction.spare.empty()) {
                data.swap(direction.spare.back());
                direction.spare.pop_back();
            }
            data.assign(buffer.data(), buffer.data() + size);
            direction.inFlight.push_back({leaves + delayNs, std::move(data)});
        }
    }

    // Writes every packet that is due; returns the time the next one is due (0: none waits).
    int64_t deliverDue()
    {
        int64_t next = 0;
        const int64_t now = nowNs();
        for (int side = 0; side < 2; ++side) {
            Direction& direction = m_directions[side];
            while (!direction.inFlight.empty() && direction.inFlight.front().deliverNs <= now) {
                Direction::Packet& packet = direction.inFlight.front();
                const int64_t late = now - packet.deliverNs;
                direction.lateSumNs += late;
                direction.lateMaxNs = std::max(direction.lateMaxNs, late);
                direction.lateMaxSinceStatsNs = std::max(direction.lateMaxSinceStatsNs, late);
                direction.lateOver1ms += late > 1000000 ? 1 : 0;
                if (write(m_devices[1 - side], packet.data.data(), packet.data.size()) < 0)
                    ++direction.lostOnWrite;
                else
                    ++direction.forwarded;
                if (direction.spare.size() < 4096)
                    direction.spare.push_back(std::move(packet.data));
                direction.inFlight.pop_front();
            }
            if (!direction.inFlight.empty()) {
                const int64_t due = direction.inFlight.front().deliverNs;
                next = next == 0 ? due : std::min(next, due);
            }
        }
        return next;
    }

    Options m_options;
    std::string m_namespaces[2];
    bool m_created[2] = {false, false};
    int m_devices[2] = {-1, -1};
    int m_home = -1;
    Direction m_directions[2];
    std::mt19937_64 m_random;
    std::bernoulli_distribution m_loss;
};

bool validName(const std::string& name)
{
    if (name.empty() || name.size() > 40)
        return false;
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
            return false;
    }
    return true;
}

int usage()
{
    std::fprintf(stderr, "usage: link_emulator --name NAME [--delay-ms MS] [--loss-percent P] [--rate-mbit M] "
                         "[--queue-ms MS] [--seed N] [--ready FILE] [--stats FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--name")
            options.name = value;
        else if (key == "--delay-ms")
            options.delayMs = std::atof(value);
        else if (key == "--loss-percent")
            options.lossPercent = std::atof(value);
        else if (key == "--rate-mbit")
            options.rateMbit = std::atof(value);
        else if (key == "--queue-ms")
            options.queueMs = std::atof(value);
        else if (key == "--seed")
            options.seed = std::strtoull(value, nullptr, 10);
        else if (key == "--ready")
            options.ready = value;
        else if (key == "--stats")
            options.stats = value;
        else
            return usage();
    }
    if (argc % 2 == 0 || !validName(options.name) || options.delayMs < 0 || options.lossPercent < 0
        || options.lossPercent > 100 || options.rateMbit < 0)
        return usage();

    // Stop signals are taken through a descriptor, so that no exit skips the clean-up.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
        sigaddset(&stopSignals, s);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);

    Link link(options);
    if (signals < 0 || !link.setUp())
        return 1;
    if (!options.ready.empty()) {
        FILE* ready = std::fopen(options.ready.c_str(), "w");
        if (!ready)
            return 1;
        std::fputs("ready\n", ready);
        std::fclose(ready);
    }
    const bool ok = link.forward(signals);
    link.report();
    return ok ? 0 : 1;
}
