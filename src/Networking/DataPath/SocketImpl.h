#pragma once

#include "utils/shipworks_global.h"

#include <QVariantMap>

#include <cstdint>
#include <string>

struct sockaddr;

// A stream connection of the UDT data path as virtual operations with count or boolean results;
// the last failure is kept as a number and a text.
class SHIPWORKS_AUTOTEST_EXPORT SocketImpl {
public:
    // Codes of the socket layer; they never leave the UDT actions.
    enum ErrorCode {
        NotInitialized = 130000,
        Timeout = 130001,
        ReadWouldBlock = 130002,
        WriteWouldBlock = 130003,
        InvalidSocket = 130004
    };

    // The connection figures of perfmon(), all zero without a connection.
    struct Perf {
        int64_t packetsSent = 0;
        int64_t sendLosses = 0;
        int64_t packetsReceived = 0;
        int64_t receiveLosses = 0;
        double sendRateMbps = 0;
        double receiveRateMbps = 0;
        double rttMs = 0;
    };

    SocketImpl() = default;
    SocketImpl(const SocketImpl&) = delete;
    SocketImpl& operator=(const SocketImpl&) = delete;
    virtual ~SocketImpl();

    virtual bool isValid() const = 0;
    virtual bool create() = 0;
    virtual void close() = 0;
    virtual bool connect(const sockaddr* address, int length) = 0;
    virtual int recv(char* buffer, int length) = 0;
    virtual int send(const char* buffer, int length) = 0;
    virtual int bytesAvailable() = 0;
    virtual void setNonBlocking() = 0;
    virtual QVariantMap statistics() = 0;
    virtual Perf perfmon() = 0;
    virtual void setMSS(int mss) = 0;
    virtual void setFlowWindow(int packets) = 0;
    virtual void setRecvTimeout(int ms) = 0;
    virtual void setSendTimeout(int ms) = 0;

    int lastErrorCode = 0;
    std::string lastErrorText;
};
