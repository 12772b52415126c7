/*
 * Compresses a byte array into a single in-memory gzip stream, and joins the contents of several
 * files into one array. Compression passes its output through a fixed 64 KiB buffer, so the result
 * grows piece by piece.
 */
#include "utils/CompressUtils.h"

#include <QDebug>
#include <QFile>

#include <zlib.h>

#include <algorithm>
#include <limits>

QByteArray CompressUtils::gzCompress(const QByteArray& data)
{
    z_stream stream{};
    // 15 window bits plus 16 selects the gzip wrapper.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        qWarning() << "CompressUtils::gzCompress deflateInit2 failed";
        return QByteArray();
    }

    QByteArray result;
    const char* input = data.constData();
    qint64 remaining = data.size();
    char buffer[65536];
    int status = Z_OK;
    do {
        // avail_in is a uInt, narrower than the qint64 count, so the input is handed over in
        // chunks, the next one only once zlib has consumed the last.
        if (stream.avail_in == 0 && remaining > 0) {
            const uInt chunk = static_cast<uInt>(std::min<qint64>(remaining, std::numeric_limits<uInt>::max()));
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
            stream.avail_in = chunk;
            input += chunk;
            remaining -= chunk;
        }
        // Empty input goes straight to Z_FINISH and still yields a complete gzip stream.
        const int flush = remaining > 0 ? Z_NO_FLUSH : Z_FINISH;
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof(buffer);
        status = deflate(&stream, flush);
        if (status == Z_STREAM_ERROR)
            break;
        // Only the filled part counts: 65000 bytes left free means 536 are appended.
        result.append(buffer, static_cast<int>(sizeof(buffer) - stream.avail_out));
    } while (status != Z_STREAM_END);
    deflateEnd(&stream);

    if (status != Z_STREAM_END) {
        qWarning() << "CompressUtils::gzCompress deflate failed" << status;
        return QByteArray();
    }
    return result;
}

QByteArray CompressUtils::readDataFromFiles(const std::vector<QString>& paths)
{
    QByteArray result;
    for (const QString& path : paths) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            result.append(file.readAll());
    }
    return result;
}
