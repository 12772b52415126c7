/*
 * Checks how a list of callbacks behaves while it is being fired: the order of its handlers, what
 * happens when a handler appends, clears or fires again, and how exceptions leave it. Each test
 * builds its own list, and its handlers record into local variables captured by reference. The
 * results are compared after fire has returned, when the list must no longer count as dispatching.
 */
#include "utils/CallbackList.h"

#include <QtTest>

#include <stdexcept>

class tst_CallbackList : public QObject {
    Q_OBJECT
private slots:
    void firesInRegistrationOrder()
    {
        CallbackList<QString> list;
        QStringList calls;
        list.append([&](QString v) { calls << "a" + v; });
        // A Handler passed by pointer takes its place in the same sequence as a plain lambda.
        list.append(new CallbackList<QString>::Handler([&](QString v) { calls << "b" + v; }));
        list.fire("1");
        list.fire("2");
        QCOMPARE(calls, QStringList({"a1", "b1", "a2", "b2"}));
    }

    void handlerAppendedDuringFireRunsOnNextFire()
    {
        CallbackList<> list;
        int late = 0;
        int early = 0;
        list.append([&] {
            ++early;
            // Only the first run appends, so the list stays at two handlers. The first fire leaves
            // early at 1 and late at 0; the second brings them to 2 and 1.
            if (early == 1)
                list.append([&] { ++late; });
        });
        list.fire();
        QCOMPARE(late, 0);
        QVERIFY(!list.isDispatching());
        list.fire();
        QCOMPARE(early, 2);
        QCOMPARE(late, 1);
    }

    void clearIsRefusedDuringOwnFire()
    {
        CallbackList<> list;
        // Starts as true so that a handler that never ran would fail the check too.
        bool cleared = true;
        list.append([&] { cleared = list.clear(); });
        list.fire();
        QVERIFY(!cleared);
        QCOMPARE(list.size(), size_t(1));
        QVERIFY(list.clear());
        QVERIFY(list.empty());
    }

    // A handler that fires its own list again: once the inner fire ends, the outer one is still
    // walking the handlers, so clearing must still be refused and the later handlers still run.
    void clearIsRefusedAfterNestedFireWithinOuterFire()
    {
        CallbackList<int> list;
        QList<int> calls;
        bool clearedInside = true;
        bool firstCleared = true;
        list.append([&](int depth) {
            calls << depth;
            if (depth == 0)
                list.fire(1);
        });
        list.append([&](int depth) {
            calls << 10 + depth;
            if (depth == 0) {
                clearedInside = list.clear();
                firstCleared = list.clearFirst(1);
            }
        });
        list.fire(0);
        // The outer fire records 0 and at once fires 1, which runs both handlers (1, 11); only
        // then does the outer fire reach the second handler with depth 0, which records 10.
        QCOMPARE(calls, QList<int>({0, 1, 11, 10}));
        QVERIFY(!clearedInside);
        QVERIFY(!firstCleared);
        QCOMPARE(list.size(), size_t(2));
        QVERIFY(!list.isDispatching());
        QVERIFY(list.clear());
    }

    void throwingHandlerClearsDispatchingAndPropagates()
    {
        CallbackList<int> list;
        list.append([](int) { throw std::runtime_error("boom"); });
        QVERIFY_EXCEPTION_THROWN(list.fire(1), std::runtime_error);
        QVERIFY(!list.isDispatching());

        // A throw out of an inner fire unwinds both levels.
        CallbackList<int> nested;
        nested.append([&](int depth) {
            if (depth == 0)
                nested.fire(1);
            else
                throw std::runtime_error("inner");
        });
        QVERIFY_EXCEPTION_THROWN(nested.fire(0), std::runtime_error);
        QVERIFY(!nested.isDispatching());

        CallbackList<> empty;
        // A default-constructed Handler holds no function, so appending it is accepted and the
        // error appears only when the list is fired.
        empty.append(CallbackList<>::Handler());
        QVERIFY_EXCEPTION_THROWN(empty.fire(), std::bad_function_call);
    }
};

QTEST_APPLESS_MAIN(tst_CallbackList)
#include "tst_CallbackList.moc"
