/*
 * Checks the rules of the NetworkTest base class: one report at most, deletion after it, and a log
 * line for each stage of its life. ScriptedTest opens the protected emit functions, so a test can
 * send reports in a chosen order without a network. PredeterminedTest is then used to check that
 * an answer comes from the event loop and that an abort prevents it. Deletion is deferred, so a
 * test must run the deferred deletes or the event loop before it can see the object go.
 */
#include "NetCheckLog.h"
#include "Networking/NetTests/NetworkTest.h"
#include "Networking/NetTests/PredeterminedTest.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Reports whatever the test tells it to.
class ScriptedTest : public NetworkTest {
public:
    explicit ScriptedTest(const QString& name) : NetworkTest(name) {}
    // Nothing runs in the background here, so there is nothing to stop.
    void abort() override {}
    void report(const QVariantMap& report) { emitFinished(report); }
    void report(const QString& result) { emitFinished(result); }
    void report(bool ok) { emitFinished(ok); }
    // Needed for literals: without this overload "error" would convert to bool, a built-in
    // conversion that C++ prefers over building a QString, and call the overload above.
    void report(const char* result) { emitFinished(result); }
    void tell(const QVariantMap& report) { emitProgress(report); }
};

QVariantMap resultMap(const QString& result)
{
    return QVariantMap{{QStringLiteral("result"), result}};
}

// The test functions do not return to the event loop between steps, so a pending deleteLater has
// to be carried out by hand. The null receiver means the deletes of all objects.
void runDeferredDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

class tst_NetworkTest : public QObject {
    Q_OBJECT

private slots:
    void reportsOnceThenIsDeleted();
    void reportForms_data();
    void reportForms();
    void predeterminedAnswersFromEventLoop_data();
    void predeterminedAnswersFromEventLoop();
    void predeterminedAbortReportsNothing();
};

// The first report is the only one: later reports are dropped, and the test is deleted once,
// later, not while its report is being handled. Progress may follow the result.
void tst_NetworkTest::reportsOnceThenIsDeleted()
{
    NetCheckLog log;
    // QPointer turns null when the object is destroyed, which makes the deletion visible without
    // touching freed memory.
    QPointer<ScriptedTest> test = new ScriptedTest(QStringLiteral("T1"));
    QSignalSpy finished(test.data(), &NetworkTest::finished);
    QSignalSpy progress(test.data(), &NetworkTest::progress);
    QSignalSpy destroyed(test.data(), &QObject::destroyed);
    QCOMPARE(log.lines(), QStringList{QStringLiteral("T1 created")});

    test->start();
    test->tell({{"avg", 5}});
    // This first report wins; the two that follow differ from it, so a replaced result would show
    // in the comparison below.
    test->report(QVariantMap{{"result", "ok"}, {"extra", 1}});
    QVERIFY(test); // still alive inside the handler's turn
    test->report(false);
    test->report(QStringLiteral("later"));
    test->tell({{"avg", 7}});

    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("T1"));
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QCOMPARE(finished.at(0).at(1).toMap(), (QVariantMap{{"result", "ok"}, {"extra", 1}}));
    QCOMPARE(progress.size(), 2);
    QCOMPARE(progress.at(1).at(1).toMap(), (QVariantMap{{"avg", 7}}));

    runDeferredDeletes();
    QVERIFY(!test);
    QCOMPARE(destroyed.size(), 1);
    // The map is logged as JSON with sorted keys, so "extra" comes before "result". Progress and
    // the dropped reports leave no line.
    QCOMPARE(log.lines(), (QStringList{"T1 created", "T1 starting", "T1 finished: {\"extra\":1,\"result\":\"ok\"}",
                                       "T1 destroyed"}));
}

void tst_NetworkTest::reportForms_data()
{
    QTest::addColumn<int>("form");
    QTest::addColumn<QString>("expected");
    QTest::newRow("yes") << 0 << "ok";
    QTest::newRow("no") << 1 << "error";
    QTest::newRow("reason text") << 2 << "Host not found";
    // A literal is a text, not a pointer that converts to true.
    QTest::newRow("literal") << 3 << "error";
}

void tst_NetworkTest::reportForms()
{
    QFETCH(int, form);
    QFETCH(QString, expected);
    // Lives on the stack, so the event loop must not run in this function: the delete that a
    // report schedules would hit an object that was not made with new.
    ScriptedTest test(QStringLiteral("T2"));
    QSignalSpy finished(&test, &NetworkTest::finished);
    // The form number picks the overload: 0 and 1 the bool, 2 the QString, 3 the string literal.
    switch (form) {
    case 0: test.report(true); break;
    case 1: test.report(false); break;
    case 2: test.report(QStringLiteral("Host not found")); break;
    default: test.report("error"); break;
    }
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(1).toMap(), resultMap(expected));
}

void tst_NetworkTest::predeterminedAnswersFromEventLoop_data()
{
    QTest::addColumn<bool>("preset");
    QTest::addColumn<QString>("expected");
    QTest::newRow("true") << true << "ok";
    QTest::newRow("false") << false << "error";
}

// The preset answer comes after start has returned, once, also when started twice.
void tst_NetworkTest::predeterminedAnswersFromEventLoop()
{
    QFETCH(bool, preset);
    QFETCH(QString, expected);
    NetCheckLog log;
    QPointer<PredeterminedTest> test = new PredeterminedTest(QStringLiteral("PROTOCOL_CONNECTION_UDT"), preset);
    QSignalSpy finished(test.data(), &NetworkTest::finished);
    test->start();
    test->start();
    // Nothing may be reported from inside start, so that a caller can still connect or abort after
    // it.
    QCOMPARE(finished.size(), 0);
    QVERIFY(finished.wait(5000));
    // Gives an answer from the second start time to show up.
    QTest::qWait(20);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("PROTOCOL_CONNECTION_UDT"));
    QCOMPARE(finished.at(0).at(1).toMap(), resultMap(expected));
    runDeferredDeletes();
    QVERIFY(!test);
    // The second start is not logged either, so it is ignored as a whole.
    QCOMPARE(log.count(QStringLiteral("PROTOCOL_CONNECTION_UDT starting")), 1);
}

// Aborted before its answer: no report, and the test goes away.
void tst_NetworkTest::predeterminedAbortReportsNothing()
{
    QPointer<PredeterminedTest> test = new PredeterminedTest(QStringLiteral("P"), true);
    QSignalSpy finished(test.data(), &NetworkTest::finished);
    test->start();
    test->abort();
    // qWait also carries out deferred deletes, so runDeferredDeletes is not needed before the last
    // check.
    QTest::qWait(30);
    QCOMPARE(finished.size(), 0);
    QVERIFY(!test);
}

QTEST_MAIN(tst_NetworkTest)
#include "tst_NetworkTest.moc"
