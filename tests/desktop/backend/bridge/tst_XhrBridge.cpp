/*
 * Exercises XhrBridge from both sides: requests that go in by method and URL, and pushes that are
 * queued per window until fetched. The request tests use Fixture, whose handlers append to a list
 * of Call, so a test compares what a handler received with what the URL contained. Failures are
 * watched through the responseError signal, which carries the request id, a status and a text. The
 * push tests use a bare bridge, where a window has to be registered before the pushes it is meant
 * to fetch.
 */
#include "bridge/XhrBridge.h"

#include <QSignalSpy>
#include <QtTest>

#include <stdexcept>

namespace {

// Filled by position in Fixture::add(), so the order of these members has to match the initialiser
// there.
struct Call {
    QString route;
    int id = 0;
    QueryItems query;
    QStringList parameters;
    QVariantMap body;
};

// A bridge with a few routes of the real table's shapes, recording each handler call.
struct Fixture {
    XhrBridge bridge;
    QList<Call> calls;

    Fixture()
    {
        add(QStringLiteral("^(/settings)$"), QStringLiteral("GET"), QStringLiteral("get settings"));
        add(QStringLiteral("^(/settings)$"), QStringLiteral("PUT"), QStringLiteral("put settings"));
        add(QStringLiteral("^(/users)$"), QStringLiteral("GET"), QStringLiteral("get users"));
        // The class holds both \w and \W and so matches any character, slashes and backslashes
        // included. The rest of the path after "/users/" is one parameter, and it needs at least
        // one character, which keeps this route apart from the plain "/users" above.
        add(QStringLiteral("^/users/([\\w\\W\\d\\.\\-@\\\\]+)$"), QStringLiteral("GET"), QStringLiteral("get user"));
        add(QStringLiteral("^/contacts/([\\w\\W\\d\\.\\-@\\\\]+)$"), QStringLiteral("DELETE"), QStringLiteral("delete contact"));
        // Digits only up to the end anchor, so "/uploads/12" matches with "12" while
        // "/uploads/12a" matches nothing.
        add(QStringLiteral("^/uploads/([\\d]+)$"), QStringLiteral("PUT"), QStringLiteral("put upload"));
        // Unlike the other patterns this one accepts an empty capture, which is what the "empty
        // capture" row of the 404 test relies on.
        add(QStringLiteral("^/images/(.*)$"), QStringLiteral("GET"), QStringLiteral("get image"));
    }

    void add(const QString& pattern, const QString& method, const QString& name)
    {
        // The handler keeps a pointer to this fixture and its own copy of the name. The bridge is
        // a member, so it cannot outlive the list its handlers write to.
        bridge.addRoute(pattern, method, [this, name](int id, QueryItems query, QStringList parameters, QVariantMap body) {
            calls.append(Call{name, id, query, parameters, body});
        });
    }
};

// Sent with each request of the dispatch test, GET and DELETE as well, so that the comparison
// shows whether the bridge let the body through or dropped it.
const QVariantMap someBody{{QStringLiteral("settings"), QVariantMap{{QStringLiteral("bounceDock"), false}}}};

// Marks a push value as an addition to what is queued rather than a replacement. {"11": "hello"}
// becomes {"11": "hello", "_": {"partial": true}}; the caller's map stays unmarked, since the
// parameter is a copy.
QVariantMap partial(QVariantMap map)
{
    map.insert(QStringLiteral("_"), QVariantMap{{QStringLiteral("partial"), true}});
    return map;
}

} // namespace

class tst_XhrBridge : public QObject {
    Q_OBJECT

private slots:
    void dispatchesToTheMatchingRoute_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("route");
        QTest::addColumn<QStringList>("parameters");
        QTest::addColumn<QueryItems>("query");
        QTest::addColumn<bool>("withBody");

        // The three spellings of the method must reach the same handler. The parameter list is
        // expected empty although the pattern has a group: the group captures the whole path
        // "/settings", which is not handed on as a parameter.
        QTest::newRow("upper case") << "GET" << "/settings" << "get settings" << QStringList() << QueryItems() << false;
        QTest::newRow("lower case") << "get" << "/settings" << "get settings" << QStringList() << QueryItems() << false;
        QTest::newRow("mixed case") << "Get" << "/settings" << "get settings" << QStringList() << QueryItems() << false;
        QTest::newRow("query") << "GET" << "/settings?x=1" << "get settings" << QStringList()
                               << QueryItems{{"x", "1"}} << false;
        // A repeated key keeps one value: a=1 is followed by a=2, and the handler gets only "2".
        QTest::newRow("later item wins") << "GET" << "/users?a=1&a=2" << "get users" << QStringList()
                                         << QueryItems{{"a", "2"}} << false;
        QTest::newRow("search") << "GET" << "/users?Username=1&search=abc" << "get users" << QStringList()
                                << QueryItems{{"Username", "1"}, {"search", "abc"}} << false;
        // The C++ literal holds a single backslash. The name has to arrive as it stood in the URL,
        // with "\40" neither decoded nor cut off.
        QTest::newRow("parameter") << "GET" << "/users/alice\\40example.com@halvoren" << "get user"
                                   << QStringList{"alice\\40example.com@halvoren"} << QueryItems() << false;
        // One parameter "a/b", not two: a slash inside the captured part does not split it.
        QTest::newRow("slash in parameter") << "DELETE" << "/contacts/a/b" << "delete contact" << QStringList{"a/b"}
                                            << QueryItems() << false;
        QTest::newRow("put carries body") << "PUT" << "/uploads/12" << "put upload" << QStringList{"12"} << QueryItems()
                                          << true;
        // Combines a lower-case method with a body, so the decision to pass the body on must not
        // depend on how the method is written.
        QTest::newRow("put without parameter") << "put" << "/settings" << "put settings" << QStringList() << QueryItems()
                                               << true;
        QTest::newRow("image path") << "GET" << "/images/contacts.svg" << "get image" << QStringList{"contacts.svg"}
                                    << QueryItems() << false;
    }

    void dispatchesToTheMatchingRoute()
    {
        QFETCH(QString, method);
        QFETCH(QString, url);
        QFETCH(QString, route);
        QFETCH(QStringList, parameters);
        QFETCH(QueryItems, query);
        QFETCH(bool, withBody);

        Fixture fixture;
        QSignalSpy errors(&fixture.bridge, &XhrBridge::responseError);
        // The id 7 is arbitrary but not the default 0 of Call::id, so the comparison below fails
        // if the id is not passed on.
        QVERIFY(fixture.bridge.request(7, url, method, someBody));
        QCOMPARE(fixture.calls.size(), 1);
        const Call& call = fixture.calls.first();
        QCOMPARE(call.route, route);
        QCOMPARE(call.id, 7);
        QCOMPARE(call.parameters, parameters);
        QCOMPARE(call.query, query);
        // Only the rows with PUT expect the body; for GET and DELETE the handler must get an empty
        // map although someBody was sent.
        QCOMPARE(call.body, withBody ? someBody : QVariantMap());
        QCOMPARE(errors.size(), 0);
    }

    void refusedRequestsAnswer404_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("url");
        QTest::newRow("no route for method") << "POST" << "/settings";
        QTest::newRow("unknown path") << "GET" << "/nothing";
        QTest::newRow("transfer number with letters") << "PUT" << "/uploads/12a";
        // The pattern for images does match "/images/", with "" as its capture. The request is
        // refused all the same, so a matching pattern alone is not enough.
        QTest::newRow("empty capture") << "GET" << "/images/";
        // The route pattern ends in an anchor, so "/settings" does not also answer for longer
        // paths that begin with it.
        QTest::newRow("prefix of a route") << "GET" << "/settings/more";
    }

    void refusedRequestsAnswer404()
    {
        QFETCH(QString, method);
        QFETCH(QString, url);
        Fixture fixture;
        QSignalSpy errors(&fixture.bridge, &XhrBridge::responseError);
        // A refusal shows in three ways that must agree: request() returns false, no handler runs,
        // and exactly one error is signalled with the id of the request.
        QVERIFY(!fixture.bridge.request(3, url, method, QVariantMap()));
        QVERIFY(fixture.calls.isEmpty());
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().at(0).toInt(), 3);
        QCOMPARE(errors.first().at(1).toInt(), 404);
    }

    void failingHandlerAnswers500()
    {
        XhrBridge bridge;
        bridge.addRoute(QStringLiteral("^(/boom)$"), QStringLiteral("GET"),
                        [](int, QueryItems, QStringList, QVariantMap) { throw std::runtime_error("store gone"); });
        QSignalSpy errors(&bridge, &XhrBridge::responseError);
        // True although the handler throws: the return value says that a route was found, not that
        // it succeeded. The exception must not leave request(); its text becomes the third
        // argument of the error signal.
        QVERIFY(bridge.request(9, QStringLiteral("/boom"), QStringLiteral("GET"), QVariantMap()));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().at(1).toInt(), 500);
        QCOMPARE(errors.first().at(2).toString(), QStringLiteral("store gone"));
    }

    void laterRegistrationReplacesNothingElse()
    {
        // Each route keeps its own handler however many routes a method gets.
        Fixture fixture;
        // Added after the fixture's own routes, so this GET handler sits last. The three requests
        // then reach the newest, a middle and the first GET route, which would show a handler
        // stored under the wrong route.
        fixture.add(QStringLiteral("^(/events)$"), QStringLiteral("GET"), QStringLiteral("get events"));
        QVERIFY(fixture.bridge.request(1, QStringLiteral("/events"), QStringLiteral("GET"), QVariantMap()));
        QVERIFY(fixture.bridge.request(2, QStringLiteral("/users/x"), QStringLiteral("GET"), QVariantMap()));
        QVERIFY(fixture.bridge.request(3, QStringLiteral("/settings"), QStringLiteral("GET"), QVariantMap()));
        QCOMPARE(fixture.calls.at(0).route, QStringLiteral("get events"));
        QCOMPARE(fixture.calls.at(1).route, QStringLiteral("get user"));
        QCOMPARE(fixture.calls.at(2).route, QStringLiteral("get settings"));
    }

    void idsCountFromOne()
    {
        XhrBridge bridge;
        QCOMPARE(bridge.generateId(), 1);
        QCOMPARE(bridge.generateId(), 2);
        // Uses up 3 to 7, so the next id is 8. Ids are consumed by the call itself, whether or not
        // a request follows.
        for (int i = 0; i < 5; ++i)
            bridge.generateId();
        QCOMPARE(bridge.generateId(), 8);
    }

    void pushesMergeBetweenFetches()
    {
        XhrBridge bridge;
        QSignalSpy signalled(&bridge, &XhrBridge::responsePushToFrontend);
        bridge.responsePush({{QStringLiteral("contacts"), QStringLiteral("lost")}});
        QCOMPARE(signalled.size(), 1); // signalled also with no window registered
        bridge.registerWindow(QStringLiteral("main"));
        // What was pushed before the registration is not kept for the window: its queue starts
        // empty.
        QVERIFY(bridge.getQueuedResponsePush(QStringLiteral("main")).isEmpty());

        const QVariantMap u1{{QStringLiteral("status"), QStringLiteral("running")}};
        const QVariantMap u2{{QStringLiteral("status"), QStringLiteral("complete")}};
        bridge.responsePush({{QStringLiteral("uploads/3"), u1}});
        // The second value for "uploads/3" carries no partial mark and so replaces the first; the
        // window gets "complete" and never sees "running". "contacts" is queued beside it under
        // its own key.
        bridge.responsePush({{QStringLiteral("uploads/3"), u2}, {QStringLiteral("contacts"), QStringLiteral("c1")}});

        // Two chat messages of one contact: partial values add up rather than replace.
        const QVariantMap m1 = partial({{QStringLiteral("11"), QStringLiteral("hello")}});
        const QVariantMap m2 = partial({{QStringLiteral("12"), QStringLiteral("again")}});
        bridge.responsePush({{QStringLiteral("messages/bob"), m1}});
        bridge.responsePush({{QStringLiteral("messages/bob"), m2}});

        // A single fetch returns what four pushes left behind, merged per key: the last upload
        // status, the contact, and both messages under "messages/bob".
        const QVariantMap fetched = bridge.getQueuedResponsePush(QStringLiteral("main"));
        QCOMPARE(fetched.value(QStringLiteral("uploads/3")).toMap(), u2);
        QCOMPARE(fetched.value(QStringLiteral("contacts")).toString(), QStringLiteral("c1"));
        const QVariantMap messages = fetched.value(QStringLiteral("messages/bob")).toMap();
        QCOMPARE(messages.value(QStringLiteral("11")).toString(), QStringLiteral("hello"));
        QCOMPARE(messages.value(QStringLiteral("12")).toString(), QStringLiteral("again"));
        // The fetch above emptied the queue, so an immediate second one yields nothing. A name
        // that was never registered gives an empty map too, not an error.
        QVERIFY(bridge.getQueuedResponsePush(QStringLiteral("main")).isEmpty());
        QVERIFY(bridge.getQueuedResponsePush(QStringLiteral("never registered")).isEmpty());
    }

    void wholeValueReplacesQueuedPartials()
    {
        // {"messages": {}} after a disconnect empties what was queued before it.
        XhrBridge bridge;
        bridge.registerWindow(QStringLiteral("main"));
        bridge.responsePush({{QStringLiteral("messages"), partial({{QStringLiteral("bob"), QStringLiteral("x")}})}});
        // An empty map without the partial mark counts as a whole value. Were it merged like a
        // partial one, "bob" would survive the disconnect.
        bridge.responsePush({{QStringLiteral("messages"), QVariantMap()}});
        QCOMPARE(bridge.getQueuedResponsePush(QStringLiteral("main")).value(QStringLiteral("messages")).toMap(),
                 QVariantMap());
    }

    void everyWindowGetsEveryPush()
    {
        XhrBridge bridge;
        bridge.registerWindow(QStringLiteral("a"));
        bridge.registerWindow(QStringLiteral("b"));
        bridge.responsePush({{QStringLiteral("events"), 1}});
        // Fetching for "a" empties the queue of "a" only; at this point "b" still holds its own
        // copy of the event.
        QCOMPARE(bridge.getQueuedResponsePush(QStringLiteral("a")).value(QStringLiteral("events")).toInt(), 1);
        bridge.responsePush({{QStringLiteral("loggedInUser"), 2}});
        bridge.registerWindow(QStringLiteral("b")); // registering again empties the queue
        const QVariantMap b = bridge.getQueuedResponsePush(QStringLiteral("b"));
        // Before the second registration the queue of "b" held both "events" and "loggedInUser",
        // as nothing had been fetched from it. Both are gone, so a reloaded window starts afresh.
        QVERIFY(b.isEmpty());
        // "events" was fetched earlier, so only the later push is left, and registering "b" again
        // has not touched this queue.
        QCOMPARE(bridge.getQueuedResponsePush(QStringLiteral("a")).keys(), QStringList{QStringLiteral("loggedInUser")});
    }
};

// No widget or window is created here, so a core application without a display is enough.
QTEST_GUILESS_MAIN(tst_XhrBridge)
#include "tst_XhrBridge.moc"
