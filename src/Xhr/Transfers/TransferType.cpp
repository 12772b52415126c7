/*
 * Maps transfer kinds to their lower-case names and back; the comparison is case-sensitive, so
 * "Upload" gives kUnknown, just as "unknown" does.
 */
#include "Xhr/Transfers/TransferType.h"

QString TransferType::text(int type)
{
    switch (type) {
    case kDownload:
        return QStringLiteral("download");
    case kUpload:
        return QStringLiteral("upload");
    default:
        return QStringLiteral("unknown");
    }
}

TransferType::T TransferType::fromText(const QString& text)
{
    if (text == QLatin1String("download"))
        return kDownload;
    if (text == QLatin1String("upload"))
        return kUpload;
    return kUnknown;
}
