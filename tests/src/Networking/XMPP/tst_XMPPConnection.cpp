#include "XmppRig.h"

#include "Networking/XMPP/XMPPGlooxLog.h"

#include <gloox/delayeddelivery.h>

#include <QSemaphore>

using namespace xmpprig;

namespace {
// The mount namespace is per thread: entered before the first thread starts.
const bool privateTrustStore = PrivateTrustStore::enter();
} // namespace

class tst_XMPPConnection : public QObject {
    Q_OBJECT
private:
    Server m_server;
    Server m_otherName;  // trusted CA, certificate for another host
    Server m_untrusted;  // CA nobody trusts
    mtfixture::StandInEngine m_engine;
    std::unique_ptr<mtfixture::LogCapture> m_log;

    bool engineFor(int tcpPort, int boshPort, const QString& boshHost = QStringLiteral("localhost"))
    {
        return makeEngine(m_engine, tcpPort, boshPort, boshHost);
    }

    int prosodyTcp() const { return m_server.prosody.clientPort(); }
    int prosodyBosh() const { return m_server.prosody.httpsPort(); }

private slots:
    void initTestCase()
    {
        QVERIFY2(privateTrustStore, "needs root: a private mount namespace for the test CA");
        QVERIFY(m_otherName.start({QStringLiteral("other.example")}));
        QVERIFY(m_untrusted.start());
        QVERIFY(startWithAccounts(m_server, {&m_otherName}));
    }

    void init() { m_log = std::make_unique<mtfixture::LogCapture>(); }

    void cleanup()
    {
        m_log.reset();
        if (!m_server.prosody.isRunning())
            QVERIFY(m_server.prosody.start());
    }

    void resourceNamesProgramVersionAndSource_data()
    {
        QTest::addColumn<QString>("application");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("resource");
        QTest::newRow("desktop") << "Halvoren" << "src-1" << "HVDA 2.0.19.3647 src-1";
        QTest::newRow("service") << "HalvorenService" << "" << "HVHS 2.0.19.3647";
        QTest::newRow("other") << "tool" << "x" << "HV 2.0.19.3647 x";
    }
    void resourceNamesProgramVersionAndSource()
    {
        QFETCH(QString, application);
        QFETCH(QString, source);
        QFETCH(QString, resource);
        QCOMPARE(XMPP::resourceFor(application, source), resource);
    }

    void glooxLinesNeverCarrySasl()
    {
        QCOMPARE(XMPPGlooxLog::line(0, 4, "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>AGFsaWNl</auth>"),
                 QStringLiteral("log: debug 4 [SASL exchange not logged]"));
        QCOMPARE(XMPPGlooxLog::line(2, 1, "connect() failed"), QStringLiteral("log: error 1 connect() failed"));
    }

    // Over TCP with STARTTLS; the BOSH port is closed, so only TCP can have carried it. With
    // gloox's tracing on, the token shows in no line.
    void signsInOverTcp()
    {
        QVERIFY(engineFor(prosodyTcp(), ProsodyServer::freePort()));
        Client client;
        QVERIFY(client.signInAndWait(alice, alicePassword));
        QCOMPARE(client.online.last().error, 0);
        QVERIFY(m_log->matching("trying BOSH").isEmpty());
        QVERIFY(!m_log->matching("log: debug").isEmpty());
        QVERIFY(!m_log->matching("[SASL exchange not logged]").isEmpty());
        for (const QString& line : m_log->all())
            QVERIFY2(!line.contains(alicePassword), qPrintable(line));

        // Signing in again while connected only repeats the answer.
        client.signIn(alice, alicePassword);
        QVERIFY(client.waitReport(1));
        QVERIFY(client.online.at(1).online);
        QVERIFY(client.stop(3000));
        QVERIFY(client.waitReport(2));
        QVERIFY(!client.online.last().online);
    }

    // The program makes its session before its environment has loaded: a sign-in goes to the
    // server the environment names at that time, not the one it named when the client was made.
    void signInGoesToTheServerOfTheEnvironmentThen()
    {
        QVERIFY(engineFor(ProsodyServer::freePort(), ProsodyServer::freePort()));
        Client client;
        QVERIFY(engineFor(prosodyTcp(), ProsodyServer::freePort()));
        QVERIFY(client.signInAndWait(alice, alicePassword));
        QCOMPARE(client.online.last().online, true);
        QVERIFY(m_log->matching("trying BOSH").isEmpty());
    }

    void refusedTcpFallsBackToBoshOnce()
    {
        QVERIFY(engineFor(ProsodyServer::freePort(), prosodyBosh()));
        Client client;
        QVERIFY(client.signInAndWait(alice, alicePassword));
        QCOMPARE(client.online.size(), 1);
        QCOMPARE(m_log->matching("trying BOSH").size(), 1);
        for (const QString& line : m_log->all())
            QVERIFY2(!line.contains(alicePassword), qPrintable(line));
    }

    void refusedEverywhereReportsOnce()
    {
        QVERIFY(engineFor(ProsodyServer::freePort(), ProsodyServer::freePort()));
        Client client;
        client.signIn(alice, alicePassword);
        QVERIFY(client.waitReport(0));
        QTest::qWait(500);
        QCOMPARE(client.online.size(), 1);
        QCOMPARE(client.online.first().online, false);
        QCOMPARE(client.online.first().error, 3);
        QCOMPARE(client.online.first().text, QStringLiteral("Connection refused"));
        QCOMPARE(m_log->matching("trying BOSH").size(), 1);
    }

    void wrongCertificateRefused_data()
    {
        QTest::addColumn<bool>("bosh");
        QTest::addColumn<bool>("untrusted");
        QTest::newRow("tcp, other name") << false << false;
        QTest::newRow("tcp, untrusted CA") << false << true;
        QTest::newRow("bosh, other name") << true << false;
        QTest::newRow("bosh, untrusted CA") << true << true;
    }
    void wrongCertificateRefused()
    {
        QFETCH(bool, bosh);
        QFETCH(bool, untrusted);
        Server& server = untrusted ? m_untrusted : m_otherName;
        QVERIFY(server.prosody.registerUser(QStringLiteral("alice\\40example.com"), alicePassword));
        if (bosh)
            QVERIFY(engineFor(ProsodyServer::freePort(), server.prosody.httpsPort()));
        else
            QVERIFY(engineFor(server.prosody.clientPort(), ProsodyServer::freePort()));
        Client client;
        client.signIn(alice, alicePassword);
        QVERIFY(client.waitReport(0));
        QCOMPARE(client.online.first().online, false);
        QCOMPARE(client.online.first().error, 3);
        QVERIFY(!m_log->matching("certificate refused").isEmpty());
        QTest::qWait(300);
        QCOMPARE(client.online.size(), 1);
    }

    // The BOSH host must be the one its certificate names, not merely the XMPP domain.
    void boshHostMustMatchItsCertificate()
    {
        QVERIFY(engineFor(ProsodyServer::freePort(), prosodyBosh(), QStringLiteral("127.0.0.1")));
        Client client;
        client.signIn(alice, alicePassword);
        QVERIFY(client.waitReport(0));
        QCOMPARE(client.online.first().online, false);
    }

    void wrongPasswordIsAnAuthenticationError()
    {
        QVERIFY(engineFor(prosodyTcp(), ProsodyServer::freePort()));
        Client client;
        client.signIn(alice, QStringLiteral("not-the-token"));
        QVERIFY(client.waitReport(0));
        QCOMPARE(client.online.first().online, false);
        QCOMPARE(client.online.first().error, 1);
        QCOMPARE(client.online.first().text, QStringLiteral("Authentication failed"));
    }

    void losingTheServerIsReportedAndSignInWorksAgain_data()
    {
        QTest::addColumn<bool>("graceful");
        QTest::newRow("server shuts down") << true;
        QTest::newRow("server killed") << false;
    }
    void losingTheServerIsReportedAndSignInWorksAgain()
    {
        QFETCH(bool, graceful);
        QVERIFY(engineFor(prosodyTcp(), ProsodyServer::freePort()));
        Client client;
        QVERIFY(client.signInAndWait(alice, alicePassword));
        m_server.prosody.stop(graceful);
        QVERIFY(client.waitReport(1));
        QCOMPARE(client.online.last().online, false);
        QCOMPARE(client.online.last().error, 3);

        QVERIFY(m_server.prosody.start());
        QVERIFY(client.signInAndWait(alice, alicePassword));
    }

    // The server goes away while the client writes, before the client has read of it: the write
    // fails inside the TLS layer's record write. The link must not be torn down under that write
    // (the freed TLS session crashed the program); it is reported down at the next read, and a
    // message lost in the failed write goes out first after the next sign-in.
    void writeIntoALostLinkKeepsTheMessage()
    {
        QVERIFY(engineFor(prosodyTcp(), ProsodyServer::freePort()));
        Client client;
        QVERIFY(client.signInAndWait(alice, alicePassword));
        const QString to = jidOf(bob);
        QSemaphore idle;
        QSemaphore serverGone;
        QSemaphore written;
        bool sentFirst = true;
        bool sentSecond = true;
        client.call([&](XMPP* x) {
            // The client's thread reads and writes nothing meanwhile: the writes meet the closed
            // link first.
            idle.release();
            serverGone.acquire();
            QThread::msleep(300);
            sentFirst = x->send(to, "first", "chatMessage");
            QThread::msleep(300);
            sentSecond = x->send(to, "second", "chatMessage");
            written.release();
        });
        const int reports = client.online.size();
        // The server has read all the client sent and closes in order: the first write still
        // goes out (the closed socket answers it with a reset), the second fails.
        QVERIFY(idle.tryAcquire(1, waitMs));
        QTest::qWait(1000);
        m_server.prosody.stop(true);
        serverGone.release();
        QVERIFY(written.tryAcquire(1, waitMs));
        QVERIFY(!sentSecond);
        QVERIFY(client.waitReport(reports));
        QCOMPARE(client.online.last().online, false);
        QCOMPARE(client.online.last().error, 3);

        QVERIFY(m_server.prosody.start());
        QVERIFY(client.signInAndWait(alice, alicePassword));
        Peer peer(bob, bobPassword, prosodyTcp());
        QVERIFY(peer.connect());
        const auto bodies = [&peer] {
            QStringList list;
            for (const auto& message : peer.received)
                list << message.second;
            return list;
        };
        QVERIFY2(peer.pumpUntil([&] { return bodies().contains("second"); }, waitMs), qPrintable(bodies().join(',')));
        if (!sentFirst)
            QVERIFY(bodies().indexOf("first") >= 0 && bodies().indexOf("first") < bodies().indexOf("second"));
    }

    void secondInstanceLogsOutTheFirst()
    {
        QVERIFY(engineFor(prosodyTcp(), ProsodyServer::freePort()));
        Client first;
        QVERIFY(first.signInAndWait(alice, alicePassword));
        QTest::qWait(1500); // past its first second online
        // Another sign-in source, so another resource: the server itself replaces nobody.
        Client second;
        QVERIFY(second.signInAndWait(alice, alicePassword, QStringLiteral("src-2")));
        QVERIFY(first.waitReport(1));
        QCOMPARE(first.online.last().online, false);
        QCOMPARE(first.online.last().error, 2);
        QCOMPARE(first.online.last().text, QStringLiteral("Signed in from another location"));
        QTest::qWait(1500);
        QCOMPARE(second.online.size(), 1);
        QVERIFY(first.stop(3000));
    }

    // A log-off is obeyed only when it is live and comes from the user's own account.
    void logOffOnlyFromOwnLiveMessages()
    {
        QVERIFY(engineFor(prosodyTcp(), ProsodyServer::freePort()));
        Client client;
        QVERIFY(client.signInAndWait(alice, alicePassword));
        QTest::qWait(1500);
        const std::string body = R"({"action":"logoff","id":"1"})";
        const gloox::JID to(jidOf(alice).toStdString());

        Peer stranger(bob, bobPassword, prosodyTcp());
        QVERIFY(stranger.connect());
        stranger.send(gloox::Message(gloox::Message::Chat, to, body, "mySelf"));

        Peer own(alice, alicePassword, prosodyTcp(), QStringLiteral("forger"));
        QVERIFY(own.connect());
        gloox::Message delayed(gloox::Message::Chat, to, body, "mySelf");
        delayed.addExtension(new gloox::DelayedDelivery(to, "2020-01-01T00:00:00Z"));
        own.send(delayed);
        own.send(gloox::Message(gloox::Message::Headline, to, body, "mySelf"));
        QTest::qWait(1000);
        QCOMPARE(client.online.size(), 1);

        own.send(gloox::Message(gloox::Message::Chat, to, body, "mySelf"));
        QVERIFY(client.waitReport(1));
        QCOMPARE(client.online.last().error, 2);
    }

    // Stopping ends the thread: at once when offline, after the disconnect when online.
    void stopEndsTheThread()
    {
        QVERIFY(engineFor(prosodyTcp(), ProsodyServer::freePort()));
        {
            Client idle;
            QElapsedTimer timer;
            timer.start();
            // Far below the 30 s connect timeout, with room for a loaded or instrumented run.
            QVERIFY(idle.stop(10000));
            QVERIFY(timer.elapsed() < 8000);
            QVERIFY(idle.waitReport(0, 1000));
            QCOMPARE(idle.online.first().error, 3);
        }
        Client client;
        QVERIFY(client.signInAndWait(alice, alicePassword));
        QElapsedTimer timer;
        timer.start();
        QVERIFY(client.stop(10000));
        QVERIFY(timer.elapsed() < 8000);
    }

    // A log-out followed at once by a new sign-in: the old connection's end never reaches the
    // new sign-in.
    void signInRightAfterLogOutStaysOnline()
    {
        QVERIFY(engineFor(prosodyTcp(), ProsodyServer::freePort()));
        Client client;
        QVERIFY(client.signInAndWait(alice, alicePassword));
        client.call([](XMPP* x) { x->logOut(); });
        client.signIn(alice, alicePassword);
        QVERIFY(client.waitReport(1));
        QVERIFY(client.online.last().online);
        QTest::qWait(2000);
        QCOMPARE(client.online.size(), 2);
        QVERIFY(client.online.last().online);
    }

    void logOutTwiceReportsOnce()
    {
        QVERIFY(engineFor(prosodyTcp(), ProsodyServer::freePort()));
        Client client;
        QVERIFY(client.signInAndWait(alice, alicePassword));
        client.call([](XMPP* x) {
            x->logOut();
            x->logOut();
        });
        QVERIFY(client.waitReport(1));
        QCOMPARE(client.online.last().text, QStringLiteral("Client closed connection"));
        QVERIFY(!m_log->matching("logOut already in progress").isEmpty());
        QTest::qWait(500);
        QCOMPARE(client.online.size(), 2);
    }
};

QTEST_GUILESS_MAIN(tst_XMPPConnection)
#include "tst_XMPPConnection.moc"
