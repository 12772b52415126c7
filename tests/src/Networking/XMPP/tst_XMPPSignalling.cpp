#include "XmppRig.h"

using namespace xmpprig;

namespace {
const bool privateTrustStore = PrivateTrustStore::enter();

// A person whose address holds an apostrophe, registered under the escaped user part.
const QString mary = QStringLiteral("Mary.O'Neil+home@sub.example.co.uk");
const QString maryNode = QStringLiteral("mary.o\\27neil+home\\40sub.example.co.uk");
const QString maryPassword = QStringLiteral("tok-mary-3c8e");

template <typename List>
bool waitCount(const List& list, int count, int timeoutMs = waitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (list.size() < count && timer.elapsed() < timeoutMs)
        QTest::qWait(20);
    return list.size() >= count;
}
} // namespace

class tst_XMPPSignalling : public QObject {
    Q_OBJECT
private:
    Server m_server;
    mtfixture::StandInEngine m_engine;
    // Counts the test rows that need transfer ids of their own.
    int m_round = 0;

private slots:
    void initTestCase()
    {
        QVERIFY2(privateTrustStore, "needs root: a private mount namespace for the test CA");
        QVERIFY(startWithAccounts(m_server));
        QVERIFY(m_server.prosody.registerUser(maryNode, maryPassword));
        QVERIFY(makeEngine(m_engine, m_server.prosody.clientPort(), m_server.prosody.httpsPort()));
    }

    void cleanup()
    {
        m_server.prosody.resume();
        if (!m_server.prosody.isRunning())
            QVERIFY(m_server.prosody.start());
    }

    // An offer, a progress report and a confirmation, each way.
    void transferMessagesTravelBothWays()
    {
        Client a;
        Client b;
        QVERIFY(a.signInAndWait(alice, alicePassword));
        QVERIFY(b.signInAndWait(bob, bobPassword));
        const QString aliceJid = jidOf(alice);
        const QString bobJid = jidOf(bob);
        const QVariantMap offer{{"uniqueID", 7}, {"name", QString::fromUtf8("Füße.mov")}};
        QVariantMap fromAlice = offer;
        fromAlice["sender"] = aliceJid;
        QVariantMap fromBob = offer;
        fromBob["sender"] = bobJid;
        const QVariantMap progress{{"uniqueID", 7}, {"status", "running"}, {"location", "replaced"}};

        a.call([bobJid, fromAlice](XMPP* x) { x->requestDownload(bobJid, fromAlice); });
        b.call([aliceJid, progress](XMPP* x) {
            x->geoLocationChanged(51.5, -0.1);
            x->reportProgress(aliceJid, progress);
        });
        b.call([aliceJid](XMPP* x) { x->confirmDownload(aliceJid, 42); });
        b.call([aliceJid, fromBob](XMPP* x) { x->requestDownload(aliceJid, fromBob); });
        a.call([bobJid, progress](XMPP* x) { x->reportProgress(bobJid, progress); });
        a.call([bobJid](XMPP* x) { x->confirmDownload(bobJid, 9007199254740); });

        // Taken as a new download: pending, without files here.
        QVariantMap taken = fromAlice;
        taken["status"] = "pending";
        taken["files"] = QVariantMap();
        QVERIFY(waitCount(b.downloadRequests, 1));
        QCOMPARE(b.downloadRequests.first(), taken);
        taken["sender"] = bobJid;
        QVERIFY(waitCount(a.downloadRequests, 1));
        QCOMPARE(a.downloadRequests.first(), taken);

        QVERIFY(waitCount(a.progressReports, 1));
        QCOMPARE(a.progressReports.first().at(0).toString(), bobJid);
        QVariantMap withLocation = progress;
        withLocation["location"] = QVariantMap{{"latitude", 51.5}, {"longitude", -0.1}};
        QCOMPARE(a.progressReports.first().at(1).toMap(), withLocation);
        // No position known on this side: the report goes as given.
        QVERIFY(waitCount(b.progressReports, 1));
        QCOMPARE(b.progressReports.first().at(1).toMap(), progress);

        QVERIFY(waitCount(a.confirmations, 1));
        QCOMPARE(a.confirmations.first(), (QVariantList{"42", bobJid, qlonglong(42)}));
        QVERIFY(waitCount(b.confirmations, 1));
        QCOMPARE(b.confirmations.first(), (QVariantList{"9007199254740", aliceJid, qlonglong(9007199254740)}));
    }

    // The receiver was offline: the server keeps the messages, in order, until it signs in.
    void offlineReceiverGetsThemLater()
    {
        Client a;
        QVERIFY(a.signInAndWait(alice, alicePassword));
        const QString bobJid = jidOf(bob);
        const QString aliceJid = jidOf(alice);
        for (int i = 1; i <= 3; ++i)
            a.call([bobJid, aliceJid, i](XMPP* x) {
                x->requestDownload(bobJid, QVariantMap{{"uniqueID", i}, {"sender", aliceJid}});
            });
        QTest::qWait(1000);
        Client b;
        QVERIFY(b.signInAndWait(bob, bobPassword));
        QVERIFY(waitCount(b.downloadRequests, 3));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(b.downloadRequests.at(i).value("uniqueID").toInt(), i + 1);
    }

    // Sent while the link is down: they wait, then go in the order sent, after the messages
    // that waited before them. An offer among them is told written only once it went out.
    void queueKeepsOrderAcrossALinkLoss()
    {
        Client a;
        QVERIFY(a.signInAndWait(alice, alicePassword));
        const QString bobJid = jidOf(bob);
        const QString aliceJid = jidOf(alice);
        m_server.prosody.stop(false);
        QVERIFY(a.waitReport(1));
        for (int i = 1; i <= 3; ++i)
            a.call([bobJid, i](XMPP* x) { x->reportProgress(bobJid, QVariantMap{{"n", i}}); });
        a.call([bobJid, aliceJid](XMPP* x) {
            x->requestDownload(bobJid, QVariantMap{{"uniqueID", "{waited}"}, {"sender", aliceJid}, {"name", "w.txt"}});
        });
        QTest::qWait(500);
        QCOMPARE(a.offersSent, QList<QVariantList>());
        QVERIFY(m_server.prosody.start());
        QVERIFY(a.signInAndWait(alice, alicePassword));
        a.call([bobJid](XMPP* x) { x->reportProgress(bobJid, QVariantMap{{"n", 4}}); });

        Client b;
        QVERIFY(b.signInAndWait(bob, bobPassword));
        QVERIFY(waitCount(b.progressReports, 4));
        for (int i = 0; i < 4; ++i)
            QCOMPARE(b.progressReports.at(i).at(1).toMap().value("n").toInt(), i + 1);
        QVERIFY(waitCount(b.downloadRequests, 1));
        // Reported once the server acknowledges it, which may come after bob has it.
        QVERIFY(waitCount(a.offersSent, 1));
        QCOMPARE(a.offersSent, (QList<QVariantList>{{bobJid, "{waited}"}}));
    }

    // Messages whose loss would leave a send wrong are written while the server hangs (SIGSTOP),
    // and the server then crashes (SIGKILL: what it had not read is gone) and comes back, or only
    // goes on (SIGCONT). Each reaches bob once: sent again after the reconnect when the server
    // never took it, of several reports about one transfer the last only. An offer is told taken
    // only once the server has acknowledged it.
    void messagesTheServerNeverTookGoOutAgain_data()
    {
        QTest::addColumn<bool>("crashes");
        // What alice sends while the server hangs: "offer N" or "report N" (about transfer {t}).
        QTest::addColumn<QStringList>("sent");
        // What bob receives in the end, in order, in the same words.
        QTest::addColumn<QStringList>("received");
        QTest::newRow("an offer, the server crashes") << true << QStringList{"offer 1"} << QStringList{"offer 1"};
        QTest::newRow("an offer and its reports, the server crashes")
            << true << QStringList{"offer 1", "report 1", "report 2", "report 3"} << QStringList{"offer 1", "report 3"};
        QTest::newRow("a last report, the server crashes") << true << QStringList{"report 9"} << QStringList{"report 9"};
        QTest::newRow("an offer and its reports, the server goes on")
            << false << QStringList{"offer 1", "report 1", "report 2"} << QStringList{"offer 1", "report 1", "report 2"};
    }
    void messagesTheServerNeverTookGoOutAgain()
    {
        QFETCH(bool, crashes);
        QFETCH(QStringList, sent);
        QFETCH(QStringList, received);
        Client a;
        QVERIFY(a.signInAndWait(alice, alicePassword));
        const QString bobJid = jidOf(bob);
        const QString aliceJid = jidOf(alice);
        // Transfer ids of this row alone: bob's offline store may hold what other tests sent.
        const QString row = QString::number(++m_round);
        QVERIFY(m_server.prosody.pause());
        for (const QString& message : sent) {
            const QString n = message.section(' ', 1);
            if (message.startsWith("offer")) {
                const QString id = row + "-" + n;
                a.call([bobJid, aliceJid, id](XMPP* x) {
                    x->requestDownload(bobJid, QVariantMap{{"uniqueID", id}, {"sender", aliceJid}});
                });
            } else {
                const QString id = row + "-1";
                a.call([bobJid, id, n](XMPP* x) {
                    x->reportProgress(bobJid, QVariantMap{{"uniqueID", id}, {"n", n}, {"remoteStatus", "s" + n}});
                });
            }
        }
        QTest::qWait(1500);
        QCOMPARE(a.offersSent, QList<QVariantList>());
        QCOMPARE(a.reportsTaken, QList<QVariantList>());
        if (crashes) {
            m_server.prosody.stop(false);
            QVERIFY(a.waitReport(1));
            QVERIFY(m_server.prosody.start());
            QVERIFY(a.signInAndWait(alice, alicePassword));
        } else {
            QVERIFY(m_server.prosody.resume());
        }
        // bob signs in when the server has it all, and reads it from the server's offline store.
        const QStringList offers = sent.filter("offer");
        QVERIFY(waitCount(a.offersSent, offers.size()));
        Client b;
        QVERIFY(b.signInAndWait(bob, bobPassword));
        // Behind everything else alice sent: once this is there, so is the rest.
        a.call([bobJid](XMPP* x) { x->confirmDownload(bobJid, 77); });
        QVERIFY(waitCount(b.confirmations, 1));
        QTest::qWait(300);
        QStringList got;
        for (const QVariantMap& offer : qAsConst(b.downloadRequests)) {
            if (offer.value("uniqueID").toString().startsWith(row + "-"))
                got << QStringLiteral("offer ") + offer.value("uniqueID").toString().section('-', 1);
        }
        for (const QVariantList& report : qAsConst(b.progressReports)) {
            if (report.at(1).toMap().value("uniqueID").toString().startsWith(row + "-"))
                got << QStringLiteral("report ") + report.at(1).toMap().value("n").toString();
        }
        QCOMPARE(got, received);
        QCOMPARE(a.offersSent.size(), offers.size());
        // The last report is told taken once the server acknowledged it, and nothing is told
        // that the server did not take.
        const QStringList reports = received.filter("report");
        if (!reports.isEmpty()) {
            const QVariantList last{bobJid, row + "-1", "s" + reports.last().section(' ', 1)};
            QVERIFY(waitCount(a.reportsTaken, reports.size()));
            QCOMPARE(a.reportsTaken.last(), last);
            QCOMPARE(a.reportsTaken.size(), reports.size());
        }
    }

    // A send that ends before its offer reached the server withdraws it, wherever it waits: in
    // the client's queue while the server is away, or written and not taken when the server
    // crashes. It never reaches bob; an offer of another send that waited with it does.
    void withdrawnOfferNeverGoesOut_data()
    {
        QTest::addColumn<bool>("written");
        QTest::newRow("waiting in the queue") << false;
        QTest::newRow("written, not taken") << true;
    }
    void withdrawnOfferNeverGoesOut()
    {
        QFETCH(bool, written);
        Client a;
        QVERIFY(a.signInAndWait(alice, alicePassword));
        const QString bobJid = jidOf(bob);
        const QString aliceJid = jidOf(alice);
        if (written) {
            QVERIFY(m_server.prosody.pause());
        } else {
            m_server.prosody.stop(false);
            QVERIFY(a.waitReport(1));
        }
        // Transfer ids of this row alone: bob's offline store may hold what other tests sent.
        const QString ended = QStringLiteral("{ended-%1}").arg(++m_round);
        const QString other = QStringLiteral("{other-%1}").arg(m_round);
        for (const QString& id : {ended, other}) {
            a.call([bobJid, aliceJid, id](XMPP* x) {
                x->requestDownload(bobJid, QVariantMap{{"uniqueID", id}, {"sender", aliceJid}});
            });
        }
        a.call([ended](XMPP* x) { x->withdrawOffers(ended); });
        QTest::qWait(500);
        if (written) {
            m_server.prosody.stop(false);
            QVERIFY(a.waitReport(1));
        }
        QVERIFY(m_server.prosody.start());
        QVERIFY(a.signInAndWait(alice, alicePassword));
        QVERIFY(waitCount(a.offersSent, 1));
        Client b;
        QVERIFY(b.signInAndWait(bob, bobPassword));
        a.call([bobJid](XMPP* x) { x->confirmDownload(bobJid, 78); });
        QVERIFY(waitCount(b.confirmations, 1));
        QTest::qWait(300);
        QStringList offered;
        for (const QVariantMap& offer : qAsConst(b.downloadRequests)) {
            if (offer.value("uniqueID").toString().endsWith(QStringLiteral("-%1}").arg(m_round)))
                offered << offer.value("uniqueID").toString();
        }
        QCOMPARE(offered, QStringList{other});
        QCOMPARE(a.offersSent, (QList<QVariantList>{{bobJid, other}}));
    }

    // Larger than the server takes: refused here, the link stays, the next message goes.
    void oversizedMessageIsRefusedAlone()
    {
        Client a;
        Client b;
        QVERIFY(a.signInAndWait(alice, alicePassword));
        QVERIFY(b.signInAndWait(bob, bobPassword));
        const QString bobJid = jidOf(bob);
        const QString aliceJid = jidOf(alice);
        const QString big(300 * 1024, QLatin1Char('x'));
        const QString fits(200 * 1024, QLatin1Char('y'));
        a.call([bobJid, aliceJid, big, fits](XMPP* x) {
            x->requestDownload(bobJid, QVariantMap{{"uniqueID", 1}, {"sender", aliceJid}, {"name", big}});
            x->requestDownload(bobJid, QVariantMap{{"uniqueID", 2}, {"sender", aliceJid}, {"name", fits}});
        });
        QVERIFY(waitCount(b.downloadRequests, 1));
        QCOMPARE(b.downloadRequests.first().value("uniqueID").toInt(), 2);
        QCOMPARE(a.refused.size(), 1);
        QCOMPARE(a.refused.first().at(0).toString(), bobJid);
        QCOMPARE(a.refused.first().at(1).toString(), QStringLiteral("downloadRequest"));
        QCOMPARE(a.refused.first().at(3).toString(), QStringLiteral("1"));
        // Only the offer that went is told taken, once the server acknowledges it.
        QVERIFY(waitCount(a.offersSent, 1));
        QCOMPARE(a.offersSent, (QList<QVariantList>{{bobJid, "2"}}));
        QTest::qWait(500);
        QCOMPARE(a.online.size(), 1);
    }

    // An offer goes only to a person's valid Jabber ID. Any other text would leave without a
    // recipient, and the server would hand it back to the sender as an offer of her own files:
    // it is refused, and the sender learns why. The form earlier versions wrote (only "@"
    // escaped) names the person it always named.
    void offerToNoValidPersonIsNotSent_data()
    {
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<QString>("receiver"); // the user id that gets it, empty when nobody
        QTest::newRow("only the at sign escaped") << "mary.o'neil+home\\40sub.example.co.uk@" + domain << mary;
        QTest::newRow("two at signs") << "a@b@" + domain << QString();
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("no user part") << domain << QString();
        QTest::newRow("a person") << jidOf(bob) << bob;
        QTest::newRow("a person with an apostrophe") << userID2JabberID(mary) << mary;
    }
    void offerToNoValidPersonIsNotSent()
    {
        QFETCH(QString, recipient);
        QFETCH(QString, receiver);
        Client a;
        QVERIFY(a.signInAndWait(alice, alicePassword));
        Client b;
        if (!receiver.isEmpty())
            QVERIFY(b.signInAndWait(receiver, receiver == bob ? bobPassword : maryPassword));
        const QString aliceJid = jidOf(alice);
        a.call([recipient, aliceJid](XMPP* x) {
            x->requestDownload(recipient, QVariantMap{{"uniqueID", "{o}"}, {"sender", aliceJid}, {"name", "small.txt"}});
            // Behind the offer on the same stream: once this is back, so would the offer be.
            x->confirmDownload(aliceJid, 5);
        });
        QVERIFY(waitCount(a.confirmations, 1));
        QCOMPARE(a.downloadRequests, QList<QVariantMap>());
        if (receiver.isEmpty()) {
            QCOMPARE(a.refused.size(), 1);
            QCOMPARE(a.refused.first().mid(0, 2), (QVariantList{recipient, "downloadRequest"}));
            QVERIFY2(a.refused.first().at(2).toString().contains("is not an address that messages can go to"),
                     qPrintable(a.refused.first().at(2).toString()));
            QCOMPARE(a.refused.first().at(3).toString(), QStringLiteral("{o}"));
        } else {
            QCOMPARE(a.refused, QList<QVariantList>());
            QVERIFY(waitCount(b.downloadRequests, 1));
            QCOMPARE(b.downloadRequests.first().value("sender").toString(), aliceJid);
        }
    }

    // An offer that claims to come from the user's own account is refused, also when the server
    // says so too: her own files are never offered to her.
    void offerFromTheOwnAccountIsRefused()
    {
        Client a;
        QVERIFY(a.signInAndWait(alice, alicePassword));
        Peer sameAccount(alice, alicePassword, m_server.prosody.clientPort(), QStringLiteral("elsewhere"));
        QVERIFY(sameAccount.connect());
        const QString aliceJid = jidOf(alice);
        const QByteArray offer = QJsonDocument::fromVariant(QVariantMap{{"uniqueID", "{s}"}, {"sender", aliceJid}})
                                     .toJson(QJsonDocument::Compact);
        const gloox::JID to(aliceJid.toStdString());
        sameAccount.send(gloox::Message(gloox::Message::Chat, to, offer.toStdString(), "downloadRequest"));
        sameAccount.send(gloox::Message(gloox::Message::Chat, to, R"({"uniqueId":3})", "downloadConfirmation"));
        QVERIFY(waitCount(a.confirmations, 1));
        QCOMPARE(a.downloadRequests, QList<QVariantMap>());
    }

    // Transfer subjects are dispatched whatever the message type; a body that is not JSON is
    // dropped, and so is a download request that does not name its own sender.
    void incomingDispatch()
    {
        Client a;
        QVERIFY(a.signInAndWait(alice, alicePassword));
        Peer peer(bob, bobPassword, m_server.prosody.clientPort());
        QVERIFY(peer.connect());
        const gloox::JID to(jidOf(alice).toStdString());
        peer.send(gloox::Message(gloox::Message::Headline, to, R"({"n":1})", "progressReport"));
        peer.send(gloox::Message(gloox::Message::Chat, to, "not json", "progressReport"));
        peer.send(gloox::Message(gloox::Message::Normal, to, "[1,2]", "downloadRequest"));
        const QString bobJid = jidOf(bob);
        const auto json = [](const QVariantMap& map) {
            return QJsonDocument::fromVariant(map).toJson(QJsonDocument::Compact).toStdString();
        };
        const QVariantMap file{{"fileName", "a"}, {"totalBytes", 3}};
        const QVariantMap claimsEve{{"uniqueID", "{e}"}, {"sender", jidOf(QStringLiteral("eve@example.com"))},
                                    {"files", QVariantMap{{"a", file}}}};
        peer.send(gloox::Message(gloox::Message::Chat, to, json(claimsEve), "downloadRequest"));
        QVariantMap sentFile = file;
        sentFile["complete"] = true;
        const QVariantMap claimsBob{{"uniqueID", "{b}"}, {"sender", bobJid}, {"type", "projects"}, {"status", "running"},
                                    {"downloadLocation", "/etc"}, {"files", QVariantMap{{"a", sentFile}}}};
        peer.send(gloox::Message(gloox::Message::Chat, to, json(claimsBob), "downloadRequest"));
        peer.send(gloox::Message(gloox::Message::Chat, to, R"({"nouniqueId":1})", "downloadConfirmation"));
        QVERIFY(waitCount(a.confirmations, 1));
        QCOMPARE(a.progressReports.size(), 1);
        QCOMPARE(a.progressReports.first().at(1).toMap(), (QVariantMap{{"n", 1}}));
        QCOMPARE(a.downloadRequests.size(), 1);
        QCOMPARE(a.downloadRequests.first(),
                 (QVariantMap{{"uniqueID", "{b}"}, {"sender", bobJid}, {"status", "pending"},
                              {"files", QVariantMap{{"a", file}}}}));
        QCOMPARE(a.confirmations.first(), (QVariantList{QString(), jidOf(bob), qlonglong(0)}));
    }
};

QTEST_GUILESS_MAIN(tst_XMPPSignalling)
#include "tst_XMPPSignalling.moc"
