/*
 * Converts user ids to JIDs of the XMPP domain and back, escaping any "@" in the id so that the
 * domain's separator stays the only one.
 */
#include "JabberID.h"

#include "BuildInfo.h"

const QString XMPP_DOMAIN = QString::fromUtf8(BuildInfo::XmppDomain);
const QString XMPP_SEARCH_SERVER = QStringLiteral("search.") + QString::fromUtf8(BuildInfo::XmppDomain);
const QString KELBOX_USERID = QString::fromUtf8(BuildInfo::KelboxUserId);

namespace {
const QString escapedAt = QStringLiteral("\\40");

QString domainSuffix()
{
    return QLatin1Char('@') + XMPP_DOMAIN;
}
}

bool isJabberID(const QString& text)
{
    return text.endsWith(domainSuffix()) && text.count(QLatin1Char('@')) == 1;
}

QString userID2JabberID(const QString& userId)
{
    QString jid = userId;
    // Escaping comes before the suffix is added: "a@b" becomes "a\40b", then gains "@" and the
    // domain.
    jid.replace(QLatin1Char('@'), escapedAt);
    return jid + domainSuffix();
}

QString jabberID2UserID(const QString& jid)
{
    if (!isJabberID(jid))
        return jid;
    QString user = jid.left(jid.size() - domainSuffix().size());
    return user.replace(escapedAt, QStringLiteral("@"));
}
