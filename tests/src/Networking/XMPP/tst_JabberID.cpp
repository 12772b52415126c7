/*
 * Checks the conversions between user ids and Jabber IDs, the tests that tell a person's id from
 * other text, and the user-agent string. Most checks are table-driven: a function ending in _data
 * fills named rows, and Qt Test then calls the function of the same base name once for each row.
 * Conversions are checked in both directions where a way back exists, so that an id stored under
 * one form can be found again under the other. The functions under test are called directly,
 * without a server or a client thread.
 */
#include "BuildInfo.h"
#include "shipworks.h"
#include "Networking/XMPP/JabberID.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {
// The table of cases shared with the page's tests: {"escapes", "unchanged", "escaped"}, each a
// list of [user id, user part] pairs.
QJsonObject sharedCases()
{
    // The path is resolved by Qt Test and not against the working directory, so the test can be
    // started from anywhere.
    QFile file(QFINDTESTDATA("../../../support/jid-escapes.json"));
    // A table that can't be opened gives an empty object, which conversions_data() turns into a
    // failure.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Text that is not valid JSON also ends as an empty object, so the same check covers it.
    return QJsonDocument::fromJson(file.readAll()).object();
}
} // namespace

class tst_JabberID : public QObject {
    Q_OBJECT
private slots:
    // Each id both ways; an id that holds none of the escaped characters maps as it always has
    // (stored histories and settings are keyed by it), any other only through the escapes.
    void conversions_data()
    {
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("jid");
        const QString d = "@" + XMPP_DOMAIN;
        const QJsonObject cases = sharedCases();
        // Without this check a missing table would only mean fewer rows, and the test would still
        // pass.
        QVERIFY(!cases.isEmpty());
        for (const QString group : {"unchanged", "escaped"}) {
            for (const QJsonValue& pair : cases.value(group).toArray()) {
                const QString userId = pair[0].toString();
                // The table holds user parts only; the at sign and the domain are added here.
                QTest::newRow(qPrintable(group + ": " + userId)) << userId << pair[1].toString() + d;
            }
        }
        // Each character in the middle of a name, and alone.
        for (const QJsonValue& pair : cases.value("escapes").toArray()) {
            const QString character = pair[0].toString();
            const QString escape = pair[1].toString();
            QTest::newRow(qPrintable("escape of " + character))
                << "a" + character + "b@example.com" << "a" + escape + "b\\40example.com" + d;
            QTest::newRow(qPrintable("only " + character)) << character << escape + d;
        }
        // The expected value escapes only the at sign, so this row relies on the account's id
        // holding no other escaped character.
        QTest::newRow("the library account") << KELBOX_USERID << QString(KELBOX_USERID).replace('@', "\\40") + d;
        QTest::newRow("e-mail id") << "alice@example.com" << "alice\\40example.com" + d;
        QTest::newRow("plain id") << "bob" << "bob" + d;
        // Every at sign of the user id is escaped, the last one too, so the only plain one left
        // stands before the domain.
        QTest::newRow("two at signs") << "a@b@c" << "a\\40b\\40c" + d;
        QTest::newRow("non-ASCII") << QString::fromUtf8("zoë@exämple.org") << QString::fromUtf8("zoë\\40exämple.org") + d;
    }
    void conversions()
    {
        QFETCH(QString, userId);
        QFETCH(QString, jid);
        QCOMPARE(userID2JabberID(userId), jid);
        // The way back needs exactly one at sign, the one before the domain; recognition_data()
        // shows that an id with two is refused.
        if (jid.count('@') == 1) {
            QVERIFY(isJabberID(jid));
            QCOMPARE(jabberID2UserID(jid), userId);
        }
    }

    // Only the escapes of the table are undone; any other backslash is part of the name.
    void unescapingOnlyTheTable_data()
    {
        QTest::addColumn<QString>("jid");
        QTest::addColumn<QString>("userId");
        const QString d = "@" + XMPP_DOMAIN;
        // \41 has the shape of an escape but is not in the table, so it stays, while \40 in the
        // same id becomes an at sign.
        QTest::newRow("no escape of the table") << "a\\41b\\40x.org" + d << "a\\41b@x.org";
        // One digit follows the backslash where an escape has two, so the text is kept as it is.
        QTest::newRow("cut short") << "ab\\4" + d << "ab\\4";
        QTest::newRow("backslash at the end") << "ab\\" + d << "ab\\";
    }
    void unescapingOnlyTheTable()
    {
        QFETCH(QString, jid);
        QFETCH(QString, userId);
        QCOMPARE(jabberID2UserID(jid), userId);
    }

    void recognition_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("isJid");
        const QString d = XMPP_DOMAIN;
        QTest::newRow("escaped user") << "alice\\40example.com@" + d << true;
        QTest::newRow("other domain") << "alice@elsewhere.org" << false;
        // The domain is compared with its case: the upper-case form counts only if the domain has
        // no lower-case letters to begin with.
        QTest::newRow("domain in other case") << "alice@" + d.toUpper() << (d == d.toUpper());
        QTest::newRow("two at signs") << "a@b@" + d << false;
        QTest::newRow("bare domain") << d << false;
        QTest::newRow("empty") << QString() << false;
    }
    void recognition()
    {
        QFETCH(QString, text);
        QFETCH(bool, isJid);
        QCOMPARE(isJabberID(text), isJid);
        if (!isJid)
            QCOMPARE(jabberID2UserID(text), text); // anything else comes back unchanged
    }

    void normalisedIds_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("normalised");
        QTest::addColumn<bool>("person");
        const QString d = "@" + XMPP_DOMAIN;
        const QString bob = "bob\\40example.com" + d;
        QTest::newRow("as the server sends it") << bob << bob << true;
        // %5C is the percent form of a backslash, so bob%5C40example.com reads as
        // bob\40example.com.
        QTest::newRow("percent-encoded backslash") << "bob%5C40example.com" + d << bob << true;
        QTest::newRow("lower-case percent form") << "bob%5c40example.com" + d << bob << true;
        // The user part and the domain are both lowered, and everything from the slash on is
        // dropped.
        QTest::newRow("upper case and resource") << "Bob\\40Example.COM" + d.toUpper() + "/HVDA 1" << bob << true;
        QTest::newRow("surrounding blanks") << " " + bob + " " << bob << true;
        QTest::newRow("bare domain") << XMPP_DOMAIN << XMPP_DOMAIN << false;
        // The at sign here belongs to the resource, after the slash, so it must not make the
        // service look like a person.
        QTest::newRow("service with resource") << XMPP_SEARCH_SERVER + "/x@y" << XMPP_SEARCH_SERVER << false;
        QTest::newRow("empty user part") << d << d << false;
    }
    void normalisedIds()
    {
        QFETCH(QString, id);
        QFETCH(QString, normalised);
        QFETCH(bool, person);
        QCOMPARE(normalizedJabberID(id), normalised);
        // Normalising a second time must change nothing, or an id could end up under two different
        // keys.
        QCOMPARE(normalizedJabberID(normalised), normalised);
        QCOMPARE(hasUserPart(id), person);
    }

    // One check that an id is a person's messaging address, and the person an id names: an id of
    // the form earlier versions wrote (only "@" escaped) is read as the person it names.
    void persons_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("isPerson");
        QTest::addColumn<QString>("person");
        QTest::addColumn<QString>("normalisedPerson"); // as the routes read it
        const QString d = "@" + XMPP_DOMAIN;
        const QString bob = "bob\\40example.com" + d;
        const QString ohara = "o\\27hara\\40example.com" + d;
        QTest::newRow("a person") << bob << true << bob << bob;
        QTest::newRow("a person with an apostrophe") << ohara << true << ohara << ohara;
        // personJabberID() keeps the resource of an id that is already valid; the normalised form
        // drops it.
        QTest::newRow("a person with a resource") << bob + "/HVDA 1" << true << bob + "/HVDA 1" << bob;
        QTest::newRow("the old form") << "o'hara\\40example.com" + d << false << ohara << ohara;
        // personJabberID() can't read this id as it stands. The normalised form lowers it, decodes
        // %5C, drops the resource and then escapes the apostrophe as \27.
        QTest::newRow("the old form from the page: other case, percent-encoded, a resource")
            << "O'Hara%5C40Example.com" + d + "/HVDA 1" << false << QString() << ohara;
        // A slash usually starts a resource, but this one stands before the at sign of the
        // service's domain, so it is part of the name and becomes \2f.
        QTest::newRow("the old form with a slash")
            << "a/b\\40example.com" + d << false << "a\\2fb\\40example.com" + d << "a\\2fb\\40example.com" + d;
        // A lone backslash is allowed in a Jabber ID, so this one counts as a person even in the
        // old form; it is still rewritten, with the backslash as \5c.
        QTest::newRow("the old form with a backslash") << "back\\slash\\40example.com" + d << true
                                                       << "back\\5cslash\\40example.com" + d
                                                       << "back\\5cslash\\40example.com" + d;
        QTest::newRow("two at signs") << "a@b" + d << false << QString() << QString();
        QTest::newRow("an at sign in the domain") << "a@b@elsewhere.org" << false << QString() << QString();
        QTest::newRow("empty") << QString() << false << QString() << QString();
        QTest::newRow("no user part") << d << false << QString() << QString();
        QTest::newRow("a bare domain") << XMPP_DOMAIN << false << QString() << QString();
        QTest::newRow("a domain that is none") << "bob@exa mple.com" << false << QString() << QString();
        QTest::newRow("a domain with an empty label") << "bob@example..com" << false << QString() << QString();
        QTest::newRow("a K7 account") << "library@morvanta" << true << "library@morvanta" << "library@morvanta";
        QTest::newRow("a person of another domain") << "ann@elsewhere.org" << true << "ann@elsewhere.org"
                                                    << "ann@elsewhere.org";
        // Old forms are repaired on the service's own domain only; elsewhere an apostrophe makes
        // the id invalid.
        QTest::newRow("the old form on another domain") << "o'hara@elsewhere.org" << false << QString() << QString();
    }
    void persons()
    {
        QFETCH(QString, id);
        QFETCH(bool, isPerson);
        QFETCH(QString, person);
        QFETCH(QString, normalisedPerson);
        QCOMPARE(isPersonJabberID(id), isPerson);
        QCOMPARE(personJabberID(id), person);
        QCOMPARE(normalizedPersonJabberID(id), normalisedPerson);
        // What personJabberID() returns must itself pass the check, so that callers can use the
        // result without testing it again.
        if (!person.isEmpty())
            QVERIFY(isPersonJabberID(person));
    }

    // Where earlier versions kept the data of a user: only "@" of the user id escaped.
    void oldForms_data()
    {
        QTest::addColumn<QString>("jid");
        QTest::addColumn<QString>("oldForm");
        const QString d = "@" + XMPP_DOMAIN;
        QTest::newRow("nothing else escaped") << "ann\\40example.com" + d << "ann\\40example.com" + d;
        // Of the escapes only \40 stays; \27 turns back into the plain apostrophe.
        QTest::newRow("an apostrophe") << "o\\27hara\\40example.com" + d << "o'hara\\40example.com" + d;
        QTest::newRow("a backslash") << "back\\5cslash\\40example.com" + d << "back\\slash\\40example.com" + d;
        QTest::newRow("another domain") << "ann@elsewhere.org" << "ann@elsewhere.org";
    }
    void oldForms()
    {
        QFETCH(QString, jid);
        QFETCH(QString, oldForm);
        QCOMPARE(oldFormJabberID(jid), oldForm);
        // The old form has to lead back to the same id, which is what ties data kept under it to
        // its owner.
        QCOMPARE(personJabberID(oldForm), jid);
    }

    void constants()
    {
        QCOMPARE(XMPP_SEARCH_SERVER, "search." + XMPP_DOMAIN);
        QVERIFY(KELBOX_USERID.contains('@'));
        QVERIFY(isJabberID(userID2JabberID(KELBOX_USERID)));
    }

    void userAgent_data()
    {
        QTest::addColumn<QString>("appName");
        QTest::addColumn<QString>("token");
        QTest::newRow("desktop") << "Halvoren" << BuildInfo::DesktopToken;
        QTest::newRow("service") << "HalvorenService" << BuildInfo::ServiceToken;
        QTest::newRow("other") << "tst_JabberID" << "HV";
    }
    void userAgent()
    {
        QFETCH(QString, appName);
        QFETCH(QString, token);
        // The name is global to the process and outlives the row, so each row sets its own before
        // asking for the user agent.
        QCoreApplication::setApplicationName(appName);
        QString expected = token;
        // The suffix is optional: with token HV, no suffix, branch b and version 1 the result is
        // HV_b/1, and with suffix s it is HV_s_b/1.
        if (!QString(BuildInfo::BuildSuffix).isEmpty())
            expected += "_" + QString(BuildInfo::BuildSuffix);
        expected += "_" + QString(BuildInfo::ReleaseBranch) + "/" + QString(BuildInfo::Version);
        QCOMPARE(shipworks::UserAgent(), expected);
        // Without a suffix a single underscore is added to those of the branch; a second one would
        // mean that the empty suffix still left its separator.
        if (QString(BuildInfo::BuildSuffix).isEmpty())
            QCOMPARE(shipworks::UserAgent().count('_'), QString(BuildInfo::ReleaseBranch).count('_') + 1);
    }
};

QTEST_GUILESS_MAIN(tst_JabberID)
#include "tst_JabberID.moc"
