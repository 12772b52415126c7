/*
 * Builds the stanza a queued message would become and counts the bytes of its XML, so that its
 * size can be judged before anything is sent. The two builders fix the subject, serialise the map
 * and leave the id empty.
 */
#include "Networking/XMPP/StanzaSize.h"

#include "Networking/XMPP/XMPPText.h"
#include "utils/QtJson.h"

#include <gloox/jid.h>
#include <gloox/message.h>
#include <gloox/tag.h>

#include <limits>
#include <memory>

int StanzaSize::of(const QueuedMessage& message)
{
    using xmpptext::std8;
    gloox::Message stanza(gloox::Message::Chat, gloox::JID(std8(message.to)), message.body.toStdString(),
                          message.subject.toStdString());
    if (!message.id.isEmpty())
        stanza.setID(message.id.toStdString());
    std::unique_ptr<gloox::Tag> tag(stanza.tag());
    const size_t size = tag ? tag->xml().size() : 0;
    // Clamped to the largest int, so that a huge message still measures as too large instead of
    // wrapping to a negative size.
    return size > size_t(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(size);
}

QueuedMessage StanzaSize::downloadRequest(const QString& recipient, const QVariantMap& offer)
{
    return QueuedMessage{recipient, QtJson::serialize(offer), QByteArrayLiteral("downloadRequest")};
}

QueuedMessage StanzaSize::progressReport(const QString& otherSide, const QVariantMap& report)
{
    return QueuedMessage{otherSide, QtJson::serialize(report), QByteArrayLiteral("progressReport")};
}
