/*
 * Runs two real XMPP clients against one local server: the engine's, signed in as alice, and a
 * slixmpp process signed in as bob. The setup starts the server with its accounts and points the
 * engine at its ports. The single test then drives the engine through calls on its XMPP object and
 * the peer through commands. What the engine signals collects in a Watch, what the peer sees comes
 * back as events, and each step waits for one of these before the next begins. The steps build on
 * each other, so their order matters.
 */
#include "SlixmppPeer.h"
#include "XmppRig.h"

using namespace xmpprig;

namespace {
// Runs during static initialisation, before the application object exists. QVERIFY has no test
// function to fail there, so initTestCase checks the result.
const bool privateTrustStore = PrivateTrustStore::enter();

// What the engine's client reported, received in the test's thread.
class Watch : public QObject {
public:
    QList<QVariantMap> contacts;
    QList<QVariantMap> users;
    QList<QVariantList> avatars;
    QList<QVariantList> notified;
    QList<QVariantMap> messages;

    explicit Watch(XMPP* xmpp)
    {
        connect(xmpp, &XMPP::contactsPush, this, [this](const QVariantMap& push) { contacts << push; });
        connect(xmpp, &XMPP::getUserReady, this, [this](int, const QVariantMap& body, bool) { users << body; });
        connect(xmpp, &XMPP::avatarAvailable, this,
                [this](const QString& jid, const QByteArray& avatar) { avatars << QVariantList{jid, avatar}; });
        connect(xmpp, &XMPP::notifyMessage, this,
                [this](const QString& from, const QString& text) { notified << QVariantList{from, text}; });
        connect(xmpp, &XMPP::messagesPush, this, [this](const QVariantMap& push) { messages << push; });
    }

    // Looks only at the newest push. Before the first push, or for an unlisted contact, the map is
    // empty and its "online" reads as false.
    QVariantMap contact(const QString& jid) const
    {
        return contacts.isEmpty() ? QVariantMap() : contacts.last().value("contacts").toMap().value(jid).toMap();
    }
};
} // namespace

// The engine's client against a client nobody here wrote (Debian's slixmpp), as another user.
class tst_XMPPInterop : public QObject {
    Q_OBJECT
private:
    Server m_server;
    mtfixture::StandInEngine m_engine;

private slots:
    void initTestCase()
    {
        QVERIFY2(privateTrustStore, "needs root: a private mount namespace for the test CA");
        QVERIFY2(SlixmppPeer::available(), "needs Debian's python3-slixmpp");
        QVERIFY(startWithAccounts(m_server));
        // The ports come from the running server, so this has to follow startWithAccounts.
        QVERIFY(makeEngine(m_engine, m_server.prosody.clientPort(), m_server.prosody.httpsPort()));
    }

    // A contact added from the page; presence seen both ways; the peer's vCard with its photo
    // shown by the engine; chat texts both ways; the peer's sign-out seen by the engine.
    void interoperability()
    {
        const QString aliceJid = jidOf(alice);
        const QString bobJid = jidOf(bob);
        SlixmppPeer peer;
        QVERIFY2(peer.start(bobJid, bobPassword, m_server.prosody.clientPort(), m_server.ca.caCertificatePath()),
                 qPrintable(peer.errors()));
        // A 4x3 PNG picture.
        const QByteArray png = QByteArray::fromHex(
            "89504e470d0a1a0a0000000d49484452000000040000000308020000003b9639910000001049444154789c635068980047"
            "0c38390010d60e414e08d3040000000049454e44ae426082");
        peer.command({{"do", "vcard"}, {"nick", "Bobby"}, {"given", "Bob"}, {"family", QString::fromUtf8("Slíx <i>")},
                      {"photo", QString::fromLatin1(png.toBase64())}, {"type", "image/png"}});
        // The profile must be stored before the engine asks for it below. An empty event has no
        // "ok", reads as false and fails here too.
        QCOMPARE(peer.waitFor([](const QVariantMap& e) { return e.value("event") == "vcard"; }).value("ok").toBool(), true);

        Client engine;
        // Connected before the sign-in, because a signal emitted earlier would be lost. Declared
        // after the client, it is destroyed first.
        Watch watch(engine.xmpp);
        QVERIFY(engine.signInAndWait(alice, alicePassword));
        engine.call([bobJid](XMPP* x) {
            x->postContact(1, {}, {}, {{"contacts", QVariantMap{{"contacts/p", QVariantMap{{"contactId", bobJid}}}}}});
        });
        // XMPP servers pass presence only to approved subscribers, so this also shows that bob
        // accepted the request. The next check covers the other direction.
        QVERIFY2(waitUntil([&] { return watch.contact(bobJid).value("online").toBool(); }), "the peer's presence");
        QVERIFY(!peer.waitFor([&](const QVariantMap& e) {
                         return e.value("event") == "presence" && e.value("sender") == aliceJid && e.value("type") == "available";
                     }).isEmpty());

        engine.call([bobJid](XMPP* x) { x->getUser(2, {}, {bobJid}, {}); });
        QVERIFY(waitUntil([&] { return !watch.users.isEmpty(); }));
        const QVariantMap user = watch.users.first().value("users/" + bobJid).toMap();
        QCOMPARE(user.value("nickName").toString(), QStringLiteral("Bobby"));
        QCOMPARE(user.value("firstName").toString(), QStringLiteral("Bob"));
        QCOMPARE(user.value("lastName").toString(), QString::fromUtf8("Slíx <i>"));
        QVERIFY(waitUntil([&] { return !watch.avatars.isEmpty(); }));
        // The photo went to the peer as base64, and the engine must deliver the same raw PNG
        // bytes.
        QCOMPARE(watch.avatars.last(), (QVariantList{bobJid, png}));

        // Markup, an entity and non-ASCII letters must arrive unchanged: "&amp;" stays five
        // characters and does not become "&".
        const QString text = QString::fromUtf8("Grüße <b>&amp;</b> ../../etc/passwd");
        engine.call([bobJid, text](XMPP* x) {
            x->postMessages(3, {}, {bobJid}, {{"messages/" + bobJid, QVariantMap{{"@1", QVariantMap{{"text", text}}}}}});
        });
        const QVariantMap got = peer.waitFor([](const QVariantMap& e) { return e.value("event") == "message"; });
        QCOMPARE(got.value("sender").toString(), aliceJid);
        QCOMPARE(got.value("type").toString(), QStringLiteral("chat"));
        QCOMPARE(got.value("body").toString(), text);

        const QString reply = QStringLiteral("<img src=x onerror=alert(1)> ✓");
        peer.sendChat(aliceJid, reply);
        QVERIFY(waitUntil([&] { return !watch.notified.isEmpty(); }));
        QCOMPARE(watch.notified.first(), (QVariantList{bobJid, reply}));
        // Only the notification was waited for, so the push with the reply must have arrived by
        // then.
        QVariantMap pushed = watch.messages.last().value("messages/" + bobJid).toMap();
        // Taken out so that the size check counts messages alone and first() is the reply.
        pushed.remove("_");
        QCOMPARE(pushed.size(), 1);
        QCOMPARE(pushed.first().toMap().value("text").toString(), reply);
        QCOMPARE(pushed.first().toMap().value("isIncoming").toBool(), true);

        peer.stop();
        QVERIFY2(waitUntil([&] { return !watch.contact(bobJid).value("online").toBool(); }), "the peer's sign-out");
    }
};

QTEST_GUILESS_MAIN(tst_XMPPInterop)
#include "tst_XMPPInterop.moc"
