/*
 * Runs the messaging client against a live prosody server and checks what it reports about
 * contacts, presence and profiles. Requests are handed to the client's own thread with call(), and
 * a Watch collects the signals that come back into lists the tests wait on; raw gloox peers play
 * the other people and devices. Alice and bob stay signed in through the whole run, and the tests
 * build on each other: the contact with carol and the profile "Ada Lovelace" made by earlier tests
 * are needed by rosterUpdateKeepsTheProfileName(). A new test must therefore mind its place in the
 * order and what it leaves on the server's rosters.
 */
#include "XmppRig.h"

#include "Xhr/People/User.h"
#include "Networking/XMPP/JabberID.h"

#include <gloox/presence.h>
#include <gloox/subscription.h>
#include <gloox/subscriptionhandler.h>
#include <gloox/tag.h>
#include <gloox/vcard.h>
#include <gloox/vcardhandler.h>
#include <gloox/vcardmanager.h>

#include <future>

using namespace xmpprig;

namespace {
// Runs during static initialisation, before main() starts anything; initTestCase() checks the
// result and stops the run when it is false.
const bool privateTrustStore = PrivateTrustStore::enter();

// These accounts are registered by the tests themselves: carol in initTestCase(), ann and gail in
// addingAPersonWhoWroteFirst().
const QString carol = QStringLiteral("carol@example.com");
const QString carolPassword = QStringLiteral("tok-carol-93ab");
const QString ann = QStringLiteral("ann@example.com");
const QString annPassword = QStringLiteral("tok-ann-2c7d");
const QString gail = QStringLiteral("gail@example.com");
const QString gailPassword = QStringLiteral("tok-gail-8e14");
// The length is given because the literal holds zero bytes, at which a plain conversion would
// stop: 8 + 4 + 4 = 16 bytes, then 2000 of filler.
const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + QByteArray(2000, 'p');

// What one client reported about contacts and profiles, received in the test's thread.
class Watch : public QObject {
public:
    // The lists keep arrival order and are not cleared by the class, so a test compares sizes
    // before and after, or clears a list itself.
    QList<QVariantMap> pushes;
    QList<QStringList> changed;
    // Each entry is request id, body, conflict flag, read by index as at(0), at(1) and at(2); the
    // deleted and answered lists have the same layout.
    QList<QVariantList> posted;
    QList<QVariantList> deleted;
    QList<QVariantList> answered;
    QList<QVariantMap> histories; // answers of GET messages
    QList<QVariantList> presence;
    QList<QVariantList> avatars;
    QList<VCardPtr> ownCards;
    int stored = 0;
    int storeFailed = 0;

    // The Watch is the context object of each connection, so signals from the client's thread are
    // queued to the thread that made the Watch. The lists thus need no lock, but they grow only
    // while that thread runs its event loop. Signals sent before the Watch exists are lost, so it
    // is made before sign-in.
    explicit Watch(XMPP* xmpp)
    {
        connect(xmpp, &XMPP::contactsPush, this, [this](const QVariantMap& push) { pushes << push; });
        connect(xmpp, &XMPP::contactsChanged, this, [this](const QStringList& ids) { changed << ids; });
        connect(xmpp, &XMPP::postContactReady, this,
                [this](int id, const QVariantMap& body, bool conflict) { posted << QVariantList{id, body, conflict}; });
        connect(xmpp, &XMPP::deleteContactReady, this,
                [this](int id, const QVariantMap& body, bool conflict) { deleted << QVariantList{id, body, conflict}; });
        connect(xmpp, &XMPP::getContactsReady, this,
                [this](int id, const QVariantMap& body, bool conflict) { answered << QVariantList{id, body, conflict}; });
        connect(xmpp, &XMPP::getMessagesReady, this,
                [this](int, const QVariantMap& body, bool) { histories << body.value("messages").toMap(); });
        connect(xmpp, &XMPP::userOnlineStatus, this,
                [this](const QString& jid, bool online) { presence << QVariantList{jid, online}; });
        connect(xmpp, &XMPP::avatarAvailable, this,
                [this](const QString& jid, const QByteArray& avatar) { avatars << QVariantList{jid, avatar}; });
        connect(xmpp, &XMPP::loggedInUserVCardReady, this, [this](const VCardPtr& card) { ownCards << card; });
        connect(xmpp, &XMPP::loggedInUserVCardStoreSuccesful, this, [this] { ++stored; });
        connect(xmpp, &XMPP::loggedInUserVCardStoreFailed, this, [this] { ++storeFailed; });
    }

    // The contact as the latest push shows it; empty when it is not listed.
    QVariantMap contact(const QString& jid) const
    {
        // Missing keys give empty values all the way down, so an unlisted contact, or no push yet,
        // also reads as false for every flag. A test that expects false checks separately that the
        // contact is listed where that matters.
        return pushes.isEmpty() ? QVariantMap() : pushes.last().value("contacts").toMap().value(jid).toMap();
    }
};

// Subscription stanzas a raw peer received.
class Subscriptions : public gloox::SubscriptionHandler {
public:
    QList<QPair<int, QString>> received;
    void handleSubscription(const gloox::Subscription& s10n) override
    {
        // The sender is kept without its resource, so stanzas from different devices of one person
        // compare equal.
        received << qMakePair(int(s10n.subtype()), QString::fromStdString(s10n.from().bare()));
    }
};

// The end of a raw peer's own profile store.
class StoredCard : public gloox::VCardHandler {
public:
    // Kept apart from the failure flag, so that a wait can end on either outcome and the result is
    // judged afterwards.
    bool done = false;
    bool failed = false;
    void handleVCard(const gloox::JID&, const gloox::VCard*) override {}
    void handleVCardResult(VCardContext, const gloox::JID&, gloox::StanzaError error) override
    {
        done = true;
        // gloox passes StanzaErrorUndefined when the store went through without an error.
        failed = error != gloox::StanzaErrorUndefined;
    }
};

QString lowered(const QString& text)
{
    // The client lists contacts under lower-case ids, so each id used as a lookup key goes through
    // here first.
    return text.toLower();
}

// The texts of one contact's chat in a messages listing.
QStringList chatTexts(const QVariantMap& listing, const QString& jid)
{
    QStringList texts;
    for (const QVariant& item : listing.value(jid).toMap())
        texts << item.toMap().value("text").toString();
    // Entries without a text would otherwise show up as empty strings and spoil the comparison
    // with the expected list.
    texts.removeAll(QString());
    return texts;
}

// A POST of contacts as the page makes it: page key -> entry ({"contactId": id}, or the entry
// itself when it is given as a map).
QVariantMap contactsPost(const QList<QPair<QString, QVariant>>& entries)
{
    QVariantMap contacts;
    for (const auto& entry : entries) {
        // A string such as a Jabber ID is wrapped as {"contactId": id}, while a map goes in
        // untouched. That is how a row can post an entry with no contactId at all.
        const QVariant value = entry.second.userType() == QMetaType::QVariantMap
            ? entry.second
            : QVariant(QVariantMap{{"contactId", entry.second}});
        contacts.insert(entry.first, value);
    }
    return QVariantMap{{"contacts", contacts}};
}

// The page key and the id of a person of the table below.
QPair<QString, QVariant> person(const QString& name, const QString& key = QString())
{
    const QString userId = name + "@example.com";
    return {key.isEmpty() ? "contacts/" + userId : key, jidOf(userId)};
}

} // namespace

// The roster and profiles of the messaging client against prosody: adding, accepting, refusing
// and removing contacts, presence of several resources, the checks on who may change the roster,
// and vCards with avatars.
class tst_XMPPRoster : public QObject {
    Q_OBJECT
private:
    // Declared before the clients, so it is destroyed after them; the same server and accounts
    // serve every test in this class.
    Server m_server;
    mtfixture::StandInEngine m_engine;
    std::unique_ptr<Client> m_alice;
    std::unique_ptr<Client> m_bob;
    std::unique_ptr<Watch> m_aliceWatch;
    std::unique_ptr<Watch> m_bobWatch;

private slots:
    void initTestCase()
    {
        QVERIFY2(privateTrustStore, "needs root: a private mount namespace for the test CA");
        QVERIFY(startWithAccounts(m_server));
        // An "@" cannot stand in the user part of a Jabber ID, so it is registered in its escaped
        // form, \40.
        QVERIFY(m_server.prosody.registerUser(QStringLiteral("carol\\40example.com"), carolPassword));
        // The engine is given the server's ports, so the server has to be running before this and
        // the clients sign in after it.
        QVERIFY(makeEngine(m_engine, m_server.prosody.clientPort(), m_server.prosody.httpsPort()));
        m_alice = std::make_unique<Client>();
        m_bob = std::make_unique<Client>();
        // Connected before the sign-in below, so the first contact list is not missed.
        m_aliceWatch = std::make_unique<Watch>(m_alice->xmpp);
        m_bobWatch = std::make_unique<Watch>(m_bob->xmpp);
        QVERIFY(m_alice->signInAndWait(alice, alicePassword));
        QVERIFY(m_bob->signInAndWait(bob, bobPassword));
    }

    void cleanupTestCase()
    {
        // The watches go first, which cuts their connections while the clients still exist.
        m_aliceWatch.reset();
        m_bobWatch.reset();
        m_alice.reset();
        m_bob.reset();
    }

    void addAcceptPresenceAndRemove()
    {
        const QString bobJid = lowered(jidOf(bob));
        const QString aliceJid = lowered(jidOf(alice));
        // The page's percent form and another case, twice in one request: one subscription.
        QString asPage = jidOf(bob);
        // Every backslash becomes %5C and "bob" becomes "Bob". Both entries of the request must
        // still come out as the one contact bobJid.
        asPage.replace("\\", "%5C").replace("bob", "Bob");
        const QVariantMap body{{"contacts", QVariantMap{{"contacts/@1", QVariantMap{{"contactId", asPage}}},
                                                        {"contacts/@2", QVariantMap{{"contactId", jidOf(bob)}}}}}};
        m_alice->call([body](XMPP* x) { x->postContact(5, {}, {}, body); });
        QTRY_COMPARE_WITH_TIMEOUT(m_aliceWatch->posted.size(), 1, waitMs);
        const QVariantList answer = m_aliceWatch->posted.first();
        QCOMPARE(answer.at(0).toInt(), 5);
        QCOMPARE(answer.at(2).toBool(), false);
        const QVariantMap entry = answer.at(1).toMap().value("contacts/" + bobJid).toMap();
        // The answer names the page key it replaces without its "contacts/" prefix. Of the two
        // keys sent for bob it gives the one that sorts first, @1.
        QCOMPARE(entry.value("_").toMap(), (QVariantMap{{"replaces", "@1"}}));
        QCOMPARE(entry.value("rosterNickName").toString(), bob);

        // Bob accepts on his own and subscribes back; both see each other, online.
        QTRY_VERIFY_WITH_TIMEOUT(m_aliceWatch->contact(bobJid).value("subscriptionTo").toBool()
                                     && m_aliceWatch->contact(bobJid).value("subscriptionFrom").toBool()
                                     && m_aliceWatch->contact(bobJid).value("online").toBool(),
                                 waitMs);
        QTRY_VERIFY_WITH_TIMEOUT(m_bobWatch->contact(aliceJid).value("subscriptionTo").toBool()
                                     && m_bobWatch->contact(aliceJid).value("online").toBool(),
                                 waitMs);
        QVERIFY(m_aliceWatch->changed.last().contains(bobJid));
        // The roster changes that followed the addition must not answer the same request again.
        QVERIFY(m_aliceWatch->posted.size() == 1);

        // A filter on the user id, in any case; another finds nothing.
        m_alice->call([](XMPP* x) { x->getContacts(6, QueryItems{{"substring", "BOB"}}, {}, {}); });
        // The filter arrives percent-encoded: "zed%40" is reported back as "zed@" below.
        m_alice->call([](XMPP* x) { x->getContacts(7, QueryItems{{"substring", "zed%40"}}, {}, {}); });
        QTRY_COMPARE_WITH_TIMEOUT(m_aliceWatch->answered.size(), 2, waitMs);
        const QVariantMap found = m_aliceWatch->answered.at(0).at(1).toMap().value("contacts").toMap();
        // A QVariantMap sorts its keys, and "_" (0x5F) comes before the lower-case "b" (0x62), so
        // the metadata entry is first. It is there even when no contact matches, as the next check
        // shows.
        QCOMPARE(found.keys(), (QStringList{"_", bobJid}));
        QCOMPARE(found.value("_").toMap().value("filter").toMap().value("substring").toString(), QStringLiteral("BOB"));
        const QVariantMap none = m_aliceWatch->answered.at(1).at(1).toMap().value("contacts").toMap();
        QCOMPARE(none.keys(), QStringList{"_"});
        QCOMPARE(none.value("_").toMap().value("filter").toMap().value("substring").toString(), QStringLiteral("zed@"));

        // Bob on a second device, away: his desktop signing out leaves him online; the phone
        // going too makes him offline.
        Peer phone(bob, bobPassword, m_server.prosody.clientPort(), QStringLiteral("phone"));
        QVERIFY(phone.connect());
        phone.client().setPresence(gloox::Presence::Away, 0);
        // A condition that is never true makes this run for its full time, here half a second for
        // the phone's presence to reach alice before the desktop leaves.
        phone.pumpUntil([] { return false; }, 500);
        // Both counts are taken before the sign-out, so the waits below cannot be satisfied by an
        // older report.
        const int before = m_bob->online.size();
        const int presenceBefore = m_aliceWatch->presence.size();
        m_bob->call([](XMPP* x) { x->logOut(); });
        QVERIFY(m_bob->waitReport(before));
        QTRY_VERIFY_WITH_TIMEOUT(m_aliceWatch->presence.size() > presenceBefore, waitMs);
        // A wrong "offline" could still follow the first report, so it gets a second and a half to
        // arrive before the last entry is judged.
        phone.pumpUntil([] { return false; }, 1500);
        QCOMPARE(m_aliceWatch->presence.last(), (QVariantList{bobJid, true}));
        QVERIFY(m_aliceWatch->contact(bobJid).value("online").toBool());
        phone.disconnect();
        QTRY_COMPARE_WITH_TIMEOUT(m_aliceWatch->presence.last(), (QVariantList{bobJid, false}), waitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!m_aliceWatch->contact(bobJid).value("online").toBool(), waitMs);
        // Taken while bob is offline; his return must raise it, because a changed contact with an
        // unchanged version would look like no change.
        const uint offlineVersion = m_aliceWatch->contact(bobJid).value("_").toMap().value("version").toUInt();
        QVERIFY(m_bob->signInAndWait(bob, bobPassword));
        QTRY_VERIFY_WITH_TIMEOUT(m_aliceWatch->contact(bobJid).value("online").toBool(), waitMs);
        QVERIFY(m_aliceWatch->contact(bobJid).value("_").toMap().value("version").toUInt() > offlineVersion);

        // Removal is answered when the server's roster removal arrives.
        m_alice->call([bobJid](XMPP* x) { x->deleteContact(9, {}, {bobJid}, {}); });
        QTRY_COMPARE_WITH_TIMEOUT(m_aliceWatch->deleted.size(), 1, waitMs);
        // The answer holds the removed contact's key with an empty map, and no conflict.
        QCOMPARE(m_aliceWatch->deleted.first(), (QVariantList{9, QVariantMap{{"contacts/" + bobJid, QVariantMap()}}, false}));
        QVERIFY(!m_aliceWatch->changed.last().contains(bobJid));
        QTRY_VERIFY_WITH_TIMEOUT(m_aliceWatch->contact(bobJid).isEmpty(), waitMs);

        // An id that is no person's address names no contact: refused at once.
        const QString twoAts = "a@b@" + domain;
        m_alice->call([twoAts](XMPP* x) { x->deleteContact(10, {}, {twoAts}, {}); });
        QTRY_COMPARE_WITH_TIMEOUT(m_aliceWatch->deleted.size(), 2, 5000);
        // Only the id is compared here, since the body holds a message that is checked by part of
        // its text below.
        QCOMPARE(m_aliceWatch->deleted.last().mid(0, 1), QVariantList{10});
        QCOMPARE(m_aliceWatch->deleted.last().at(2).toBool(), true);
        const QString why = m_aliceWatch->deleted.last().at(1).toMap().value("_error").toMap().value("message").toString();
        QVERIFY2(why.contains("not a user's address"), qPrintable(why));
    }

    // Carol is a raw gloox client here, so the test decides each stanza she sends. The contact
    // this leaves in alice's list is used again by rosterUpdateKeepsTheProfileName().
    void strangersRefusalsAndForgedPushes()
    {
        const QString carolJid = lowered(jidOf(carol));
        const QString aliceJid = lowered(jidOf(alice));
        Peer peer(carol, carolPassword, m_server.prosody.clientPort());
        Subscriptions subscriptions;
        // Registered before connecting, so no subscription stanza can arrive unseen.
        peer.client().registerSubscriptionHandler(&subscriptions);
        QVERIFY(peer.connect());

        // A stranger asks: a contact in "Unknown", accepted, and asked back.
        peer.client().send(gloox::Subscription(gloox::Subscription::Subscribe, gloox::JID(aliceJid.toStdString())));
        // The acceptance and the request back may come in either order, so all stanzas so far are
        // searched each time instead of looking at the last one.
        QVERIFY(peer.pumpUntil(
            [&] {
                bool subscribed = false, asked = false;
                for (const auto& s : subscriptions.received) {
                    subscribed |= s.first == gloox::Subscription::Subscribed;
                    asked |= s.first == gloox::Subscription::Subscribe;
                }
                return subscribed && asked;
            },
            waitMs));
        QTRY_VERIFY_WITH_TIMEOUT(m_aliceWatch->contact(carolJid).value("subscriptionFrom").toBool(), waitMs);

        // Carol refuses to be seen: alice keeps her as a contact that does not see her.
        peer.client().send(gloox::Subscription(gloox::Subscription::Unsubscribed, gloox::JID(aliceJid.toStdString())));
        peer.pumpUntil([] { return false; }, 1000);
        // Carol never granted alice her presence, so subscriptionTo may be false from the start;
        // the second of pumping before this gives a mistaken removal of the contact time to show.
        QTRY_VERIFY_WITH_TIMEOUT(!m_aliceWatch->contact(carolJid).isEmpty()
                                     && !m_aliceWatch->contact(carolJid).value("subscriptionTo").toBool(),
                                 waitMs);

        // Carol pushes a roster item of her own making to alice's client: refused.
        const QString mallory = "mallory\\40example.com@" + domain;
        // gloox deletes a tag once it has sent it, and the child tags below belong to their
        // parent, so nothing here is freed by hand.
        auto* iq = new gloox::Tag("iq");
        iq->addAttribute("type", "set");
        iq->addAttribute("id", "forged-1");
        // The address carries alice's resource. Without it the server would handle the request
        // itself, and it would not reach her client.
        iq->addAttribute("to", (jidOf(alice) + "/" + XMPP::resourceFor("Halvoren", "src-1")).toStdString());
        auto* query = new gloox::Tag(iq, "query");
        query->setXmlns("jabber:iq:roster");
        auto* item = new gloox::Tag(query, "item");
        item->addAttribute("jid", mallory.toStdString());
        item->addAttribute("subscription", "both");
        // Made before the stanza is sent, so that the refusal falls within the capture.
        mtfixture::LogCapture log;
        peer.client().send(iq);
        QTRY_VERIFY_WITH_TIMEOUT(!log.matching("roster push refused from").isEmpty(), waitMs);
        peer.pumpUntil([] { return false; }, 500);
        QVERIFY(m_aliceWatch->contact(lowered(mallory)).isEmpty());
        // The contact must not have appeared even for a moment, so every list reported so far is
        // searched, not just the latest.
        for (const QStringList& ids : m_aliceWatch->changed)
            QVERIFY(!ids.contains(lowered(mallory)));
    }

    void vCardsWithAvatars()
    {
        const QString aliceJid = lowered(jidOf(alice));
        User profile;
        profile.setFirstName(QStringLiteral("Ada"));
        profile.setLastName(QStringLiteral("Lovelace"));
        // Markup in a name has to survive the round trip as plain text; the check on the fetched
        // profile compares it unchanged.
        profile.setNickName(QString::fromUtf8("<b>ada</b>"));
        profile.setJabberid(jidOf(alice));
        profile.setAvatar(png);
        VCard* card = profile.toVCard();
        m_alice->call([card](XMPP* x) { x->storeLoggedInUserVCard(card); });
        QTRY_COMPARE_WITH_TIMEOUT(m_aliceWatch->stored, 1, waitMs);

        // The own profile goes to the signed-in user, as text.
        const int ownBefore = m_aliceWatch->ownCards.size();
        // ownJid() is evaluated inside the call, in the client's thread. Own profiles may have
        // come in before, hence the count taken above.
        m_alice->call([](XMPP* x) { x->fetchUserVCard(x->ownJid()); });
        QTRY_COMPARE_WITH_TIMEOUT(m_aliceWatch->ownCards.size(), ownBefore + 1, waitMs);
        User own;
        own.fromVCard(m_aliceWatch->ownCards.last());
        QCOMPARE(own.firstName(), QStringLiteral("Ada"));
        QCOMPARE(own.nickName(), QString::fromUtf8("<b>ada</b>"));
        QCOMPARE(own.avatar(), png);

        // Another user's profile: its avatar announced under the normalised id, the contact named
        // after it, and the single-user answer.
        m_bobWatch->avatars.clear();
        // The id goes in with %5C for each backslash, yet the avatar must be announced under
        // aliceJid, the form the contact list uses.
        m_bob->call([](XMPP* x) { x->fetchUserVCard(jidOf(alice).replace("\\", "%5C")); });
        QTRY_COMPARE_WITH_TIMEOUT(m_bobWatch->avatars.size(), 1, waitMs);
        QCOMPARE(m_bobWatch->avatars.first(), (QVariantList{aliceJid, png}));
        // First and last name together win over the nickname, which was stored as well.
        QTRY_COMPARE_WITH_TIMEOUT(m_bobWatch->contact(aliceJid).value("rosterNickName").toString(),
                                  QStringLiteral("Ada Lovelace"), waitMs);
        // Read in the client's thread, handed over through a standard future (which thread
        // checkers see through).
        auto answer = std::make_shared<std::promise<QVariantMap>>();
        // The lambda holds its own share of the promise, so it stays alive until the value is set,
        // whichever thread finishes last.
        m_bob->call([answer, aliceJid](XMPP* x) { answer->set_value(x->getUserResponse(aliceJid)); });
        // This blocks the test's thread, which works only because the call runs in the client's
        // thread and does not need this one.
        const QVariantMap user = answer->get_future().get();
        const QVariantMap entry = user.value("users/" + aliceJid).toMap();
        QCOMPARE(entry.value("lastName").toString(), QStringLiteral("Lovelace"));
        QCOMPARE(entry.value("jabberid").toString(), aliceJid);
        QVERIFY(entry.value("_").toMap().value("version").toUInt() >= 1);
    }

    // A roster change the server pushes (groups, a name, a subscription that completes) keeps
    // the name the contact's profile gives; the roster's name counts only when it gives none.
    void rosterUpdateKeepsTheProfileName_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<QString>("contact");
        QTest::addColumn<QString>("rosterName");
        QTest::addColumn<QString>("shown");
        // Bob's list names alice by the profile that vCardsWithAvatars() stored, so "Ally" must
        // not show.
        QTest::newRow("profile with names") << bob << alice << "Ally" << "Ada Lovelace";
        // Carol has stored no profile, so the roster's name is the one left to show.
        QTest::newRow("profile without names") << alice << carol << "Caz" << "Caz";
    }
    void rosterUpdateKeepsTheProfileName()
    {
        QFETCH(QString, owner);
        QFETCH(QString, contact);
        QFETCH(QString, rosterName);
        QFETCH(QString, shown);
        Watch& watch = owner == alice ? *m_aliceWatch : *m_bobWatch;
        const QString contactJid = lowered(jidOf(contact));
        QTRY_VERIFY_WITH_TIMEOUT(!watch.contact(contactJid).isEmpty(), waitMs);
        // A profile may be fetched some time after the contact is listed, so its name is waited
        // for. When the roster's name is expected there is nothing to wait for yet: it is set only
        // below.
        if (shown != rosterName)
            QTRY_COMPARE_WITH_TIMEOUT(watch.contact(contactJid).value("rosterNickName").toString(), shown, waitMs);

        // The owner's other device renames the item and files it under "Work".
        Peer device(owner, owner == alice ? alicePassword : bobPassword, m_server.prosody.clientPort(),
                     QStringLiteral("tablet"));
        QVERIFY(device.connect());
        auto* iq = new gloox::Tag("iq");
        iq->addAttribute("type", "set");
        iq->addAttribute("id", "rename-1");
        auto* query = new gloox::Tag(iq, "query");
        query->setXmlns("jabber:iq:roster");
        auto* item = new gloox::Tag(query, "item");
        item->addAttribute("jid", contactJid.toStdString());
        item->addAttribute("name", rosterName.toStdString());
        // The constructor attaches the new tag to its parent, which owns it, so the pointer is not
        // kept.
        new gloox::Tag(item, "group", "Work");
        device.client().send(iq);
        device.pumpUntil([] { return false; }, 500);
        // The new group proves that the server's push has been handled, so the name can be
        // compared right after it without another wait.
        QTRY_COMPARE_WITH_TIMEOUT(watch.contact(contactJid).value("groups").toStringList(), QStringList{"Work"}, waitMs);
        QCOMPARE(watch.contact(contactJid).value("rosterNickName").toString(), shown);
        device.disconnect();

        // The balloons' name lookup (from another thread) names the contact as the list does, by
        // Jabber ID (a chat) and by user id (a transfer's sender).
        XMPP* xmpp = (owner == alice ? m_alice : m_bob)->xmpp;
        for (const QString& id : {contactJid, contact}) {
            QString nick, first, last;
            xmpp->userNames(id, nick, first, last);
            // The nickname counts only when both other names are empty. "Ada" and "Lovelace" join
            // to "Ada Lovelace", and trimming removes the space left over when just one of them is
            // set.
            QCOMPARE(first.isEmpty() && last.isEmpty() ? nick : (first + ' ' + last).trimmed(), shown);
        }
    }

    // Every POST of contacts gets one answer, within moments: the contacts it names (held
    // already, or once their addition completes, for every request that waits on one), or a
    // refusal with its reason (conflict) that adds nobody.
    void everyPostOfContactsIsAnswered_data()
    {
        QTest::addColumn<bool>("signedIn");
        // Sets the stage: each of these is posted alone and must be accepted before the bodies
        // under test are sent.
        QTest::addColumn<QVariantList>("before"); // posted and answered first
        QTest::addColumn<QVariantList>("bodies"); // posted at once, with ids 1, 2, ...
        QTest::addColumn<QString>("refusal");     // a part of every answer's message; empty: added
        const QVariantMap noEntry;
        // The server keeps carol's roster from row to row, so each row that adds someone uses new
        // people; a name used twice would be held already and take another path. Here that path is
        // the point: dave is added first and then posted under the key @7.
        QTest::newRow("already held") << true << QVariantList{contactsPost({person("dave")})}
                                      << QVariantList{contactsPost({person("dave", "contacts/@7")})} << QString();
        // Both requests wait on the one addition of erin, and each answer must carry the key of
        // its own request.
        QTest::newRow("pending twice") << true << QVariantList()
                                       << QVariantList{contactsPost({person("erin")}), contactsPost({person("erin", "contacts/@2")})}
                                       << QString();
        QTest::newRow("several new people") << true << QVariantList()
                                            << QVariantList{contactsPost({person("frank"), person("grace")})} << QString();
        // The answer has to wait for ivan although heidi is there already, and then name both.
        QTest::newRow("held beside new") << true << QVariantList{contactsPost({person("heidi")})}
                                         << QVariantList{contactsPost({person("heidi"), person("ivan")})} << QString();
        // This test signs in as carol, so her own id is the one to be refused.
        QTest::newRow("own id") << true << QVariantList() << QVariantList{contactsPost({{"contacts/me", jidOf(carol)}})}
                                << "yourself";
        QTest::newRow("id without a user part") << true << QVariantList()
                                                << QVariantList{contactsPost({{"contacts/server", domain}})}
                                                << "not a user's address";
        QTest::newRow("two at signs") << true << QVariantList()
                                      << QVariantList{contactsPost({{"contacts/ab", "a@b@" + domain}})}
                                      << "not a user's address";
        // The form earlier versions wrote (only "@" escaped) is the person it names.
        QTest::newRow("a person in the old form")
            << true << QVariantList()
            << QVariantList{contactsPost({{"contacts/o'neill@example.com", "o'neill\\40example.com@" + domain}})}
            << QString();
        QTest::newRow("entry without contactId") << true << QVariantList()
                                                 << QVariantList{contactsPost({{"contacts/@1", noEntry}, person("kim")})}
                                                 << "not a user's address";
        // One bad entry refuses the whole request: judy, who would be fine alone, must not be
        // added.
        QTest::newRow("new person beside own id") << true << QVariantList()
                                                  << QVariantList{contactsPost({person("judy"), {"contacts/me", jidOf(carol)}})}
                                                  << "yourself";
        QTest::newRow("no contacts map") << true << QVariantList() << QVariantList{QVariantMap()} << "no contact";
        QTest::newRow("empty contacts map") << true << QVariantList() << QVariantList{contactsPost({})} << "no contact";
        // The client is not signed in for this row, so there is no server to ask and the refusal
        // has to come at once.
        QTest::newRow("no link") << false << QVariantList() << QVariantList{contactsPost({person("kate")})}
                                 << "messaging server";
    }
    void everyPostOfContactsIsAnswered()
    {
        QFETCH(bool, signedIn);
        QFETCH(QVariantList, before);
        QFETCH(QVariantList, bodies);
        QFETCH(QString, refusal);
        Client client;
        Watch watch(client.xmpp);
        if (signedIn)
            QVERIFY(client.signInAndWait(carol, carolPassword));
        for (const QVariant& body : before) {
            // The number of answers so far is the mark to wait past, because each of these posts
            // uses the same id.
            const int answered = watch.posted.size();
            client.call([body](XMPP* x) { x->postContact(100, {}, {}, body.toMap()); });
            QVERIFY(waitUntil([&] { return watch.posted.size() > answered; }, 5000));
            QCOMPARE(watch.posted.last().at(2).toBool(), false);
        }
        // From here on the list holds only answers to the bodies under test, which makes the
        // counts below exact.
        watch.posted.clear();

        // All bodies go in within one call, so the later ones are posted while the first is still
        // pending.
        client.call([bodies](XMPP* x) {
            for (int i = 0; i < bodies.size(); ++i)
                x->postContact(i + 1, {}, {}, bodies.at(i).toMap());
        });
        QVERIFY2(waitUntil([&] { return watch.posted.size() >= bodies.size(); }, 5000),
                 qPrintable(QStringLiteral("%1 of %2 answered").arg(watch.posted.size()).arg(bodies.size())));
        // A second answer to the same request would come late, so there is a short wait before the
        // exact count.
        QTest::qWait(300);
        QCOMPARE(watch.posted.size(), bodies.size());

        QList<int> ids;
        for (const QVariantList& answer : qAsConst(watch.posted)) {
            const int id = answer.at(0).toInt();
            ids << id;
            const QVariantMap got = answer.at(1).toMap();
            // Answers may come in any order, so the id leads back to its request: id 2 belongs to
            // bodies[1]. An id out of range gives an empty map instead of a crash.
            const QVariantMap asked = bodies.value(id - 1).toMap().value("contacts").toMap();
            QCOMPARE(answer.at(2).toBool(), !refusal.isEmpty());
            if (!refusal.isEmpty()) {
                const QString message = got.value("_error").toMap().value("message").toString();
                QVERIFY2(message.contains(refusal, Qt::CaseInsensitive), qPrintable(message));
                // A refusal carries the error and nothing else, so the page cannot take part of
                // the request as done.
                QCOMPARE(got.keys(), QStringList{"_error"});
                continue;
            }
            QCOMPARE(got.size(), asked.size());
            for (auto it = asked.cbegin(); it != asked.cend(); ++it) {
                // The id is brought to the form the client lists, so the entry posted in the older
                // form is looked up under the person's usual id.
                const QString jid = lowered(personJabberID(it.value().toMap().value("contactId").toString()));
                const QVariantMap entry = got.value("contacts/" + jid).toMap();
                QVERIFY2(!entry.isEmpty(), qPrintable(QStringList(got.keys()).join(", ")));
                QCOMPARE(entry.value("_").toMap(), (QVariantMap{{"replaces", it.key().mid(QStringLiteral("contacts/").size())}}));
                // With no profile and no roster name to go by, the contact is named by its user
                // id.
                QCOMPARE(entry.value("rosterNickName").toString(), jabberID2UserID(jid));
            }
        }
        // Once sorted, the ids must read 1, 2, 3 and so on, which catches one request answered
        // twice while another got nothing.
        std::sort(ids.begin(), ids.end());
        for (int i = 0; i < ids.size(); ++i)
            QCOMPARE(ids.at(i), i + 1);

        // A refused request added nobody.
        if (!refusal.isEmpty() && signedIn) {
            // Without a link there is no list to ask for, so this is limited to the signed-in
            // rows.
            client.call([](XMPP* x) { x->getContacts(200, {}, {}, {}); });
            QVERIFY(waitUntil([&] { return !watch.answered.isEmpty(); }, 5000));
            const QVariantMap listing = watch.answered.last().at(1).toMap().value("contacts").toMap();
            for (const QVariant& body : bodies) {
                for (const QVariant& entry : body.toMap().value("contacts").toMap())
                    QVERIFY(!listing.contains(lowered(entry.toMap().value("contactId").toString())));
            }
        }
    }

    // A person who wrote first is known only here (in "Unknown", not on the server's roster).
    // Adding her subscribes her as anyone else; the answer waits for the server's roster item
    // and shows the same contact, her chat kept. After a new sign-in she is listed from the
    // roster, with presence since she accepted, and the chat she wrote is still there.
    void addingAPersonWhoWroteFirst()
    {
        QVERIFY(m_server.prosody.registerUser(QStringLiteral("ann\\40example.com"), annPassword));
        QVERIFY(m_server.prosody.registerUser(QStringLiteral("gail\\40example.com"), gailPassword));
        const QString annJid = lowered(jidOf(ann));
        const QString gailJid = lowered(jidOf(gail));
        Peer gailClient(gail, gailPassword, m_server.prosody.clientPort());
        Subscriptions subscriptions;
        // Gail's client answers nothing by itself, so each subscription request stays recorded
        // until the test accepts it.
        gailClient.client().registerSubscriptionHandler(&subscriptions);
        QVERIFY(gailClient.connect());
        // Her profile names her: the list shows that name, and so must the answer of the add.
        User profile;
        profile.setFirstName(QStringLiteral("Gail"));
        profile.setLastName(QStringLiteral("Stone"));
        // Declared after the client it works on, so it is destroyed before it.
        gloox::VCardManager cards(&gailClient.client());
        StoredCard stored;
        cards.storeVCard(profile.toVCard(), &stored);
        QVERIFY(gailClient.pumpUntil([&stored] { return stored.done; }, waitMs) && !stored.failed);
        // Gail's connection moves only while it is pumped. Waiting this way keeps both sides
        // going, whereas a plain Qt wait would leave her stanzas unread.
        const auto pumped = [&gailClient](const std::function<bool()>& done) { return gailClient.pumpUntil(done, waitMs); };
        // Looks for a request to subscribe from that person and passes over other kinds of stanza,
        // such as an acceptance.
        const auto askedBy = [&subscriptions](const QString& jid) {
            for (const auto& s : subscriptions.received) {
                if (s.first == gloox::Subscription::Subscribe && lowered(s.second) == jid)
                    return true;
            }
            return false;
        };

        {
            // The inner block ends this client's life, so the one made after it starts from
            // nothing but what the server and the stored history give it.
            Client first;
            Watch watch(first.xmpp);
            QVERIFY(first.signInAndWait(ann, annPassword));
            gailClient.send(gloox::Message(gloox::Message::Chat, gloox::JID(annJid.toStdString()), "hello from gail"));
            QVERIFY(pumped([&] {
                return watch.contact(gailJid).value("groups").toStringList() == QStringList{"Unknown"}
                    && watch.contact(gailJid).value("rosterNickName").toString() == "Gail Stone";
            }));
            // A snapshot of the contact before she is added; its version is the one the changed
            // contact must exceed.
            const QVariantMap unknown = watch.contact(gailJid);
            // She has only sent a message, so no subscription may be shown in either direction,
            // nor a request for one.
            for (const char* flag : {"requestsSubscription", "subscriptionTo", "subscriptionFrom"})
                QCOMPARE(unknown.value(flag).toBool(), false);

            // With the server frozen nothing can be on its roster yet: no answer may come.
            QVERIFY2(m_server.prosody.pause(), qPrintable(m_server.prosody.errorString()));
            // A failed check returns from the test at once; the guard then still thaws the server,
            // which the later tests need. On the normal path it is resumed earlier and the guard
            // repeats that harmlessly.
            const auto resume = qScopeGuard([this] { m_server.prosody.resume(); });
            first.call([](XMPP* x) { x->postContact(3, {}, {}, contactsPost({person("gail", "contacts/@3")})); });
            QTest::qWait(500);
            QVERIFY2(watch.posted.isEmpty(), "answered before the server's roster had her");
            m_server.prosody.resume();

            // The answer depends on the server's roster item and the request on gail's side of the
            // link, so either may be first and both are awaited.
            QVERIFY(pumped([&] { return !watch.posted.isEmpty() && askedBy(annJid); }));
            QCOMPARE(watch.posted.size(), 1);
            QCOMPARE(watch.posted.first().at(0).toInt(), 3);
            QCOMPARE(watch.posted.first().at(2).toBool(), false);
            const QVariantMap added = watch.posted.first().at(1).toMap().value("contacts/" + gailJid).toMap();
            QCOMPARE(added.value("_").toMap(), (QVariantMap{{"replaces", "@3"}}));
            // Being added takes her out of the group for people who are known only from a message.
            QVERIFY2(!added.value("groups").toStringList().contains("Unknown"), qPrintable(added.value("groups").toString()));
            // The same contact, changed: named by her profile as before, its version going on.
            QCOMPARE(added.value("rosterNickName").toString(), QStringLiteral("Gail Stone"));
            QVERIFY(pumped([&] {
                return watch.contact(gailJid).value("_").toMap().value("version").toUInt()
                    > unknown.value("_").toMap().value("version").toUInt();
            }));
            first.call([](XMPP* x) { x->getMessages(4, {}, {}, {}); });
            QVERIFY(pumped([&] { return !watch.histories.isEmpty(); }));
            // The chat began before she was a contact and must still be found under the same id.
            QCOMPARE(chatTexts(watch.histories.last(), gailJid), QStringList{"hello from gail"});

            // She accepts: ann sees her, online.
            gailClient.client().send(gloox::Subscription(gloox::Subscription::Subscribed, gloox::JID(annJid.toStdString())));
            QVERIFY(pumped([&] {
                return watch.contact(gailJid).value("subscriptionTo").toBool() && watch.contact(gailJid).value("online").toBool();
            }));
        }

        Client again;
        Watch watch(again.xmpp);
        QVERIFY(again.signInAndWait(ann, annPassword));
        // The contact is printed as JSON when this fails, as the wait alone would not tell which
        // of the two flags is missing.
        QVERIFY2(pumped([&] {
                     return watch.contact(gailJid).value("subscriptionTo").toBool()
                         && watch.contact(gailJid).value("online").toBool();
                 }),
                 qPrintable(QString::fromUtf8(QJsonDocument::fromVariant(watch.contact(gailJid)).toJson())));
        // She now comes from the server's roster, so the local group must not return.
        QVERIFY(!watch.contact(gailJid).value("groups").toStringList().contains("Unknown"));
        again.call([](XMPP* x) { x->getMessages(5, {}, {}, {}); });
        QVERIFY(pumped([&] { return !watch.histories.isEmpty(); }));
        QCOMPARE(chatTexts(watch.histories.last(), gailJid), QStringList{"hello from gail"});
    }

    // Additions that wait for the server when the link goes (the server hung, then died; or the
    // user signed out) are refused then, for every request that waits on them.
    void pendingAdditionsAreRefusedWhenTheLinkGoes_data()
    {
        QTest::addColumn<bool>("signOut");
        QTest::newRow("the server dies") << false;
        QTest::newRow("signed out") << true;
    }
    void pendingAdditionsAreRefusedWhenTheLinkGoes()
    {
        QFETCH(bool, signOut);
        Client client;
        Watch watch(client.xmpp);
        QVERIFY(client.signInAndWait(carol, carolPassword));
        QVERIFY2(m_server.prosody.pause(), qPrintable(m_server.prosody.errorString()));
        // The server runs again, and alice and bob are signed in again, however this ends.
        const auto restart = qScopeGuard([this] {
            m_server.prosody.stop(false);
            QVERIFY(m_server.prosody.start());
            for (Client* other : {m_alice.get(), m_bob.get()}) {
                // A sign-in must not start while the old link still counts as up, so each client
                // first has to report that it is offline.
                QVERIFY(waitUntil([other] { return !other->online.last().online; }));
                QVERIFY(other->signInAndWait(other == m_alice.get() ? alice : bob,
                                             other == m_alice.get() ? alicePassword : bobPassword));
            }
        });
        const QString lee = signOut ? "lee" : "mia";
        client.call([lee](XMPP* x) {
            // Two requests share one person and the second also waits on nia. Two answers are due,
            // one for each request and not one for each person.
            x->postContact(1, {}, {}, contactsPost({person(lee)}));
            x->postContact(2, {}, {}, contactsPost({person(lee, "contacts/@2"), person("nia")}));
        });
        QTest::qWait(500);
        // This shows that the additions really are pending; an answer at this point would leave
        // nothing to refuse later.
        QVERIFY2(watch.posted.isEmpty(), "the frozen server answered");
        // Counted before the link goes, so that the wait below ends on the report of this loss.
        const int reports = client.online.size();
        if (signOut)
            client.call([](XMPP* x) { x->logOut(); });
        else
            m_server.prosody.stop(false);
        QVERIFY(client.waitReport(reports));
        QVERIFY2(waitUntil([&] { return watch.posted.size() >= 2; }, 5000), "what waited for the server was not answered");
        // Time for a surplus answer, which request 2 might get if each of its two people were
        // refused separately.
        QTest::qWait(300);
        QCOMPARE(watch.posted.size(), 2);
        for (const QVariantList& answer : qAsConst(watch.posted)) {
            QCOMPARE(answer.at(2).toBool(), true);
            const QString message = answer.at(1).toMap().value("_error").toMap().value("message").toString();
            // The reason has to name the lost server in both rows, also when the user signed out.
            QVERIFY2(message.contains("messaging server"), qPrintable(message));
        }
    }
};

// Gives the test an event loop without a GUI, so it needs no display; queued signals from the
// client threads depend on that loop.
QTEST_GUILESS_MAIN(tst_XMPPRoster)
#include "tst_XMPPRoster.moc"
