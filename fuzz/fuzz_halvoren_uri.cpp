// A "halvoren:" URI as any program on the desktop may hand it over (command line or a later
// start): reading it must never fail, and its log form must never show a token it carries.
#include "links/HalvorenUri.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t count)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(bytes), static_cast<int>(count));
    const HalvorenUri uri = HalvorenUri::parse(text);
    const QString logged = HalvorenUri::redacted(text);
    // The log form, read back as a link, carries at most the shown part of a token ("abcd…"),
    // however the token was written. (Its text may still stand elsewhere in the link, where it
    // is no token: the link is shown as it came.)
    if (HalvorenUri::parse(logged).jwt.size() > 5)
        std::abort();
    if (!uri.ofScheme && (!uri.action.isEmpty() || !uri.upload.isEmpty() || !uri.jwt.isEmpty()))
        std::abort();
    return 0;
}
