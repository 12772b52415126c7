#pragma once

#include "Networking/DataPath/SocketImpl.h"

#include <atomic>

// SocketImpl on the UDT library: an IPv4 stream socket.
class SHIPWORKS_AUTOTEST_EXPORT UDTSocket : public SocketImpl {
public:
    UDTSocket();
    ~UDTSocket() override;

    // The library is started once per session before any socket exists.
    static bool startup();
    // Waits for handshakes still under way (a few seconds at most) before shutting down.
    static void cleanup();
    // Copies the library's last error (of the calling thread) into code and text.
    static void takeLibraryError(int& code, std::string& text);

    // The library's handle; the library's invalid handle when there is none.
    int handle() const;

    bool isValid() const override;
    bool create() override;
    void close() override;
    bool connect(const sockaddr* address, int length) override;
    int recv(char* buffer, int length) override;
    int send(const char* buffer, int length) override;
    int bytesAvailable() override;
    void setNonBlocking() override;
    QVariantMap statistics() override;
    Perf perfmon() override;
    void setMSS(int mss) override;
    void setFlowWindow(int packets) override;
    void setRecvTimeout(int ms) override;
    void setSendTimeout(int ms) override;

private:
    bool checkHandle(int handle);
    void clearError();
    void setIntOption(int option, int value);

    // Atomic: abort closes the socket from another thread while the worker uses it.
    std::atomic<int> _handle;
};
