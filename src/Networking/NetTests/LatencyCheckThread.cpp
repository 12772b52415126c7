/*
 * Resolves the host once, then times blocking connects to the first address in a loop on the
 * worker thread. Failed connects are only counted, and the latency figures cover the successful
 * ones. A host that does not resolve leaves the attempt count at 0 and sets only the error text.
 */
#include "Networking/NetTests/LatencyCheckThread.h"

#include <QElapsedTimer>
#include <QList>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

LatencyCheckThread::LatencyCheckThread(const QString& host, int port) : m_host(host), m_port(port) {}

void LatencyCheckThread::run()
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    // toAce() gives an empty result for a name it cannot convert; the plain text is then left to
    // the resolver to accept or refuse.
    QByteArray node = QUrl::toAce(m_host);
    if (node.isEmpty())
        node = m_host.toUtf8();
    const int resolved = ::getaddrinfo(node.constData(), QByteArray::number(m_port).constData(), &hints, &addresses);
    if (resolved != 0) {
        // The code alone says only "System error" for a failure of the system call itself.
        m_errorText = resolved == EAI_SYSTEM ? QString::fromLocal8Bit(std::strerror(errno))
                                             : QString::fromLocal8Bit(::gai_strerror(resolved));
        return;
    }

    m_connectionAttempted = Attempts;
    QList<float> samples;
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        if (attempt > 0)
            QThread::sleep(1);
        const float latency = timeConnect(*addresses);
        if (latency < 0)
            ++m_connectionFailure;
        else
            samples.append(latency);
    }
    if (!samples.isEmpty()) {
        const auto [smallest, largest] = std::minmax_element(samples.cbegin(), samples.cend());
        m_minLatency = *smallest;
        m_maxLatency = *largest;
        // Failures do not weigh in: connects of 10, 20 and 30 ms with two failures give 60 / 3 =
        // 20.
        m_avgLatency = std::accumulate(samples.cbegin(), samples.cend(), 0.0f) / static_cast<float>(samples.size());
    }
    ::freeaddrinfo(addresses);
}

float LatencyCheckThread::timeConnect(const addrinfo& address)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return -1;
    QElapsedTimer clock;
    clock.start();
    const int connected = ::connect(socket, address.ai_addr, address.ai_addrlen);
    // Whole milliseconds, so a very fast connect gives 0, which run() still counts as a success
    // because only negative values mean failure.
    const float latency = static_cast<float>(clock.elapsed());
    ::close(socket);
    return connected < 0 ? -1 : latency;
}
