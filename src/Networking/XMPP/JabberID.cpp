#include "Networking/XMPP/JabberID.h"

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

QString normalizedJabberID(const QString& id)
{
    QString jid = id.trimmed();
    jid.replace(QLatin1String("%5C"), QLatin1String("\\"), Qt::CaseInsensitive);
    const int slash = jid.indexOf(QLatin1Char('/'));
    if (slash >= 0)
        jid.truncate(slash);
    return jid.toLower();
}

bool hasUserPart(const QString& jid)
{
    const QString bare = jid.section(QLatin1Char('/'), 0, 0);
    const int at = bare.lastIndexOf(QLatin1Char('@'));
    return at > 0 && at < bare.size() - 1;
}
