/*
 * Defines the destructor out of line, with its default behaviour.
 */
#include "EPollImpl.h"

EPollImpl::~EPollImpl() = default;
