#include "Networking/XMPP/XMPPThreadProxy.h"
#include "XmppRig.h"

#include <QScopeGuard>

#include <algorithm>

#include <gloox/vcard.h>
#include <gloox/vcardhandler.h>
#include <gloox/vcardmanager.h>

using namespace xmpprig;

namespace {
const bool privateTrustStore = PrivateTrustStore::enter();

const QString carol = QStringLiteral("carol@example.com");
const QString carolPassword = QStringLiteral("tok-carol-0b9e44");
// An account that never stored a profile.
const QString dan = QStringLiteral("dan@elsewhere.net");
// An address with an apostrophe: its account name escapes it.
const QString oHaraJid = QStringLiteral("o\\27hara\\40example.com@halvoren.com");

// Stores a profile on the server the way any client does, as its owner.
class ProfileOwner : public gloox::ConnectionListener, public gloox::VCardHandler {
public:
    ProfileOwner(const QString& userId, const QString& password, int port)
        : m_client(gloox::JID(jidOf(userId).toStdString() + "/profile"), password.toStdString())
        , m_vcards(&m_client)
    {
        m_client.registerConnectionListener(this);
        m_client.setConnectionImpl(new gloox::ConnectionTCPClient(&m_client, m_client.logInstance(), "127.0.0.1", port));
    }

    bool store(gloox::VCard* card)
    {
        if (!m_client.connect(false) || !pumpUntil([this] { return m_connected; }))
            return false;
        m_vcards.storeVCard(card, this);
        const bool stored = pumpUntil([this] { return m_stored; });
        m_client.disconnect();
        return stored;
    }

    void onConnect() override { m_connected = true; }
    void onDisconnect(gloox::ConnectionError) override { m_disconnected = true; }
    bool onTLSConnect(const gloox::CertInfo&) override { return true; }
    void handleVCard(const gloox::JID&, const gloox::VCard*) override {}
    void handleVCardResult(VCardContext context, const gloox::JID&, gloox::StanzaError error) override
    {
        m_stored = context == StoreVCard && error == gloox::StanzaErrorUndefined;
    }

private:
    bool pumpUntil(const std::function<bool()>& done)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && !m_disconnected && timer.elapsed() < waitMs)
            m_client.recv(20);
        return done();
    }

    gloox::Client m_client;
    gloox::VCardManager m_vcards;
    bool m_connected = false;
    bool m_disconnected = false;
    bool m_stored = false;
};

// The answers of the /users resource that one client gave, in the test's thread; refusals
// (conflict set) of either kind apart.
struct UsersAnswers : QObject {
    QList<QPair<int, QVariantMap>> answers;
    QList<QPair<int, QVariantMap>> single;
    QList<QPair<int, QVariantMap>> refused;

    explicit UsersAnswers(XMPP* xmpp)
    {
        connect(xmpp, &XMPP::getUsersReady, this, [this](int id, const QVariantMap& body, bool conflict) {
            (conflict ? refused : answers).append({id, body});
        });
        connect(xmpp, &XMPP::getUserReady, this, [this](int id, const QVariantMap& body, bool conflict) {
            (conflict ? refused : single).append({id, body});
        });
    }

    bool waitFor(int count, int timeoutMs = waitMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (answers.size() < count && timer.elapsed() < timeoutMs)
            QTest::qWait(20);
        return answers.size() >= count;
    }
};

QVariantMap users(const QVariantMap& answer)
{
    return answer.value("users").toMap();
}

QVariantMap aliceRow()
{
    return {{"birthday", "1990-04-01"},
            {"userCountry", "United Kingdom"},
            {"firstName", "Alice"},
            {"jabberid", jidOf(alice)},
            {"lastName", "Archer"},
            {"userCity", "Leeds"},
            {"nickName", QString::fromUtf8("Ali <b>&amp;</b>")},
            {"organization", "Morvanta"},
            {"phoneNumber", QVariantMap()},
            {"timeZone", ""},
            {"website", ""},
            {"userState", ""},
            {"emailAddress", QVariantMap{{"alice@example.com", QVariantMap{{"alice@example.com", "alice@example.com"}, {"type", 1}}}}}};
}
} // namespace

class tst_XMPPDirectory : public QObject {
    Q_OBJECT
private:
    Server m_server;
    Server m_noDirectory; // a server without the directory's search service
    mtfixture::StandInEngine m_engine;

    // Searches until the directory lists someone, so that the service's form is known after it.
    static QVariantMap searchOnceTheFormIsKnown(Client& client, UsersAnswers& recorder, const QueryItems& query)
    {
        QElapsedTimer timer;
        timer.start();
        int id = 100;
        while (timer.elapsed() < waitMs) {
            const int before = recorder.answers.size();
            client.call([id, query](XMPP* x) { x->getUsers(id, query, {}, {}); });
            if (!recorder.waitFor(before + 1))
                return {};
            if (!users(recorder.answers.last().second).isEmpty())
                return recorder.answers.last().second;
            ++id;
            QTest::qWait(100);
        }
        return {};
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(privateTrustStore, "needs root: a private mount namespace for the test CA");
        m_noDirectory.withDirectory = false;
        QVERIFY(m_noDirectory.start());
        QVERIFY(startWithAccounts(m_server, {&m_noDirectory}));
        QVERIFY(m_noDirectory.prosody.registerUser(QStringLiteral("carol\\40example.com"), carolPassword));
        QVERIFY(m_server.prosody.registerUser(QStringLiteral("carol\\40example.com"), carolPassword));
        QVERIFY(m_server.prosody.registerUser(QStringLiteral("dan\\40elsewhere.net"), QStringLiteral("tok-dan-77c1")));
        QVERIFY(m_server.prosody.registerUser(QStringLiteral("o\\27hara\\40example.com"), QStringLiteral("tok-oh-5a02")));
        QVERIFY(makeEngine(m_engine, m_server.prosody.clientPort(), m_server.prosody.httpsPort()));

        auto* card = new gloox::VCard();
        card->setName("Archer", "Alice");
        card->setNickname("Ali <b>&amp;</b>");
        card->setBday("1990-04-01");
        card->addEmail("alice@example.com", gloox::VCard::AddrTypeHome);
        card->addAddress("", "", "", "Leeds", "", "", "United Kingdom", gloox::VCard::AddrTypeHome);
        card->setOrganization("Morvanta", gloox::StringList());
        QVERIFY(ProfileOwner(alice, alicePassword, m_server.prosody.clientPort()).store(card));
        card = new gloox::VCard();
        card->setName("Xavier", "Bob");
        QVERIFY(ProfileOwner(bob, bobPassword, m_server.prosody.clientPort()).store(card));
        // carol has no profile at all.
    }

    // A row of the directory becomes the page's user: the search answer's names, "website"
    // (not "url") and the address as its own key.
    void searchFieldMap_data()
    {
        QTest::addColumn<QVariantMap>("row");
        QTest::addColumn<QVariantMap>("user");
        const QVariantMap fixed{{"phoneNumber", QVariantMap()}, {"timeZone", ""}, {"website", ""}, {"userState", ""}};
        QVariantMap all = fixed;
        all.insert({{"birthday", "b"}, {"userCountry", "c"}, {"firstName", "f"}, {"jabberid", "j@x"}, {"lastName", "l"},
                    {"userCity", "y"}, {"nickName", "n"}, {"organization", "o"},
                    {"emailAddress", QVariantMap{{"e@x", QVariantMap{{"e@x", "e@x"}, {"type", 1}}}}}});
        QTest::newRow("every field")
            << QVariantMap{{"bday", "b"}, {"ctry", "c"}, {"first", "f"}, {"jid", "j@x"}, {"last", "l"},
                           {"locality", "y"}, {"nick", "n"}, {"orgname", "o"}, {"email", "e@x"}, {"url", "u"}}
            << all;
        QVariantMap missing = fixed;
        for (const char* key : {"birthday", "userCountry", "firstName", "lastName", "userCity", "nickName", "organization"})
            missing.insert(key, QVariant());
        missing.insert("jabberid", "j@x");
        QTest::newRow("missing fields are null, empty address left out") << QVariantMap{{"jid", "j@x"}, {"email", ""}} << missing;
    }
    void searchFieldMap()
    {
        QFETCH(QVariantMap, row);
        QFETCH(QVariantMap, user);
        QMap<QString, QString> fields;
        for (auto it = row.cbegin(); it != row.cend(); ++it)
            fields.insert(it.key(), it.value().toString());
        const QVariantMap mapped = XMPP::searchFieldMap(fields);
        QCOMPARE(mapped, user);
        for (auto it = user.cbegin(); it != user.cend(); ++it)
            QCOMPARE(mapped.value(it.key()).isNull(), it.value().isNull());
    }

    // Never signed in (no link, no form of the service): a search is refused at once, and the
    // list of users without a query, which needs no server, is answered at once.
    void answeredAtOnceBeforeTheSignIn()
    {
        Client client;
        UsersAnswers recorder(client.xmpp);
        client.call([](XMPP* x) {
            x->getUsers(1, QueryItems{{"search", "alice"}, {"Name", "1"}}, {}, {});
            x->getUsers(2, QueryItems(), {}, {});
        });
        QVERIFY(recorder.waitFor(1));
        QVERIFY(waitUntil([&] { return recorder.refused.size() >= 1; }, 2000));
        QCOMPARE(recorder.refused.at(0).first, 1);
        QCOMPARE(users(recorder.refused.at(0).second), QVariantMap());
        QCOMPARE(recorder.answers.at(0).first, 2);
        QCOMPARE(recorder.answers.at(0).second, (QVariantMap{{"users", QVariantMap()}}));
    }

    // The fields of the query that the service offers are sent, percent-decoded; the page's
    // "depth" is not (the service refuses a field it does not offer, which would leave the
    // request unanswered).
    void search_data()
    {
        QTest::addColumn<QueryItems>("query");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("name") << QueryItems{{"search", "archer"}, {"Name", "1"}, {"depth", "1"}} << QStringList{jidOf(alice)};
        QTest::newRow("name is not the user name")
            << QueryItems{{"search", "archer"}, {"Username", "1"}, {"depth", "1"}} << QStringList();
        QTest::newRow("user name, encoded at sign")
            << QueryItems{{"search", "bob%40example"}, {"Username", "1"}, {"depth", "1"}} << QStringList{jidOf(bob)};
        QTest::newRow("user name with an apostrophe")
            << QueryItems{{"search", "o%27hara@example"}, {"Username", "1"}} << QStringList{oHaraJid};
        QTest::newRow("everyone, also without a profile")
            << QueryItems{{"search", "example.com"}, {"Username", "1"}}
            << QStringList{jidOf(alice), jidOf(bob), jidOf(carol), oHaraJid};
        QTest::newRow("nobody") << QueryItems{{"search", "nobody-here"}, {"Name", "1"}, {"Email", "1"}} << QStringList();
        QTest::newRow("no field the service knows") << QueryItems{{"depth", "1"}, {"q", "alice"}} << QStringList();
    }
    void search()
    {
        QFETCH(QueryItems, query);
        QFETCH(QStringList, found);
        Client client;
        UsersAnswers recorder(client.xmpp);
        QVERIFY(client.signInAndWait(carol, carolPassword));
        const QVariantMap first = searchOnceTheFormIsKnown(client, recorder, QueryItems{{"search", "alice"}, {"Name", "1"}});
        QCOMPARE(users(first).keys(), QStringList{jidOf(alice)});
        QCOMPARE(users(first).value(jidOf(alice)).toMap(), aliceRow());

        const int before = recorder.answers.size();
        client.call([query](XMPP* x) { x->getUsers(7, query, {}, {}); });
        QVERIFY(recorder.waitFor(before + 1));
        QCOMPARE(recorder.answers.last().first, 7);
        QCOMPARE(users(recorder.answers.last().second).keys(), found);
    }

    // A profile asked for is answered when its vCard arrives and listed from then on; the
    // shell's name lookup reads it in its own thread.
    void usersResource()
    {
        Client client;
        UsersAnswers recorder(client.xmpp);
        QVERIFY(client.signInAndWait(carol, carolPassword));
        const QString aliceJid = jidOf(alice);
        QString asPage = aliceJid;
        asPage.replace("\\", "%5C");
        client.call([asPage](XMPP* x) {
            x->getUsers(1, {}, {}, {});
            x->getUser(2, {}, {asPage}, {});
            x->getUser(3, {}, {XMPP_DOMAIN}, {});
        });
        QVERIFY(recorder.waitFor(1));
        QCOMPARE(recorder.answers.first().second, (QVariantMap{{"users", QVariantMap()}}));
        QVERIFY(waitUntil([&] { return recorder.single.size() >= 2; }));
        QCOMPARE(recorder.single.at(0), qMakePair(3, QVariantMap{{"users/" + XMPP_DOMAIN, QVariantMap()}}));
        QCOMPARE(recorder.single.at(1).first, 2);
        const QVariantMap user = recorder.single.at(1).second.value("users/" + aliceJid).toMap();
        QCOMPARE(user.value("firstName").toString(), QStringLiteral("Alice"));
        QCOMPARE(user.value("lastName").toString(), QStringLiteral("Archer"));
        QCOMPARE(user.value("nickName").toString(), QStringLiteral("Ali <b>&amp;</b>"));
        QCOMPARE(user.value("jabberid").toString(), aliceJid);

        client.call([](XMPP* x) { x->getUsers(4, {}, {}, {}); });
        QVERIFY(recorder.waitFor(2));
        QCOMPARE(users(recorder.answers.last().second).keys(), QStringList{aliceJid});
        QCOMPARE(users(recorder.answers.last().second).value(aliceJid).toMap(), user);

        // The server has no profile of dan: he is answered all the same, named by his user id.
        const QString danJid = jidOf(dan);
        client.call([danJid](XMPP* x) { x->getUser(5, {}, {danJid}, {}); });
        QVERIFY2(waitUntil([&] { return recorder.single.size() >= 3; }), "a user without a profile was never answered");
        QCOMPARE(recorder.single.at(2).first, 5);
        const QVariantMap nobody = recorder.single.at(2).second.value("users/" + danJid).toMap();
        QCOMPARE(nobody.value("nickName").toString(), dan);
        QCOMPARE(nobody.value("jabberid").toString(), danJid);

        // An id that is no person's address has no profile to wait for: answered at once.
        const QString twoAts = "a@b@" + XMPP_DOMAIN;
        client.call([twoAts](XMPP* x) { x->getUser(6, {}, {twoAts}, {}); });
        QVERIFY2(waitUntil([&] { return recorder.single.size() >= 4; }, 5000), "no person's id was never answered");
        QCOMPARE(recorder.single.at(3), qMakePair(6, QVariantMap{{"users/" + twoAts, QVariantMap()}}));

        XMPPThreadProxy proxy(client.xmpp);
        QString nick, first = "kept", last = "kept";
        proxy.userNames(aliceJid, nick, first, last);
        QCOMPARE((QStringList{nick, first, last}), (QStringList{"Ali <b>&amp;</b>", "Alice", "Archer"}));
        first = last = "kept";
        proxy.userNames("nobody@halvoren.com", nick, first, last);
        QCOMPARE((QStringList{nick, first, last}), (QStringList{"nobody@halvoren.com", "kept", "kept"}));
    }

    // The page asks for the signed-in user's own profile as for anyone's (the add form looks every
    // typed address up): it is answered, and the signed-in user's profile signal comes as well.
    void ownProfileIsAnsweredToo_data()
    {
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("firstName");
        QTest::addColumn<QString>("nickName");
        QTest::newRow("with a profile") << alice << alicePassword << QStringLiteral("Alice") << QStringLiteral("Ali <b>&amp;</b>");
        QTest::newRow("without a profile") << carol << carolPassword << QString() << carol;
    }
    void ownProfileIsAnsweredToo()
    {
        QFETCH(QString, userId);
        QFETCH(QString, password);
        QFETCH(QString, firstName);
        QFETCH(QString, nickName);
        Client client;
        UsersAnswers recorder(client.xmpp);
        int ownProfiles = 0;
        connect(client.xmpp, &XMPP::loggedInUserVCardReady, &recorder, [&ownProfiles](const VCardPtr&) { ++ownProfiles; });
        QVERIFY(client.signInAndWait(userId, password));
        // Signing in fetches the own profile once.
        QVERIFY(waitUntil([&] { return ownProfiles >= 1; }));
        const int before = ownProfiles;

        const QString ownJid = jidOf(userId);
        QString asPage = ownJid;
        asPage.replace("\\", "%5C");
        client.call([asPage](XMPP* x) { x->getUser(9, {}, {asPage}, {}); });
        QVERIFY2(waitUntil([&] { return !recorder.single.isEmpty(); }), "GET /users/<own id> was never answered");
        QCOMPARE(recorder.single.size(), 1);
        QCOMPARE(recorder.single.first().first, 9);
        const QVariantMap own = recorder.single.first().second.value("users/" + ownJid).toMap();
        QCOMPARE(own.value("firstName").toString(), firstName);
        QCOMPARE(own.value("nickName").toString(), nickName);
        QCOMPARE(own.value("jabberid").toString(), ownJid);
        QVERIFY2(waitUntil([&] { return ownProfiles > before; }), "the signed-in user's profile signal did not come");
    }

    // A newer search answers the older one at once, empty and marked as superseded (an empty list
    // alone would say the directory has nobody of that name); the older one's result, which the
    // service sends first, is dropped rather than taken for the newer one's.
    void newerSearchSupersedesTheOlder()
    {
        Client client;
        UsersAnswers recorder(client.xmpp);
        QVERIFY(client.signInAndWait(carol, carolPassword));
        QVERIFY(!searchOnceTheFormIsKnown(client, recorder, QueryItems{{"search", "bob"}, {"Username", "1"}}).isEmpty());
        recorder.answers.clear();

        client.call([](XMPP* x) {
            x->getUsers(21, QueryItems{{"search", "alice"}, {"Username", "1"}}, {}, {});
            x->getUsers(22, QueryItems{{"search", "bob"}, {"Username", "1"}}, {}, {});
        });
        QVERIFY(recorder.waitFor(2));
        QCOMPARE(recorder.answers.at(0).first, 21);
        QCOMPARE(recorder.answers.at(0).second, (QVariantMap{{"users", QVariantMap()}, {"_superseded", true}}));
        QCOMPARE(recorder.answers.at(1).first, 22);
        QCOMPARE(users(recorder.answers.at(1).second).keys(), QStringList{jidOf(bob)});
        QTest::qWait(500);
        QCOMPARE(recorder.answers.size(), 2);
    }

    // A search asked while the service's form is not known (right after a connect, when the
    // form is asked for again) waits for the form and is answered by the directory: never with
    // an empty list for an address the directory has. One that a newer search replaces meanwhile
    // is answered as superseded.
    void searchBeforeTheFormIsKnownWaitsForIt_data()
    {
        QTest::addColumn<QStringList>("asked");
        QTest::newRow("one search") << QStringList{"bob"};
        QTest::newRow("a second search before the form") << QStringList{"alice", "bob"};
    }
    void searchBeforeTheFormIsKnownWaitsForIt()
    {
        QFETCH(QStringList, asked);
        Client client;
        UsersAnswers recorder(client.xmpp);
        QVERIFY(client.signInAndWait(carol, carolPassword));
        QVERIFY(!searchOnceTheFormIsKnown(client, recorder, QueryItems{{"search", "bob"}, {"Username", "1"}}).isEmpty());
        recorder.answers.clear();

        // The form is asked for anew (as on a connect): the searches come before it is known.
        client.call([asked](XMPP* x) {
            x->fetchSearchFields();
            int id = 50;
            for (const QString& name : asked)
                x->getUsers(id++, QueryItems{{"search", name + "%40example.com"}, {"Username", "1"}}, {}, {});
        });
        QVERIFY2(recorder.waitFor(asked.size()), "a search that waited for the form was never answered");
        for (int i = 0; i < asked.size(); ++i) {
            const QVariantMap answer = recorder.answers.at(i).second;
            QCOMPARE(recorder.answers.at(i).first, 50 + i);
            if (i + 1 < asked.size()) {
                QCOMPARE(answer, (QVariantMap{{"users", QVariantMap()}, {"_superseded", true}}));
                continue;
            }
            QCOMPARE(users(answer).keys(), QStringList{jidOf(asked.at(i) + "@example.com")});
            QVERIFY(!answer.contains("_superseded"));
        }
        QTest::qWait(500);
        QCOMPARE(recorder.answers.size(), asked.size());
        QVERIFY(recorder.refused.isEmpty());
    }

    // Without the directory's service the form never comes: the search that waits for it is
    // refused with the reason, never answered as if nobody had the address.
    void searchWaitingForAFormThatFailedIsRefused()
    {
        const auto back = qScopeGuard([this] {
            QVERIFY(makeEngine(m_engine, m_server.prosody.clientPort(), m_server.prosody.httpsPort()));
        });
        QVERIFY(makeEngine(m_engine, m_noDirectory.prosody.clientPort(), m_noDirectory.prosody.httpsPort()));
        Client client;
        UsersAnswers recorder(client.xmpp);
        QVERIFY(client.signInAndWait(carol, carolPassword));
        client.call([](XMPP* x) {
            x->fetchSearchFields();
            x->getUsers(61, QueryItems{{"search", "bob%40example.com"}, {"Username", "1"}}, {}, {});
        });
        QVERIFY2(waitUntil([&] { return !recorder.refused.isEmpty(); }, 10000),
                 "the search that waited for a form that failed was not refused");
        QCOMPARE(recorder.refused.first().first, 61);
        const QString message = recorder.refused.first().second.value("_error").toMap().value("message").toString();
        QVERIFY2(message.contains("directory"), qPrintable(message));
        QVERIFY(recorder.answers.isEmpty());
    }

    // A profile and a search need the server. One that waits when the link goes (the server
    // hung, then died) is refused then; one asked without a link is refused at once: an error
    // answer, never none.
    void refusedWithoutALink()
    {
        Client client;
        UsersAnswers recorder(client.xmpp);
        QVERIFY(client.signInAndWait(carol, carolPassword));
        QVERIFY(!searchOnceTheFormIsKnown(client, recorder, QueryItems{{"search", "bob"}, {"Username", "1"}}).isEmpty());
        const int answered = recorder.answers.size();
        const QString aliceJid = jidOf(alice);
        const QString bobJid = jidOf(bob);

        QVERIFY2(m_server.prosody.pause(), qPrintable(m_server.prosody.errorString()));
        // The server runs again for whatever comes next, however this ends.
        const auto restart = qScopeGuard([this] {
            m_server.prosody.stop(false);
            m_server.prosody.start();
        });
        client.call([aliceJid](XMPP* x) {
            x->getUser(31, {}, {aliceJid}, {});
            x->getUsers(32, QueryItems{{"search", "alice"}, {"Username", "1"}}, {}, {});
        });
        QTest::qWait(500);
        QCOMPARE(recorder.refused.size(), 0);
        QVERIFY2(recorder.single.isEmpty() && recorder.answers.size() == answered, "the frozen server answered");
        const int reports = client.online.size();
        m_server.prosody.stop(false);
        QVERIFY(client.waitReport(reports));
        QVERIFY(!client.online.last().online);
        QVERIFY2(waitUntil([&] { return recorder.refused.size() >= 2; }, 2000),
                 "what waited for the server was not answered when the link went");

        QElapsedTimer asked;
        asked.start();
        client.call([bobJid](XMPP* x) {
            x->getUser(33, {}, {bobJid}, {});
            x->getUsers(34, QueryItems{{"search", "bob"}, {"Username", "1"}}, {}, {});
        });
        QVERIFY2(waitUntil([&] { return recorder.refused.size() >= 4; }, 10000), "asked without a link: no answer");
        QVERIFY2(asked.elapsed() < 2000, qPrintable(QString::number(asked.elapsed())));

        QList<int> ids;
        for (const auto& answer : recorder.refused) {
            ids << answer.first;
            const QString message = answer.second.value("_error").toMap().value("message").toString();
            QVERIFY2(message.contains("messaging server"), qPrintable(message));
        }
        std::sort(ids.begin(), ids.end());
        QCOMPARE(ids, (QList<int>{31, 32, 33, 34}));
        for (const auto& answer : recorder.refused) {
            QVariantMap body = answer.second;
            body.remove("_error");
            if (answer.first == 31)
                QCOMPARE(body, (QVariantMap{{"users/" + aliceJid, QVariantMap()}}));
            else if (answer.first == 33)
                QCOMPARE(body, (QVariantMap{{"users/" + bobJid, QVariantMap()}}));
            else
                QCOMPARE(body, (QVariantMap{{"users", QVariantMap()}}));
        }
        QCOMPARE(recorder.answers.size(), answered);
        QCOMPARE(recorder.single.size(), 0);
    }
};

QTEST_GUILESS_MAIN(tst_XMPPDirectory)
#include "tst_XMPPDirectory.moc"
