/*
 * Wraps one UDT stream handle that another thread may close while it is in use. Operations load
 * the atomic handle once and work on that copy, so a single call never mixes two handles. connect,
 * recv and send clear the last error first and on failure store the library's error in
 * lastErrorCode and lastErrorText. Handshakes are also counted across all sockets, which lets
 * cleanup wait until none is left inside the library.
 */
#include "Networking/DataPath/UDTSocket.h"

#include <udt/udt.h>

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

UDTSocket::UDTSocket()
    : _handle(UDT::INVALID_SOCK)
{
}

UDTSocket::~UDTSocket()
{
    close();
}

bool UDTSocket::startup()
{
    return UDT::startup() == 0;
}

namespace {
// Handshakes under way: a worker may have walked away from one (abort), and the library must
// not be shut down beneath it.
std::mutex s_connectsMutex;
std::condition_variable s_connectsDone;
// Guarded by s_connectsMutex; connect raises it before the library call and lowers it afterwards,
// whether or not the call succeeded.
int s_connects = 0;
}

void UDTSocket::cleanup()
{
    {
        std::unique_lock<std::mutex> lock(s_connectsMutex);
        // With no handshake running the predicate holds at once and nothing is waited for.
        s_connectsDone.wait(lock, [] { return s_connects == 0; });
    }
    UDT::cleanup();
}

void UDTSocket::takeLibraryError(int& code, std::string& text)
{
    // The library keeps its error per thread, so this has to run on the thread whose call failed,
    // before that thread makes another library call.
    UDT::ERRORINFO& error = UDT::getlasterror();
    const int libraryCode = error.getErrorCode();
    // Four library codes become codes of SocketImpl, so that callers can test for would-block or
    // timeout without knowing the library. Other codes pass through with the library's own text.
    if (libraryCode == CUDTException::EINVSOCK) {
        code = InvalidSocket;
        text = "invalid udt socket";
    } else if (libraryCode == CUDTException::EASYNCSND) {
        code = WriteWouldBlock;
        text = "write would block";
    } else if (libraryCode == CUDTException::EASYNCRCV) {
        code = ReadWouldBlock;
        text = "read would block";
    } else if (libraryCode == CUDTException::ETIMEOUT) {
        code = Timeout;
        text = "timeout";
    } else {
        code = libraryCode;
        const char* message = error.getErrorMessage();
        // A std::string cannot be built from a null pointer.
        text = message ? message : "";
    }
}

int UDTSocket::handle() const
{
    return _handle.load();
}

bool UDTSocket::isValid() const
{
    return _handle.load() != UDT::INVALID_SOCK;
}

void UDTSocket::clearError()
{
    lastErrorCode = 0;
    lastErrorText.clear();
}

// Gives connect, recv and send the same error when create was not called, failed, or was followed
// by close.
bool UDTSocket::checkHandle(int handle)
{
    if (handle != UDT::INVALID_SOCK)
        return true;
    lastErrorCode = NotInitialized;
    lastErrorText = "init wasn't called";
    return false;
}

// A failure leaves an earlier handle in place, because the exchange comes only after the new
// socket exists.
bool UDTSocket::create()
{
    clearError();
    const UDTSOCKET handle = UDT::socket(AF_INET, SOCK_STREAM, 0);
    if (handle == UDT::INVALID_SOCK) {
        takeLibraryError(lastErrorCode, lastErrorText);
        return false;
    }
    // Closing must not wait for unsent data (the library would wait up to 180 s): the client
    // closes after the gateway has confirmed everything, or when the data no longer matters.
    linger noLinger;
    noLinger.l_onoff = 0;
    noLinger.l_linger = 0;
    UDT::setsockopt(handle, 0, UDT_LINGER, &noLinger, sizeof(noLinger));
    // The handle becomes visible to other threads once its linger option is set. A second create
    // closes the handle it replaces, which would otherwise leak.
    const int previous = _handle.exchange(handle);
    if (previous != UDT::INVALID_SOCK)
        UDT::close(previous);
    return true;
}

void UDTSocket::close()
{
    // The exchange hands the handle to one caller only: when abort and the destructor both close,
    // the second finds the invalid handle and does nothing.
    const int handle = _handle.exchange(UDT::INVALID_SOCK);
    if (handle != UDT::INVALID_SOCK)
        UDT::close(handle);
}

bool UDTSocket::connect(const sockaddr* address, int length)
{
    const int handle = _handle.load();
    if (!checkHandle(handle))
        return false;
    clearError();
    {
        // Counted before the library is entered, so that cleanup cannot slip in between.
        std::lock_guard<std::mutex> lock(s_connectsMutex);
        ++s_connects;
    }
    const bool connected = UDT::connect(handle, address, length) != UDT::ERROR;
    // Read before the count drops, while cleanup is still held back from shutting the library
    // down.
    if (!connected)
        takeLibraryError(lastErrorCode, lastErrorText);
    {
        std::lock_guard<std::mutex> lock(s_connectsMutex);
        --s_connects;
    }
    s_connectsDone.notify_all();
    return connected;
}

int UDTSocket::recv(char* buffer, int length)
{
    const int handle = _handle.load();
    if (!checkHandle(handle))
        return -1;
    clearError();
    // Returns the number of bytes read, which may be less than length. A negative result covers
    // both a missing handle and a library error, and lastErrorCode tells them apart.
    const int count = UDT::recv(handle, buffer, length, 0);
    if (count == UDT::ERROR)
        takeLibraryError(lastErrorCode, lastErrorText);
    return count;
}

int UDTSocket::send(const char* buffer, int length)
{
    const int handle = _handle.load();
    if (!checkHandle(handle))
        return -1;
    clearError();
    // In non-blocking mode the library may take only part of the buffer, so the caller has to
    // continue from the returned count.
    const int count = UDT::send(handle, buffer, length, 0);
    if (count == UDT::ERROR)
        takeLibraryError(lastErrorCode, lastErrorText);
    return count;
}

int UDTSocket::bytesAvailable()
{
    int value = 0;
    int size = sizeof(value);
    // A failed query, also one on a closed socket, reads as no data waiting.
    if (UDT::getsockopt(_handle.load(), 0, UDT_RCVDATA, &value, &size) == UDT::ERROR)
        return 0;
    return value;
}

void UDTSocket::setNonBlocking()
{
    const int handle = _handle.load();
    const bool blocking = false;
    // Sending and receiving have separate switches; afterwards a call that cannot proceed fails
    // with WriteWouldBlock or ReadWouldBlock instead of waiting.
    UDT::setsockopt(handle, 0, UDT_SNDSYN, &blocking, sizeof(blocking));
    UDT::setsockopt(handle, 0, UDT_RCVSYN, &blocking, sizeof(blocking));
}

QVariantMap UDTSocket::statistics()
{
    const int handle = _handle.load();
    if (handle == UDT::INVALID_SOCK)
        return QVariantMap();
    UDT::TRACEINFO perf;
    // Passing false leaves the library's interval counters running, so statistics and perfmon can
    // be called in any order without disturbing each other's figures.
    if (UDT::perfmon(handle, &perf, false) == UDT::ERROR)
        return QVariantMap();
    QVariantMap map;
    // The keys repeat the library's field names; integers are widened to qint64 because QVariant
    // has no constructor for every integer type the library uses.
    map.insert("msTimeStamp", qint64(perf.msTimeStamp));
    map.insert("pktSentTotal", qint64(perf.pktSentTotal));
    map.insert("pktRecvTotal", qint64(perf.pktRecvTotal));
    map.insert("pktSndLossTotal", qint64(perf.pktSndLossTotal));
    map.insert("pktRcvLossTotal", qint64(perf.pktRcvLossTotal));
    map.insert("pktRetransTotal", qint64(perf.pktRetransTotal));
    map.insert("pktSentACKTotal", qint64(perf.pktSentACKTotal));
    map.insert("pktRecvACKTotal", qint64(perf.pktRecvACKTotal));
    map.insert("pktSentNAKTotal", qint64(perf.pktSentNAKTotal));
    map.insert("pktRecvNAKTotal", qint64(perf.pktRecvNAKTotal));
    map.insert("usSndDurationTotal", qint64(perf.usSndDurationTotal));
    map.insert("pktSent", qint64(perf.pktSent));
    map.insert("pktRecv", qint64(perf.pktRecv));
    map.insert("pktSndLoss", qint64(perf.pktSndLoss));
    map.insert("pktRcvLoss", qint64(perf.pktRcvLoss));
    map.insert("pktRetrans", qint64(perf.pktRetrans));
    map.insert("pktSentACK", qint64(perf.pktSentACK));
    map.insert("pktRecvACK", qint64(perf.pktRecvACK));
    map.insert("pktSentNAK", qint64(perf.pktSentNAK));
    map.insert("pktRecvNAK", qint64(perf.pktRecvNAK));
    map.insert("mbpsSendRate", perf.mbpsSendRate);
    map.insert("mbpsRecvRate", perf.mbpsRecvRate);
    map.insert("usSndDuration", qint64(perf.usSndDuration));
    map.insert("byteAvailSndBuf", qint64(perf.byteAvailSndBuf));
    map.insert("byteAvailRcvBuf", qint64(perf.byteAvailRcvBuf));
    return map;
}

SocketImpl::Perf UDTSocket::perfmon()
{
    Perf result;
    const int handle = _handle.load();
    // Without a connection to measure, the caller gets a default-built Perf rather than an error.
    if (handle == UDT::INVALID_SOCK)
        return result;
    UDT::TRACEINFO perf;
    if (UDT::perfmon(handle, &perf, false) == UDT::ERROR)
        return result;
    result.packetsSent = perf.pktSentTotal;
    result.sendLosses = perf.pktSndLossTotal;
    result.packetsReceived = perf.pktRecvTotal;
    result.receiveLosses = perf.pktRcvLossTotal;
    result.sendRateMbps = perf.mbpsSendRate;
    result.receiveRateMbps = perf.mbpsRecvRate;
    result.rttMs = perf.msRTT;
    return result;
}

// Without a handle the value is dropped, not remembered, so options have to be set after create. A
// refusal by the library is not reported either.
void UDTSocket::setIntOption(int option, int value)
{
    const int handle = _handle.load();
    if (handle == UDT::INVALID_SOCK)
        return;
    UDT::setsockopt(handle, 0, static_cast<UDT::SOCKOPT>(option), &value, sizeof(value));
}

void UDTSocket::setMSS(int mss)
{
    // The library accepts a new segment size only before the socket is bound or connected.
    setIntOption(UDT_MSS, mss);
}

void UDTSocket::setFlowWindow(int packets)
{
    // This one too has to be set before the handshake starts.
    setIntOption(UDT_FC, packets);
}

void UDTSocket::setRecvTimeout(int ms)
{
    setIntOption(UDT_RCVTIMEO, ms);
}

void UDTSocket::setSendTimeout(int ms)
{
    setIntOption(UDT_SNDTIMEO, ms);
}
