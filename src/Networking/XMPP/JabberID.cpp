#include "Networking/XMPP/JabberID.h"

#include "BuildInfo.h"

#include <gloox/jid.h>

#include <QStringList>

const QString XMPP_DOMAIN = QString::fromUtf8(BuildInfo::XmppDomain);
const QString XMPP_SEARCH_SERVER = QStringLiteral("search.") + QString::fromUtf8(BuildInfo::XmppDomain);
const QString KELBOX_USERID = QString::fromUtf8(BuildInfo::KelboxUserId);

namespace {
QString domainSuffix()
{
    return QLatin1Char('@') + XMPP_DOMAIN;
}

// Labels of letters, digits and hyphens, none empty; other characters of an internationalised
// name are left to the library's own preparation of the domain.
bool isDomainName(const QString& domain)
{
    if (domain.isEmpty())
        return false;
    const QStringList labels = domain.split(QLatin1Char('.'));
    for (const QString& label : labels) {
        if (label.isEmpty())
            return false;
        for (const QChar c : label) {
            if (c.unicode() < 0x80 && !c.isLetterOrNumber() && c != QLatin1Char('-'))
                return false;
        }
    }
    return true;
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
    // The library takes the first "@" as the end of the user part and keeps any later one in the
    // domain: "a@b@domain" would parse, and the server refuses it.
    if (jid.section(QLatin1Char('/'), 0, 0).count(QLatin1Char('@')) != 1)
        return false;
    const QByteArray text = jid.toUtf8();
    const gloox::JID parsed(std::string(text.constData(), size_t(text.size())));
    return parsed && !parsed.full().empty() && !parsed.username().empty()
           && isDomainName(QString::fromStdString(parsed.server()));
}

QString personJabberID(const QString& id)
{
    const QString suffix = domainSuffix();
    if (id.count(QLatin1Char('@')) == 1 && id.endsWith(suffix, Qt::CaseInsensitive)) {
        const QString userPart = id.left(id.size() - suffix.size());
        if (userPart.isEmpty())
            return QString();
        const QString read = escapedUserPart(unescapedUserPart(userPart)) + id.right(suffix.size());
        return isPersonJabberID(read) ? read : QString();
    }
    return isPersonJabberID(id) ? id : QString();
}

QString normalizedPersonJabberID(const QString& id)
{
    QString text = id.trimmed();
    text.replace(QLatin1String("%5C"), QLatin1String("\\"), Qt::CaseInsensitive);
    // Whole first: a user id of the earlier form may hold a "/" that starts no resource.
    QString person = personJabberID(text);
    if (person.isEmpty())
        person = personJabberID(normalizedJabberID(text));
    return person.isEmpty() ? QString() : normalizedJabberID(person);
}

QString oldFormJabberID(const QString& jid)
{
    if (!isJabberID(jid))
        return jid;
    QString userId = jabberID2UserID(jid);
    return userId.replace(QLatin1Char('@'), QLatin1String("\\40")) + domainSuffix();
}
