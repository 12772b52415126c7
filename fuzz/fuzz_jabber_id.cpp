// Ids of people as the messaging server and the page hand them over: taking one apart must never
// fail, every user id must come back from its Jabber ID unchanged, and an escaped user part must
// hold none of the characters a user part cannot hold.
#include "Networking/XMPP/JabberID.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t count)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(bytes), static_cast<int>(count));
    (void)jabberID2UserID(text);
    (void)normalizedJabberID(text);
    (void)hasUserPart(text);
    (void)isPersonJabberID(text);

    const QString escaped = escapedUserPart(text);
    for (const QChar c : escaped) {
        if (QStringLiteral(" \"&'/:<>@").contains(c))
            std::abort();
    }
    if (unescapedUserPart(escaped) != text)
        std::abort();
    const QString jid = userID2JabberID(text);
    if (!isJabberID(jid) || jabberID2UserID(jid) != text)
        std::abort();
    return 0;
}
