// The messaging object's chat: texts sent to and received from contacts, each kept in the
// contact's history, texts the server returned marked as not delivered, and the page's
// /messages resource.

#include "Networking/XMPP/XMPP.h"

#include "Networking/XMPP/StanzaSize.h"
#include "Networking/XMPP/XMPPGlooxLog.h"
#include "Xhr/People/Contact.h"
#include "Networking/XMPP/JabberID.h"
#include "Xhr/PageMaps/XhrMap.h"

#include <gloox/client.h>
#include <gloox/delayeddelivery.h>
#include <gloox/error.h>
#include <gloox/message.h>

#include <QDateTime>

namespace {

const QString subjectChatMessage = QStringLiteral("chatMessage");
const QString keyMessages = QStringLiteral("messages");
// How many sent texts are remembered for a return of the server.
const size_t sentTextsRemembered = 1000;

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
    for (const auto& entry : m_keptHistories)
        listing.insert(entry.first, partial(entry.second->response()));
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
        const QueuedMessage message{bare, text.toUtf8(), subjectChatMessage.toUtf8(),
                                    QByteArray::fromStdString(m_client->getID())};
        // A text the server would not take is neither sent nor kept as sent: the page learns why.
        const int bytes = StanzaSize::of(message);
        if (bytes > StanzaSize::maxBytes) {
            refusal = tooLargeText(bytes);
            qCWarning(lcXmpp).noquote() << "postMessages: refused to" << bare << refusal;
            continue;
        }
        send(message);
        if (contact == m_contacts.end())
            continue; // the user's own account: sent, kept nowhere
        auto added = contact->second->addHistoryItem(QDateTime::currentDateTimeUtc(), false, text);
        rememberSentText(message.id, bare, added.first);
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

void XMPP::rememberSentText(const QByteArray& stanzaId, const QString& bareJid, const QString& itemId)
{
    m_sentTexts.insert(stanzaId, qMakePair(bareJid, itemId));
    m_sentTextOrder.push_back(stanzaId);
    while (m_sentTextOrder.size() > sentTextsRemembered) {
        m_sentTexts.remove(m_sentTextOrder.front());
        m_sentTextOrder.pop_front();
    }
}

QString XMPP::notDeliveredText(const gloox::Error* error, const QString& bareJid)
{
    const QString person = jabberID2UserID(bareJid);
    QString text;
    switch (error ? error->error() : gloox::StanzaErrorUndefined) {
    // What the server answers for an address of its domain that no account has: the person was
    // invited and has not signed up yet.
    case gloox::StanzaErrorServiceUnavailable:
    case gloox::StanzaErrorItemNotFound:
    case gloox::StanzaErrorRecipientUnavailable:
    case gloox::StanzaErrorGone:
        text = tr("Not delivered: %1 has no account for messages yet.").arg(person);
        break;
    case gloox::StanzaErrorRemoteServerNotFound:
    case gloox::StanzaErrorRemoteServerTimeout:
        text = tr("Not delivered: the messaging server of %1 cannot be reached.").arg(person);
        break;
    case gloox::StanzaErrorNotAcceptable:
    case gloox::StanzaErrorResourceConstraint:
    case gloox::StanzaErrorForbidden:
    case gloox::StanzaErrorNotAllowed:
    case gloox::StanzaErrorNotAuthorized:
        text = tr("Not delivered: the messaging server refused the message.");
        break;
    default:
        text = tr("Not delivered: the messaging server returned the message.");
        break;
    }
    const QString said = error ? fromStd(error->text()).trimmed() : QString();
    if (!said.isEmpty())
        text += QStringLiteral(" (") + said + QLatin1Char(')');
    return text;
}

void XMPP::handleReturnedMessage(const gloox::Message& message)
{
    const QByteArray stanzaId = QByteArray::fromStdString(message.id());
    const QString from = normalizedJabberID(fromStd(message.from().bare()));
    const auto sent = stanzaId.isEmpty() ? m_sentTexts.end() : m_sentTexts.find(stanzaId);
    if (sent == m_sentTexts.end()) {
        qCDebug(lcXmpp).noquote() << "handleMessage: an error came back for no chat text sent here, from" << from;
        return;
    }
    const QString bare = sent->first;
    const QString itemId = sent->second;
    // Only the recipient's address or her server speaks for the text; anyone else who knew the id
    // is not believed.
    if (from != bare && from != bare.section(QLatin1Char('@'), -1)) {
        qCWarning(lcXmpp).noquote() << "handleMessage: an error for a text to" << bare << "came from" << from
                                    << "and is not taken";
        return;
    }
    m_sentTexts.erase(sent);
    const QString reason = notDeliveredText(message.error(), bare);
    qCWarning(lcXmpp).noquote() << "handleMessage: the chat text" << itemId << "to" << bare << "came back:" << reason;
    const QVariantMap item = markNotDelivered(bare, itemId, reason);
    if (item.isEmpty())
        return;
    emit messagesPush(QVariantMap{{QStringLiteral("messages/") + bare, partial(QVariantMap{{itemId, item}})}});
}

QVariantMap XMPP::markNotDelivered(const QString& bareJid, const QString& itemId, const QString& reason)
{
    const auto contact = m_contacts.find(bareJid);
    if (contact != m_contacts.end())
        return contact->second->markNotDelivered(itemId, reason);
    const auto kept = m_keptHistories.find(bareJid);
    if (kept != m_keptHistories.end())
        return kept->second->markNotDelivered(itemId, reason);
    // Held by nobody now (her contact was removed since): her file alone has the text.
    ChatHistory history(historyPathFor(bareJid));
    history.load();
    return history.markNotDelivered(itemId, reason);
}

void XMPP::loadKeptHistories()
{
    m_keptHistories.clear();
    if (!m_historyDirOpen)
        return;
    const QString ofTheService = QLatin1Char('@') + XMPP_DOMAIN;
    for (const QString& name : m_historyDir.entryList(QDir::Files)) {
        // Only the names this program gives a person of the service's domain: no old name, no
        // leftover of an interrupted write.
        const QString jid = ChatHistory::contactForFileName(name);
        if (jid.isEmpty() || jid != normalizedJabberID(jid) || !jid.endsWith(ofTheService) || !isPersonJabberID(jid)
            || isOwnJid(jid) || m_contacts.count(jid))
            continue;
        auto history = std::make_unique<ChatHistory>(m_historyDir.absoluteFilePath(name));
        history->load();
        if (history->size() > 0)
            m_keptHistories[jid] = std::move(history);
    }
}
