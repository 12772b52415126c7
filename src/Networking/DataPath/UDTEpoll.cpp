/*
 * Translates between socket objects and the integer handles of the UDT library's epoll. add files
 * a shared reference under the handle, wait looks reported handles up in that map, and remove
 * drops the registration together with the reference. Failures are left in lastErrorCode and
 * lastErrorText rather than thrown, and wait clears both before it polls.
 */
#include "Networking/DataPath/UDTEpoll.h"

#include "Networking/DataPath/UDTSocket.h"

#include <udt/udt.h>

UDTEpoll::UDTEpoll()
    : _eid(UDT::epoll_create())
{
    if (_eid < 0)
        UDTSocket::takeLibraryError(lastErrorCode, lastErrorText);
}

UDTEpoll::~UDTEpoll()
{
    if (_eid >= 0)
        UDT::epoll_release(_eid);
}

int UDTEpoll::handleOf(const std::shared_ptr<SocketImpl>& socket)
{
    // A null pointer or another SocketImpl fails the cast and counts as having no handle.
    const auto* udtSocket = dynamic_cast<const UDTSocket*>(socket.get());
    return udtSocket ? udtSocket->handle() : UDT::INVALID_SOCK;
}

void UDTEpoll::add(std::shared_ptr<SocketImpl> socket, bool read, bool write, bool error)
{
    const int handle = handleOf(socket);
    if (handle == UDT::INVALID_SOCK)
        return;
    // The library only ever adds events to a registration: start afresh so that events dropped
    // from the set are really gone.
    if (_sockets.count(handle))
        UDT::epoll_remove_usock(_eid, handle);
    const int events = (read ? UDT_EPOLL_IN : 0) | (write ? UDT_EPOLL_OUT : 0) | (error ? UDT_EPOLL_ERR : 0);
    if (UDT::epoll_add_usock(_eid, handle, &events) == UDT::ERROR)
        UDTSocket::takeLibraryError(lastErrorCode, lastErrorText);
    // This reference keeps the socket object alive until remove or the destructor, even if it is
    // closed meanwhile.
    _sockets[handle] = std::move(socket);
}

void UDTEpoll::remove(std::shared_ptr<SocketImpl> socket)
{
    int handle = handleOf(socket);
    if (handle == UDT::INVALID_SOCK) {
        // A closed socket has lost its handle: find its entry by the object.
        for (const auto& entry : _sockets) {
            if (entry.second == socket) {
                handle = entry.first;
                break;
            }
        }
    }
    if (handle == UDT::INVALID_SOCK)
        return;
    UDT::epoll_remove_usock(_eid, handle);
    _sockets.erase(handle);
}

int UDTEpoll::wait(std::set<std::shared_ptr<SocketImpl>>& readable,
                   std::set<std::shared_ptr<SocketImpl>>& writable, int timeoutMs)
{
    lastErrorCode = 0;
    lastErrorText.clear();
    std::set<UDTSOCKET> readHandles;
    std::set<UDTSOCKET> writeHandles;
    // A timeout comes back as a negative count with lastErrorCode set to Timeout, so callers must
    // tell it from a real failure.
    const int count = UDT::epoll_wait(_eid, &readHandles, &writeHandles, timeoutMs);
    if (count < 0) {
        UDTSocket::takeLibraryError(lastErrorCode, lastErrorText);
        return count;
    }
    // Handles without an entry are skipped, and found sockets are added to whatever the caller's
    // set already holds.
    for (const UDTSOCKET handle : readHandles) {
        const auto found = _sockets.find(handle);
        if (found != _sockets.end())
            readable.insert(found->second);
    }
    for (const UDTSOCKET handle : writeHandles) {
        const auto found = _sockets.find(handle);
        if (found != _sockets.end())
            writable.insert(found->second);
    }
    return count;
}
