#include "DesktopApplication.h"
