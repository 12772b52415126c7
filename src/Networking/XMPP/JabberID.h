#pragma once

#include "utils/shipworks_global.h"

#include <QString>

// Conversion between the service's user ids (e-mail form) and Jabber IDs. Only "@" is escaped,
// as "\40"; the domain is the build's fixed XMPP domain.
SHIPWORKS_EXPORT extern const QString XMPP_DOMAIN;
SHIPWORKS_EXPORT extern const QString XMPP_SEARCH_SERVER;
SHIPWORKS_EXPORT extern const QString KELBOX_USERID;

SHIPWORKS_EXPORT bool isJabberID(const QString& text);
SHIPWORKS_EXPORT QString userID2JabberID(const QString& userId);
SHIPWORKS_EXPORT QString jabberID2UserID(const QString& jid);

// An id of a person as it comes from the page or the server, in the one form the contacts and
// users maps are keyed by: the escaping backslash restored from its percent form "%5C", the resource
// dropped, lower case (user and domain parts compare without case).
SHIPWORKS_EXPORT QString normalizedJabberID(const QString& id);
// Only an id with a user part names a person; a bare domain is a server or a service.
SHIPWORKS_EXPORT bool hasUserPart(const QString& jid);
