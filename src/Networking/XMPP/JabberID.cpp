#include "Networking/XMPP/JabberID.h"

#include "BuildInfo.h"

#include <gloox/jid.h>

const QString XMPP_DOMAIN = QString::fromUtf8(BuildInfo::XmppDomain);
const QString XMPP_SEARCH_SERVER = QStringLiteral("search.") + QString::fromUtf8(BuildInfo::XmppDomain);
const QString KELBOX_USERID = QString::fromUtf8(BuildInfo::KelboxUserId);

namespace {
QString domainSuffix()
{
    return QLatin1Char('@') + XMPP_DOMAIN;
}
} // namespace

bool isJabberID(const QString& text)
{
    return text.endsWith(domainSuffix()) && text.count(QLatin1Char('@')) == 1;
}

QString userID2JabberID(const QString& userId)
{
    return escapedUserPart(userId) + domainSuffix();
}

QString jabberID2UserID(const QString& jid)
{
    if (!isJabberID(jid))
        return jid;
    return unescapedUserPart(jid.left(jid.size() - domainSuffix().size()));
}

// XEP-0106 both ways, as the XMPP library writes them (lower-case hex digits, as the server's own
// names have them). UTF-8 bytes of other characters never look like an escaped one.
QString escapedUserPart(const QString& userId)
{
    return QString::fromStdString(gloox::JID::escapeNode(userId.toStdString()));
}

QString unescapedUserPart(const QString& userPart)
{
    return QString::fromStdString(gloox::JID::unescapeNode(userPart.toStdString()));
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

bool isPersonJabberID(const QString& jid)
{
    const QByteArray text = jid.toUtf8();
    const gloox::JID parsed(std::string(text.constData(), size_t(text.size())));
    return parsed && !parsed.full().empty() && !parsed.username().empty() && !parsed.server().empty();
}
