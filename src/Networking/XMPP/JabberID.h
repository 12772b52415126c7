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
// Whether the id is a person's messaging address: a valid Jabber ID with one user part and one
// domain, both valid (a resource may follow). A message to anything else would go out without a
// recipient, which the server hands back to the sender's own account, or to nobody.
SHIPWORKS_EXPORT bool isPersonJabberID(const QString& jid);
// The person an id names, as this program writes her id, or empty when it names nobody. An id of
// this domain is read through its user id, so that the form earlier versions wrote (only "@"
// escaped: "o'hara\40example.com@" for o'hara@example.com) names the same person as the form of
// today; any other id only when it is a person's as it stands. The case is kept.
SHIPWORKS_EXPORT QString personJabberID(const QString& id);
// personJabberID of an id from the page or a peer, normalised as normalizedJabberID does.
SHIPWORKS_EXPORT QString normalizedPersonJabberID(const QString& id);
// The id earlier versions wrote for the same person (only "@" of the user id escaped), under
// which they kept the user's history folder, settings and chats. The id itself when its user id
// holds no other escaped character.
SHIPWORKS_EXPORT QString oldFormJabberID(const QString& jid);
