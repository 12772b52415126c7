/*
 * Runs the engine's client and a slixmpp client as two users of one local server, and checks that
 * a chat message arrives with its sender, type, subject and body intact. The server starts first,
 * because the engine is built with its ports.
 */
#include "SlixmppPeer.h"
#include "XmppRig.h"

using namespace xmpprig;

namespace {
// Runs during static initialisation, before main. initTestCase reports a failure.
const bool privateTrustStore = PrivateTrustStore::enter();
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
        QVERIFY(makeEngine(m_engine, m_server.prosody.clientPort(), m_server.prosody.httpsPort()));
    }

    void chatBothWays()
    {
        SlixmppPeer peer;
        QVERIFY2(peer.start(jidOf(bob), bobPassword, m_server.prosody.clientPort(), m_server.ca.caCertificatePath()),
                 qPrintable(peer.errors()));
        Client engine;
        QVERIFY(engine.signInAndWait(alice, alicePassword));
        const QString bobJid = jidOf(bob);
        // Letters beyond ASCII, markup and a ready-made entity share one body: escaping once too
        // often or too seldom would change it.
        const QString text = QString::fromUtf8("Grüße <b>&amp;</b> ../../etc/passwd");
        engine.call([bobJid, text](XMPP* x) { x->send(bobJid, text.toUtf8(), "chatMessage"); });
        const QVariantMap got = peer.waitFor([](const QVariantMap& e) { return e.value("event") == "message"; });
        QCOMPARE(got.value("sender").toString(), jidOf(alice));
        QCOMPARE(got.value("type").toString(), QStringLiteral("chat"));
        QCOMPARE(got.value("subject").toString(), QStringLiteral("chatMessage"));
        QCOMPARE(got.value("body").toString(), text);
    }
};

QTEST_GUILESS_MAIN(tst_XMPPInterop)
#include "tst_XMPPInterop.moc"
