#include "Networking/XMPP/JabberID.h"

#include "BuildInfo.h"

#include <gloox/jid.h>

const QString XMPP_DOMAIN = QString::fromUtf8(BuildInfo::XmppDomain);
const QString XMPP_SEARCH_SERVER = QStringLiteral("search.") + QString::fromUtf8(BuildInfo::XmppDomain);
const QString KELBOX_USERID = QString::fromUtf8(BuildInfo::KelboxUserId);

namespace {
struct Escape {
    char character;
    const char* sequence;
};

// Lower-case hex digits, as the server's own names have them.
const Escape escapes[] = {{' ', "\\20"}, {'"', "\\22"}, {'&', "\\26"}, {'\'', "\\27"}, {'/', "\\2f"},
                          {':', "\\3a"}, {'<', "\\3c"}, {'>', "\\3e"}, {'@', "\\40"}, {'\\', "\\5c"}};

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

QString escapedUserPart(const QString& userId)
{
    QString part;
    part.reserve(userId.size());
    for (const QChar c : userId) {
        const Escape* found = nullptr;
        for (const Escape& escape : escapes) {
            if (c == QLatin1Char(escape.character))
                found = &escape;
        }
        if (found)
            part += QLatin1String(found->sequence);
        else
            part += c;
    }
    return part;
}

QString unescapedUserPart(const QString& userPart)
{
    QString userId;
    userId.reserve(userPart.size());
    // Left to right, so that an escaped backslash before digits ("\5c40") stays a backslash.
    for (int i = 0; i < userPart.size(); ++i) {
        const Escape* found = nullptr;
        if (userPart.at(i) == QLatin1Char('\\')) {
            for (const Escape& escape : escapes) {
                if (userPart.midRef(i, 3) == QLatin1String(escape.sequence))
                    found = &escape;
            }
        }
        if (found) {
            userId += QLatin1Char(found->character);
            i += 2;
        } else {
            userId += userPart.at(i);
        }
    }
    return userId;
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
