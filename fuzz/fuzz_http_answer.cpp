// An upload's answer as any server or proxy may send it, fed in pieces of every size: the reader
// must end in one state, never keep more than its bounds, and read the same answer however the
// bytes are cut.
#include "Networking/DataPath/HTTPAnswerParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

HTTPAnswerParser::State readAll(const QByteArray& input, int piece, HTTPAnswerParser& parser)
{
    HTTPAnswerParser::State state = parser.state();
    for (int at = 0; at < input.size(); at += piece) {
        state = parser.feed(input.mid(at, piece));
        if (state == HTTPAnswerParser::State::Complete || state == HTTPAnswerParser::State::Failed)
            return state;
    }
    return parser.closed();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t count)
{
    if (count < 1)
        return 0;
    // The first byte is the size of the pieces the connection delivers.
    const int piece = 1 + bytes[0];
    const QByteArray input(reinterpret_cast<const char*>(bytes + 1), int(count > 1 << 20 ? 1 << 20 : count - 1));

    HTTPAnswerParser cut;
    const HTTPAnswerParser::State state = readAll(input, piece, cut);
    HTTPAnswerParser whole;
    const HTTPAnswerParser::State wholeState = readAll(input, input.size() + 1, whole);

    if (cut.answer().body.size() > HTTPAnswerParser::MaxBodyBytes)
        std::abort();
    if (state != wholeState)
        std::abort();
    if (state == HTTPAnswerParser::State::Complete
        && (cut.answer().status != whole.answer().status || cut.answer().body != whole.answer().body
            || cut.answer().headers != whole.answer().headers))
        std::abort();
    return 0;
}
