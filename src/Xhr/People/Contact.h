#pragma once

#include "Xhr/People/ChatHistory.h"
#include "Xhr/People/ContactProto.h"
#include "utils/shipworks_global.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

namespace gloox {
class RosterItem;
}

// A person of the signed-in user's roster (or a stranger who wrote or asked to subscribe),
// held by shared pointer under the bare Jabber ID. Lives in the thread "XMPP". The map the page
// reads is kept until the contact changes, so an unchanged contact costs nothing to list again.
class SHIPWORKS_AUTOTEST_EXPORT Contact : public ContactProto {
    Q_OBJECT
    Q_PROPERTY(QString rosterNickName READ rosterNickName WRITE setRosterNickName)
    Q_PROPERTY(bool online READ online WRITE setOnline)
    Q_PROPERTY(QStringList groups READ groups WRITE setGroups)
    Q_PROPERTY(bool requestsSubscription READ requestsSubscription WRITE setRequestsSubscription)
    Q_PROPERTY(bool subscriptionTo READ subscriptionTo WRITE setSubscriptionTo)
    Q_PROPERTY(bool subscriptionFrom READ subscriptionFrom WRITE setSubscriptionFrom)

public:
    struct Subscription {
        bool requestsSubscription = false;
        bool subscriptionTo = false;
        bool subscriptionFrom = false;
    };

    Contact(const QString& rosterNickName, bool online, const QStringList& groups, bool requestsSubscription,
            bool subscriptionTo, bool subscriptionFrom, const QString& historyPath);

    // From an item of the XMPP library's roster; a nameless item is named by its user id.
    static std::shared_ptr<Contact> fromRosterItem(const gloox::RosterItem& item, const QString& historyPath);
    // The three flags of a roster subscription state (gloox::SubscriptionType).
    static Subscription subscriptionOf(int subscriptionType);

    QString rosterNickName() const { return m_rosterNickName; }
    void setRosterNickName(const QString& name);
    void setOnline(bool online);
    QStringList groups() const { return m_groups; }
    void setGroups(const QStringList& groups);
    bool requestsSubscription() const { return m_subscription.requestsSubscription; }
    void setRequestsSubscription(bool value);
    bool subscriptionTo() const { return m_subscription.subscriptionTo; }
    void setSubscriptionTo(bool value);
    bool subscriptionFrom() const { return m_subscription.subscriptionFrom; }
    void setSubscriptionFrom(bool value);
    void setSubscription(const Subscription& subscription);

    QString historyPath() const { return m_historyPath; }

    // The chat with this contact, kept in its history file (read when the contact is made).
    void loadHistory();
    // The message's id and its map for the page.
    QPair<QString, QVariantMap> addHistoryItem(const QDateTime& time, bool isIncoming, const QString& text);
    // Item id to item map, oldest first.
    QVariantMap historyResponse() const;
    // A sent text that came back: see ChatHistory::markNotDelivered.
    QVariantMap markNotDelivered(const QString& itemId, const QString& reason);

    // Raises the version; the page sees the change.
    void touch();
    // The contact as the page reads it.
    QVariantMap contactMap() const;

private:
    void changed() { m_mapValid = false; }

    QString m_rosterNickName;
    QStringList m_groups;
    Subscription m_subscription;
    QString m_historyPath;
    ChatHistory m_history;
    mutable QVariantMap m_map;
    mutable bool m_mapValid = false;
    // The online flag and the version can also change through the base classes, which do not
    // know the map.
    mutable bool m_mapOnline = false;
    mutable unsigned int m_mapVersion = 0;
};

using ContactPtr = std::shared_ptr<Contact>;
