#include "app/DesktopApplication.h"
