#include "shell/AvatarImage.h"

#include <QBuffer>
#include <QImageReader>

namespace {
QImage refuse(QString* why, const QString& reason)
{
    if (why)
        *why = reason;
    return QImage();
}
} // namespace

QImage AvatarImage::decode(const QByteArray& bytes, QString* why)
{
    if (bytes.isEmpty())
        return refuse(why, QStringLiteral("no image"));
    if (bytes.size() > maxBytes)
        return refuse(why, QStringLiteral("%1 bytes, more than %2").arg(bytes.size()).arg(maxBytes));
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Raster formats only (no markup such as SVG), recognised by their bytes.
    static const QList<QByteArray> formats{"png", "jpeg", "gif", "bmp", "webp"};
    if (!formats.contains(reader.format()))
        return refuse(why, QStringLiteral("not a raster image"));
    // The header's size only; a format that cannot tell it without decoding is refused.
    const QSize size = reader.size();
    if (!size.isValid())
        return refuse(why, QStringLiteral("no image of a known size"));
    if (size.width() > maxSide || size.height() > maxSide || qint64(size.width()) * size.height() > maxPixels)
        return refuse(why, QStringLiteral("%1x%2 pixels, more than %3 per side").arg(size.width()).arg(size.height()).arg(maxSide));
    QImage image;
    if (!reader.read(&image))
        return refuse(why, reader.errorString());
    return image;
}
