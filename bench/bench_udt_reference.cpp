// The reference for the UDT actions: a bare file sender and receiver on libudt with the library's
// default options, moving files through UDT::sendfile and UDT::recvfile as its documentation
// describes, for bench/lossy_link.sh:
//   bench_udt_reference serve HOST FOLDER INFO   serves files of FOLDER on HOST (any port), stores
//                                               files into it; writes "HOST PORT" to INFO, serves
//                                               until SIGTERM
//   bench_udt_reference put HOST PORT FILE NAME  sends FILE, stored as NAME
//   bench_udt_reference get HOST PORT NAME FILE  fetches NAME into FILE
// A request is one byte ('P' or 'G'), the size as 8 bytes (put), the name's length as 2 bytes and
// the name (a plain file name); a get is answered with the size as 8 bytes (-1: none), a put with
// one byte once the file is stored. The client modes print "ok SECONDS" or "failed TEXT".
#include "BenchServe.h"

#include <udt/udt.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

bool sendAll(UDTSOCKET socket, const char* data, int size)
{
    for (int sent = 0; sent < size;) {
        const int n = UDT::send(socket, data + sent, size - sent, 0);
        if (n == UDT::ERROR)
            return false;
        sent += n;
    }
    return true;
}

bool receiveAll(UDTSOCKET socket, char* data, int size)
{
    for (int done = 0; done < size;) {
        const int n = UDT::recv(socket, data + done, size - done, 0);
        if (n == UDT::ERROR)
            return false;
        done += n;
    }
    return true;
}

bool validName(const std::string& name)
{
    return !name.empty() && name.size() < 256 && name.find('/') == std::string::npos && name != "."
           && name != "..";
}

bool sendRequest(UDTSOCKET socket, char kind, int64_t size, const std::string& name)
{
    const auto length = uint16_t(name.size());
    return sendAll(socket, &kind, 1) && (kind != 'P' || sendAll(socket, reinterpret_cast<const char*>(&size), 8))
           && sendAll(socket, reinterpret_cast<const char*>(&length), 2)
           && sendAll(socket, name.data(), int(name.size()));
}

// Waits until the peer closes, so that closing here never cuts data still in flight.
void awaitClose(UDTSOCKET socket)
{
    char byte;
    while (UDT::recv(socket, &byte, 1, 0) != UDT::ERROR) {
    }
}

void serveConnection(UDTSOCKET socket, std::string folder)
{
    char kind = 0;
    int64_t size = 0;
    uint16_t length = 0;
    std::string name;
    bool ok = receiveAll(socket, &kind, 1) && (kind != 'P' || receiveAll(socket, reinterpret_cast<char*>(&size), 8))
              && receiveAll(socket, reinterpret_cast<char*>(&length), 2);
    if (ok) {
        name.resize(length);
        ok = receiveAll(socket, &name[0], length) && validName(name);
    }
    const std::string path = folder + "/" + name;
    if (ok && kind == 'G') {
        std::fstream file(path, std::ios::in | std::ios::binary);
        int64_t total = -1;
        if (file) {
            file.seekg(0, std::ios::end);
            total = file.tellg();
            file.seekg(0, std::ios::beg);
        }
        int64_t offset = 0;
        if (sendAll(socket, reinterpret_cast<const char*>(&total), 8) && total > 0)
            UDT::sendfile(socket, file, offset, total);
        awaitClose(socket);
    } else if (ok && kind == 'P' && size >= 0) {
        std::fstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
        int64_t offset = 0;
        if (file && UDT::recvfile(socket, file, offset, size) == size) {
            file.close();
            sendAll(socket, "k", 1);
            awaitClose(socket);
        }
    }
    UDT::close(socket);
}

int serve(const char* host, const std::string& folder, const QString& infoPath)
{
    BenchServe serve;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1)
        return 2;
    const UDTSOCKET listener = UDT::socket(AF_INET, SOCK_STREAM, 0);
    int length = sizeof(address);
    if (UDT::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == UDT::ERROR
        || UDT::listen(listener, 16) == UDT::ERROR
        || UDT::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == UDT::ERROR) {
        std::fprintf(stderr, "cannot listen: %s\n", UDT::getlasterror_desc());
        return 1;
    }
    std::thread acceptor([&] {
        while (true) {
            sockaddr_in peer{};
            int peerLength = sizeof(peer);
            const UDTSOCKET socket = UDT::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
            if (socket == UDT::INVALID_SOCK)
                return;
            std::thread(serveConnection, socket, folder).detach();
        }
    });
    if (!BenchServe::writeInfo(infoPath, QStringLiteral("%1 %2").arg(QString::fromLatin1(host)).arg(ntohs(address.sin_port))))
        return 1;
    serve.wait();
    UDT::close(listener);
    acceptor.join();
    return 0;
}

int client(bool put, const char* host, int port, const std::string& file, const std::string& name)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1 || !validName(name))
        return 2;
    const auto started = std::chrono::steady_clock::now();
    const UDTSOCKET socket = UDT::socket(AF_INET, SOCK_STREAM, 0);
    bool ok = UDT::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != UDT::ERROR;
    if (ok && put) {
        std::fstream source(file, std::ios::in | std::ios::binary);
        source.seekg(0, std::ios::end);
        const int64_t size = source.tellg();
        source.seekg(0, std::ios::beg);
        int64_t offset = 0;
        char ack = 0;
        ok = source && sendRequest(socket, 'P', size, name) && UDT::sendfile(socket, source, offset, size) == size
             && receiveAll(socket, &ack, 1);
    } else if (ok) {
        int64_t size = -1;
        ok = sendRequest(socket, 'G', 0, name) && receiveAll(socket, reinterpret_cast<char*>(&size), 8) && size >= 0;
        std::fstream target(file, std::ios::out | std::ios::trunc | std::ios::binary);
        int64_t offset = 0;
        ok = ok && target && UDT::recvfile(socket, target, offset, size) == size;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // What the library saw of the link, to set beside the link's own counters.
    UDT::TRACEINFO perf{};
    if (UDT::perfmon(socket, &perf) != UDT::ERROR)
        std::fprintf(stderr,
                     "udt: %lld data packets sent (%d again), %lld received; lost as the sender heard %d, as the "
                     "receiver saw %d; bandwidth estimate %.0f Mbit/s, RTT %.1f ms, sending period %.1f us\n",
                     (long long)perf.pktSentTotal, perf.pktRetransTotal, (long long)perf.pktRecvTotal,
                     perf.pktSndLossTotal, perf.pktRcvLossTotal, perf.mbpsBandwidth, perf.msRTT,
                     perf.usPktSndPeriod);
    if (ok)
        std::printf("ok %.3f\n", seconds);
    else
        std::printf("failed %s\n", UDT::getlasterror_desc());
    UDT::close(socket);
    return ok ? 0 : 1;
}

int usage()
{
    std::fprintf(stderr, "usage: bench_udt_reference serve HOST FOLDER INFO | put HOST PORT FILE NAME"
                         " | get HOST PORT NAME FILE\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string mode = argv[1];
    UDT::startup();
    int result = -1;
    if (mode == "serve" && argc == 5)
        result = serve(argv[2], argv[3], QString::fromLocal8Bit(argv[4]));
    else if (mode == "put" && argc == 6)
        result = client(true, argv[2], std::atoi(argv[3]), argv[4], argv[5]);
    else if (mode == "get" && argc == 6)
        result = client(false, argv[2], std::atoi(argv[3]), argv[5], argv[4]);
    UDT::cleanup();
    return result < 0 ? usage() : result;
}
