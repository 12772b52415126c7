#include "CallbackList.h"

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
        bool cleared = true;
        list.append([&] { cleared = list.clear(); });
        list.fire();
        QVERIFY(!cleared);
        QCOMPARE(list.size(), size_t(1));
        QVERIFY(list.clear());
        QVERIFY(list.empty());
    }

    void throwingHandlerClearsDispatchingAndPropagates()
    {
        CallbackList<int> list;
        list.append([](int) { throw std::runtime_error("boom"); });
        QVERIFY_EXCEPTION_THROWN(list.fire(1), std::runtime_error);
        QVERIFY(!list.isDispatching());

        CallbackList<> empty;
        empty.append(CallbackList<>::Handler());
        QVERIFY_EXCEPTION_THROWN(empty.fire(), std::bad_function_call);
    }
};

QTEST_APPLESS_MAIN(tst_CallbackList)
#include "tst_CallbackList.moc"
