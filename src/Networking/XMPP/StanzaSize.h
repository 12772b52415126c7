#pragma once

#include "Networking/XMPP/QueuedMessage.h"
#include "utils/shipworks_global.h"

#include <QString>
#include <QVariantMap>

// What one chat message of the messaging client costs as a stanza on the wire, and the most the
// server takes. The transfers model asks the same of an offer before the upload exists, so that
// a send is refused where the messaging client would refuse its offer.
class SHIPWORKS_AUTOTEST_EXPORT StanzaSize {
public:
    // What prosody and most servers take as one stanza at most; a larger message is refused here
    // rather than by the server, which would end the stream.
    static const int maxBytes = 256 * 1024 - 1024;

    // The message's stanza as it would go out, in bytes.
    static int of(const QueuedMessage& message);
    // The offer of an upload ("downloadRequest") to a recipient, as the client sends it.
    static QueuedMessage downloadRequest(const QString& recipient, const QVariantMap& offer);
    // A progress report ("progressReport") to the other side, as the client sends it.
    static QueuedMessage progressReport(const QString& otherSide, const QVariantMap& report);
};
