/*
 * Tests the profile object that sits between gloox vCards and Qt properties. Data goes in through
 * fromVCard() and out through toVCard(), and avatar edits stay provisional until the store is
 * reported as successful or failed. Signals announce an available or cleared avatar, and spies
 * created at chosen points count only what follows. The last test reads names in a second thread
 * while vCards are applied, to show that a reader never gets a mix of two cards.
 */
#include "Xhr/People/User.h"

#include <gloox/tag.h>
#include <gloox/vcard.h>

#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>

namespace {

const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + QByteArray(40, 'p');
// As with the png bytes, an explicit length of 11 keeps the zero bytes inside the header and at
// its end.
const QByteArray jpeg = QByteArray("\xff\xd8\xff\xe0\0\x10JFIF\0", 11) + QByteArray(40, 'j');
const QByteArray svg = "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"><script>x()</script></svg>";

// gloox keeps text as UTF-8 in std::string, so names with accents are converted before they are
// handed over or compared.
std::string std8(const QString& text)
{
    return text.toUtf8().toStdString();
}

// Holds more than the profile keeps: an organization unit, a street, a postal code and a second
// address. The test below checks that the unit and street don't come back and that the second
// address is ignored.
VCardPtr fullCard()
{
    auto card = std::make_shared<gloox::VCard>();
    card->setNickname("bobby");
    card->setName("Builder", std8(QString::fromUtf8("Bób")));
    card->setUrl("https://example.com/bob");
    card->setBday("1980-02-03");
    card->setTz("+01:00");
    card->setOrganization("Morvanta", gloox::StringList{"unit"});
    card->addEmail("bob@home.example", gloox::VCard::AddrTypeHome | gloox::VCard::AddrTypeInet);
    card->addEmail("bob@work.example", gloox::VCard::AddrTypeWork);
    card->addTelephone("+100", gloox::VCard::AddrTypeHome);
    card->addTelephone("+200", gloox::VCard::AddrTypeCell);
    card->addAddress("", "", "Main St 1", "Springfield", "Oregon", "12345", "Utopia", gloox::VCard::AddrTypeHome);
    card->addAddress("", "", "", "Elsewhere", "", "", "", 0);
    card->setJabberid("bob\\40example.com@halvoren.com");
    card->setPhoto("image/png", png.toStdString());
    return card;
}

// The vCard as the server would see it: written to XML and read back.
VCardPtr throughXml(VCard* card)
{
    // Takes ownership of the card. tag() also returns a new object that the caller must delete,
    // and it has to live until the second VCard has been read from it.
    std::unique_ptr<VCard> owned(card);
    std::unique_ptr<gloox::Tag> tag(owned->tag());
    return std::make_shared<gloox::VCard>(tag.get());
}

} // namespace

class tst_User : public QObject {
    Q_OBJECT
private slots:
    // QtTest runs this once before the other tests, so the types are registered before any of them
    // starts.
    void initTestCase() { User::registerMetaTypes(); }

    void vCardFieldsMapBothWays()
    {
        User user;
        QSignalSpy available(&user, &User::avatarAvailable);
        user.fromVCard(fullCard());
        QCOMPARE(user.nickName(), QStringLiteral("bobby"));
        QCOMPARE(user.firstName(), QString::fromUtf8("Bób"));
        QCOMPARE(user.lastName(), QStringLiteral("Builder"));
        QCOMPARE(user.url(), QStringLiteral("https://example.com/bob"));
        QCOMPARE(user.birthday(), QStringLiteral("1980-02-03"));
        QCOMPARE(user.timeZone(), QStringLiteral("+01:00"));
        QCOMPARE(user.organization(), QStringLiteral("Morvanta"));
        // Entries are keyed by the address itself and repeat it inside. The flags become a small
        // number: home, even combined with the internet flag, gives 1 and work gives 2. For phones
        // below, home is 1 and cell is 2.
        QCOMPARE(user.emailAddress(),
                 (QVariantMap{{"bob@home.example", QVariantMap{{"email", "bob@home.example"}, {"type", 1}}},
                              {"bob@work.example", QVariantMap{{"email", "bob@work.example"}, {"type", 2}}}}));
        QCOMPARE(user.phoneNumber(), (QVariantMap{{"+100", QVariantMap{{"number", "+100"}, {"type", 1}}},
                                                  {"+200", QVariantMap{{"number", "+200"}, {"type", 2}}}}));
        // The first address only.
        QCOMPARE(user.userCity(), QStringLiteral("Springfield"));
        QCOMPARE(user.userState(), QStringLiteral("Oregon"));
        QCOMPARE(user.userCountry(), QStringLiteral("Utopia"));
        QCOMPARE(user.jabberid(), QStringLiteral("bob\\40example.com@halvoren.com"));
        QCOMPARE(user.avatar(), png);
        QCOMPARE(available.size(), 1);
        // The avatar signal identifies its owner by the Jabber ID from the same card, so that ID
        // must be known by the time the signal is sent.
        QCOMPARE(available.first().at(0).toString(), user.jabberid());
        QCOMPARE(user.version(), 0u); // the owner raises it

        const VCardPtr back = throughXml(user.toVCard());
        QCOMPARE(back->nickname(), std::string("bobby"));
        QCOMPARE(back->name().given, std8(QString::fromUtf8("Bób")));
        QCOMPARE(back->name().family, std::string("Builder"));
        QCOMPARE(back->org().name, std::string("Morvanta"));
        QVERIFY(back->org().units.empty());
        QCOMPARE(back->jabberid(), std::string("bob\\40example.com@halvoren.com"));
        // The sizes are cast because QCOMPARE needs the same type on both sides.
        QCOMPARE(int(back->emailAddresses().size()), 2);
        // Home comes first both in the original card and in the map's key order, as bob@home sorts
        // before bob@work, so front() and back() are well defined here.
        QVERIFY(back->emailAddresses().front().home && !back->emailAddresses().front().work);
        QVERIFY(back->emailAddresses().back().work && !back->emailAddresses().back().home);
        QCOMPARE(int(back->telephone().size()), 2);
        QVERIFY(back->telephone().front().home);
        QCOMPARE(int(back->addresses().size()), 1);
        QCOMPARE(back->addresses().front().locality, std::string("Springfield"));
        // The profile has no street property, so the street of the original address can't come
        // back.
        QVERIFY(back->addresses().front().street.empty());
        QCOMPARE(back->photo().type, std::string("image/png"));
        QCOMPARE(QByteArray::fromStdString(back->photo().binval), png);

        // Read again, nothing changes.
        User again;
        again.fromVCard(back);
        QCOMPARE(QVariant(again.emailAddress()), QVariant(user.emailAddress()));
        QCOMPARE(again.userCity(), user.userCity());
    }

    void sparseVCardKeepsListsAndAddress()
    {
        User user;
        user.fromVCard(fullCard());
        QSignalSpy cleared(&user, &User::avatarCleared);
        auto sparse = std::make_shared<gloox::VCard>();
        sparse->setNickname("b");
        user.fromVCard(sparse);
        QCOMPARE(user.nickName(), QStringLiteral("b"));
        // Single fields follow the new card even when it lacks them, so the first name becomes
        // empty. Lists and address behave differently: a card without them leaves the old values
        // in place, hence two e-mails, two numbers and Springfield.
        QCOMPARE(user.firstName(), QString());
        QCOMPARE(user.emailAddress().size(), 2);
        QCOMPARE(user.phoneNumber().size(), 2);
        QCOMPARE(user.userCity(), QStringLiteral("Springfield"));
        QVERIFY(user.avatar().isEmpty());
        // A card without a photo counts as a removed avatar and is signalled once.
        QCOMPARE(cleared.size(), 1);

        // No photo for an empty profile; its address is one ADR as soon as any part is known
        // (the XMPP library itself leaves an address with no parts out).
        User empty;
        std::unique_ptr<VCard> written(empty.toVCard());
        QVERIFY(written->photo().binval.empty());
        // Country alone is enough to have an address written, and its other parts then stay empty.
        empty.setUserCountry(QStringLiteral("Utopia"));
        written.reset(empty.toVCard());
        QCOMPARE(int(written->addresses().size()), 1);
        QCOMPARE(written->addresses().front().ctry, std::string("Utopia"));
        QVERIFY(written->addresses().front().locality.empty());

        // A null card is the full reset: unlike the sparse card it also empties the lists and the
        // address. The avatar was already empty, yet the signal comes again and the count goes
        // from 1 to 2.
        user.fromVCard(VCardPtr());
        QCOMPARE(cleared.size(), 2);
        QVERIFY(user.emailAddress().isEmpty());
        QVERIFY(user.nickName().isEmpty() && user.userCity().isEmpty() && user.jabberid().isEmpty());
    }

    // The photo's type comes from its bytes; what is no raster picture is not an avatar.
    void photoTypeFromTheBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("claimed");
        // The type expected in the written card; an empty string means that no photo is written at
        // all.
        QTest::addColumn<QString>("written");
        QTest::newRow("png claimed as png") << png << "image/png" << "image/png";
        QTest::newRow("jpeg claimed as png") << jpeg << "image/png" << "image/jpeg";
        QTest::newRow("markup claimed as png") << svg << "image/png" << "";
        QTest::newRow("text claimed as jpeg") << QByteArray("just words") << "image/jpeg" << "";
    }
    void photoTypeFromTheBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, claimed);
        QFETCH(QString, written);
        auto card = std::make_shared<gloox::VCard>();
        card->setJabberid("carol@halvoren.com");
        card->setPhoto(std8(claimed), bytes.toStdString());
        User user;
        QSignalSpy available(&user, &User::avatarAvailable);
        QSignalSpy cleared(&user, &User::avatarCleared);
        user.fromVCard(card);
        // Exactly one of the two signals is expected. JPEG bytes claimed as image/png are an
        // available avatar, while markup with the same claim leads to a cleared one.
        QCOMPARE(available.size(), written.isEmpty() ? 0 : 1);
        QCOMPARE(cleared.size(), written.isEmpty() ? 1 : 0);

        // An avatar set by the user is written with the type its bytes show.
        user.setAvatar(bytes);
        const VCardPtr out = throughXml(user.toVCard());
        QCOMPARE(QString::fromStdString(out->photo().type), written);
        QCOMPARE(out->photo().binval.empty(), written.isEmpty());
    }

    // An edit of the avatar, then the store's outcome.
    void avatarEdits_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QStringList>("edits"); // "set:<n>" sets the n-th picture, "clear" clears
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<bool>("storeNeeded");
        // The hard case for the way back: after png, jpeg and a third picture, a refusal must
        // restore png, the last stored one, not the jpeg from the edit in between. The remembered
        // picture may therefore be taken only at the first edit.
        QTest::newRow("two sets, refused") << png << QStringList{"set:1", "set:2"} << false << png << true;
        QTest::newRow("two sets from none, refused") << QByteArray() << QStringList{"set:1", "set:2"} << false
                                                      << QByteArray() << true;
        QTest::newRow("set, stored") << png << QStringList{"set:1"} << true << jpeg << true;
        QTest::newRow("clear, stored") << png << QStringList{"clear"} << true << QByteArray() << true;
        QTest::newRow("clear, refused") << png << QStringList{"clear"} << false << png << true;
        // Ends on the bytes it began with, so no store is needed although two edits were made. The
        // test of need compares contents, not the number of edits.
        QTest::newRow("set back to the same") << png << QStringList{"set:1", "set:0"} << true << png << false;
        // A store can also fail when only other fields were changed. With no avatar edit there is
        // nothing to put back, and the picture must stay.
        QTest::newRow("names only, refused") << png << QStringList{} << false << png << false;
    }
    void avatarEdits()
    {
        QFETCH(QByteArray, before);
        QFETCH(QStringList, edits);
        QFETCH(bool, stored);
        QFETCH(QByteArray, after);
        QFETCH(bool, storeNeeded);
        // The number in an edit such as "set:2" is an index into this list, so index 0 must remain
        // the starting picture for the "set back to the same" row.
        const QList<QByteArray> pictures{png, jpeg, png + "2"};
        auto card = std::make_shared<gloox::VCard>();
        card->setJabberid("me@halvoren.com");
        // With an empty picture this gives a card without photo data, which is how the rows that
        // start from no avatar begin.
        card->setPhoto("image/png", before.toStdString());
        User user;
        user.fromVCard(card);
        for (const QString& edit : edits) {
            if (edit == QLatin1String("clear"))
                user.clearAvatarAndStore();
            else
                user.setAvatar(pictures.at(edit.section(':', 1).toInt()));
        }
        // Asked before the outcome is reported, because either outcome settles the edit and
        // avatarChanged() is false afterwards.
        QCOMPARE(user.avatarDiffersFromPrevious(), storeNeeded);
        // Created after the edits, so the counts below cover only the signals sent by the store's
        // outcome.
        QSignalSpy available(&user, &User::avatarAvailable);
        QSignalSpy cleared(&user, &User::avatarCleared);
        if (stored)
            user.vCardStoreSuccessful();
        else
            user.vCardStoreFailed();
        QCOMPARE(user.avatar(), after);
        QVERIFY(!user.avatarChanged());
        if (stored) {
            // Success announces the avatar now in force: available for a picture, cleared for
            // none. This holds even for the row that ended on its original picture.
            QCOMPARE(available.size(), after.isEmpty() ? 0 : 1);
            QCOMPARE(cleared.size(), after.isEmpty() ? 1 : 0);
            if (!after.isEmpty())
                QCOMPARE(available.first().at(0).toString(), QStringLiteral("me@halvoren.com"));
        } else {
            // After a refusal the old picture is back without any signal, so the caller has to
            // tell others itself.
            QVERIFY(available.isEmpty() && cleared.isEmpty());
        }
    }

    void propertiesAndClear()
    {
        User user;
        user.setNickName(QStringLiteral("nick"));
        // An empty nick name is ignored and the old one stays. The same holds for a write by
        // property name, where setProperty() still returns true, as it reports that the property
        // was written and not that its value changed.
        user.setNickName(QString());
        QCOMPARE(user.nickName(), QStringLiteral("nick"));
        QVERIFY(user.setProperty("nickName", QString()));
        QCOMPARE(user.nickName(), QStringLiteral("nick"));
        user.setAvatar(png);
        user.setUserCity(QStringLiteral("x"));
        QSignalSpy cleared(&user, &User::avatarCleared);
        user.clear();
        // clear() empties the avatar silently, in contrast to fromVCard() with a null card, which
        // signals it. A pending avatar edit is forgotten too.
        QVERIFY(cleared.isEmpty());
        QVERIFY(user.nickName().isEmpty() && user.userCity().isEmpty() && user.avatar().isEmpty());
        QVERIFY(!user.avatarChanged());

        // In order of declaration, with those of the base classes first. The lists are compared in
        // order, so adding, removing or moving a property breaks this test.
        const QStringList names{"objectName", "_", "nickName", "firstName", "lastName", "url", "birthday",
                                "timeZone", "organization", "emailAddress", "phoneNumber", "userCountry",
                                "userCity", "userState", "jabberid"};
        QStringList declared;
        // Index 0 is QObject's own objectName, since propertyCount() includes inherited
        // properties.
        for (int i = 0; i < user.metaObject()->propertyCount(); ++i)
            declared << QString::fromLatin1(user.metaObject()->property(i).name());
        QCOMPARE(declared, names);
    }

    // The shell reads names in its own thread while the messaging thread applies vCards: the
    // three names it gets always come from one vCard.
    void namesReadWhileVCardsArrive()
    {
        User user;
        // Both values are used by two threads at once, so they are atomic.
        std::atomic<bool> stop{false};
        std::atomic<int> torn{0};
        QThread* reader = QThread::create([&] {
            while (!stop) {
                QString nick, first, last;
                user.names(nick, first, last);
                // The names of one card differ only in their first letter: n12, f12 and l12 all
                // leave "12" after mid(1), while f12 with l13 counts as torn. Before the first
                // card all are empty and match. An empty nick name is not compared.
                if (first.mid(1) != last.mid(1) || (!nick.isEmpty() && nick.mid(1) != first.mid(1)))
                    ++torn;
            }
        });
        reader->start();
        // This thread plays the messaging side. Many cards in a row give the reader many chances
        // to hit the middle of an update.
        for (int i = 0; i < 3000; ++i) {
            auto card = std::make_shared<gloox::VCard>();
            const std::string n = std::to_string(i);
            card->setNickname("n" + n);
            card->setName("l" + n, "f" + n);
            user.fromVCard(card);
        }
        stop = true;
        // A QThread must have finished before it is deleted. Waiting also ends the reader's use of
        // user and torn, so the count is final when it is checked.
        reader->wait();
        delete reader;
        QCOMPARE(torn.load(), 0);
    }
};

QTEST_GUILESS_MAIN(tst_User)
#include "tst_User.moc"
