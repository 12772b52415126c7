// The gateway's stream as a peer may send it: frames cut out of arbitrary bytes, each read as
// every ferrix message, as the UDT actions read them (and log them).
#include "Networking/DataPath/FerrixFrame.h"
#include "ferrix.pb.h"

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

template <typename Message>
void readAs(const char* data, int length)
{
    Message message;
    if (!message.ParseFromArray(data, length))
        return;
    (void)message.DebugString();
    // What parsed frames again into a frame of the same length.
    const QByteArray framed = FerrixFrame::frame(message);
    if (framed.isEmpty())
        return;
    int start = 0;
    int size = 0;
    if (FerrixFrame::takeMessage(framed.constData(), framed.size(), FerrixFrame::MaxMessageBytes, start, size)
            != FerrixFrame::Complete
        || start + size != framed.size())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every refused message would be logged.
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t count)
{
    const char* data = reinterpret_cast<const char*>(bytes);
    int size = int(count > 1 << 20 ? 1 << 20 : count);
    // The first byte picks the bound the reader is given, as the actions pass their own.
    int maxLength = FerrixFrame::MaxMessageBytes;
    if (size > 0) {
        maxLength = (quint8(data[0]) & 1) ? FerrixFrame::MaxMessageBytes : quint8(data[0]);
        ++data;
        --size;
    }
    while (size > 0) {
        int start = 0;
        int length = 0;
        const FerrixFrame::Status status = FerrixFrame::takeMessage(data, size, maxLength, start, length);
        if (status != FerrixFrame::Complete)
            break;
        if (start < 1 || start > FerrixFrame::MaxPrefixBytes || length < 0 || length > maxLength
            || start + length > size)
            std::abort();
        readAs<ferrix::ConnectRes>(data + start, length);
        readAs<ferrix::DownloadRes>(data + start, length);
        readAs<ferrix::UploadRes>(data + start, length);
        readAs<ferrix::Connect>(data + start, length);
        readAs<ferrix::Download>(data + start, length);
        readAs<ferrix::Upload>(data + start, length);
        data += start + length;
        size -= start + length;
    }
    return 0;
}
