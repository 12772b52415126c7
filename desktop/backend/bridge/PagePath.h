#pragma once

#include <QString>

// Checks of the paths that the page hands to native code: the page is not trusted to stay in
// the folders it may read.
class PagePath {
public:
    // True when a segment of the path, split at "/" or "\", is "..".
    static bool climbs(const QString& path);
    // folder + "/" + relative when the result stays inside folder; an empty text otherwise.
    static QString inside(const QString& folder, const QString& relative);
};
