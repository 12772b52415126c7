#include "LoopbackPort.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>

quint16 LoopbackPort::ephemeralRangeStart()
{
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const int start = QString::fromLatin1(range.readAll()).simplified().section(QLatin1Char(' '), 0, 0).toInt(&ok);
        if (ok && start > 0 && start <= 65535)
            return quint16(start);
    }
    return 32768;
}

quint16 LoopbackPort::unused()
{
    // Below the ephemeral range, above the ports of system services. Tests running side by side
    // each draw at random, so two rarely draw the same port at the same time.
    const quint16 low = 10000;
    const quint16 high = ephemeralRangeStart();
    if (high <= low + 1)
        return 0;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const quint16 port = quint16(QRandomGenerator::global()->bounded(int(low), int(high)));
        // A listener binds only a port that no listening or connected socket holds.
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port))
            return port;
    }
    return 0;
}
