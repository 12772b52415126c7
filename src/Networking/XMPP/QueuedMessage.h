#pragma once

#include <QByteArray>
#include <QString>

// One outgoing message waiting for the link: the recipient's Jabber ID as the caller gave it,
// the body and the subject as they go on the wire, and the stanza's id (empty: none). A chat text
// carries an id, so that the server's error reply, which holds only the id, names the text it
// returns.
struct QueuedMessage {
    QString to;
    QByteArray body;
    QByteArray subject;
    QByteArray id = QByteArray();
};
