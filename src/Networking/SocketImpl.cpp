/*
 * Defines the destructor out of line, with the default behaviour.
 */
#include "SocketImpl.h"

SocketImpl::~SocketImpl() = default;
