#include "bridge/EventsContainer.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

QVariantMap record(const QVariantMap& answer, const QString& contact)
{
    return answer.value(QStringLiteral("events")).toMap().value(contact).toMap();
}

QVariantMap putBody(const QString& contact, int version, int chat, int transfers)
{
    return {{QStringLiteral("events/") + contact,
             QVariantMap{{QStringLiteral("_"), QVariantMap{{QStringLiteral("version"), version}}},
                         {QStringLiteral("chatEventsCounter"), chat},
                         {QStringLiteral("transfersEventsCounter"), transfers}}}};
}

} // namespace

class tst_EventsContainer : public QObject {
    Q_OBJECT

private slots:
    void recordsFollowTheRoster()
    {
        EventsContainer events;
        QSignalSpy pushes(&events, &EventsContainer::eventsPush);
        events.contactsChanged({QStringLiteral("a"), QStringLiteral("b")});
        QCOMPARE(pushes.size(), 1);
        const QVariantMap first = pushes.last().first().toMap();
        QCOMPARE(first.value(QStringLiteral("events")).toMap().keys(), (QStringList{"a", "b"}));
        QCOMPARE(record(first, "a").value(QStringLiteral("chatEventsCounter")).toInt(), 0);
        QCOMPARE(record(first, "a").value(QStringLiteral("_")).toMap().value(QStringLiteral("version")).toInt(), 0);

        events.contactsChanged({QStringLiteral("b")});
        QCOMPARE(pushes.size(), 2);
        QCOMPARE(pushes.last().first().toMap().value(QStringLiteral("events")).toMap().keys(), QStringList{"b"});

        events.contactsChanged({}); // after a disconnect every counter goes
        QVERIFY(pushes.last().first().toMap().value(QStringLiteral("events")).toMap().isEmpty());
    }

    void countsChatsAndTransfersOfKnownContacts()
    {
        EventsContainer events;
        events.contactsChanged({QStringLiteral("a")});
        QSignalSpy pushes(&events, &EventsContainer::eventsPush);
        events.addChatEvent(QStringLiteral("a"));
        events.addChatEvent(QStringLiteral("a"));
        events.addTransferEvent(QStringLiteral("a"));
        QCOMPARE(pushes.size(), 3);
        const QVariantMap a = record(pushes.last().first().toMap(), "a");
        QCOMPARE(a.value(QStringLiteral("chatEventsCounter")).toInt(), 2);
        QCOMPARE(a.value(QStringLiteral("transfersEventsCounter")).toInt(), 1);

        events.addChatEvent(QStringLiteral("stranger"));
        events.addTransferEvent(QStringLiteral("stranger"));
        QCOMPARE(pushes.size(), 3);
    }

    void putWithCurrentVersionIsApplied()
    {
        EventsContainer events;
        events.contactsChanged({QStringLiteral("a")});
        events.addChatEvent(QStringLiteral("a"));
        QSignalSpy replies(&events, &EventsContainer::putEventsReady);
        QSignalSpy pushes(&events, &EventsContainer::eventsPush);

        events.putEvents(5, QueryItems(), {QStringLiteral("a")}, putBody("a", 0, 0, -1));
        QCOMPARE(replies.size(), 1);
        QCOMPARE(replies.first().at(0).toInt(), 5);
        QCOMPARE(replies.first().at(2).toBool(), false);
        const QVariantMap answered = replies.first().at(1).toMap().value(QStringLiteral("events/a")).toMap();
        QCOMPARE(answered.value(QStringLiteral("chatEventsCounter")).toInt(), 0);
        QCOMPARE(answered.value(QStringLiteral("transfersEventsCounter")).toInt(), 0); // -1 is stored as 0
        QCOMPARE(answered.value(QStringLiteral("_")).toMap().value(QStringLiteral("version")).toInt(), 1);
        QCOMPARE(pushes.size(), 1);
        QCOMPARE(record(pushes.first().first().toMap(), "a"), answered);
    }

    void putWithOldVersionCollides()
    {
        EventsContainer events;
        events.contactsChanged({QStringLiteral("a")});
        events.putEvents(1, QueryItems(), {QStringLiteral("a")}, putBody("a", 0, 0, 0));
        QSignalSpy replies(&events, &EventsContainer::putEventsReady);
        QSignalSpy pushes(&events, &EventsContainer::eventsPush);

        events.putEvents(2, QueryItems(), {QStringLiteral("a")}, putBody("a", 0, 7, 7));
        QCOMPARE(replies.size(), 1);
        QCOMPARE(replies.first().at(2).toBool(), true);
        const QVariantMap body = replies.first().at(1).toMap();
        QCOMPARE(body.value(QStringLiteral("_error")).toMap().value(QStringLiteral("message")).toString(),
                 QStringLiteral("Modification collision"));
        QCOMPARE(body.value(QStringLiteral("events/a")).toMap().value(QStringLiteral("chatEventsCounter")).toInt(), 0);
        QCOMPARE(pushes.size(), 0);
    }

    void putForContactOutsideTheRosterIsNotFound()
    {
        EventsContainer events;
        events.contactsChanged({QStringLiteral("a")});
        QSignalSpy replies(&events, &EventsContainer::putEventsReady);
        QSignalSpy failures(&events, &EventsContainer::putEventsFailed);
        events.putEvents(4, QueryItems(), {QStringLiteral("gone")}, putBody("gone", 0, 0, 0));
        QCOMPARE(replies.size(), 0);
        QCOMPARE(failures.size(), 1);
        QCOMPARE(failures.first().at(0).toInt(), 4);
        QCOMPARE(failures.first().at(1).toInt(), 404);
    }

    void answerIsBuiltOnlyAfterAChange()
    {
        EventsContainer events;
        events.contactsChanged({QStringLiteral("a")});
        QSignalSpy replies(&events, &EventsContainer::getEventsReady);
        static int rebuilds;
        rebuilds = 0;
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            if (text.contains(QLatin1String("/events response cache is dirty")))
                ++rebuilds;
        });
        events.addChatEvent(QStringLiteral("a"));
        events.getEvents(1, QueryItems(), {}, {});
        events.getEvents(2, QueryItems(), {}, {});
        qInstallMessageHandler(previous);
        QCOMPARE(rebuilds, 1);
        QCOMPARE(replies.size(), 2);
        QCOMPARE(replies.at(0).at(1), replies.at(1).at(1));
    }
};

QTEST_GUILESS_MAIN(tst_EventsContainer)
#include "tst_EventsContainer.moc"
