// The messaging object's chat: texts sent to and received from contacts, each kept in the
// contact's history, and the page's /messages resource.

#include "Networking/XMPP/XMPP.h"

#include "Networking/XMPP/StanzaSize.h"
#include "Networking/XMPP/XMPPGlooxLog.h"
#include "Xhr/People/Contact.h"
#include "Networking/XMPP/JabberID.h"
#include "Xhr/PageMaps/XhrMap.h"

#include <gloox/delayeddelivery.h>
#include <gloox/message.h>

#include <QDateTime>

namespace {

const QString subjectChatMessage = QStringLiteral("chatMessage");
const QString keyMessages = QStringLiteral("messages");

QString fromStd(const std::string& text)
{
    return QString::fromUtf8(text.data(), int(text.size()));
}

QVariantMap partial(QVariantMap map)
{
    map.insert(QStringLiteral("_"), QVariantMap{{QStringLiteral("partial"), true}});
    return map;
}

} // namespace

QDateTime XMPP::delayStampTime(const QString& stamp)
{
    // XEP-0203 stamps are ISO 8601 with a zone; the legacy ones are UTC without it.
    QDateTime time = QDateTime::fromString(stamp, Qt::ISODateWithMs);
    if (!time.isValid())
        time = QDateTime::fromString(stamp, QStringLiteral("yyyyMMdd'T'HH:mm:ss"));
    if (!time.isValid())
        return QDateTime();
    if (time.timeSpec() == Qt::LocalTime)
        time.setTimeSpec(Qt::UTC);
    return time.toUTC();
}

QVariantMap XMPP::messagesResponse() const
{
    QVariantMap listing;
    for (const auto& entry : m_contacts)
        listing.insert(entry.first, partial(entry.second->historyResponse()));
    return makePartialResponse(keyMessages, listing);
}

void XMPP::getMessages(int id, QueryItems /*queryItems*/, QStringList /*parameters*/, QVariantMap /*body*/)
{
    emit getMessagesReady(id, messagesResponse(), false);
}

void XMPP::postMessages(int id, QueryItems /*queryItems*/, QStringList parameters, QVariantMap body)
{
    const QString recipient = parameters.value(0);
    const QString key = QStringLiteral("messages/") + recipient;
    const QVariantMap entries = body.value(key).toMap();
    // An id of the form earlier versions wrote is the person it names.
    const QString bare = normalizedPersonJabberID(recipient);
    QVariantMap result;
    // Only a person gets chat: an id without a user part (a server, or nothing at all) or one that
    // is no valid Jabber ID would send the text to the server or back to the user's own account.
    // Nothing is sent or kept, and the page learns why.
    if (bare.isEmpty()) {
        const QString why = tr("Not sent: \"%1\" is not an address that messages can go to").arg(recipient);
        qCWarning(lcXmpp).noquote() << "postMessages: not a person's id, nothing sent:" << recipient;
        QVariantMap answer = makePartialResponse(key, result);
        answer.insert(QStringLiteral("_error"), QVariantMap{{QStringLiteral("message"), why}});
        emit postMessagesReady(id, answer, true);
        return;
    }
    if (m_contacts.find(bare) == m_contacts.end())
        addUnknownContact(bare);
    const auto contact = m_contacts.find(bare);
    QString refusal;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const QString text = it.value().toMap().value(QStringLiteral("text")).toString();
        const QueuedMessage message{bare, text.toUtf8(), subjectChatMessage.toUtf8()};
        // A text the server would not take is neither sent nor kept as sent: the page learns why.
        const int bytes = StanzaSize::of(message);
        if (bytes > StanzaSize::maxBytes) {
            refusal = tooLargeText(bytes);
            qCWarning(lcXmpp).noquote() << "postMessages: refused to" << bare << refusal;
            continue;
        }
        send(message.to, message.body, message.subject);
        if (contact == m_contacts.end())
            continue; // the user's own account: sent, kept nowhere
        auto added = contact->second->addHistoryItem(QDateTime::currentDateTimeUtc(), false, text);
        QString replaces = it.key();
        replaces.remove(key);
        added.second.insert(QStringLiteral("_"), QVariantMap{{QStringLiteral("replaces"), replaces}});
        result.insert(added.first, added.second);
    }
    QVariantMap answer = makePartialResponse(key, result);
    if (!refusal.isEmpty())
        answer.insert(QStringLiteral("_error"), QVariantMap{{QStringLiteral("message"), refusal}});
    emit postMessagesReady(id, answer, !refusal.isEmpty());
}

void XMPP::handleChatMessage(const gloox::Message& message, const QString& body)
{
    const QString sender = normalizedJabberID(fromStd(message.from().bare()));
    // A chat state or a receipt carries no text: nothing to keep or to announce.
    if (body.isEmpty())
        return;
    if (isOwnJid(sender)) {
        qCDebug(lcXmpp) << "handleMessage: chat from the own account is not kept";
        return;
    }
    if (m_contacts.find(sender) == m_contacts.end())
        addUnknownContact(sender);
    const auto contact = m_contacts.find(sender);
    if (contact == m_contacts.end())
        return;

    QDateTime time = QDateTime::currentDateTimeUtc();
    if (const gloox::DelayedDelivery* delay = message.when()) {
        const QString stamp = fromStd(delay->stamp());
        qCDebug(lcXmpp).noquote() << "handleMessage: message delayed, real time is " << stamp;
        const QDateTime stamped = delayStampTime(stamp);
        if (stamped.isValid())
            time = stamped;
    }
    const auto added = contact->second->addHistoryItem(time, true, body);
    emit notifyMessage(sender, body);
    emit messagesPush(QVariantMap{{QStringLiteral("messages/") + sender, partial(QVariantMap{{added.first, added.second}})}});
}
