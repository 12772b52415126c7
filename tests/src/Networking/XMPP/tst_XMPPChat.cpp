/*
 * Runs the real messaging client against a local prosody and checks what it answers, pushes,
 * notifies and keeps in its history files. initTestCase() starts the one server and engine that
 * all tests share and puts alice and bob into each other's rosters. The tests reuse these
 * accounts, so histories grow from test to test and comparisons look at the last texts or at
 * differences. Requests run queued in the client's thread, and their answers are found by request
 * number in a ChatWatch. Leaving a scope stops its clients, and a new client for the same user
 * then stands for a restart of the program.
 */
#include "XmppRig.h"

#include "Xhr/People/ChatHistory.h"
#include "Networking/XMPP/JabberID.h"
#include "utils/PathUtils.h"

#include <gloox/delayeddelivery.h>

using namespace xmpprig;

namespace {
// Entered while static objects are initialised, before main() and so before any client thread
// exists. On Linux a new thread takes over the mount namespace of the thread that starts it, so
// the clients' threads see the test CA too. The result is checked in initTestCase(), where a
// failure can be reported.
const bool privateTrustStore = PrivateTrustStore::enter();

const QString carol = QStringLiteral("carol@example.com");
const QString carolPassword = QStringLiteral("tok-carol-5e21");
// The apostrophe makes today's id differ from the old form: o\27hara\40example.com against
// o'hara\40example.com.
const QString ohara = QStringLiteral("o'hara@example.com");
const QString oharaPassword = QStringLiteral("tok-ohara-9b17");

QString lowered(const QString& jid)
{
    // This is the full normalisation and not only lower case; histories are listed under ids of
    // this form.
    return normalizedJabberID(jid);
}

// What one client reported about chat, received in the test's thread.
class ChatWatch : public QObject {
public:
    QList<QVariantMap> pushes;
    QList<QVariantList> notified;
    QList<QVariantList> answers; // id, body, conflict
    QList<QVariantMap> contactPushes;

    // The watch lives in the test's thread and the client in its own, so signals arrive queued.
    // The lists change only while the test's thread handles events, as in waitUntil(), and need no
    // lock. Create the watch before signing in, or the first pushes are missed.
    explicit ChatWatch(XMPP* xmpp)
    {
        connect(xmpp, &XMPP::messagesPush, this, [this](const QVariantMap& push) { pushes << push; });
        connect(xmpp, &XMPP::notifyMessage, this,
                [this](const QString& from, const QString& text) { notified << QVariantList{from, text}; });
        // Answers to posts and to listings go into one list, so a number should be used once per
        // watch, whatever the kind of request.
        connect(xmpp, &XMPP::postMessagesReady, this, [this](int id, const QVariantMap& body, bool conflict) {
            answers << QVariantList{id, body, conflict};
        });
        connect(xmpp, &XMPP::getMessagesReady, this, [this](int id, const QVariantMap& body, bool conflict) {
            answers << QVariantList{id, body, conflict};
        });
        connect(xmpp, &XMPP::contactsPush, this, [this](const QVariantMap& push) { contactPushes << push; });
    }

    // The pushes of single new messages from one sender, in order.
    QList<QVariantMap> messagesFrom(const QString& jid) const
    {
        QList<QVariantMap> items;
        for (const QVariantMap& push : pushes) {
            // A push about somebody else has no such key and gives an empty map, so it adds
            // nothing. The "_" entry holds data about the push and is no message.
            QVariantMap entries = push.value("messages/" + jid).toMap();
            entries.remove("_");
            for (const QVariant& item : entries)
                items << item.toMap();
        }
        return items;
    }

    QVariantMap answer(int id) const
    {
        // An empty map means that no answer has come yet, and the waits in the tests depend on
        // this. If a number was used twice, the first answer is returned.
        for (const QVariantList& entry : answers) {
            if (entry.at(0).toInt() == id)
                return entry.at(1).toMap();
        }
        return {};
    }

    // An answer that the page takes as an error.
    bool failed(int id) const
    {
        // Also false while there is no answer, so wait for answer() before relying on it.
        for (const QVariantList& entry : answers) {
            if (entry.at(0).toInt() == id)
                return entry.at(2).toBool();
        }
        return false;
    }
};

QVariantMap pageBody(const QString& to, const QString& text)
{
    // "@1" is a placeholder id for the new item; the client's answer names it under "replaces",
    // next to the id that it assigned.
    return {{"messages/" + to, QVariantMap{{"@1", QVariantMap{{"text", text}}}}}};
}

// The texts of a history listing, oldest first.
QStringList texts(QVariantMap history)
{
    history.remove("_");
    QMap<QPair<qint64, int>, QString> ordered;
    for (auto it = history.cbegin(); it != history.cend(); ++it) {
        // Item ids are milliseconds, a dash and a counter. They are compared as numbers, because
        // as text 5-10 would come before 5-2.
        const QStringList parts = it.key().split('-');
        ordered.insert({parts.at(0).toLongLong(), parts.at(1).toInt()}, it.value().toMap().value("text").toString());
    }
    return ordered.values();
}

} // namespace

// Chat of the messaging client against prosody: texts both ways, the history files read back
// after a restart (also one whose last record was torn), senders outside the roster, and delay
// stamps.
class tst_XMPPChat : public QObject {
    Q_OBJECT
private:
    Server m_server;
    mtfixture::StandInEngine m_engine;

    QString historyFile(const QString& owner, const QString& contact) const
    {
        // The folder belongs to the user who keeps the history and the file to the other person,
        // so swapping the arguments gives the other side's copy of the same chat.
        return m_engine.data->path() + "/history/" + sanitizeFileName(jidOf(owner)) + "/" + ChatHistory::fileNameFor(jidOf(contact));
    }

    QString historyDir(const QString& ownJid) const
    {
        // Takes a Jabber ID and not a user id, so that the folder of an old-form id can be asked
        // for as well.
        return historyDirPath(m_engine.data->path(), ownJid);
    }

    QVariantMap getMessages(Client& client, ChatWatch& watch, int id)
    {
        client.call([id](XMPP* x) { x->getMessages(id, {}, {}, {}); });
        // An answer already received under this number would end the wait at once, so callers pass
        // a fresh one. A time-out returns an empty map, which makes the caller's comparison fail.
        if (!waitUntil([&] { return !watch.answer(id).isEmpty(); }))
            return {};
        return watch.answer(id);
    }

    // A client signed in, whose roster (and so its histories) has arrived.
    bool signIn(Client& client, ChatWatch& watch, const QString& user, const QString& password)
    {
        // Being online is not enough: a listing asked for before the first message push could lack
        // the histories.
        return client.signInAndWait(user, password) && waitUntil([&] { return !watch.pushes.isEmpty(); });
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(privateTrustStore, "needs root: a private mount namespace for the test CA");
        // This comes before makeEngine(), because the server's ports are passed to the engine and
        // its CA has to be trusted before a client connects.
        QVERIFY(startWithAccounts(m_server));
        // The account is registered under the user part, so the at sign of the user id is written
        // as \40, as escapedUserPart() does for the others.
        QVERIFY(m_server.prosody.registerUser(QStringLiteral("carol\\40example.com"), carolPassword));
        QVERIFY(m_server.prosody.registerUser(escapedUserPart(ohara), oharaPassword));
        QVERIFY(makeEngine(m_engine, m_server.prosody.clientPort(), m_server.prosody.httpsPort()));

        // alice and bob have each other in their rosters.
        Client a;
        ChatWatch watch(a.xmpp);
        QVERIFY(a.signInAndWait(alice, alicePassword));
        // Nothing in this test answers a subscription request for bob, so his client has to be
        // online while alice adds him.
        Client b;
        QVERIFY(b.signInAndWait(bob, bobPassword));
        const QString bobJid = jidOf(bob);
        a.call([bobJid](XMPP* x) {
            x->postContact(1, {}, {}, QVariantMap{{"contacts", QVariantMap{{"contacts/t", QVariantMap{{"contactId", bobJid}}}}}});
        });
        // Contact pushes can show states on the way, so the wait is for the finished subscription
        // in the latest push and not for the first push.
        QVERIFY(waitUntil([&] {
            return !watch.contactPushes.isEmpty()
                && watch.contactPushes.last().value("contacts").toMap().value(bobJid).toMap().value("subscriptionFrom").toBool();
        }));
    }

    // Texts both ways; each side keeps them in the other's history file, and a new client of
    // the same user reads them back.
    void chatBothWaysAndReadBack()
    {
        const QString aliceJid = jidOf(alice);
        const QString bobJid = jidOf(bob);
        // Umlauts, markup, an entity and a path-like part must all arrive unchanged, neither
        // escaped nor interpreted on the way.
        const QString first = QString::fromUtf8("Grüße <b>&amp;</b> ../../x");
        const QString reply = QStringLiteral("<script>alert(1)</script>");
        {
            Client a;
            Client b;
            ChatWatch aWatch(a.xmpp);
            ChatWatch bWatch(b.xmpp);
            QVERIFY(signIn(a, aWatch, alice, alicePassword));
            QVERIFY(signIn(b, bWatch, bob, bobPassword));
            // Counted first, so that the check further down is about growth and holds whatever the
            // history contained before.
            const int bobHad = texts(getMessages(b, bWatch, 50).value("messages").toMap().value(aliceJid).toMap()).size();

            const qint64 before = QDateTime::currentMSecsSinceEpoch();
            a.call([bobJid, first](XMPP* x) { x->postMessages(7, {}, {bobJid}, pageBody(bobJid, first)); });
            QVERIFY(waitUntil([&] { return !aWatch.answer(7).isEmpty(); }));
            const QVariantMap posted = aWatch.answer(7).value("messages/" + bobJid).toMap();
            QCOMPARE(posted.value("_").toMap(), (QVariantMap{{"partial", true}}));
            // The "_" entry and the one item that was posted.
            QCOMPARE(posted.size(), 2);
            // Map keys are sorted, and the item's id can stand on either side of "_", so both ends
            // are looked at.
            const QString id = posted.firstKey() == "_" ? posted.lastKey() : posted.firstKey();
            const QVariantMap item = posted.value(id).toMap();
            QCOMPARE(item.value("text").toString(), first);
            QCOMPARE(item.value("isIncoming").toBool(), false);
            QCOMPARE(item.value("_").toMap(), (QVariantMap{{"replaces", "@1"}}));
            QCOMPARE(item.value("objectName").toString(), QString());
            const qint64 stamp = item.value("timestamp").toLongLong();
            QVERIFY(stamp >= before && stamp <= QDateTime::currentMSecsSinceEpoch());
            // The id is built from the item's own time: a text stamped 1500000000000 gets the id
            // 1500000000000-1.
            QCOMPARE(id, QStringLiteral("%1-1").arg(stamp));

            // The push is checked right after this wait, so it has to be reported no later than
            // the notification.
            QVERIFY(waitUntil([&] { return !bWatch.notified.isEmpty(); }));
            QCOMPARE(bWatch.notified.first(), (QVariantList{aliceJid, first}));
            QCOMPARE(bWatch.messagesFrom(aliceJid).size(), 1);
            QCOMPARE(bWatch.messagesFrom(aliceJid).first().value("text").toString(), first);
            QCOMPARE(bWatch.messagesFrom(aliceJid).first().value("isIncoming").toBool(), true);

            b.call([aliceJid, reply](XMPP* x) { x->postMessages(8, {}, {aliceJid}, pageBody(aliceJid, reply)); });
            QVERIFY(waitUntil([&] { return !aWatch.notified.isEmpty(); }));
            QCOMPARE(aWatch.notified.first(), (QVariantList{bobJid, reply}));

            const QVariantMap listing = getMessages(a, aWatch, 9).value("messages").toMap();
            QCOMPARE(listing.value("_").toMap(), (QVariantMap{{"partial", true}}));
            // Only the last two are compared, since older texts may stand before them.
            QCOMPARE(texts(listing.value(bobJid).toMap()).mid(texts(listing.value(bobJid).toMap()).size() - 2),
                     (QStringList{first, reply}));
            // One text received and one sent: bob's copy holds both directions.
            QCOMPARE(texts(getMessages(b, bWatch, 51).value("messages").toMap().value(aliceJid).toMap()).size(), bobHad + 2);
        }
        QVERIFY(QFile::exists(historyFile(alice, bob)));
        QVERIFY(QFile::exists(historyFile(bob, alice)));

        // Both clients are gone by now and this one starts with nothing in memory, so the texts it
        // lists must have been stored.
        Client again;
        ChatWatch watch(again.xmpp);
        QVERIFY(signIn(again, watch, alice, alicePassword));
        const QStringList read = texts(getMessages(again, watch, 10).value("messages").toMap().value(bobJid).toMap());
        QCOMPARE(read.mid(read.size() - 2), (QStringList{first, reply}));
    }

    // The program stopped in the middle of a record: the complete ones are read, the next text
    // goes after them, and the file reads whole after the next restart.
    void tornHistoryFileAfterARestart()
    {
        const QString bobJid = jidOf(bob);
        QStringList complete;
        {
            Client a;
            ChatWatch watch(a.xmpp);
            QVERIFY(signIn(a, watch, alice, alicePassword));
            // Both posts run in one queued call and in this order, so the answer to the second
            // means that both are done, and "torn" is the last record of the file.
            a.call([bobJid](XMPP* x) {
                x->postMessages(1, {}, {bobJid}, pageBody(bobJid, "kept"));
                x->postMessages(2, {}, {bobJid}, pageBody(bobJid, "torn"));
            });
            QVERIFY(waitUntil([&] { return !watch.answer(2).isEmpty(); }));
            complete = texts(getMessages(a, watch, 3).value("messages").toMap().value(bobJid).toMap());
        }
        // The cut below hits the end of the file, so the text that is to be lost has to be the
        // last one.
        QCOMPARE(complete.last(), QStringLiteral("torn"));
        complete.removeLast();
        QFile file(historyFile(alice, bob));
        // The first client has been stopped at the end of its scope, so nothing writes to the file
        // here. Seven bytes less leave the last record incomplete and the earlier ones whole.
        QVERIFY(file.resize(file.size() - 7));
        {
            Client a;
            ChatWatch watch(a.xmpp);
            QVERIFY(signIn(a, watch, alice, alicePassword));
            QCOMPARE(texts(getMessages(a, watch, 4).value("messages").toMap().value(bobJid).toMap()), complete);
            // Writing after the damage is the harder part: the new record must not run into the
            // remains of the torn one.
            a.call([bobJid](XMPP* x) { x->postMessages(5, {}, {bobJid}, pageBody(bobJid, "after")); });
            QVERIFY(waitUntil([&] { return !watch.answer(5).isEmpty(); }));
        }
        Client a;
        ChatWatch watch(a.xmpp);
        QVERIFY(signIn(a, watch, alice, alicePassword));
        // A third client reads what the second wrote: the torn text stays lost, and "after"
        // follows directly on the complete ones.
        QCOMPARE(texts(getMessages(a, watch, 6).value("messages").toMap().value(bobJid).toMap()), complete + QStringList{"after"});
    }

    // A sender outside the roster becomes a contact in group "Unknown"; a message without a
    // text (a chat state) is no message.
    void senderOutsideTheRoster()
    {
        Client a;
        ChatWatch watch(a.xmpp);
        QVERIFY(signIn(a, watch, alice, alicePassword));
        // Written on gloox directly, to send a chat message with an empty text. Carol is not in
        // alice's roster.
        Peer stranger(carol, carolPassword, m_server.prosody.clientPort());
        QVERIFY(stranger.connect());
        const gloox::JID to(jidOf(alice).toStdString());
        // The empty message goes first: if it were taken for a text, it would already be counted
        // when the real one arrives.
        stranger.send(gloox::Message(gloox::Message::Chat, to, ""));
        stranger.send(gloox::Message(gloox::Message::Chat, to, "hello from carol"));
        const QString carolJid = jidOf(carol);
        QVERIFY(waitUntil([&] { return !watch.messagesFrom(carolJid).isEmpty(); }));
        // Gives a wrong second push time to arrive before the count is checked.
        QTest::qWait(300);
        QCOMPARE(watch.messagesFrom(carolJid).size(), 1);
        // The whole list is compared, so a notification for the empty message would fail here too.
        QCOMPARE(watch.notified, (QList<QVariantList>{{carolJid, "hello from carol"}}));
        // The contact is pushed separately from the message and may come later, so it gets a wait
        // of its own.
        QVERIFY(waitUntil([&] {
            return !watch.contactPushes.isEmpty()
                && watch.contactPushes.last().value("contacts").toMap().contains(carolJid);
        }));
        QCOMPARE(watch.contactPushes.last().value("contacts").toMap().value(carolJid).toMap().value("groups").toStringList(),
                 QStringList{"Unknown"});
        QVERIFY(QFile::exists(historyFile(alice, carol)));
    }

    // Delay stamps: converted to UTC; a stamp that is no time becomes the arrival time.
    void delayStamps_data()
    {
        QTest::addColumn<QString>("stamp");
        QTest::addColumn<qint64>("expected"); // -1: the arrival time
        const qint64 t = QDateTime(QDate(2026, 3, 1), QTime(10, 15, 30, 250), Qt::UTC).toMSecsSinceEpoch();
        QTest::newRow("UTC") << "2026-03-01T10:15:30.250Z" << t;
        // 11:15:30.250 at one hour ahead of UTC is 10:15:30.250 UTC, the same moment as the row
        // above.
        QTest::newRow("offset") << "2026-03-01T11:15:30.250+01:00" << t;
        // This form carries no fraction of a second, so the expected time is 250 ms earlier.
        QTest::newRow("legacy form") << "20260301T10:15:30" << t - 250;
        // A stamp without a zone is read as UTC and not as local time; otherwise the result would
        // depend on the machine.
        QTest::newRow("no zone") << "2026-03-01T10:15:30" << t - 250;
        QTest::newRow("no time") << "yesterday" << qint64(-1);
        QTest::newRow("empty") << "" << qint64(-1);
    }
    void delayStamps()
    {
        QFETCH(QString, stamp);
        QFETCH(qint64, expected);
        Client a;
        ChatWatch watch(a.xmpp);
        QVERIFY(signIn(a, watch, alice, alicePassword));
        Peer sender(bob, bobPassword, m_server.prosody.clientPort(), QStringLiteral("stamps"));
        QVERIFY(sender.connect());
        gloox::Message message(gloox::Message::Chat, gloox::JID(jidOf(alice).toStdString()), "stamped " + stamp.toStdString());
        // The message owns the extension and deletes it, so it is not freed here.
        message.addExtension(new gloox::DelayedDelivery(gloox::JID(jidOf(bob).toStdString()), stamp.toStdString()));
        // Taken before sending and again after arrival; a stamp that can't be read must give a
        // time between the two.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        sender.send(message);
        const QString bobJid = jidOf(bob);
        QVERIFY(waitUntil([&] { return !watch.messagesFrom(bobJid).isEmpty(); }));
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        const qint64 time = watch.messagesFrom(bobJid).last().value("timestamp").toLongLong();
        if (expected < 0)
            QVERIFY(time >= before && time <= after);
        else
            QCOMPARE(time, expected);
    }

    // A text too large for one message is refused with its reason: not sent, not kept as sent.
    void textTooLargeForOneMessage_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("refused");
        // The two sizes lie on either side of the limit: 204800 characters pass and 307200 don't.
        // The text built from them is seven characters longer, because of its prefix.
        QTest::newRow("large, fits") << 200 * 1024 << false;
        QTest::newRow("over the limit") << 300 * 1024 << true;
    }
    void textTooLargeForOneMessage()
    {
        QFETCH(int, size);
        QFETCH(bool, refused);
        const QString aliceJid = jidOf(alice);
        const QString bobJid = jidOf(bob);
        // The size in front, such as 204800:, makes the text of each row different, so a copy
        // found in a history belongs to this row.
        const QString text = QStringLiteral("%1:").arg(size) + QString(size, QLatin1Char('x'));
        Client a;
        ChatWatch aWatch(a.xmpp);
        QVERIFY(signIn(a, aWatch, alice, alicePassword));
        // Bob is signed in for both rows, so a text that was sent in spite of the refusal would
        // reach him and be seen.
        Client b;
        ChatWatch bWatch(b.xmpp);
        QVERIFY(signIn(b, bWatch, bob, bobPassword));

        a.call([bobJid, text](XMPP* x) { x->postMessages(11, {}, {bobJid}, pageBody(bobJid, text)); });
        QVERIFY(waitUntil([&] { return !aWatch.answer(11).isEmpty(); }));
        const QVariantMap answer = aWatch.answer(11);
        QCOMPARE(aWatch.failed(11), refused);
        QCOMPARE(answer.value("_error").toMap().value("message").toString().startsWith("Message too large: "), refused);
        QVariantMap posted = answer.value("messages/" + bobJid).toMap();
        posted.remove("_");
        // A refused post returns no item, so there is nothing to take the place of the page's
        // placeholder.
        QCOMPARE(posted.size(), refused ? 0 : 1);
        const QStringList kept = texts(getMessages(a, aWatch, 12).value("messages").toMap().value(bobJid).toMap());
        QCOMPARE(kept.contains(text), !refused);

        if (!refused) {
            QVERIFY(waitUntil([&] {
                const QList<QVariantMap> items = bWatch.messagesFrom(aliceJid);
                return !items.isEmpty() && items.last().value("text").toString() == text;
            }));
        } else {
            // That nothing arrives can't be waited for, so a text sent by mistake gets a second
            // and a half to show up.
            QTest::qWait(1500);
            for (const QVariantMap& item : bWatch.messagesFrom(aliceJid))
                QVERIFY(item.value("text").toString() != text);
        }
    }

    // A text to an address that has no account yet (an invited person, on nobody's roster): the
    // messaging server returns it, and it is marked not delivered with the reason in words, in a
    // push, in the listing, and after a restart. A text to a person with an account who is offline
    // waits on the server and stays as sent.
    void aTextTheServerReturnsIsMarkedNotDeliveredAndKept()
    {
        // Normalised at once, because pushes and listings are looked up under this form: the
        // capitals are lowered, and the apostrophe and the at sign are escaped.
        const QString mary = normalizedJabberID(jidOf(QStringLiteral("Mary.O'Neil+home@sub.example.co.uk")));
        const QString bobJid = jidOf(bob);
        const QString forMary = QStringLiteral("Mary, the notes are on their way");
        const QString forBob = QStringLiteral("Bob, read this when you are back");
        QString maryItem;
        QString bobItem;
        // Takes the id of the single item in a post's answer, so that later pushes and listings
        // can be checked for that same item and not just for the same text.
        const auto itemOf = [](const QVariantMap& answer, const QString& key) {
            QVariantMap items = answer.value(key).toMap();
            items.remove("_");
            return items.isEmpty() ? QString() : items.firstKey();
        };
        {
            Client a;
            ChatWatch watch(a.xmpp);
            QVERIFY(signIn(a, watch, alice, alicePassword));
            // Captured by value, since the call runs later in the client's thread. Bob has no
            // client in this test, so his text has to wait on the server.
            a.call([=](XMPP* x) {
                x->postMessages(21, {}, {bobJid}, pageBody(bobJid, forBob));
                x->postMessages(22, {}, {mary}, pageBody(mary, forMary));
            });
            QVERIFY(waitUntil([&] { return !watch.answer(21).isEmpty() && !watch.answer(22).isEmpty(); }));
            // Both posts succeed: the server's refusal comes afterwards and changes an item that
            // has already been answered as sent.
            QVERIFY(!watch.failed(21) && !watch.failed(22));
            bobItem = itemOf(watch.answer(21), "messages/" + bobJid);
            maryItem = itemOf(watch.answer(22), "messages/" + mary);
            QVERIFY(!bobItem.isEmpty() && !maryItem.isEmpty());

            const auto returned = [&] {
                // Looks through all pushes for this chat and takes the first item that is marked,
                // or an empty map while there is none.
                for (const QVariantMap& item : watch.messagesFrom(mary)) {
                    if (item.value("notDelivered").toBool())
                        return item;
                }
                return QVariantMap();
            };
            // On a time-out the message lists every push received, to show whether the mark was
            // missing or came under another key.
            QVERIFY2(waitUntil([&] { return !returned().isEmpty(); }, 10000),
                     qPrintable("no push marked the returned text; pushes: " + QString::fromUtf8(QJsonDocument::fromVariant(QVariant(QVariantList(watch.pushes.cbegin(), watch.pushes.cend()))).toJson(QJsonDocument::Compact))));
            QCOMPARE(returned().value("text").toString(), forMary);
            QVERIFY2(returned().value("reason").toString().contains("no account"), qPrintable(returned().value("reason").toString()));
            // The item answered to a post has only "replaces" in its "_" part, as
            // chatBothWaysAndReadBack() checks; the changed item carries version 1.
            QCOMPARE(returned().value("_").toMap().value("version").toInt(), 1);
            // The mark comes under the id that the post was answered with, so the page can update
            // the item it shows instead of adding a second one.
            QVERIFY(watch.pushes.last().value("messages/" + mary).toMap().contains(maryItem));
            // Leaves time for a wrong mark on bob's text, or a notification, before both are ruled
            // out.
            QTest::qWait(1000);
            QVERIFY(watch.messagesFrom(bobJid).isEmpty());
            // The returned text is a change to an item of her own and must not be announced as a
            // new message.
            QVERIFY(watch.notified.isEmpty());

            const QVariantMap listing = getMessages(a, watch, 23).value("messages").toMap();
            QCOMPARE(listing.value(mary).toMap().value(maryItem).toMap().value("reason"), returned().value("reason"));
            QVERIFY(!listing.value(bobJid).toMap().value(bobItem).toMap().contains("notDelivered"));
        }
        Client again;
        ChatWatch watch(again.xmpp);
        QVERIFY(signIn(again, watch, alice, alicePassword));
        const QVariantMap listing = getMessages(again, watch, 24).value("messages").toMap();
        const QVariantMap item = listing.value(mary).toMap().value(maryItem).toMap();
        QVERIFY2(!item.isEmpty(), qPrintable("not listed after a restart: " + QStringList(listing.keys()).join(", ")));
        QCOMPARE(item.value("text").toString(), forMary);
        // The news came from the server, but the item is still the user's own text.
        QCOMPARE(item.value("isIncoming").toBool(), false);
        QCOMPARE(item.value("notDelivered").toBool(), true);
        QVERIFY(item.value("reason").toString().contains("no account"));
        QCOMPARE(listing.value(bobJid).toMap().value(bobItem).toMap().value("text").toString(), forBob);
        QVERIFY(!listing.value(bobJid).toMap().value(bobItem).toMap().contains("notDelivered"));
        // Her chat is listed; she is no contact.
        QVERIFY(waitUntil([&] { return !watch.contactPushes.isEmpty(); }));
        // An incoming text makes its sender a contact, as senderOutsideTheRoster() shows; writing
        // to somebody does not.
        QVERIFY(!watch.contactPushes.last().value("contacts").toMap().contains(mary));
    }

    // Only a person gets chat: to an id that names no user, or is no valid Jabber ID, nothing is
    // sent and nothing kept as sent, and the page is told why at once. A person's id still gets
    // the text, also in the form earlier versions wrote (only "@" escaped).
    void postToNoValidPerson_data()
    {
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<QString>("receiver"); // who reads it, when she is signed in here
        QTest::newRow("the old form of a person") << "o'hara\\40example.com@" + XMPP_DOMAIN << true << ohara;
        // No account is registered under this id and nobody signs in for it, so only the sender's
        // side is checked.
        QTest::newRow("the old form with a slash")
            << "mary/home\\40example.com@" + XMPP_DOMAIN << true << QString();
        QTest::newRow("two at signs") << "a@b@" + XMPP_DOMAIN << false << QString();
        QTest::newRow("no user part") << XMPP_DOMAIN << false << QString();
        QTest::newRow("empty") << QString() << false << QString();
        QTest::newRow("a person") << jidOf(bob) << true << bob;
    }
    void postToNoValidPerson()
    {
        QFETCH(QString, recipient);
        QFETCH(bool, sent);
        QFETCH(QString, receiver);
        // The row's name makes the text unique, so searching all histories finds only what this
        // row posted.
        const QString text = QStringLiteral("hello %1").arg(QTest::currentDataTag());
        Client a;
        ChatWatch watch(a.xmpp);
        QVERIFY(signIn(a, watch, alice, alicePassword));
        Client b;
        ChatWatch bWatch(b.xmpp);
        // The receiver is bob or ohara, and anyone but bob gets ohara's password; a row with
        // another receiver needs its own.
        if (!receiver.isEmpty())
            QVERIFY(signIn(b, bWatch, receiver, receiver == bob ? bobPassword : oharaPassword));
        a.call([recipient, text](XMPP* x) { x->postMessages(1, {}, {recipient}, pageBody(recipient, text)); });
        QVERIFY(waitUntil([&] { return !watch.answer(1).isEmpty(); }));
        const QVariantMap answer = watch.answer(1);
        QCOMPARE(watch.failed(1), !sent);
        QCOMPARE(answer.value("_error").toMap().value("message").toString().startsWith("Not sent: "), !sent);
        // The answer uses the id exactly as the page wrote it, even an old form, while the history
        // is kept under today's id.
        QVariantMap posted = answer.value("messages/" + recipient).toMap();
        posted.remove("_");
        QCOMPARE(posted.size(), sent ? 1 : 0);

        // All histories are searched and not just the expected one, so a text kept under a wrong
        // id, or under both forms, is noticed.
        QStringList keptWith;
        const QVariantMap histories = getMessages(a, watch, 2).value("messages").toMap();
        for (auto history = histories.cbegin(); history != histories.cend(); ++history) {
            // The "_" entries need no removal here: they are not items with a text and so can't
            // match.
            for (const QVariant& item : history.value().toMap()) {
                if (item.toMap().value("text").toString() == text)
                    keptWith << history.key();
            }
        }
        QCOMPARE(keptWith.size(), sent ? 1 : 0);
        if (!receiver.isEmpty()) {
            // Kept with the person the id names, as she writes back.
            QCOMPARE(keptWith, QStringList{lowered(jidOf(receiver))});
            QVERIFY(waitUntil([&] {
                const QList<QVariantMap> items = bWatch.messagesFrom(jidOf(alice));
                return !items.isEmpty() && items.last().value("text").toString() == text;
            }));
        }
        QVERIFY(watch.notified.isEmpty());
    }

    // What earlier versions kept under the old form of the user's id (her folder) and of her
    // contacts' ids (a chat file) is her chat after signing in; where her folder of today holds a
    // chat with the same person, both chats are kept, and nothing is left behind.
    void chatsKeptUnderTheOldFormAreFound()
    {
        const QString own = jidOf(ohara);
        const QString oldFolder = historyDir(oldFormJabberID(own));
        const QString folder = historyDir(own);
        // Makes sure that the two folders really differ; with equal names the test would prove
        // nothing.
        QVERIFY(!own.contains('\'') && oldFormJabberID(own).contains('\''));
        // Earlier tests may have left chats for this user. Both folders are rebuilt before her
        // client starts, since it takes over the old data when she signs in.
        QDir(oldFolder).removeRecursively();
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(oldFolder) && QDir().mkpath(folder));
        // A fixed time in the past, moved on by 60 seconds with each record, so the texts sort in
        // the order they are written here and before anything posted later.
        QDateTime then = QDateTime::fromMSecsSinceEpoch(1500000000000, Qt::UTC);
        const auto write = [&then](const QString& path, const QString& text) {
            ChatHistory history(path);
            history.load();
            history.addItem(then, true, text);
            then = then.addSecs(60);
        };
        const QString aliceJid = lowered(jidOf(alice));
        const QString bobJid = lowered(jidOf(bob));
        const QString darcy = lowered(jidOf(QStringLiteral("d'arcy@example.com")));
        // Three cases are prepared: alice has a chat in both folders, which must be merged; bob
        // has one only in the old folder, which must move; d'arcy has one in today's folder under
        // the old file name, which must be renamed.
        write(oldFolder + "/" + ChatHistory::fileNameFor(aliceJid), "alice, kept before");
        write(folder + "/" + ChatHistory::fileNameFor(aliceJid), "alice, kept since");
        write(oldFolder + "/" + ChatHistory::fileNameFor(bobJid), "bob, kept before");
        write(folder + "/" + ChatHistory::fileNameFor(oldFormJabberID(darcy)), "d'arcy under her old id");

        Client o;
        ChatWatch watch(o.xmpp);
        QVERIFY(signIn(o, watch, ohara, oharaPassword));
        // Contacts known here by writing to them; d'arcy by the id earlier versions wrote.
        for (const QString& to : {aliceJid, bobJid, oldFormJabberID(darcy)})
            o.call([to](XMPP* x) { x->postMessages(3, {}, {to}, pageBody(to, "hello again")); });
        // All three posts share the number 3, so answer(3) would be satisfied by the first; the
        // answers are counted instead.
        QVERIFY(waitUntil([&] { return watch.answers.size() >= 3; }));
        const QVariantMap histories = getMessages(o, watch, 4).value("messages").toMap();
        // The merged chat is in order of time: the old folder's text, today's folder's text, then
        // the one just posted.
        QCOMPARE(texts(histories.value(aliceJid).toMap()),
                 (QStringList{"alice, kept before", "alice, kept since", "hello again"}));
        QCOMPARE(texts(histories.value(bobJid).toMap()), (QStringList{"bob, kept before", "hello again"}));
        // Posted to the old form but listed under today's id, together with the text from the file
        // that had the old name.
        QCOMPARE(texts(histories.value(darcy).toMap()), (QStringList{"d'arcy under her old id", "hello again"}));
        // The old folder itself has to be gone and not just empty; on failure the message names
        // what is still in it.
        QVERIFY2(!QFileInfo::exists(oldFolder), qPrintable(QDir(oldFolder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).join(", ")));
    }
};

QTEST_GUILESS_MAIN(tst_XMPPChat)
#include "tst_XMPPChat.moc"
