#pragma once

#include "utils/shipworks_global.h"

#include <QByteArray>

namespace google {
namespace protobuf {
class MessageLite;
}
}

// Framing of the ferrix gateway stream: a base-128 varint length prefix, then the serialized
// message. Lengths are bounded so that a broken or hostile peer can never make us read without
// end or allocate a huge buffer.
class SHIPWORKS_AUTOTEST_EXPORT FerrixFrame {
public:
    static constexpr int MaxPrefixBytes = 5;
    // Far above any real message (the largest holds a token of a few dozen bytes).
    static constexpr int MaxMessageBytes = 65536;

    enum Status { Incomplete, Complete, Bad };

    // Writes the prefix of a message of length bytes to out (room for MaxPrefixBytes); answers
    // the prefix's size.
    static int writePrefix(quint32 length, char* out);
    // Prefix and serialized message in one array; empty when the message cannot be serialized
    // or is longer than MaxMessageBytes.
    static QByteArray frame(const google::protobuf::MessageLite& message);

    // Reads the prefix at the front of data. Complete sets length and prefixSize; Bad means more
    // than MaxPrefixBytes bytes or a length above maxLength.
    static Status readPrefix(const char* data, int size, int maxLength, int& length, int& prefixSize);
    // Finds one whole framed message at the front of data: Complete sets where its bytes start
    // and how many there are (the frame ends at messageStart + messageLength).
    static Status takeMessage(const char* data, int size, int maxLength, int& messageStart,
                              int& messageLength);
};
