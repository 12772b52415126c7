#pragma once

#include "utils/shipworks_global.h"

#include <QVariantMap>

// A download request as the new Download takes it. A request made for a K7 transfer ("type"
// present) has no sender that reports: unless it brings its own "remoteInfo", the sender is taken
// as complete with every file fully sent, each file is fetched by its key, and empty files are
// dropped together with the proxies of empty originals.
class SHIPWORKS_AUTOTEST_EXPORT IncomingDownloadRequest {
public:
    static QVariantMap prepared(QVariantMap request);

private:
    static void dropEmptyFiles(QVariantMap& files);
};
