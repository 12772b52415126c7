#pragma once

#include "Xhr/Transfer.h"
