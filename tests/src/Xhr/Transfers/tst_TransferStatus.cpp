/*
 * Checks how a transfer's status answers a request for another one, against a table of expected
 * outcomes written out by hand. Every cell of the table becomes one data row; the test turns its
 * two names back into statuses, passes them through transition() and judges the result by the word
 * in the cell. The other tests cover ids without a name, a request that is no status, the mapping
 * between ids and names, the predicates and the log text. No state is shared, so the tests can run
 * alone or in any order.
 */
#include "Xhr/Transfers/TransferStatus.h"

#include <QtTest>

// The transition table as the status machine is meant to be: row = current status, column =
// requested status, in this column order.
static const char* const kColumns[] = {"pending", "paused", "running", "preparing", "pausing", "canceling", "queued",
                                       "queuing", "failing", "complete", "failed", "canceled", "rejected"};
// A cell is either the name of the status that results or one of four words: same takes the
// request with its reason, none gives the None marker, ignored and forbidden keep the current
// status. Running asked to pause reads pausing, the second cell after the row's name.
static const char* const kTable[] = {
    "pending,same,paused,running,none,none,none,queued,none,none,none,none,canceled,rejected",
    "paused,forbidden,same,running,preparing,none,none,queued,none,none,none,none,canceled,rejected",
    "running,forbidden,pausing,same,none,none,none,queuing,none,none,none,failing,canceling,rejected",
    "preparing,none,paused,running,same,none,none,none,none,none,none,none,none,none",
    "pausing,forbidden,ignored,ignored,none,same,none,queuing,none,none,none,none,canceling,rejected",
    "canceling,forbidden,ignored,forbidden,none,none,same,ignored,none,none,none,none,ignored,ignored",
    "queued,forbidden,paused,running,none,none,none,same,none,none,none,none,canceled,rejected",
    "queuing,forbidden,none,none,none,none,none,ignored,same,none,none,none,canceling,rejected",
    "failing,forbidden,ignored,forbidden,none,none,none,ignored,none,same,none,ignored,ignored,ignored",
    "complete,forbidden,forbidden,forbidden,none,none,none,forbidden,none,none,same,none,ignored,ignored",
    "failed,forbidden,forbidden,forbidden,none,none,none,forbidden,none,none,none,same,ignored,ignored",
    "canceled,forbidden,forbidden,forbidden,none,none,none,forbidden,none,none,none,none,same,ignored",
    "rejected,forbidden,forbidden,forbidden,none,none,none,forbidden,none,none,none,none,ignored,same",
};

class tst_TransferStatus : public QObject {
    Q_OBJECT

private slots:
    void transitionTable_data();
    void transitionTable();
    void unnamedIdsHoldNone();
    void requestOutsideTheTableIsRefused();
    void names_data();
    void names();
    void predicates_data();
    void predicates();
    void logLine();
};

void tst_TransferStatus::transitionTable_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("requested");
    QTest::addColumn<QString>("cell");
    int cells = 0;
    for (const char* line : kTable) {
        const QStringList parts = QString::fromLatin1(line).split(QLatin1Char(','));
        // The row's own name plus 13 cells; a lost comma would shift the later cells under the
        // wrong columns.
        QCOMPARE(parts.size(), 14);
        for (int column = 0; column < 13; ++column) {
            const QString requested = QString::fromLatin1(kColumns[column]);
            // Cell 0 is the current status, so column n is parts[n + 1]: in the row running,
            // column 1 (paused) is parts[2], pausing, tagged running->paused.
            QTest::addRow("%s->%s", qPrintable(parts[0]), qPrintable(requested)) << parts[0] << requested << parts[column + 1];
            ++cells;
        }
    }
    // A row missing from the table would merely mean fewer tests, so the count catches it: 12 rows
    // give 156 cells, not 169.
    QCOMPARE(cells, 13 * 13);
}

void tst_TransferStatus::transitionTable()
{
    QFETCH(QString, current);
    QFETCH(QString, requested);
    QFETCH(QString, cell);
    // The two reasons differ so that the result shows whose reason survived.
    const TransferStatus from(TransferStatus::fromName(current).id, QStringLiteral("current reason"));
    const TransferStatus asked(TransferStatus::fromName(requested).id, QStringLiteral("asked reason"));
    QVERIFY(from.isSet());
    QVERIFY(asked.isSet());

    // Messages have to be announced before the call that writes them. Qt Test also fails a test
    // whose announced message never comes, so this checks that a forbidden request logs a debug
    // line and a warning, and an ignored one the debug line.
    if (cell == QLatin1String("forbidden")) {
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("is not allowed$")));
        QTest::ignoreMessage(QtWarningMsg, "TransferStatus::transition(): invalid transition requested");
    } else if (cell == QLatin1String("ignored")) {
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("is ignored$")));
    }
    const TransferStatus result = TransferStatus::transition(from, asked);

    if (cell == QLatin1String("same")) {
        QCOMPARE(result.id, asked.id);
        QCOMPARE(result.reason, asked.reason);
    } else if (cell == QLatin1String("none")) {
        QCOMPARE(result.id, int(TransferStatus::None));
        QVERIFY(result.reason.isEmpty());
    } else if (cell == QLatin1String("ignored") || cell == QLatin1String("forbidden")) {
        // Refused or ignored: the transfer keeps its status and reason, and the program goes on.
        QCOMPARE(result.id, from.id);
        QCOMPARE(result.reason, from.reason);
    } else {
        const TransferStatus expected = TransferStatus::fromName(cell);
        // A misspelt cell would end up in this branch; it names no status and so fails here with
        // its own text.
        QVERIFY2(expected.isSet(), qPrintable(cell));
        QCOMPARE(result.name(), cell);
        // A substitute carries no reason; taking the request as asked keeps its reason.
        QCOMPARE(result.reason, cell == requested ? asked.reason : QString());
    }
}

void tst_TransferStatus::unnamedIdsHoldNone()
{
    // The gaps among the ids 0 to 19, 13 of which have names. Each gap is tried both as row and as
    // column.
    const QList<int> unnamed{2, 3, 9, 10, 11, 12, 13};
    for (int other = 0; other < TransferStatus::SlotCount; ++other) {
        for (int id : unnamed) {
            QCOMPARE(TransferStatus::cell(id, other), int(TransferStatus::None));
            QCOMPARE(TransferStatus::cell(other, id), int(TransferStatus::None));
        }
    }
}

void tst_TransferStatus::requestOutsideTheTableIsRefused()
{
    const TransferStatus running(TransferStatus::Running, QStringLiteral("r"));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("is not allowed$")));
    QTest::ignoreMessage(QtWarningMsg, "TransferStatus::transition(): invalid transition requested");
    // An unknown name gives an id outside the table. It has to be refused like a forbidden cell,
    // with the same messages and the old reason kept.
    const TransferStatus result = TransferStatus::transition(running, TransferStatus::fromName(QStringLiteral("bogus")));
    QCOMPARE(result.id, int(TransferStatus::Running));
    QCOMPARE(result.reason, QStringLiteral("r"));
}

void tst_TransferStatus::names_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("name");
    QTest::newRow("failed") << 17 << "failed";
    QTest::newRow("queuing") << 14 << "queuing";
    QTest::newRow("unnamed slot") << 9 << QString(QChar(0xff));
    QTest::newRow("no status") << 255 << "***invalid***";
    QTest::newRow("above the table") << 20 << "***invalid***";
}

void tst_TransferStatus::names()
{
    QFETCH(int, id);
    QFETCH(QString, name);
    QCOMPARE(TransferStatus::name(id), name);
    // Names lead back to their ids. Slot 9 is left out because the one character that stands for
    // its name is not accepted back, as the last check shows.
    if (TransferStatus(id).isSet() && id != 9)
        QCOMPARE(TransferStatus::fromName(name).id, id);
    QCOMPARE(TransferStatus::fromName(QStringLiteral("Running")).id, 255);
    QCOMPARE(TransferStatus::fromName(QString()).id, 255);
    QCOMPARE(TransferStatus::fromName(QString(QChar(0xff))).id, 255);
}

void tst_TransferStatus::predicates_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<bool>("isFinal");
    QTest::addColumn<bool>("isActive");
    QTest::addColumn<bool>("isTransitional");
    QTest::newRow("pending") << 0 << false << false << false;
    QTest::newRow("paused") << 1 << false << false << false;
    QTest::newRow("running") << 4 << false << true << false;
    QTest::newRow("preparing") << 5 << false << true << false;
    QTest::newRow("pausing") << 6 << false << true << true;
    QTest::newRow("canceling") << 7 << false << true << true;
    QTest::newRow("queued") << 8 << false << false << false;
    QTest::newRow("queuing") << 14 << false << true << true;
    QTest::newRow("failing") << 15 << false << true << true;
    QTest::newRow("complete") << 16 << true << false << false;
    QTest::newRow("failed") << 17 << true << false << false;
    QTest::newRow("canceled") << 18 << true << false << false;
    QTest::newRow("rejected") << 19 << true << false << false;
    // 254 and 255 lie above the last status, 19, so isSet() and the other predicates are all false
    // for them.
    QTest::newRow("none marker") << 254 << false << false << false;
    QTest::newRow("no status") << 255 << false << false << false;
}

void tst_TransferStatus::predicates()
{
    QFETCH(int, id);
    QFETCH(bool, isFinal);
    QFETCH(bool, isActive);
    QFETCH(bool, isTransitional);
    const TransferStatus status(id);
    QCOMPARE(status.isFinal(), isFinal);
    QCOMPARE(status.isActive(), isActive);
    QCOMPARE(status.isTransitional(), isTransitional);
    QCOMPARE(status.isSet(), id <= 19);
    // A transition has to end in a real status that is no longer active, so one transition cannot
    // lead straight into another.
    if (isTransitional)
        QVERIFY(!status.endOfTransition().isActive() && status.endOfTransition().isSet());
}

void tst_TransferStatus::logLine()
{
    QString text;
    // The temporary QDebug has written everything into text once the statement ends; trimmed()
    // takes off the space it adds after an item.
    QDebug(&text) << TransferStatus(TransferStatus::Paused, QStringLiteral("not enough space"));
    QCOMPARE(text.trimmed(), QStringLiteral("paused (not enough space)"));
    text.clear();
    QDebug(&text) << TransferStatus(TransferStatus::Running);
    QCOMPARE(text.trimmed(), QStringLiteral("running"));
    // Equality goes by the id; the reason does not count.
    QVERIFY(TransferStatus(4, QStringLiteral("a")) == TransferStatus(4, QStringLiteral("b")));
}

// No application object is made, as nothing here needs an event loop.
QTEST_APPLESS_MAIN(tst_TransferStatus)
#include "tst_TransferStatus.moc"
