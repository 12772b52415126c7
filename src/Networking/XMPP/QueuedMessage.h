#pragma once

#include <QByteArray>
#include <QString>

// One outgoing message waiting for the link: the recipient's Jabber ID as the caller gave it,
// the body and the subject as they go on the wire.
struct QueuedMessage {
    QString to;
    QByteArray body;
    QByteArray subject;
};
