#pragma once

#include "Xhr/Transfer.h"
#include "utils/Logger.h"
