/*
 * Exercises the container that counts chat and transfer events for each contact of the roster.
 * contactsChanged() decides which contacts have a record, addChatEvent() and addTransferEvent()
 * raise its counters, and putEvents() overwrites them if the caller names the current version.
 * Results come back as signals, emitted before the call returns, so the spies are read straight
 * after it. The roster has to be set before anything is counted, because events of unknown
 * contacts are dropped.
 */
#include "bridge/EventsContainer.h"
#include "Networking/XMPP/JabberID.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Contacts as the roster names them.
const QString a = QStringLiteral("ann\\40example.com@") + XMPP_DOMAIN;
// The user part is an e-mail address whose at sign is escaped as \40, which leaves a single plain
// at sign in front of the domain.
const QString b = QStringLiteral("bob\\40example.com@") + XMPP_DOMAIN;
const QString gone = QStringLiteral("gone\\40example.com@") + XMPP_DOMAIN;
const QString stranger = QStringLiteral("stranger\\40example.com@") + XMPP_DOMAIN;

// A missing level yields an empty map, whose counters read as 0. A zero therefore says nothing
// about whether the record exists; compare the keys for that.
QVariantMap record(const QVariantMap& answer, const QString& contact)
{
    return answer.value(QStringLiteral("events")).toMap().value(contact).toMap();
}

// Builds the body of a PUT: one record under "events/" and the contact, with the version the
// writer believes is current nested under "_".
QVariantMap putBody(const QString& contact, int version, int chat, int transfers)
{
    return {{QStringLiteral("events/") + contact,
             QVariantMap{{QStringLiteral("_"), QVariantMap{{QStringLiteral("version"), version}}},
                         {QStringLiteral("chatEventsCounter"), chat},
                         {QStringLiteral("transfersEventsCounter"), transfers}}}};
}

} // namespace

// Each slot makes its own container, so counters and versions start from zero every time.
class tst_EventsContainer : public QObject {
    Q_OBJECT

private slots:
    void recordsFollowTheRoster()
    {
        EventsContainer events;
        QSignalSpy pushes(&events, &EventsContainer::eventsPush);
        // Two contacts arriving together cause one push, and their records start with zero
        // counters at version 0.
        events.contactsChanged({a, b});
        QCOMPARE(pushes.size(), 1);
        const QVariantMap first = pushes.last().first().toMap();
        QCOMPARE(first.value(QStringLiteral("events")).toMap().keys(), (QStringList{a, b}));
        QCOMPARE(record(first, a).value(QStringLiteral("chatEventsCounter")).toInt(), 0);
        QCOMPARE(record(first, a).value(QStringLiteral("_")).toMap().value(QStringLiteral("version")).toInt(), 0);

        // A push carries the complete set of records, not a difference, so the contact that left
        // is simply absent from it.
        events.contactsChanged({b});
        QCOMPARE(pushes.size(), 2);
        QCOMPARE(pushes.last().first().toMap().value(QStringLiteral("events")).toMap().keys(), QStringList{b});

        events.contactsChanged({}); // after a disconnect every counter goes
        QVERIFY(pushes.last().first().toMap().value(QStringLiteral("events")).toMap().isEmpty());
    }

    void countsChatsAndTransfersOfKnownContacts()
    {
        EventsContainer events;
        events.contactsChanged({a});
        // Created after the roster is set, so that the push of the roster change is not among
        // those counted.
        QSignalSpy pushes(&events, &EventsContainer::eventsPush);
        events.addChatEvent(a);
        events.addChatEvent(a);
        events.addTransferEvent(a);
        QCOMPARE(pushes.size(), 3);
        const QVariantMap counted = record(pushes.last().first().toMap(), a);
        QCOMPARE(counted.value(QStringLiteral("chatEventsCounter")).toInt(), 2);
        QCOMPARE(counted.value(QStringLiteral("transfersEventsCounter")).toInt(), 1);

        // A sender outside the roster gets no record and causes no push, so the count stays at 3.
        events.addChatEvent(stranger);
        events.addTransferEvent(stranger);
        QCOMPARE(pushes.size(), 3);
    }

    void putWithCurrentVersionIsApplied()
    {
        EventsContainer events;
        events.contactsChanged({a});
        // Raises the chat counter to 1 but leaves the version at 0, which is why the PUT below may
        // still name version 0.
        events.addChatEvent(a);
        QSignalSpy replies(&events, &EventsContainer::putEventsReady);
        QSignalSpy pushes(&events, &EventsContainer::eventsPush);

        // Request 5 names version 0, which matches. The chat counter goes from 1 to 0, the -1
        // becomes 0 and the version becomes 1.
        events.putEvents(5, QueryItems(), {a}, putBody(a, 0, 0, -1));
        QCOMPARE(replies.size(), 1);
        QCOMPARE(replies.first().at(0).toInt(), 5);
        // The third argument of the reply tells whether the PUT collided.
        QCOMPARE(replies.first().at(2).toBool(), false);
        const QVariantMap answered = replies.first().at(1).toMap().value("events/" + a).toMap();
        QCOMPARE(answered.value(QStringLiteral("chatEventsCounter")).toInt(), 0);
        QCOMPARE(answered.value(QStringLiteral("transfersEventsCounter")).toInt(), 0); // -1 is stored as 0
        QCOMPARE(answered.value(QStringLiteral("_")).toMap().value(QStringLiteral("version")).toInt(), 1);
        QCOMPARE(pushes.size(), 1);
        QCOMPARE(record(pushes.first().first().toMap(), a), answered);
    }

    void putWithOldVersionCollides()
    {
        EventsContainer events;
        events.contactsChanged({a});
        // This first PUT moves the record to version 1, so the next one, which names version 0
        // again, is out of date.
        events.putEvents(1, QueryItems(), {a}, putBody(a, 0, 0, 0));
        QSignalSpy replies(&events, &EventsContainer::putEventsReady);
        QSignalSpy pushes(&events, &EventsContainer::eventsPush);

        // The sevens differ from the stored zeros, so a value wrongly written would show in the
        // answer.
        events.putEvents(2, QueryItems(), {a}, putBody(a, 0, 7, 7));
        QCOMPARE(replies.size(), 1);
        QCOMPARE(replies.first().at(2).toBool(), true);
        // A collision is still delivered through putEventsReady: the error stands beside the
        // record as it is now, so the page can pick up the current values. Nothing changed, so
        // nothing is pushed.
        const QVariantMap body = replies.first().at(1).toMap();
        QCOMPARE(body.value(QStringLiteral("_error")).toMap().value(QStringLiteral("message")).toString(),
                 QStringLiteral("Modification collision"));
        QCOMPARE(body.value("events/" + a).toMap().value(QStringLiteral("chatEventsCounter")).toInt(), 0);
        QCOMPARE(pushes.size(), 0);
    }

    void putForContactOutsideTheRosterIsNotFound()
    {
        EventsContainer events;
        events.contactsChanged({a});
        QSignalSpy replies(&events, &EventsContainer::putEventsReady);
        QSignalSpy failures(&events, &EventsContainer::putEventsFailed);
        events.putEvents(4, QueryItems(), {gone}, putBody(gone, 0, 0, 0));
        QCOMPARE(replies.size(), 0);
        QCOMPARE(failures.size(), 1);
        // A failure carries the request id first and then the status.
        QCOMPARE(failures.first().at(0).toInt(), 4);
        QCOMPARE(failures.first().at(1).toInt(), 404);
    }

    // The id a PUT names is read as the person it names (the form earlier versions wrote too); one
    // that is no person's address is refused at once and changes nothing.
    void putNamesAPerson_data()
    {
        QTest::addColumn<QString>("contact");
        QTest::addColumn<int>("failure"); // status, 0 when applied
        const QString ohara = QStringLiteral("o\\27hara\\40example.com@") + XMPP_DOMAIN;
        QTest::newRow("a contact") << ohara << 0;
        // %5C is the percent-encoded backslash, so this row must be decoded before it matches the
        // roster's name.
        QTest::newRow("as the page encodes it") << QString(ohara).replace("\\", "%5C") << 0;
        QTest::newRow("the old form") << QStringLiteral("o'hara\\40example.com@") + XMPP_DOMAIN << 0;
        // This and the rows below expect 400, not the 404 of a well-formed address outside the
        // roster: the form of the address is judged first.
        QTest::newRow("two at signs") << QStringLiteral("a@b@") + XMPP_DOMAIN << 400;
        QTest::newRow("no user part") << XMPP_DOMAIN << 400;
        QTest::newRow("empty") << QString() << 400;
    }
    void putNamesAPerson()
    {
        QFETCH(QString, contact);
        QFETCH(int, failure);
        EventsContainer events;
        const QString ohara = QStringLiteral("o\\27hara\\40example.com@") + XMPP_DOMAIN;
        events.contactsChanged({ohara});
        // Leaves the chat counter at 1, so the final listing tells the outcomes apart: 0 if the
        // PUT was applied, 1 if it was refused.
        events.addChatEvent(ohara);
        QSignalSpy replies(&events, &EventsContainer::putEventsReady);
        QSignalSpy failures(&events, &EventsContainer::putEventsFailed);
        events.putEvents(3, QueryItems(), {contact}, putBody(contact, 0, 0, 0));
        QCOMPARE(failures.size(), failure ? 1 : 0);
        QCOMPARE(replies.size(), failure ? 0 : 1);
        if (failure) {
            QCOMPARE(failures.first().at(1).toInt(), failure);
            QVERIFY2(failures.first().at(2).toString().contains("is not a person's address"),
                     qPrintable(failures.first().at(2).toString()));
        } else {
            // The answer is keyed by the id exactly as the caller spelled it, whereas the listing
            // below uses the roster's spelling.
            QCOMPARE(replies.first().at(1).toMap().value("events/" + contact).toMap().value("chatEventsCounter").toInt(), 0);
        }
        QSignalSpy listed(&events, &EventsContainer::getEventsReady);
        events.getEvents(4, QueryItems(), {}, {});
        QCOMPARE(record(listed.first().at(1).toMap(), ohara).value("chatEventsCounter").toInt(), failure ? 1 : 0);
    }

    void answerIsBuiltOnlyAfterAChange()
    {
        EventsContainer events;
        events.contactsChanged({a});
        QSignalSpy replies(&events, &EventsContainer::getEventsReady);
        // A message handler is a plain function pointer, so the lambda cannot capture and the
        // counter has to be static. It is set to zero separately because a static is initialized
        // only once.
        static int rebuilds;
        rebuilds = 0;
        // Rebuilds are counted by the text the container logs, so rewording that message breaks
        // this test. Other messages are swallowed while the handler is installed.
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            if (text.contains(QLatin1String("/events response cache is dirty")))
                ++rebuilds;
        });
        events.addChatEvent(a);
        events.getEvents(1, QueryItems(), {}, {});
        events.getEvents(2, QueryItems(), {}, {});
        // Restored before the comparisons, because a failing QCOMPARE returns from the slot at
        // once and would leave the handler in place.
        qInstallMessageHandler(previous);
        // One change followed by two reads costs a single rebuild; the second read is answered
        // from the cache.
        QCOMPARE(rebuilds, 1);
        QCOMPARE(replies.size(), 2);
        QCOMPARE(replies.at(0).at(1), replies.at(1).at(1));
    }
};

QTEST_GUILESS_MAIN(tst_EventsContainer)
#include "tst_EventsContainer.moc"
