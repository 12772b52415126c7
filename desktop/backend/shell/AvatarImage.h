#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

// A user's avatar decoded from the bytes of a vCard photo, which come from other users: bytes
// and pixels are bounded, and the pixel size is read from the image's header before anything
// is decoded, so a small file that declares a huge image is refused without allocating it.
class AvatarImage {
public:
    // What one message can carry, and far more than a picture the size of an avatar needs.
    static const int maxBytes = 256 * 1024;
    static const int maxSide = 2048;
    static const qint64 maxPixels = qint64(maxSide) * maxSide;

    // A null image when the bytes are no image, or one outside the bounds; why says which.
    static QImage decode(const QByteArray& bytes, QString* why = nullptr);
};
