#pragma once

#include <QString>

// Where the front-end pages are loaded from: the resource bundle, or, for a developer with the
// JS debug setting on, the folder named by the file "baseWebDir" in the data folder.
class FrontendLocation {
public:
    static QString baseAddress(const QString& dataFolder, bool jsDebug);
};
