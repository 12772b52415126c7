/*
 * Turns numbers into display texts by picking the largest fitting unit.
 */
#include "texts/ReadableTexts.h"

// The limits are exclusive: 1024 gives "1024 B", 1025 gives "1.00 KB" and 1536 gives "1.50 KB".
QString formatFileSize(qint64 bytes)
{
    const double x = double(bytes);
    const auto scaled = [](double value, const char* unit) {
        return QStringLiteral("%1 %2").arg(value, 4, 'f', 2).arg(QLatin1String(unit));
    };
    if (x > 1073741824.0)
        return scaled(x / 1073741824.0, "GB");
    if (x > 1048576.0)
        return scaled(x / 1048576.0, "MB");
    if (x > 1024.0)
        return scaled(x / 1024.0, "KB");
    return QStringLiteral("%1 B").arg(bytes);
}

// Smaller units are cut off, not rounded: 3661 gives "1 h 1 min" and 90061 gives "1 d 1 h 1 min".
QString formatDuration(qint64 seconds)
{
    if (seconds == 1)
        return QStringLiteral("1 second");
    if (seconds < 60)
        return QStringLiteral("%1 seconds").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    if (seconds < 86400)
        return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg((seconds % 3600) / 60);
    if (seconds < 604800)
        return QStringLiteral("%1 d %2 h %3 min")
            .arg(seconds / 86400)
            .arg((seconds % 86400) / 3600)
            .arg((seconds % 86400 % 3600) / 60);
    // From seven days on, the infinity sign stands in for a figure.
    return QString(QChar(0x221E));
}

QString formatTransferSpeed(qint64 bytesPerSecond)
{
    return QStringLiteral("%1/s").arg(formatFileSize(bytesPerSecond));
}
