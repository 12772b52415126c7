/*
 * Anchors the abstract socket interface with its defaulted virtual destructor.
 */
#include "Networking/DataPath/SocketImpl.h"

SocketImpl::~SocketImpl() = default;
