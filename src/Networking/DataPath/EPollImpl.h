#pragma once

#include "utils/shipworks_global.h"

#include <memory>
#include <set>
#include <string>

class SocketImpl;

// Waiting on several UDT connections at once; the last failure is kept like SocketImpl's.
class SHIPWORKS_AUTOTEST_EXPORT EPollImpl {
public:
    EPollImpl() = default;
    EPollImpl(const EPollImpl&) = delete;
    EPollImpl& operator=(const EPollImpl&) = delete;
    virtual ~EPollImpl();

    // Registering a socket again replaces its events.
    virtual void add(std::shared_ptr<SocketImpl> socket, bool read, bool write, bool error) = 0;
    virtual void remove(std::shared_ptr<SocketImpl> socket) = 0;
    // Answers the number of ready sockets; negative on failure or time-out (130001).
    virtual int wait(std::set<std::shared_ptr<SocketImpl>>& readable,
                     std::set<std::shared_ptr<SocketImpl>>& writable, int timeoutMs) = 0;

    int lastErrorCode = 0;
    std::string lastErrorText;
};
