/*
 * Parses the header with one pattern anchored at both ends, so that trailing text makes it
 * invalid.
 */
#include "utils/ContentRange.h"

#include <QRegularExpression>
#include <QString>

ContentRange ContentRange::parse(const QByteArray& header)
{
    static const QRegularExpression pattern(QStringLiteral("\\A\\s*bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)\\s*\\z"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(header));
    ContentRange range;
    if (!match.hasMatch())
        return range;
    bool firstOk = false;
    bool lastOk = false;
    range.first = match.captured(1).toLongLong(&firstOk);
    range.last = match.captured(2).toLongLong(&lastOk);
    if (match.captured(3) != QLatin1String("*"))
        range.total = match.captured(3).toLongLong();
    // The pattern accepts digits without limit; a bound too large for qint64 fails its conversion
    // and leaves the range invalid.
    range.valid = firstOk && lastOk;
    return range;
}
