// The roster side of the messaging client: contacts, presence, subscriptions and the page's
// /contacts resource. Everything here runs in the thread "XMPP".
#include "Networking/XMPP/XMPP.h"

#include "Networking/XMPP/XMPPGlooxLog.h"
#include "Networking/XMPP/XMPPText.h"
#include "shipworks_env.h"
#include "Networking/XMPP/JabberID.h"
#include "utils/PathUtils.h"
#include "utils/QtJson.h"

#include <gloox/client.h>
#include <gloox/presence.h>
#include <gloox/rosteritem.h>
#include <gloox/rostermanager.h>

#include <QDateTime>
#include <QTimer>
#include <QUrl>

#include <algorithm>

using xmpptext::fromStd;
using xmpptext::std8;

namespace {

const QString keyContacts = QStringLiteral("contacts");
const QString contactsPrefix = QStringLiteral("contacts/");
// Presence arrives in bursts (hundreds at a connect): the page gets one answer per burst.
const int contactsPushDelayMs = 50;

QString bareOf(const gloox::JID& jid)
{
    return normalizedJabberID(fromStd(jid.bare()));
}

// The page's own key of a contact it posts, as "replaces" gives it back.
QString pageKey(QString key)
{
    return key.remove(contactsPrefix);
}

// A contact of a POST's answer, named by the page key it replaces.
QVariantMap addedContactMap(const Contact& contact, const QString& replaces)
{
    QVariantMap map = contact.contactMap();
    map.insert(QStringLiteral("_"), QVariantMap{{QStringLiteral("replaces"), replaces}});
    return map;
}

} // namespace

QString XMPP::presenceName(gloox::Presence::PresenceType presence)
{
    switch (presence) {
    case gloox::Presence::Available: return QStringLiteral("available");
    case gloox::Presence::Chat: return QStringLiteral("chat");
    case gloox::Presence::Away: return QStringLiteral("away");
    case gloox::Presence::DND: return QStringLiteral("dnd");
    case gloox::Presence::XA: return QStringLiteral("xa");
    default: return QStringLiteral("offline");
    }
}

bool XMPP::isOwnJid(const QString& bareJid) const
{
    return bareJid == normalizedJabberID(ownJid());
}

QString XMPP::historyPathFor(const QString& bareJid) const
{
    // Without the user's own history folder there is no file at all, never one elsewhere.
    if (!m_historyDirOpen)
        return QString();
    // Earlier versions kept the chat with a person whose id holds escaped characters under the
    // id they wrote for her.
    return ChatHistory::pathIn(m_historyDir, bareJid, {oldFormJabberID(bareJid)});
}

void XMPP::storeContact(const QString& bareJid, const ContactPtr& contact)
{
    // The contact has read the same file; one holder writes it.
    m_keptHistories.erase(bareJid);
    m_contacts[bareJid] = contact;
    refreshContactEntry(bareJid);
}

void XMPP::refreshContactEntry(const QString& bareJid)
{
    const auto it = m_contacts.find(bareJid);
    const bool known = it != m_contacts.end();
    if (known)
        m_contactsListing.insert(bareJid, it->second->contactMap());
    else
        m_contactsListing.remove(bareJid);
    const QString name = known ? it->second->rosterNickName() : QString();
    QMutexLocker locker(&m_usersLock);
    if (known)
        m_rosterNames.insert(bareJid, name);
    else
        m_rosterNames.remove(bareJid);
}

void XMPP::dropContact(const QString& bareJid)
{
    m_contacts.erase(bareJid);
    m_contactsListing.remove(bareJid);
    m_wentOffline.remove(bareJid);
    QMutexLocker locker(&m_usersLock);
    m_rosterNames.remove(bareJid);
}

QVariantMap XMPP::contactsResponse(const QString& substring)
{
    if (substring.isEmpty())
        return QVariantMap{{keyContacts, m_contactsListing}};
    QVariantMap listing;
    for (const auto& entry : m_contacts) {
        QString userId = entry.first;
        if (userId.endsWith(QLatin1Char('@') + XMPP_DOMAIN, Qt::CaseInsensitive))
            userId = unescapedUserPart(userId.chopped(XMPP_DOMAIN.size() + 1));
        if (userId.contains(substring, Qt::CaseInsensitive))
            listing.insert(entry.first, m_contactsListing.value(entry.first));
    }
    listing.insert(QStringLiteral("_"),
                   QVariantMap{{QStringLiteral("filter"), QVariantMap{{QStringLiteral("substring"), substring}}}});
    return QVariantMap{{keyContacts, listing}};
}

void XMPP::announceContacts(bool listChanged, HistoryPush histories)
{
    if (listChanged) {
        QStringList keys;
        for (const auto& entry : m_contacts)
            keys << entry.first;
        emit contactsChanged(keys);
    }
    scheduleContactsPush();
    pushHistories(histories);
}

void XMPP::scheduleContactsPush()
{
    if (m_contactsPushScheduled)
        return;
    m_contactsPushScheduled = true;
    QTimer::singleShot(contactsPushDelayMs, this, [this] {
        m_contactsPushScheduled = false;
        emit contactsPush(contactsResponse());
    });
}

void XMPP::pushHistories(HistoryPush histories)
{
    if (histories == HistoryPush::All)
        emit messagesPush(messagesResponse());
    if (histories == HistoryPush::Empty)
        emit messagesPush(QVariantMap{{QStringLiteral("messages"), QVariantMap()}});
}

void XMPP::getContacts(int id, QueryItems queryItems, QStringList /*parameters*/, QVariantMap /*body*/)
{
    qCDebug(lcXmpp) << "getContacts invoked";
    const QString substring = QUrl::fromPercentEncoding(queryItems.value(QStringLiteral("substring")).toUtf8());
    emit getContactsReady(id, contactsResponse(substring), false);
}

void XMPP::postContact(int id, QueryItems /*queryItems*/, QStringList /*parameters*/, QVariantMap body)
{
    qCDebug(lcXmpp).noquote() << "postContact body is" << QString::fromUtf8(QtJson::serialize(body));
    const QVariantMap entries = body.value(keyContacts).toMap();
    if (entries.isEmpty()) {
        emit postContactReady(id, refusal(QVariantMap(), tr("The request names no contact to add.")), true);
        return;
    }
    // Every entry is looked at before anyone is added: a request is done whole or not at all.
    QMap<QString, QString> people; // id -> the page key it answers
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        // One form for every comparison: the roster item comes back normalised too. An id of the
        // form earlier versions wrote is the person it names.
        const QString contactId =
            normalizedPersonJabberID(it.value().toMap().value(QStringLiteral("contactId")).toString());
        QString why;
        if (contactId.isEmpty())
            why = tr("This is not a user's address.");
        else if (isOwnJid(contactId))
            why = tr("You cannot add yourself as a contact.");
        if (!why.isEmpty()) {
            qCDebug(lcXmpp).noquote() << "postContact: refused for" << it.key() << contactId + QLatin1Char(':') << why;
            emit postContactReady(id, refusal(QVariantMap(), why), true);
            return;
        }
        if (!people.contains(contactId))
            people.insert(contactId, pageKey(it.key()));
    }

    ContactPost post{id, {}, {}};
    QStringList toSubscribe;
    for (auto it = people.constBegin(); it != people.constEnd(); ++it) {
        // Only the server's roster holds a contact: a person known only here (she wrote first)
        // is subscribed like anyone new, or she would read as added and never be asked.
        const auto held = m_contacts.find(it.key());
        if (held != m_contacts.end() && isOnRoster(it.key())) {
            post.answer.insert(contactsPrefix + it.key(), addedContactMap(*held->second, it.value()));
            continue;
        }
        post.waiting.insert(it.key(), it.value());
        if (!isBeingAdded(it.key()))
            toSubscribe << it.key();
    }
    if (post.waiting.isEmpty()) {
        emit postContactReady(id, post.answer, false);
        return;
    }
    // Without a link the subscription would go nowhere, and its answer would never come.
    if (!hasLink()) {
        emit postContactReady(id, refusal(QVariantMap(), noLinkText()), true);
        return;
    }
    for (const QString& contactId : qAsConst(toSubscribe)) {
        qCDebug(lcXmpp).noquote() << "postContact: adding contact with contactId" << contactId;
        m_client->rosterManager()->subscribe(gloox::JID(std8(contactId)), std::string(), gloox::StringList(),
                                             std::string());
    }
    m_contactPosts.push_back(post);
}

bool XMPP::isOnRoster(const QString& bareJid)
{
    return m_client->rosterManager()->getRosterItem(gloox::JID(std8(bareJid))) != nullptr;
}

bool XMPP::isBeingAdded(const QString& bareJid) const
{
    return std::any_of(m_contactPosts.cbegin(), m_contactPosts.cend(),
                       [&bareJid](const ContactPost& post) { return post.waiting.contains(bareJid); });
}

void XMPP::answerContactPosts(const QString& bareJid, const Contact& contact)
{
    std::vector<ContactPost> done;
    for (auto it = m_contactPosts.begin(); it != m_contactPosts.end();) {
        const auto waiting = it->waiting.find(bareJid);
        if (waiting == it->waiting.end()) {
            ++it;
            continue;
        }
        it->answer.insert(contactsPrefix + bareJid, addedContactMap(contact, waiting.value()));
        it->waiting.erase(waiting);
        if (!it->waiting.isEmpty()) {
            ++it;
            continue;
        }
        done.push_back(*it);
        it = m_contactPosts.erase(it);
    }
    for (const ContactPost& post : done)
        emit postContactReady(post.requestId, post.answer, false);
}

void XMPP::refuseContactPosts()
{
    std::vector<ContactPost> posts;
    posts.swap(m_contactPosts);
    for (const ContactPost& post : posts)
        emit postContactReady(post.requestId, refusal(QVariantMap(), noLinkText()), true);
}

void XMPP::deleteContact(int id, QueryItems /*queryItems*/, QStringList parameters, QVariantMap /*body*/)
{
    qCDebug(lcXmpp) << "deleteContact invoked";
    const QString jid = normalizedPersonJabberID(parameters.value(0));
    if (jid.isEmpty()) {
        emit deleteContactReady(id, refusal(QVariantMap(), tr("This is not a user's address.")), true);
        return;
    }
    if (!m_contacts.count(jid))
        return;
    if (!isOnRoster(jid)) {
        // Known only here (a stranger who wrote): the server has nothing to remove.
        dropContact(jid);
        emit deleteContactReady(id, QVariantMap{{contactsPrefix + jid, QVariantMap()}}, false);
        announceContacts(true, HistoryPush::None);
        return;
    }
    m_pendingContactRemovals.insert(jid, id);
    m_client->rosterManager()->remove(gloox::JID(std8(jid)));
}

void XMPP::handleRoster(const gloox::Roster& roster)
{
    qCDebug(lcXmpp) << "handleRoster invoked, size:" << roster.size();
    m_contacts.clear();
    m_contactsListing.clear();
    m_wentOffline.clear();
    {
        QMutexLocker locker(&m_usersLock);
        m_rosterNames.clear();
    }
    const QString service = serviceAccountJid();
    QList<gloox::JID> toSubscribe;
    for (const auto& entry : roster) {
        const gloox::RosterItem& item = *entry.second;
        const QString bare = bareOf(item.jidJID());
        if (isOwnJid(bare) || !hasUserPart(bare) || m_contacts.count(bare))
            continue;
        ContactPtr contact = Contact::fromRosterItem(item, historyPathFor(bare));
        fetchUserVCard(bare);
        if (bare == service)
            contact->setOnline(true);
        else if (item.subscription() == gloox::S10nNone)
            toSubscribe << item.jidJID().bareJID();
        storeContact(bare, contact);
    }
    loadKeptHistories();
    if (!toSubscribe.isEmpty()) {
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this, timer, toSubscribe] {
            for (const gloox::JID& jid : toSubscribe)
                m_client->rosterManager()->subscribe(jid, std::string(), gloox::StringList(), std::string());
            timer->deleteLater();
        });
        timer->start(1);
    }
    announceContacts(true, HistoryPush::All);
}

void XMPP::handleItemAdded(const gloox::JID& jid)
{
    const QString bare = bareOf(jid);
    if (isOwnJid(bare) || !hasUserPart(bare))
        return;
    gloox::RosterItem* item = m_client->rosterManager()->getRosterItem(jid);
    if (!item)
        return;
    qCDebug(lcXmpp).noquote() << "handleItemAdded for" << bare;
    ContactPtr contact;
    const auto known = m_contacts.find(bare);
    if (known != m_contacts.end()) {
        // Known here before the server had her (she wrote first): the same contact, whose chat
        // is open and whose version the page follows, now with the roster's state.
        contact = known->second;
        takeRosterItem(*contact, bare, *item);
    } else {
        contact = Contact::fromRosterItem(*item, historyPathFor(bare));
        fetchUserVCard(bare);
    }
    if (bare == serviceAccountJid())
        contact->setOnline(true);
    if (!contact->subscriptionTo())
        m_client->rosterManager()->subscribe(jid, std::string(), gloox::StringList(), std::string());
    storeContact(bare, contact);

    answerContactPosts(bare, *contact);
    announceContacts(true, HistoryPush::All);
}

void XMPP::handleItemSubscribed(const gloox::JID& /*jid*/) {}

void XMPP::handleItemUpdated(const gloox::JID& jid)
{
    // A roster push of the server for a known item: its subscription, name or groups changed.
    const QString bare = bareOf(jid);
    const auto it = m_contacts.find(bare);
    gloox::RosterItem* item = m_client->rosterManager()->getRosterItem(jid);
    if (it == m_contacts.end() || !item)
        return;
    qCDebug(lcXmpp).noquote() << "handleItemUpdated for" << bare;
    if (!takeRosterItem(*it->second, bare, *item))
        return;
    refreshContactEntry(bare);
    announceContacts(false, HistoryPush::None);
}

bool XMPP::takeRosterItem(Contact& contact, const QString& bareJid, const gloox::RosterItem& item)
{
    const ContactPtr updated = Contact::fromRosterItem(item, QString());
    // The name from the contact's profile stays; the roster's name is only for a contact whose
    // profile gives none.
    QString name = profileName(bareJid);
    if (name.isEmpty())
        name = updated->rosterNickName();
    if (contact.rosterNickName() == name && contact.groups() == updated->groups()
        && contact.requestsSubscription() == updated->requestsSubscription()
        && contact.subscriptionTo() == updated->subscriptionTo()
        && contact.subscriptionFrom() == updated->subscriptionFrom())
        return false;
    contact.setRosterNickName(name);
    contact.setGroups(updated->groups());
    contact.setSubscription(Contact::Subscription{updated->requestsSubscription(), updated->subscriptionTo(),
                                                  updated->subscriptionFrom()});
    contact.touch();
    return true;
}

void XMPP::handleItemRemoved(const gloox::JID& jid)
{
    const QString bare = bareOf(jid);
    if (!m_contacts.count(bare))
        return;
    // The contact's history file stays on disk; it closes with the last holder of the contact.
    dropContact(bare);
    const auto pending = m_pendingContactRemovals.find(bare);
    if (pending != m_pendingContactRemovals.end()) {
        const int requestId = pending.value();
        m_pendingContactRemovals.erase(pending);
        emit deleteContactReady(requestId, QVariantMap{{contactsPrefix + bare, QVariantMap()}}, false);
    }
    announceContacts(true, HistoryPush::None);
}

void XMPP::handleItemUnsubscribed(const gloox::JID& jid)
{
    // A presence from the peer, not a change of the roster: the server's roster push that
    // follows it carries the new subscription state.
    qCDebug(lcXmpp).noquote() << "handleItemUnsubscribed from" << bareOf(jid);
}

void XMPP::handleRosterPresence(const gloox::RosterItem& item, const std::string& /*resource*/,
                                gloox::Presence::PresenceType presence, const std::string& /*msg*/)
{
    const QString bare = bareOf(item.jidJID());
    if (isOwnJid(bare) || bare == serviceAccountJid())
        return;
    const auto it = m_contacts.find(bare);
    if (it == m_contacts.end())
        return;
    const QString name = presenceName(presence);
    qCDebug(lcXmpp).noquote() << "handleRosterPresence called for item" << bare << name;
    // Online while any of the contact's resources is: the library has applied this presence to
    // the item's resources already.
    const bool online = item.online();
    Contact& contact = *it->second;
    const bool cameBack = online && !contact.online() && m_wentOffline.contains(bare);
    if (!online)
        m_wentOffline.insert(bare);
    else if (cameBack)
        m_wentOffline.remove(bare);
    contact.setOnline(online);
    contact.touch();
    refreshContactEntry(bare);
    scheduleContactsPush();
    emit userOnlineStatus(bare, online);
    // The profile is fetched with the roster; again only when the contact comes back.
    if (cameBack)
        fetchUserVCard(bare);
}

void XMPP::handleSelfPresence(const gloox::RosterItem& item, const std::string& resource,
                              gloox::Presence::PresenceType presence, const std::string& /*msg*/)
{
    if (presenceName(presence) == QLatin1String("offline") && m_client->state() != gloox::StateDisconnected) {
        gloox::JID from = item.jidJID().bareJID();
        from.setResource(resource);
        broadcastSelfPresence(from);
    }
}

void XMPP::handleNonrosterPresence(const gloox::Presence& presence)
{
    if (presenceName(presence.presence()) == QLatin1String("offline")
        && m_client->state() != gloox::StateDisconnected)
        broadcastSelfPresence(presence.from());
}

void XMPP::broadcastSelfPresence(const gloox::JID& from)
{
    if (!isOwnJid(bareOf(from)) || m_state != StateConnected)
        return;
    qCDebug(lcXmpp) << "broadcastSelfPresence: from self from another resource";
    m_client->setPresence();
    m_lastPresenceAt = QDateTime::currentMSecsSinceEpoch();
}

bool XMPP::handleSubscriptionRequest(const gloox::JID& jid, const std::string& /*msg*/)
{
    const QString bare = bareOf(jid);
    if (!hasUserPart(bare) || isOwnJid(bare)) {
        qCDebug(lcXmpp).noquote() << "handleSubscriptionRequest: not a person's id:" << bare;
        return false;
    }
    if (!m_contacts.count(bare))
        addUnknownContact(bare);
    const gloox::JID bareJid(std8(bare));
    m_client->rosterManager()->ackSubscriptionRequest(bareJid, true);
    m_client->rosterManager()->subscribe(bareJid, std::string(), gloox::StringList(), std::string());
    return false;
}

bool XMPP::handleUnsubscriptionRequest(const gloox::JID& /*jid*/, const std::string& /*msg*/)
{
    return false;
}

void XMPP::handleRosterError(const gloox::IQ& /*iq*/) {}

void XMPP::addUnknownContact(const QString& bareJid)
{
    if (isOwnJid(bareJid) || !hasUserPart(bareJid))
        return;
    auto contact = std::make_shared<Contact>(jabberID2UserID(bareJid), false, QStringList{QStringLiteral("Unknown")},
                                             false, false, false, historyPathFor(bareJid));
    fetchUserVCard(bareJid);
    storeContact(bareJid, contact);
    announceContacts(true, HistoryPush::None);
}

void XMPP::subscribeToServiceAccount()
{
    m_client->rosterManager()->subscribe(gloox::JID(std8(shipworks_env::kelboxJabberId())), std::string(),
                                         gloox::StringList(), std::string());
}

void XMPP::clearRoster()
{
    qCDebug(lcXmpp) << "clearRoster invoked";
    for (auto& entry : m_contacts) {
        entry.second->setOnline(false);
        refreshContactEntry(entry.first);
    }
    m_wentOffline.clear();
    emit contactsChanged(QStringList());
    scheduleContactsPush();
    pushHistories(HistoryPush::Empty);
}
