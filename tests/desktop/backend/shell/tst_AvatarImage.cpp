#include "shell/AvatarImage.h"
#include "shell/ShellEnvironment.h"

#include <QBuffer>
#include <QSignalSpy>
#include <QtEndian>
#include <QtTest>

namespace {

QByteArray encoded(const QSize& size, const char* format)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A small PNG whose header claims another size (its checksum made to match): a few hundred
// bytes that would decode into width x height pixels.
QByteArray pngClaiming(quint32 width, quint32 height)
{
    QByteArray bytes = encoded(QSize(8, 8), "PNG");
    // Signature (8), IHDR length (4) and type (4), then width and height; its CRC after 13 bytes.
    qToBigEndian(width, bytes.data() + 16);
    qToBigEndian(height, bytes.data() + 20);
    qToBigEndian(crc32(bytes.mid(12, 17)), bytes.data() + 29);
    return bytes;
}

} // namespace

// Avatars come from other users' vCards: decoded within bounds read from the header, and once
// per change of a user's photo.
class tst_AvatarImage : public QObject {
    Q_OBJECT
private slots:
    void bounds_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("decoded"); // invalid: refused
        QTest::newRow("small png") << encoded(QSize(48, 32), "PNG") << QSize(48, 32);
        QTest::newRow("jpeg at the side limit") << encoded(QSize(AvatarImage::maxSide, 4), "JPEG")
                                                << QSize(AvatarImage::maxSide, 4);
        QTest::newRow("header claims 30000x30000") << pngClaiming(30000, 30000) << QSize();
        QTest::newRow("header claims one side too long") << pngClaiming(AvatarImage::maxSide + 1, 1) << QSize();
        QTest::newRow("bytes over the bound") << encoded(QSize(8, 8), "BMP") + QByteArray(AvatarImage::maxBytes, 'x')
                                              << QSize();
        QTest::newRow("no image") << QByteArray("<svg xmlns='http://www.w3.org/2000/svg'/>") << QSize();
        QTest::newRow("empty") << QByteArray() << QSize();
    }
    void bounds()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, decoded);
        QString why;
        const QImage image = AvatarImage::decode(bytes, &why);
        QCOMPARE(image.isNull(), !decoded.isValid());
        if (decoded.isValid())
            QCOMPARE(image.size(), decoded);
        QCOMPARE(why.isEmpty(), decoded.isValid());
    }

    void shellDecodesOncePerChange()
    {
        ShellEnvironment shell(nullptr, nullptr);
        QSignalSpy avatars(&shell, &ShellEnvironment::avatarAvailable);
        const QByteArray first = encoded(QSize(16, 16), "PNG");
        shell.avatarLoaded(QStringLiteral("bob"), first);
        shell.avatarLoaded(QStringLiteral("bob"), first);
        QCOMPARE(avatars.size(), 1);
        shell.avatarLoaded(QStringLiteral("bob"), encoded(QSize(24, 24), "PNG"));
        QCOMPARE(avatars.size(), 2);
        QCOMPARE(shell.avatarImage(QStringLiteral("bob")).size(), QSize(24, 24));
        // A photo out of bounds changes nothing: the last good one stays.
        shell.avatarLoaded(QStringLiteral("bob"), pngClaiming(30000, 30000));
        QCOMPARE(avatars.size(), 2);
        QCOMPARE(shell.avatarImage(QStringLiteral("bob")).size(), QSize(24, 24));
    }
};

QTEST_MAIN(tst_AvatarImage)
#include "tst_AvatarImage.moc"
