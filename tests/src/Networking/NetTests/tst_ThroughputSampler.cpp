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

} // namespace

class tst_ThroughputSampler : public QObject {
    Q_OBJECT

private slots:
    void report_data();
    void report();
    void close_data();
    void close();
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
    QTest::newRow("a short tail counts for the average only")
        << Points{{1000, 1000}} << qint64(1100) << qint64(1010) << 1089LL << 1000LL;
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

    const qint64 start = 1700000000000;
    ThroughputSampler sampler;
    sampler.restart(start);
    for (const auto& point : ticks)
        sampler.take(point.first, start + point.second);
    sampler.close(endBytes, start + endMs);
    const QVariantMap report = sampler.report(endBytes, endBytes);
    QCOMPARE(report.value("avg").toLongLong(), avg);
    QCOMPARE(report.value("peak").toLongLong(), peak);
}

QTEST_MAIN(tst_ThroughputSampler)
#include "tst_ThroughputSampler.moc"
