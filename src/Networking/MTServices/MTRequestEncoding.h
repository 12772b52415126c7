#pragma once

#include "utils/shipworks_global.h"

#include <QByteArray>
#include <QString>

// How outside texts (ids from the page, the middle tier and peers) enter a request: as one
// path segment, one query value or one header value, never able to change which route,
// parameter or header the request has.
class SHIPWORKS_AUTOTEST_EXPORT MTRequestEncoding {
public:
    // Every character but the unreserved ones percent-encoded as UTF-8: "/", "?", "#", "&" and
    // "%" included.
    static QString pathSegment(const QString& text);
    // An id as one path segment, or empty for one that cannot be a segment: "", "." and ".."
    // (dots are never encoded on the wire, so those would name this folder or its parent). A
    // request given an empty segment gets no path and is never sent.
    static QString idSegment(const QString& id);
    static QString queryValue(const QString& text);
    // UTF-8, never null, so that an empty value is still sent as a header. Values with control
    // characters are refused by MTServices before anything is sent.
    static QByteArray headerValue(const QString& text);
};
