#pragma once

#include "utils/shipworks_global.h"

#include <QByteArray>
#include <QtGlobal>

// The value of a "Content-Range: bytes first-last/total" answer header.
struct SHIPWORKS_AUTOTEST_EXPORT ContentRange {
    bool valid = false;
    qint64 first = -1;
    qint64 last = -1;
    // -1 when the server gave "*" (size unknown).
    qint64 total = -1;

    // Surrounding blanks are allowed; anything else that is not of that form is not valid.
    static ContentRange parse(const QByteArray& header);
};
