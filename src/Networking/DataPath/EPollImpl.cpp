/*
 * Anchors the abstract class's virtual destructor in one translation unit.
 */
#include "Networking/DataPath/EPollImpl.h"

EPollImpl::~EPollImpl() = default;
