#pragma once

#include "utils/shipworks_global.h"

#include <QString>

// Conversion between the service's user ids (e-mail form) and Jabber IDs. The user part escapes
// the characters a Jabber ID's user part cannot hold as "\" and two hex digits (XEP-0106: space
// " & ' / : < > @ and the backslash itself); an id without them maps as it always has, with "@"
// as "\40". The domain is the build's fixed XMPP domain.
SHIPWORKS_EXPORT extern const QString XMPP_DOMAIN;
SHIPWORKS_EXPORT extern const QString XMPP_SEARCH_SERVER;
SHIPWORKS_EXPORT extern const QString KELBOX_USERID;

SHIPWORKS_EXPORT bool isJabberID(const QString& text);
SHIPWORKS_EXPORT QString userID2JabberID(const QString& userId);
SHIPWORKS_EXPORT QString jabberID2UserID(const QString& jid);
// The user part alone, both ways: the sign-in name and the directory's account names have no
// domain. Unescaping undoes only the escapes above; any other backslash stays as it is.
SHIPWORKS_EXPORT QString escapedUserPart(const QString& userId);
SHIPWORKS_EXPORT QString unescapedUserPart(const QString& userPart);

// An id of a person as it comes from the page or the server, in the one form the contacts and
// users maps are keyed by: the escaping backslash restored from its percent form "%5C", the resource
// dropped, lower case (user and domain parts compare without case).
SHIPWORKS_EXPORT QString normalizedJabberID(const QString& id);
// Only an id with a user part names a person; a bare domain is a server or a service.
SHIPWORKS_EXPORT bool hasUserPart(const QString& jid);
// Whether a message can go to the id as to a person: a valid Jabber ID with a user part and a
// domain. A message to anything else would go out without a recipient, which the server hands
// back to the sender's own account.
SHIPWORKS_EXPORT bool isPersonJabberID(const QString& jid);
