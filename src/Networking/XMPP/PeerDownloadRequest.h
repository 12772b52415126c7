#pragma once

#include "utils/shipworks_global.h"

#include <QString>
#include <QVariantMap>

// A "downloadRequest" that a peer sent, taken as far as a peer may decide it. The sender is the
// message's envelope: a request that names anyone else is refused, and so is one from the signed-in
// user's own account (a message that went out without a recipient comes back there; the user's
// own files are never offered to her). Only the keys of an offer are
// kept (a peer cannot set the K7 "type", local targets, progress or stored columns), and a new
// download always starts pending.
class SHIPWORKS_AUTOTEST_EXPORT PeerDownloadRequest {
public:
    // False, with the reason, when the request is refused; otherwise accepted holds what is kept.
    static bool accept(const QVariantMap& request, const QString& envelopeSender, const QString& ownJid,
                       QVariantMap& accepted, QString& refusal);

private:
    static QVariantMap fileEntry(const QVariantMap& entry);
};
