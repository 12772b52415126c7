/*
 * Packs a protobuf message behind its length and finds such a packed message at the front of
 * received bytes. No state is kept between calls, so after Incomplete the caller has to come back
 * with the same bytes plus the ones that followed.
 */
#include "Networking/DataPath/FerrixFrame.h"

#include <google/protobuf/message_lite.h>

#include <cstring>

int FerrixFrame::writePrefix(quint32 length, char* out)
{
    int count = 0;
    while (length >= 0x80) {
        // Low seven bits go first, with the high bit set while more follow: 300 becomes 0xAC 0x02.
        out[count++] = char((length & 0x7F) | 0x80);
        length >>= 7;
    }
    out[count++] = char(length);
    return count;
}

QByteArray FerrixFrame::frame(const google::protobuf::MessageLite& message)
{
    const size_t size = message.ByteSizeLong();
    // Checked before the casts to quint32 and int below, which would cut a larger size. A message
    // of zero bytes still gives one prefix byte, so an empty array means failure.
    if (size > size_t(MaxMessageBytes))
        return QByteArray();
    char prefix[MaxPrefixBytes];
    const int prefixSize = writePrefix(quint32(size), prefix);
    QByteArray result(prefixSize + int(size), Qt::Uninitialized);
    memcpy(result.data(), prefix, size_t(prefixSize));
    if (!message.SerializeToArray(result.data() + prefixSize, int(size)))
        return QByteArray();
    return result;
}

FerrixFrame::Status FerrixFrame::readPrefix(const char* data, int size, int maxLength, int& length,
                                            int& prefixSize)
{
    quint64 value = 0;
    for (int i = 0; i < MaxPrefixBytes; ++i) {
        if (i >= size)
            return Incomplete;
        const quint8 byte = quint8(data[i]);
        // 64 bits wide because the fifth byte is shifted by 28 and reaches bit 34.
        value |= quint64(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) {
            if (value > quint64(maxLength))
                return Bad;
            length = int(value);
            prefixSize = i + 1;
            return Complete;
        }
    }
    return Bad;
}

FerrixFrame::Status FerrixFrame::takeMessage(const char* data, int size, int maxLength,
                                             int& messageStart, int& messageLength)
{
    int length = 0;
    int prefixSize = 0;
    const Status status = readPrefix(data, size, maxLength, length, prefixSize);
    if (status != Complete)
        return status;
    // Subtracting cannot overflow, while prefixSize + length could for a large maxLength.
    if (size - prefixSize < length)
        return Incomplete;
    messageStart = prefixSize;
    messageLength = length;
    return Complete;
}
