#include "Networking/NetTests/ThroughputSampler.h"

#include <QtTest>

namespace {

using Points = QVector<QPair<qint64, qint64>>; // (bytes, ms after start)

// n points one second apart, the k-th having moved k * step bytes in all.
Points steady(int n, qint64 step)
{
    Points points;
    for (int k = 1; k <= n; ++k)
        points.append({k * step, k * 1000});
    return points;
}

// The report of a transfer that ticked at those points (bytes, ms from its start) and ended at
// (endBytes, endMs).
QVariantMap closedReport(const Points& ticks, qint64 endBytes, qint64 endMs)
{
    const qint64 start = 1700000000000;
    ThroughputSampler sampler;
    sampler.restart(start);
    for (const auto& point : ticks)
        sampler.take(point.first, start + point.second);
    sampler.close(endBytes, start + endMs);
    return sampler.report(endBytes, endBytes);
}

} // namespace

class tst_ThroughputSampler : public QObject {
    Q_OBJECT

private slots:
    void report_data();
    void report();
    void close_data();
    void close();
    void peakIsTheHighestFigure_data();
    void peakIsTheHighestFigure();
};

void tst_ThroughputSampler::report_data()
{
    QTest::addColumn<Points>("points");
    QTest::addColumn<qlonglong>("avg");
    QTest::addColumn<QVariantList>("speeds");
    QTest::addColumn<qlonglong>("peak");

    QTest::newRow("no sample yet") << Points{} << 0LL << QVariantList{} << 0LL;
    QTest::newRow("one sample draws no curve") << Points{{5000, 1000}} << 5000LL << QVariantList{} << 5000LL;

    QVariantList three;
    for (int i = 0; i < 18; ++i)
        three.append(0LL);
    three << 100LL << 300LL << 200LL;
    QTest::newRow("three samples padded in front to 21")
        << Points{{100, 1000}, {400, 2000}, {600, 3000}} << 200LL << three << 300LL;

    QVariantList newest;
    for (int k = 10; k <= 30; ++k)
        newest.append(qlonglong(k * 10));
    Points rising;
    qint64 bytes = 0;
    for (int k = 1; k <= 30; ++k) {
        bytes += k * 10;
        rising.append({bytes, k * 1000});
    }
    QTest::newRow("thirty samples keep the newest 21") << rising << qlonglong(bytes / 30) << newest << 300LL;

    // 1000 bytes in 700 ms and 1 byte in 3 s: rates are truncated, not rounded.
    QTest::newRow("truncated rates") << Points{{1000, 700}, {1001, 3700}} << 270LL << [] {
        QVariantList list;
        for (int i = 0; i < 19; ++i)
            list.append(0LL);
        list << 1428LL << 0LL;
        return list;
    }() << 1428LL;

    // The tick 300 ms after the last sample adds nothing; the average still covers all of it.
    QTest::newRow("points closer than 500 ms") << Points{{1000, 1000}, {1300, 1300}, {2000, 2000}} << 1000LL
                                               << [] {
                                                      QVariantList list;
                                                      for (int i = 0; i < 19; ++i)
                                                          list.append(0LL);
                                                      list << 1000LL << 1000LL;
                                                      return list;
                                                  }()
                                               << 1000LL;

    // The peak outlives the window of reported samples.
    Points burst{{9000, 1000}};
    for (const auto& point : steady(25, 10))
        burst.append({9000 + point.first, 1000 + point.second});
    QVariantList flat;
    for (int i = 0; i < 21; ++i)
        flat.append(10LL);
    QTest::newRow("peak of an early burst") << burst << qlonglong(9250 * 1000 / 26000) << flat << 9000LL;
}

void tst_ThroughputSampler::report()
{
    QFETCH(Points, points);
    QFETCH(qlonglong, avg);
    QFETCH(QVariantList, speeds);
    QFETCH(qlonglong, peak);

    const qint64 start = 1700000000000;
    ThroughputSampler sampler;
    sampler.restart(start);
    qint64 last = 0;
    for (const auto& point : points) {
        sampler.take(point.first, start + point.second);
        last = point.first;
    }
    const QVariantMap report = sampler.report(last, 123456);
    QCOMPARE(report.value("avg").toLongLong(), avg);
    QCOMPARE(report.value("speeds").toList(), speeds);
    QCOMPARE(report.value("peak").toLongLong(), peak);
    QCOMPARE(report.value("transferredBytes").toLongLong(), last);
    QCOMPARE(report.value("totalBytes").toLongLong(), 123456LL);
    QCOMPARE(report.keys(), (QStringList{"avg", "peak", "speeds", "totalBytes", "transferredBytes"}));
}

// The end of the transfer as the last point after the ticks' points: a test that moved bytes
// never reports zero, and a short tail makes no peak.
void tst_ThroughputSampler::close_data()
{
    QTest::addColumn<Points>("ticks");
    QTest::addColumn<qint64>("endBytes");
    QTest::addColumn<qint64>("endMs");
    QTest::addColumn<qlonglong>("avg");
    QTest::addColumn<qlonglong>("peak");

    QTest::newRow("ended before the first tick") << Points{} << qint64(500000000) << qint64(800) << 625000000LL
                                                 << 625000000LL;
    QTest::newRow("ended in its first millisecond") << Points{} << qint64(10240) << qint64(0) << 10240000LL
                                                    << 10240000LL;
    // A short tail stretches the last sample to the end: a few packets make no peak of their own.
    QTest::newRow("a short slow tail joins the last sample")
        << Points{{1000, 1000}} << qint64(1100) << qint64(1010) << 1089LL << 1089LL;
    QTest::newRow("a short fast tail joins the last sample")
        << Points{{1000, 1000}, {3000, 2000}} << qint64(203000) << qint64(2300) << 88260LL << 155384LL;
    QTest::newRow("a tail of a whole gap is a sample") << Points{{1000, 1000}} << qint64(4000) << qint64(1600) << 2500LL
                                                       << 5000LL;
    QTest::newRow("nothing moved since the last tick") << Points{{1000, 1000}} << qint64(1000) << qint64(1400) << 1000LL
                                                       << 1000LL;
    QTest::newRow("nothing moved at all") << Points{} << qint64(0) << qint64(900) << 0LL << 0LL;
}

void tst_ThroughputSampler::close()
{
    QFETCH(Points, ticks);
    QFETCH(qint64, endBytes);
    QFETCH(qint64, endMs);
    QFETCH(qlonglong, avg);
    QFETCH(qlonglong, peak);

    const QVariantMap report = closedReport(ticks, endBytes, endMs);
    QCOMPARE(report.value("avg").toLongLong(), avg);
    QCOMPARE(report.value("peak").toLongLong(), peak);
}

// Whatever the pace and wherever the transfer ends, the peak is at least the average and every
// speed reported: the view shows them side by side, and the average stands in for the speed
// once the test ends.
void tst_ThroughputSampler::peakIsTheHighestFigure_data()
{
    QTest::addColumn<Points>("ticks");
    QTest::addColumn<qint64>("endBytes");
    QTest::addColumn<qint64>("endMs");

    // As seen on the demo: one slow first half second, then most of the file in the last 300 ms.
    QTest::newRow("fast tail after one sample") << Points{{132700000, 500}} << qint64(321280000) << qint64(800);
    QTest::newRow("fast tail after steady samples") << steady(8, 1000) << qint64(90000) << qint64(8100);
    QTest::newRow("tail in the same millisecond") << steady(3, 1000) << qint64(5000) << qint64(3000);
    QTest::newRow("slow tail") << steady(4, 100000) << qint64(400010) << qint64(4499);
    QTest::newRow("tail of a whole gap") << steady(2, 1000) << qint64(30000) << qint64(2500);
    QTest::newRow("ticks closer than the gap, then a tail")
        << Points{{1000, 600}, {1500, 900}, {50000, 1200}} << qint64(900000) << qint64(1400);
    QTest::newRow("ended before the first tick") << Points{} << qint64(1000000) << qint64(120);
    QTest::newRow("late first bytes, then a burst")
        << Points{{0, 500}, {0, 1000}, {10, 1500}} << qint64(80000000) << qint64(1700);
    Points longRun = steady(30, 1000);
    QTest::newRow("tail after the reported window") << longRun << qint64(30000 + 5000000) << qint64(30200);
}

void tst_ThroughputSampler::peakIsTheHighestFigure()
{
    QFETCH(Points, ticks);
    QFETCH(qint64, endBytes);
    QFETCH(qint64, endMs);

    const QVariantMap report = closedReport(ticks, endBytes, endMs);
    const qlonglong peak = report.value("peak").toLongLong();
    const qlonglong avg = report.value("avg").toLongLong();
    QVERIFY2(avg > 0, "bytes moved");
    QVERIFY2(peak >= avg, qPrintable(QStringLiteral("peak %1 below the average %2").arg(peak).arg(avg)));
    for (const QVariant& speed : report.value("speeds").toList())
        QVERIFY2(peak >= speed.toLongLong(),
                 qPrintable(QStringLiteral("peak %1 below a speed %2").arg(peak).arg(speed.toLongLong())));
}

QTEST_MAIN(tst_ThroughputSampler)
#include "tst_ThroughputSampler.moc"
