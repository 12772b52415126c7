#pragma once

#include "utils/shipworks_global.h"

#include <QObject>
#include <QString>

class SHIPWORKS_AUTOTEST_EXPORT TransferType {
    Q_GADGET
public:
    enum T { kUnknown = 0, kDownload = 1, kUpload = 2 };
    Q_ENUM(T)

    // "download", "upload", else "unknown".
    static QString text(int type);
    // "download" and "upload" give their kinds, any other text kUnknown.
    static T fromText(const QString& text);
};
