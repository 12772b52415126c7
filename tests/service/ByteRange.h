#pragma once

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

#include <algorithm>

// One "Range: bytes=first-[last]" of a GET against a stored length, as storage reads it: a
// range that does not parse or starts beyond the end is not satisfiable (416); without a header
// the whole content is meant.
struct ByteRange {
    qint64 first = 0;
    qint64 last = -1;
    bool asked = false;
    bool satisfiable = true;

    static ByteRange of(const QByteArray& header, qint64 size)
    {
        ByteRange range;
        range.last = size - 1;
        if (header.isEmpty())
            return range;
        range.asked = true;
        static const QRegularExpression pattern(QStringLiteral("^bytes=(\\d+)-(\\d*)$"));
        const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(header));
        if (!match.hasMatch() || match.captured(1).toLongLong() >= size) {
            range.satisfiable = false;
            return range;
        }
        range.first = match.captured(1).toLongLong();
        if (!match.captured(2).isEmpty())
            range.last = std::min(range.last, match.captured(2).toLongLong());
        return range;
    }

    qint64 length() const { return last - first + 1; }
    // "Content-Range: bytes a-b/size\r\n" of a 206 answer, or "bytes */size" of a 416.
    QByteArray contentRangeHeader(qint64 size) const
    {
        const QByteArray span = satisfiable ? QByteArray::number(first) + '-' + QByteArray::number(last) : "*";
        return "Content-Range: bytes " + span + '/' + QByteArray::number(size) + "\r\n";
    }
};
