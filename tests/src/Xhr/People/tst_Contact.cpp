/*
 * Checks the contact model against gloox roster data: how a subscription state becomes three
 * flags, how a roster item becomes a Contact, and how the contact's map form keeps up with its
 * properties. The subscription test is table driven, each row passing through the static state
 * conversion and, where roster attributes exist, through a real RosterItem as well. The map test
 * works on one object from start to end, so its expected version numbers depend on the order of
 * the calls.
 */
#include "Xhr/People/Contact.h"
#include "Networking/XMPP/JabberID.h"

#include <gloox/rosteritem.h>

#include <QtTest>

class tst_Contact : public QObject {
    Q_OBJECT
private slots:
    void subscriptionStates_data()
    {
        QTest::addColumn<QString>("subscription");
        QTest::addColumn<QString>("ask");
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("requests");
        QTest::addColumn<bool>("to");
        QTest::addColumn<bool>("from");
        // As a roster push gives them: subscription and ask attributes.
        QTest::newRow("none") << "none" << "" << int(gloox::S10nNone) << false << false << false;
        // A request the user has sent changes gloox's state but none of the three flags: this row
        // expects the same flags as plain "none", although ask is "subscribe". Only a request
        // received from the other side sets requests.
        QTest::newRow("none, request sent") << "none" << "subscribe" << int(gloox::S10nNoneOut) << false << false << false;
        QTest::newRow("to") << "to" << "" << int(gloox::S10nTo) << false << true << false;
        QTest::newRow("from") << "from" << "" << int(gloox::S10nFrom) << false << false << true;
        QTest::newRow("from, request sent") << "from" << "subscribe" << int(gloox::S10nFromOut) << false << false << true;
        QTest::newRow("both") << "both" << "" << int(gloox::S10nBoth) << false << true << true;
        // Received requests exist only in the library's own bookkeeping.
        QTest::newRow("none, request received") << "" << "" << int(gloox::S10nNoneIn) << true << false << false;
        QTest::newRow("none, sent and received") << "" << "" << int(gloox::S10nNoneOutIn) << true << false << false;
        QTest::newRow("to, request received") << "" << "" << int(gloox::S10nToIn) << true << true << false;
    }
    void subscriptionStates()
    {
        QFETCH(QString, subscription);
        QFETCH(QString, ask);
        QFETCH(int, state);
        QFETCH(bool, requests);
        QFETCH(bool, to);
        QFETCH(bool, from);
        // An empty subscription marks a state that roster attributes can't express, so no item is
        // built and the row tests subscriptionOf() alone.
        if (!subscription.isEmpty()) {
            gloox::RosterItem item("bob@halvoren.com");
            item.setSubscription(subscription.toStdString(), ask.toStdString());
            // Confirms first that gloox turns the two strings into the state named in the row.
            // Otherwise a wrong flag below could come from the library or from Contact.
            QCOMPARE(int(item.subscription()), state);
            const ContactPtr contact = Contact::fromRosterItem(item, QString());
            QCOMPARE(contact->requestsSubscription(), requests);
            QCOMPARE(contact->subscriptionTo(), to);
            QCOMPARE(contact->subscriptionFrom(), from);
        }
        const Contact::Subscription flags = Contact::subscriptionOf(state);
        QCOMPARE(flags.requestsSubscription, requests);
        QCOMPARE(flags.subscriptionTo, to);
        QCOMPARE(flags.subscriptionFrom, from);
    }

    void fromRosterItem()
    {
        // The Jabber ID holds the user id in escaped form. The item has no name, so the expected
        // nick name is the user id turned back into its readable form, not the raw Jabber ID.
        const QString jid = userID2JabberID(QStringLiteral("bob@example.com"));
        gloox::RosterItem nameless(jid.toStdString());
        nameless.setGroups(gloox::StringList{"Work", "Friends"});
        const ContactPtr contact = Contact::fromRosterItem(nameless, QStringLiteral("/h/bob"));
        QCOMPARE(contact->rosterNickName(), QStringLiteral("bob@example.com"));
        QCOMPARE(contact->groups(), (QStringList{"Work", "Friends"}));
        QVERIFY(!contact->online());
        QCOMPARE(contact->historyPath(), QStringLiteral("/h/bob"));

        gloox::RosterItem named(jid.toStdString(), "Bob B.");
        QCOMPARE(Contact::fromRosterItem(named, QString())->rosterNickName(), QStringLiteral("Bob B."));
    }

    void contactMapFollowsEveryChange()
    {
        Contact contact(QStringLiteral("Bob"), false, {"Unknown"}, false, false, false, QString());
        const QVariantMap first = contact.contactMap();
        // QVariantMap sorts its keys, and "_" sorts before the lower-case letters, so the expected
        // list must be in this order.
        QCOMPARE(first.keys(), (QStringList{"_", "groups", "objectName", "online", "requestsSubscription",
                                            "rosterNickName", "subscriptionFrom", "subscriptionTo"}));
        QCOMPARE(first.value("objectName").userType(), int(QMetaType::QString));
        QCOMPARE(first.value("_").toMap().value("version").toUInt(), 0u);
        // Reading the map must not alter it: a second read gives the same content, version 0
        // included.
        QCOMPARE(contact.contactMap(), first);

        // Through the base class, which knows nothing of the map.
        static_cast<ContactProto&>(contact).setOnline(true);
        QCOMPARE(contact.contactMap().value("online").toBool(), true);
        // The version is expected to be 1 here, so the setOnline() call before it changed the
        // map's content without raising the version. touch() then takes it from 1 to 2.
        contact.incrementVersion();
        QCOMPARE(contact.contactMap().value("_").toMap().value("version").toUInt(), 1u);
        contact.touch();
        QCOMPARE(contact.contactMap().value("_").toMap().value("version").toUInt(), 2u);
        contact.setRosterNickName(QStringLiteral("Robert"));
        QCOMPARE(contact.contactMap().value("rosterNickName").toString(), QStringLiteral("Robert"));
        // Writes by name through the meta-object, a route that bypasses any direct call in C++.
        // setProperty() returns true only for a declared property, so the check also fails if the
        // name is lost.
        QVERIFY(contact.setProperty("subscriptionTo", true));
        QCOMPARE(contact.contactMap().value("subscriptionTo").toBool(), true);
    }
};

QTEST_GUILESS_MAIN(tst_Contact)
#include "tst_Contact.moc"
