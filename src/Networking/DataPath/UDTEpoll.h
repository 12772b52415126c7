#pragma once

#include "Networking/DataPath/EPollImpl.h"

#include <map>

// EPollImpl on the UDT library's epoll; owns its epoll id for its whole life.
class SHIPWORKS_AUTOTEST_EXPORT UDTEpoll : public EPollImpl {
public:
    UDTEpoll();
    ~UDTEpoll() override;

    void add(std::shared_ptr<SocketImpl> socket, bool read, bool write, bool error) override;
    void remove(std::shared_ptr<SocketImpl> socket) override;
    int wait(std::set<std::shared_ptr<SocketImpl>>& readable,
             std::set<std::shared_ptr<SocketImpl>>& writable, int timeoutMs) override;

private:
    static int handleOf(const std::shared_ptr<SocketImpl>& socket);

    int _eid;
    std::map<int, std::shared_ptr<SocketImpl>> _sockets;
};
