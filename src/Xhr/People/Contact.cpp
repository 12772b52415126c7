/*
 * Keeps one contact's roster state in memory and hands its chat to a ChatHistory. Each setter
 * stores its value and drops the cached page map, which contactMap builds again from the
 * properties when next asked. The setters here do not raise the version themselves; touch does
 * that, so call it once a change must show in the version.
 */
#include "Xhr/People/Contact.h"

#include "Networking/XMPP/XMPPText.h"
#include "Networking/XMPP/JabberID.h"
#include "utils/QtJson.h"

#include <gloox/rosteritem.h>

using xmpptext::fromStd;

Contact::Contact(const QString& rosterNickName, bool online, const QStringList& groups, bool requestsSubscription,
                 bool subscriptionTo, bool subscriptionFrom, const QString& historyPath)
    : ContactProto(online)
    , m_rosterNickName(rosterNickName)
    , m_groups(groups)
    , m_subscription{requestsSubscription, subscriptionTo, subscriptionFrom}
    , m_historyPath(historyPath)
    , m_history(historyPath)
{
    if (!historyPath.isEmpty())
        loadHistory();
}

// The constructor has already called this for a contact with a path. Loading appends to the
// messages in memory, so a second complete read would list them twice.
void Contact::loadHistory()
{
    m_history.load();
}

QPair<QString, QVariantMap> Contact::addHistoryItem(const QDateTime& time, bool isIncoming, const QString& text)
{
    return m_history.addItem(time, isIncoming, text);
}

QVariantMap Contact::historyResponse() const
{
    return m_history.response();
}

// The id is the one addHistoryItem returned: the second message at instant 1000 is "1000-2".
QVariantMap Contact::markNotDelivered(const QString& itemId, const QString& reason)
{
    return m_history.markNotDelivered(itemId, reason);
}

Contact::Subscription Contact::subscriptionOf(int subscriptionType)
{
    // Only a request from the contact sets the first flag. The user's own pending request is not
    // kept, so S10nFromOut gives the same flags as S10nFrom.
    switch (subscriptionType) {
    case gloox::S10nNoneIn:
    case gloox::S10nNoneOutIn: return Subscription{true, false, false};
    case gloox::S10nTo: return Subscription{false, true, false};
    case gloox::S10nToIn: return Subscription{true, true, false};
    case gloox::S10nFrom:
    case gloox::S10nFromOut: return Subscription{false, false, true};
    case gloox::S10nBoth: return Subscription{false, true, true};
    default: return Subscription{};
    }
}

std::shared_ptr<Contact> Contact::fromRosterItem(const gloox::RosterItem& item, const QString& historyPath)
{
    QString name = fromStd(item.name());
    if (name.isEmpty())
        name = jabberID2UserID(fromStd(item.jidJID().bare()));
    QStringList groups;
    for (const std::string& group : item.groups())
        groups << fromStd(group);
    const Subscription flags = subscriptionOf(item.subscription());
    return std::make_shared<Contact>(name, item.online(), groups, flags.requestsSubscription, flags.subscriptionTo,
                                     flags.subscriptionFrom, historyPath);
}

void Contact::setRosterNickName(const QString& name)
{
    m_rosterNickName = name;
    changed();
}

void Contact::setOnline(bool online)
{
    ContactProto::setOnline(online);
    changed();
}

void Contact::setGroups(const QStringList& groups)
{
    m_groups = groups;
    changed();
}

void Contact::setRequestsSubscription(bool value)
{
    m_subscription.requestsSubscription = value;
    changed();
}

void Contact::setSubscriptionTo(bool value)
{
    m_subscription.subscriptionTo = value;
    changed();
}

void Contact::setSubscriptionFrom(bool value)
{
    m_subscription.subscriptionFrom = value;
    changed();
}

// Replaces all three flags together: one left out of the argument becomes false.
void Contact::setSubscription(const Subscription& subscription)
{
    m_subscription = subscription;
    changed();
}

void Contact::touch()
{
    incrementVersion();
    changed();
}

QVariantMap Contact::contactMap() const
{
    // A map built at version 3 is built again at version 4, even if the base class raised it and
    // m_mapValid is still true. The cache is written without a lock, so call this in the contact's
    // thread.
    if (!m_mapValid || m_mapOnline != online() || m_mapVersion != version()) {
        m_map = QtJson::qobject2qvariant(this);
        m_mapValid = true;
        m_mapOnline = online();
        m_mapVersion = version();
    }
    return m_map;
}
