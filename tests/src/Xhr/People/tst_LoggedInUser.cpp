/*
 * Exercises the signed-in user's object as the page and the messaging side use it: requests go in
 * through get() and put(), and answers and pushes come back through callback lists. A Recorder
 * hooks into those lists and keeps what was fired, while signal spies catch requests to store the
 * vCard. The version under "_" ties the parts together, since changes raise it and a PUT with an
 * older one is refused. Most tests attach the Recorder only after preparing the user, so that
 * pushes from the preparation aren't counted.
 */
#include "Xhr/People/LoggedInUser.h"
#include "Networking/XMPP/JabberID.h"

#include <gloox/vcard.h>

#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

namespace {

// The length is given because the literal contains zero bytes; without it the array would end at
// the first of them. The 40 filler bytes follow the 16 byte header.
const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + QByteArray(40, 'p');

// What the user's lists fired.
struct Recorder {
    QList<QVariantMap> pushes;
    QList<QVariantList> gets;
    QList<QVariantList> puts;
    int avatarCleared = 0;

    explicit Recorder(LoggedInUser& user)
    {
        user.pushCallbacks.append([this](QVariantMap push) { pushes << push; });
        user.getReadyCallbacks.append([this](int id, QVariantMap body, bool conflict) { gets << QVariantList{id, body, conflict}; });
        user.putReadyCallbacks.append([this](int id, QVariantMap body, bool conflict) { puts << QVariantList{id, body, conflict}; });
        user.avatarClearedCallbacks.append([this] { ++avatarCleared; });
    }
};

// Takes the state from response(), so a test can look at it without going through get() and adding
// an entry to the recorded answers.
QVariantMap state(LoggedInUser& user)
{
    return user.response().value("loggedInUser").toMap();
}

uint versionOf(const QVariantMap& state)
{
    return state.value("_").toMap().value("version").toUInt();
}

// Only the Jabber ID, nick name and first name vary. The last name, URL and photo are fixed, and
// the tests rely on them, for instance when they expect "Ada Lovelace" or the png bytes after a
// refused store.
VCardPtr cardOf(const QString& jid, const QString& nick, const QString& first)
{
    auto card = std::make_shared<gloox::VCard>();
    card->setJabberid(jid.toStdString());
    card->setNickname(nick.toStdString());
    card->setName("Lovelace", first.toStdString());
    card->setUrl("https://example.com/ada");
    card->setPhoto("image/png", png.toStdString());
    return card;
}

} // namespace

class tst_LoggedInUser : public QObject {
    Q_OBJECT
private slots:
    void answerHoldsEveryPart()
    {
        LoggedInUser user;
        user.setUsername("ada@example.com");
        const QVariantMap body = state(user);
        // The complete key list in sorted order. Comparing all keys, not just looking for some,
        // makes the test fail when a new property starts to appear in the answer.
        const QStringList keys{"_", "authSource", "birthday", "emailAddress", "firstName", "jabberid", "lastName",
                               "nickName", "objectName", "online", "organization", "phoneNumber",
                               "timeZone", "url", "userCity", "userCountry", "userState", "username"};
        QCOMPARE(body.keys(), keys);
        QCOMPARE(body.value("username").toString(), QStringLiteral("ada@example.com"));
        QCOMPARE(user.jabberId(), userID2JabberID("ada@example.com"));
    }

    // The password is read natively (the middle-tier client, the shell's credential store) and
    // never reaches the page: not in an answer, not in a push, and a PUT cannot set it.
    void pageNeverSeesThePassword_data()
    {
        QTest::addColumn<QString>("route");
        QTest::newRow("GET") << "get";
        QTest::newRow("push of a new password") << "push";
        QTest::newRow("PUT with a password") << "put";
    }
    void pageNeverSeesThePassword()
    {
        QFETCH(QString, route);
        const QString secret = QStringLiteral("s3cret-Pw-9731");
        LoggedInUser user;
        user.setLogin("ada");
        user.setUsername("ada@example.com");
        user.setPassword(secret);
        Recorder recorded(user);
        QVariantMap seen;
        if (route == "get") {
            user.get(1, {}, {}, {});
            seen = recorded.gets.last().at(1).toMap();
        } else if (route == "push") {
            // The new password begins with the old one, so the text search for the old value below
            // finds either of them in the push.
            user.setPassword(secret + "-new");
            QCOMPARE(recorded.pushes.size(), 1);
            seen = recorded.pushes.last();
        } else {
            // Starts from the current state so that the version matches. With an outdated version
            // the PUT would be refused as a collision, and an unchanged password would then prove
            // nothing.
            QVariantMap sent = state(user);
            sent.insert("password", "from-the-page");
            user.put(2, {}, {}, QVariantMap{{"loggedInUser", sent}});
            seen = recorded.puts.last().at(1).toMap();
            QCOMPARE(user.password(), secret);
        }
        // An empty body would pass the two checks that follow without showing anything, so the
        // user's part must be there first.
        QVERIFY(!seen.value("loggedInUser").toMap().isEmpty());
        QVERIFY(!seen.value("loggedInUser").toMap().contains("password"));
        // Searches the whole serialized body, which also catches the password under another key or
        // nested deeper, where the key check would miss it.
        const QByteArray text = QJsonDocument::fromVariant(seen).toJson();
        QVERIFY2(!text.contains(secret.toUtf8()), text.constData());
        // The native getter must still work after each route. It is a prefix check because the
        // push route leaves the value with "-new" at the end.
        QVERIFY(user.password().startsWith(secret));
    }

    void settersPushOnlyChanges_data()
    {
        QTest::addColumn<QString>("setter");
        QTest::addColumn<bool>("pushes");
        QTest::newRow("login") << "login" << true;
        QTest::newRow("username") << "username" << true;
        QTest::newRow("password") << "password" << true;
        // The source is part of the answer, but setting it is expected neither to push nor to
        // raise the version.
        QTest::newRow("source: no push") << "authSource" << false;
    }
    void settersPushOnlyChanges()
    {
        QFETCH(QString, setter);
        QFETCH(bool, pushes);
        LoggedInUser user;
        Recorder recorded(user);
        const auto set = [&](const QString& value) {
            if (setter == "login") user.setLogin(value);
            else if (setter == "username") user.setUsername(value);
            else if (setter == "password") user.setPassword(value);
            else user.setAuthSource(value);
        };
        // Two reads without a change between them must give equal bodies at version 0, so get()
        // itself doesn't count as a change.
        user.get(1, {}, {}, {});
        user.get(2, {}, {}, {});
        QCOMPARE(versionOf(recorded.gets.at(0).at(1).toMap().value("loggedInUser").toMap()), 0u);
        QCOMPARE(recorded.gets.at(0).at(1), recorded.gets.at(1).at(1));
        QCOMPARE(recorded.gets.at(0).at(2).toBool(), false);

        set("one");
        QCOMPARE(recorded.pushes.size(), pushes ? 1 : 0);
        // The first set("one") takes the version from 0 to 1 with one push. The second sends the
        // same value and must leave the push count as it is.
        QCOMPARE(user.version(), pushes ? 1u : 0u);
        set("one");
        QCOMPARE(recorded.pushes.size(), pushes ? 1 : 0);
        // The pushed body already holds version 1, so the version has to be raised before the body
        // is built. The password row gets such a push too, although the password itself isn't in
        // it.
        if (pushes)
            QCOMPARE(versionOf(recorded.pushes.last().value("loggedInUser").toMap()), 1u);
    }

    void puts_data()
    {
        QTest::addColumn<int>("versionOffset");
        QTest::addColumn<QVariantMap>("changes");
        QTest::addColumn<bool>("avatarEdit");
        QTest::addColumn<bool>("conflict");
        QTest::addColumn<bool>("storeRequested");
        // A PUT that changes nothing is still accepted, raises the version and is pushed; it only
        // asks for no store.
        QTest::newRow("nothing changed") << 0 << QVariantMap() << false << false << false;
        QTest::newRow("url changed") << 0 << QVariantMap{{"url", "https://example.com/new"}} << false << false << true;
        QTest::newRow("e-mail added")
            << 0 << QVariantMap{{"emailAddress", QVariantMap{{"a@b.c", QVariantMap{{"email", "a@b.c"}, {"type", 2}}}}}}
            << false << false << true;
        // The user id is taken over into the answer, but it is not a vCard field, so changing it
        // alone requests no store.
        QTest::newRow("only the user id") << 0 << QVariantMap{{"username", "other@example.com"}} << false << false
                                          << false;
        // The PUT carries no change itself. The store is due because the avatar was set earlier
        // and differs from the one in the vCard, so the next PUT takes it along.
        QTest::newRow("avatar edited before") << 0 << QVariantMap() << true << false << true;
        QTest::newRow("stale version") << -1 << QVariantMap{{"url", "https://example.com/new"}} << false << true
                                       << false;
    }
    void puts()
    {
        QFETCH(int, versionOffset);
        QFETCH(QVariantMap, changes);
        QFETCH(bool, avatarEdit);
        QFETCH(bool, conflict);
        QFETCH(bool, storeRequested);
        LoggedInUser user;
        user.setUsername("ada@example.com");
        user.handleVCard(cardOf("ada\\40example.com@halvoren.com", "ada", "Ada"));
        if (avatarEdit)
            user.setAvatar(png + "new");
        Recorder recorded(user);
        QSignalSpy stores(&user, &LoggedInUser::vCardStoreRequested);
        const QVariantMap before = state(user);

        QVariantMap sent = before;
        for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
            sent.insert(it.key(), it.value());
        // The version is unsigned, so it is cast before the offset is added; -1 then gives the
        // number just below the current one. The preceding setUsername() has already raised the
        // version above 0.
        sent.insert("_", QVariantMap{{"version", int(versionOf(before)) + versionOffset}});
        user.put(7, {}, {}, QVariantMap{{"loggedInUser", sent}});

        QCOMPARE(recorded.puts.size(), 1);
        QCOMPARE(recorded.puts.first().at(0).toInt(), 7);
        QCOMPARE(recorded.puts.first().at(2).toBool(), conflict);
        const QVariantMap answer = recorded.puts.first().at(1).toMap();
        if (conflict) {
            QCOMPARE(answer.value("_error").toMap().value("message").toString(), QStringLiteral("Modification collision"));
            // A refused PUT answers with the current state beside the error, so the page can start
            // again from it. The state must be untouched and nobody gets a push.
            QCOMPARE(answer.value("loggedInUser").toMap(), before);
            QCOMPARE(state(user), before);
            QVERIFY(recorded.pushes.isEmpty());
        } else {
            QVERIFY(!answer.contains("_error"));
            // Comparing with "greater" leaves open by how much an accepted PUT raises the version.
            // The push must equal the answer, so every page ends up with the same version as the
            // sender.
            QVERIFY(versionOf(answer.value("loggedInUser").toMap()) > versionOf(before));
            QCOMPARE(recorded.pushes.last(), answer);
            for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
                QCOMPARE(answer.value("loggedInUser").toMap().value(it.key()), it.value());
        }
        QCOMPARE(stores.size(), storeRequested ? 1 : 0);
        if (storeRequested) {
            // The signal hands over a raw pointer and the test takes ownership of it here. This is
            // done only where a store was requested, since otherwise there is no recorded signal
            // to read from.
            std::unique_ptr<VCard> card(stores.first().at(0).value<VCard*>());
            QCOMPARE(QString::fromStdString(card->jabberid()), QStringLiteral("ada\\40example.com@halvoren.com"));
            if (changes.contains("url"))
                QCOMPARE(QString::fromStdString(card->url()), changes.value("url").toString());
        }
    }

    void ownVCardAndStoreResults()
    {
        LoggedInUser user;
        Recorder recorded(user);
        QSignalSpy avatars(&user, &LoggedInUser::avatarAvailable);
        user.setNickName("ada@example.com");
        QCOMPARE(state(user).value("nickName").toString(), QStringLiteral("ada@example.com"));
        // The first nick name is a change and is pushed; repeating it leaves the count at 1.
        QCOMPARE(recorded.pushes.size(), 1);
        user.setNickName("ada@example.com");
        QCOMPARE(recorded.pushes.size(), 1);

        // A vCard without a nick name: the user id of its Jabber ID.
        user.handleVCard(cardOf("ada\\40example.com@halvoren.com", "", "Ada"));
        QCOMPARE(state(user).value("nickName").toString(), QStringLiteral("ada@example.com"));
        QCOMPARE(state(user).value("firstName").toString(), QStringLiteral("Ada"));
        // One vCard gives one avatar signal and a single push for all its fields together, taking
        // the count from 1 to 2.
        QCOMPARE(avatars.size(), 1);
        QCOMPARE(recorded.pushes.size(), 2);
        QString first, last;
        user.names(first, last);
        QCOMPARE(first + " " + last, QStringLiteral("Ada Lovelace"));

        // A refused store puts the avatar back and tells the page.
        user.setAvatar(png + "other");
        // The count goes from 2 to 3 across the edit and its failure together, so this pair causes
        // exactly one push.
        user.vCardStoreFailed();
        QCOMPARE(user.profile().avatar(), png);
        QCOMPARE(recorded.pushes.size(), 3);
        user.clearAvatar();
        // A successful store of a cleared avatar reports through the avatarCleared callback
        // instead of a push, which is why the push count stays at 3.
        user.vCardStoreSuccessful();
        QCOMPARE(recorded.avatarCleared, 1);
        QCOMPARE(recorded.pushes.size(), 3);

        // Signing in starts with an empty profile: the avatar is reported as cleared a second time
        // and the first name from the earlier vCard is gone, while online becomes true.
        user.successfulSignIn();
        QCOMPARE(recorded.avatarCleared, 2);
        QVERIFY(user.online());
        QVERIFY(state(user).value("firstName").toString().isEmpty());
    }

    void clearKeepsVersionLoginAndTokens()
    {
        LoggedInUser user;
        user.setLogin("ada");
        user.setUsername("ada@example.com");
        user.setPassword("pw");
        user.setAuthSource("src");
        user.addJwt("t1");
        user.handleVCard(cardOf("ada\\40example.com@halvoren.com", "ada", "Ada"));
        // Set to true beforehand so that finding it false after clear() shows a real reset.
        user.setOnline(true);
        const uint version = versionOf(state(user));
        Recorder recorded(user);
        user.clear();
        QVERIFY(recorded.pushes.isEmpty());
        const QVariantMap after = state(user);
        // The version survives because put() is judged by it. Starting again at 0 could make a
        // number held by an old page match a later state.
        QCOMPARE(versionOf(after), version);
        // The key is passed as the failure message, since the loop would otherwise not show which
        // field kept its value.
        for (const char* key : {"username", "authSource", "nickName", "firstName", "url", "jabberid"})
            QVERIFY2(after.value(key).toString().isEmpty(), key);
        QVERIFY(user.password().isEmpty());
        QCOMPARE(after.value("online").toBool(), false);
        // The login and the tokens are not part of what clear() empties, unlike the user id and
        // the password.
        QCOMPARE(user.login(), QStringLiteral("ada"));
        QCOMPARE(user.jwts(), (std::list<QString>{"t1"}));
    }
};

QTEST_GUILESS_MAIN(tst_LoggedInUser)
#include "tst_LoggedInUser.moc"
