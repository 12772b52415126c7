#pragma once

#include "utils/shipworks_global.h"

#include <QString>

// The standard folders the programs look up.
enum SpecialFolder {
    HomeFolder = 0,
    AppDataFolder = 1,       // generic application data, writable, shared by applications
    CommonAppDataFolder = 2, // machine-wide application data
    DocumentsFolder = 3,
    TempFolder = 4,
    DownloadsFolder = 5,
    PicturesFolder = 6,
};

// The folder's path without a trailing separator; empty for any other value.
SHIPWORKS_EXPORT QString FindSpecialFolder(SpecialFolder kind);
