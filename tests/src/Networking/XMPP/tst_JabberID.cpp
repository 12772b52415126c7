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
    QFile file(QFINDTESTDATA("../../../support/jid-escapes.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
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
        QVERIFY(!cases.isEmpty());
        for (const QString group : {"unchanged", "escaped"}) {
            for (const QJsonValue& pair : cases.value(group).toArray()) {
                const QString userId = pair[0].toString();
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
        QTest::newRow("the library account") << KELBOX_USERID << QString(KELBOX_USERID).replace('@', "\\40") + d;
        QTest::newRow("e-mail id") << "alice@example.com" << "alice\\40example.com" + d;
        QTest::newRow("plain id") << "bob" << "bob" + d;
        QTest::newRow("two at signs") << "a@b@c" << "a\\40b\\40c" + d;
        QTest::newRow("non-ASCII") << QString::fromUtf8("zoë@exämple.org") << QString::fromUtf8("zoë\\40exämple.org") + d;
    }
    void conversions()
    {
        QFETCH(QString, userId);
        QFETCH(QString, jid);
        QCOMPARE(userID2JabberID(userId), jid);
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
        QTest::newRow("no escape of the table") << "a\\41b\\40x.org" + d << "a\\41b@x.org";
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
        QTest::newRow("percent-encoded backslash") << "bob%5C40example.com" + d << bob << true;
        QTest::newRow("lower-case percent form") << "bob%5c40example.com" + d << bob << true;
        QTest::newRow("upper case and resource") << "Bob\\40Example.COM" + d.toUpper() + "/HVDA 1" << bob << true;
        QTest::newRow("surrounding blanks") << " " + bob + " " << bob << true;
        QTest::newRow("bare domain") << XMPP_DOMAIN << XMPP_DOMAIN << false;
        QTest::newRow("service with resource") << XMPP_SEARCH_SERVER + "/x@y" << XMPP_SEARCH_SERVER << false;
        QTest::newRow("empty user part") << d << d << false;
    }
    void normalisedIds()
    {
        QFETCH(QString, id);
        QFETCH(QString, normalised);
        QFETCH(bool, person);
        QCOMPARE(normalizedJabberID(id), normalised);
        QCOMPARE(normalizedJabberID(normalised), normalised);
        QCOMPARE(hasUserPart(id), person);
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
        QCoreApplication::setApplicationName(appName);
        QString expected = token;
        if (!QString(BuildInfo::BuildSuffix).isEmpty())
            expected += "_" + QString(BuildInfo::BuildSuffix);
        expected += "_" + QString(BuildInfo::ReleaseBranch) + "/" + QString(BuildInfo::Version);
        QCOMPARE(shipworks::UserAgent(), expected);
        if (QString(BuildInfo::BuildSuffix).isEmpty())
            QCOMPARE(shipworks::UserAgent().count('_'), QString(BuildInfo::ReleaseBranch).count('_') + 1);
    }
};

QTEST_GUILESS_MAIN(tst_JabberID)
#include "tst_JabberID.moc"
