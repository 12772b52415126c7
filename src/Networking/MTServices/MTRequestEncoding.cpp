/*
 * Converts outside text into request parts, by percent-encoding for paths and queries and as plain
 * UTF-8 for headers.
 */
#include "Networking/MTServices/MTRequestEncoding.h"

#include <QUrl>

QString MTRequestEncoding::pathSegment(const QString& text)
{
    // "a/b c" becomes "a%2Fb%20c", still one segment.
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QString MTRequestEncoding::idSegment(const QString& id)
{
    // Callers take the empty result as a refusal.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        return QString();
    return pathSegment(id);
}

QString MTRequestEncoding::queryValue(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QByteArray MTRequestEncoding::headerValue(const QString& text)
{
    const QByteArray value = text.toUtf8();
    // A null array would drop the header altogether.
    return value.isNull() ? QByteArray("") : value;
}
