/*
 * Checks the S3 helpers without a network: bucket lists, the splitting of an upload into parts,
 * the bytes already uploaded, the JSON list of finished parts, and the transfer record with its
 * speed statistics. The table-driven tests fetch one row at a time from the matching _data method,
 * whose columns have to agree in name and type with the QFETCH calls. FileRecord makes the
 * abstract record instantiable, and partsMap and bucketNames turn short lists into the maps and
 * texts being compared. The last test sends a record from RecordSender to RecordReceiver through
 * the event loop.
 */
#include "Networking/DataPath/TransferFileData.h"
#include "S3Utils.h"
#include "S3BucketList.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <limits>

namespace {

// The smallest record the arithmetic can work on.
class FileRecord : public TransferFileData {
public:
    QString filePath() const override { return QStringLiteral("/nowhere/file.bin"); }
    QIODevice* openForWriting() override { return new QBuffer; }
    QIODevice* openForReading() override { return new QBuffer; }
};

// The keys are part numbers as text and the values made-up etags, so "3" gives "etag-3". The map
// sorts its keys, so the order in which a row lists them is lost.
QVariantMap partsMap(const QStringList& keys)
{
    QVariantMap map;
    for (const QString& key : keys)
        map.insert(key, QStringLiteral("etag-") + key);
    return map;
}

// Flattens the list to "name=id" texts in iteration order, so one comparison covers the names,
// ids, order and number of buckets.
QStringList bucketNames(const S3BucketList& list)
{
    QStringList names;
    for (const S3Bucket& bucket : list)
        names << bucket.name() + "=" + bucket.id();
    return names;
}

}

// Carries the record's types through a queued connection, as the data-path signals do.
class RecordSender : public QObject {
    Q_OBJECT
signals:
    // Both arguments travel by value: a queued call stores copies, and the copied shared pointer
    // keeps the record alive until the slot has run.
    void sample(TransferFileDataPtr file, TransferFileData::PerformanceData performance);
};

// Keeps what the last delivery brought. An empty file pointer means that no call has arrived yet,
// which tells queued from direct delivery.
class RecordReceiver : public QObject {
    Q_OBJECT
public:
    TransferFileDataPtr file;
    TransferFileData::PerformanceData performance;
public slots:
    void onSample(TransferFileDataPtr i_file, TransferFileData::PerformanceData i_performance)
    {
        file = i_file;
        performance = i_performance;
    }
};

class tst_S3 : public QObject {
    Q_OBJECT
private slots:
    void bucketListReplace()
    {
        S3BucketList list;
        QVERIFY(list.empty());
        // An unknown name gives end(), and its id is an empty string, also on an empty list.
        QVERIFY(list.find("any") == list.end());
        QCOMPARE(list.getId("any"), QString());

        // Keys come in key order; empty ids are skipped; the automatic bucket is a normal entry.
        list.replace({{"west", "w1"}, {"east", "e1"}, {"broken", ""}, {"autoBucket", "w1"}});
        QCOMPARE(bucketNames(list), QStringList({"east=e1", "west=w1"}));
        QCOMPARE(list.getAutoBucketId(), QString("w1"));
        // The name is found through the id: "w1" belongs to "west".
        QCOMPARE(list.getAutoBucketName(), QString("west"));
        QCOMPARE(list.getId("east"), QString("e1"));
        QCOMPARE(list.getId("East"), QString()); // names compare exactly
        QVERIFY(list.find("broken") == list.end());
        QCOMPARE(list.find("west")->id(), QString("w1"));
        QCOMPARE(list.get("west").id(), QString("w1"));
        QCOMPARE(list.get("unknown").name(), QString("east")); // falls back to the first bucket

        // Only "autoBucket": the buckets stay, the automatic id changes.
        list.replace({{"autoBucket", "e1"}});
        QCOMPARE(bucketNames(list), QStringList({"east=e1", "west=w1"}));
        QCOMPARE(list.getAutoBucketId(), QString("e1"));

        // A map with buckets takes the place of the old ones.
        list.replace({{"north", "n1"}});
        QCOMPARE(bucketNames(list), QStringList({"north=n1"}));
        // The new map has no "autoBucket", so the automatic id "e1" is dropped together with the
        // old buckets.
        QCOMPARE(list.getAutoBucketId(), QString());
        QVERIFY(list.find("east") == list.end());
    }

    void bucketListAppend()
    {
        S3BucketList list;
        list.replace({{"east", "e1"}, {"west", "w1"}});
        // One of the two has an id that is listed already: only the other one is added, at the end.
        list.append({{"again", "e1"}, {"south", "s1"}, {"autoBucket", "s1"}});
        // Duplicates are judged by id: "again" brings "e1", which "east" holds, and is dropped
        // although its name is new.
        QCOMPARE(bucketNames(list), QStringList({"east=e1", "west=w1", "south=s1"}));
        QCOMPARE(list.getAutoBucketName(), QString("south"));
        QCOMPARE(list.getId("again"), QString());

        // A name listed under another id: the lookups keep answering with the first of that name.
        list.append({{"east", "e2"}});
        QCOMPARE(bucketNames(list), QStringList({"east=e1", "west=w1", "south=s1", "east=e2"}));
        QCOMPARE(list.getId("east"), QString("e1"));
        // An append without "autoBucket" clears the automatic id too, although the buckets stay;
        // "s1" from the previous append is not kept.
        QCOMPARE(list.getAutoBucketId(), QString());

        S3BucketList copy = list;
        list.replace({{"only", "o1"}});
        QCOMPARE(copy.getId("south"), QString("s1"));
        QCOMPARE(bucketNames(list), QStringList({"only=o1"}));
    }

    // The rule behind the rows: one part if multipart is off or the size is within the single-part
    // limit, otherwise the size divided by the part size, rounded up, and held between 1 and
    // maxSegments.
    void partsRequiredForFile_data()
    {
        QTest::addColumn<bool>("multipart");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("maxSinglePartSize");
        QTest::addColumn<qint64>("defaultPartSize");
        QTest::addColumn<int>("maxSegments");
        QTest::addColumn<int>("parts");

        const qint64 single = 60000000, part = 50000000;
        QTest::newRow("not multipart") << false << Q_INT64_C(900000000000) << single << part << 6 << 1;
        QTest::newRow("at single-part limit") << true << single << single << part << 6 << 1;
        // 60000001 / 50000000 rounds up to 2; at exactly 60000000 one part is still allowed, so
        // the limit itself is included.
        QTest::newRow("one byte over") << true << single + 1 << single << part << 6 << 2;
        QTest::newRow("two whole parts") << true << 2 * part << single << part << 6 << 2;
        QTest::newRow("byte into third") << true << 2 * part + 1 << single << part << 6 << 3;
        QTest::newRow("five whole parts") << true << 5 * part << single << part << 6 << 5;
        QTest::newRow("above 250000000") << true << 5 * part + 1 << single << part << 6 << 6;
        QTest::newRow("13 GB capped") << true << Q_INT64_C(13000000000) << single << part << 6 << 6;
        QTest::newRow("13 GB uncapped") << true << Q_INT64_C(13000000000) << single << part << 1000 << 260;
        // The division gives 900000000000000, so the cap has to be applied in 64 bits; narrowing
        // to int first would lose the value.
        QTest::newRow("count beyond int") << true << Q_INT64_C(900000000000000) << single << Q_INT64_C(1)
                                          << std::numeric_limits<int>::max() << std::numeric_limits<int>::max();
        // Rounding up by first adding the part size minus 1 to the size would overflow qint64
        // here.
        QTest::newRow("largest size") << true << std::numeric_limits<qint64>::max() << single << part << 1000 << 1000;
        // Three parts for 120000000 bytes mean a fallback size from 40000000 up to, but not
        // including, 60000000; 50000000, for example, gives 2.4, rounded up to 3.
        QTest::newRow("part size 0 falls back") << true << Q_INT64_C(120000000) << single << Q_INT64_C(0) << 6 << 3;
        QTest::newRow("negative part size falls back") << true << Q_INT64_C(120000000) << single << Q_INT64_C(-7) << 6 << 3;
        QTest::newRow("no segments allowed") << true << Q_INT64_C(120000000) << single << part << 0 << 1;
        // With a limit of -1 even 0 bytes are over it, so the division applies and gives 0, which
        // has to be lifted to 1.
        QTest::newRow("empty file, no single part") << true << Q_INT64_C(0) << Q_INT64_C(-1) << part << 6 << 1;
        QTest::newRow("single-part limit 0") << true << Q_INT64_C(1) << Q_INT64_C(0) << part << 6 << 1;
    }
    void partsRequiredForFile()
    {
        QFETCH(bool, multipart);
        QFETCH(qint64, size);
        QFETCH(qint64, maxSinglePartSize);
        QFETCH(qint64, defaultPartSize);
        QFETCH(int, maxSegments);
        QFETCH(int, parts);
        QCOMPARE(S3Utils::partsRequiredForFile(multipart, size, maxSinglePartSize, defaultPartSize, maxSegments), parts);
    }

    // With 120000000 bytes in parts of 50000000, parts 1 and 2 are whole and part 3 holds the
    // remaining 20000000. So it matters which parts are done, not just how many: "1" and "3" give
    // 70000000, "1" and "2" give 100000000.
    void convertPartsToBytes_data()
    {
        QTest::addColumn<qint64>("totalBytes");
        QTest::addColumn<int>("partSize");
        QTest::addColumn<int>("partsCount");
        QTest::addColumn<QStringList>("uploaded");
        QTest::addColumn<qint64>("bytes");

        const int part = 50000000;
        const qint64 total = 120000000;
        QTest::newRow("first and last") << total << part << 3 << QStringList{"1", "3"} << Q_INT64_C(70000000);
        QTest::newRow("first two") << total << part << 3 << QStringList{"1", "2"} << Q_INT64_C(100000000);
        QTest::newRow("all") << total << part << 3 << QStringList{"3", "1", "2"} << total;
        QTest::newRow("none") << total << part << 3 << QStringList{} << Q_INT64_C(0);
        QTest::newRow("last only") << total << part << 3 << QStringList{"3"} << Q_INT64_C(20000000);
        QTest::newRow("single part") << Q_INT64_C(1000) << 1000 << 1 << QStringList{"1"} << Q_INT64_C(1000);
        // "4" and "0" lie outside 1 to 3, "x" is no number and "02" is not the plain spelling of
        // 2, which leaves part 1.
        QTest::newRow("keys outside the layout") << total << part << 3 << QStringList{"1", "4", "0", "x", "02"}
                                                 << Q_INT64_C(50000000);

        // Six parts of the largest 32-bit size: every product needs 64 bits.
        const int big = std::numeric_limits<qint32>::max();
        const qint64 bigTotal = Q_INT64_C(12884901880); // 6 * big - 2, above 12.9 GB
        QTest::newRow("12.9 GB, five parts") << bigTotal << big << 6 << QStringList{"1", "2", "3", "4", "5"}
                                             << qint64(big) * 5;
        QTest::newRow("12.9 GB, all") << bigTotal << big << 6 << QStringList{"1", "2", "3", "4", "5", "6"} << bigTotal;
        // The last part is two bytes shorter than the others: 2147483647 - 2 = 2147483645.
        QTest::newRow("12.9 GB, last") << bigTotal << big << 6 << QStringList{"6"} << bigTotal - qint64(big) * 5;
        QTest::newRow("20 GB in 400 parts") << Q_INT64_C(20000000000) << part << 400 << QStringList{"1", "2", "399"}
                                            << Q_INT64_C(150000000);
    }
    void convertPartsToBytes()
    {
        QFETCH(qint64, totalBytes);
        QFETCH(int, partSize);
        QFETCH(int, partsCount);
        QFETCH(QStringList, uploaded);
        QFETCH(qint64, bytes);

        auto file = std::make_shared<FileRecord>();
        file->isMultiPart = true;
        file->totalBytes = totalBytes;
        file->partSize = partSize;
        file->partsCount = partsCount;
        file->uploadedParts = partsMap(uploaded);
        QCOMPARE(S3Utils::convertPartsToBytes(file), bytes);
    }

    void convertPartsToBytesWithoutFile()
    {
        // A null pointer is accepted input and counts as nothing uploaded.
        QCOMPARE(S3Utils::convertPartsToBytes(TransferFileDataPtr()), Q_INT64_C(0));
    }

    void createSortedJsonFromMap_data()
    {
        QTest::addColumn<QVariantMap>("parts");
        QTest::addColumn<QString>("json");

        QTest::newRow("gap kept") << QVariantMap{{"1", "a"}, {"3", "c"}}
                                  << "[{'ETag':'a','PartNumber':1},{'ETag':'c','PartNumber':3}]";
        // The map's own order is textual, "1", "10", "2", so the result has to be sorted by
        // number.
        QTest::newRow("numeric order") << QVariantMap{{"10", "j"}, {"2", "b"}, {"1", "a"}}
                                       << "[{'ETag':'a','PartNumber':1},{'ETag':'b','PartNumber':2},{'ETag':'j','PartNumber':10}]";
        // The etag's own quotes stay part of the value. After the test swaps the quote characters,
        // the backslash and apostrophe written here become the escaped quote of JSON.
        QTest::newRow("quoted etag") << QVariantMap{{"1", "\"9b2cf535f27731c974343645a3985328\""}}
                                     << "[{'ETag':'\\'9b2cf535f27731c974343645a3985328\\'','PartNumber':1}]";
        // Of the nine keys only "4" is a plain positive number that fits an int. "01" and " 2"
        // could be converted but are not spelt as the number would be, and 99999999999 is above
        // 2147483647.
        QTest::newRow("not part numbers") << QVariantMap{{"0", "z"}, {"-1", "m"}, {"01", "l"}, {"x", "x"}, {"1.5", "f"},
                                                         {"", "e"}, {" 2", "s"}, {"99999999999", "o"}, {"4", "d"}}
                                          << "[{'ETag':'d','PartNumber':4}]";
        QTest::newRow("empty") << QVariantMap() << "[]";
    }
    void createSortedJsonFromMap()
    {
        QFETCH(QVariantMap, parts);
        QFETCH(QString, json);
        // Compact output has no spaces and QJsonObject writes its keys in sorted order, ETag
        // before PartNumber, so the texts can be compared directly.
        const QJsonArray list = S3Utils::createSortedJsonFromMap(parts);
        // Rows write the expected JSON with ' for " to stay readable.
        QCOMPARE(QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)), json.replace('\'', '"'));
    }

    void recordDefaults()
    {
        FileRecord file;
        QCOMPARE(file.partsCount, 1);
        QCOMPARE(file.partSize, 0);
        QCOMPARE(file.transferredBytes, Q_INT64_C(0));
        QCOMPARE(file.totalBytes, Q_INT64_C(0));
        QCOMPARE(file.speedSampleCount, Q_INT64_C(0));
        QVERIFY(!file.isMultiPart);
        QVERIFY(file.uploadedParts.isEmpty() && file.segDownloadProgress.isEmpty() && file.partsInFlight.empty());
        QCOMPARE(file.performance.rttMs, 0.0);
        file.setStatistics({{"rtt", 12}}); // the base ignores them
    }

    // Samples are given in bytes, while the mean and the peak are kept in MiB: 2097152 becomes
    // 2.0. The mean covers the accepted samples, so after 2, 6 and 0.5 it is 8.5 / 3.
    void updateSpeedStatistics()
    {
        const qint64 mib = 1048576;
        FileRecord file;
        file.updateSpeedStatistics(2 * mib);
        QCOMPARE(file.lastSpeedSample, 2 * mib);
        QCOMPARE(file.speedSampleCount, Q_INT64_C(1));
        QCOMPARE(file.speedMean, 2.0);
        QCOMPARE(file.speedPeak, 2.0);

        file.updateSpeedStatistics(2 * mib); // a repeated sample is ignored
        QCOMPARE(file.speedSampleCount, Q_INT64_C(1));

        file.updateSpeedStatistics(6 * mib);
        file.updateSpeedStatistics(mib / 2);
        QCOMPARE(file.lastSpeedSample, mib / 2);
        QCOMPARE(file.speedSampleCount, Q_INT64_C(3));
        QCOMPARE(file.speedMean, (2.0 + 6.0 + 0.5) / 3);
        QCOMPARE(file.speedPeak, 6.0);

        file.updateSpeedStatistics(2 * mib); // equal to an older sample, not to the last one
        QCOMPARE(file.speedSampleCount, Q_INT64_C(4));
        QCOMPARE(file.speedMean, (2.0 + 6.0 + 0.5 + 2.0) / 4);
    }

    void queuedSignalCarriesRecord()
    {
        // Without the registrations the queued call could not copy its arguments.
        QVERIFY(QMetaType::type("TransferFileDataPtr") != QMetaType::UnknownType);
        QVERIFY(QMetaType::type("TransferFileData::PerformanceData") != QMetaType::UnknownType);

        RecordSender sender;
        RecordReceiver receiver;
        QVERIFY(connect(&sender, &RecordSender::sample, &receiver, &RecordReceiver::onSample, Qt::QueuedConnection));
        QSignalSpy spy(&sender, &RecordSender::sample);
        QVERIFY(spy.isValid());

        auto file = std::make_shared<FileRecord>();
        TransferFileData::PerformanceData performance;
        performance.sendLossPercent = 1.5;
        performance.rttMs = 42;
        emit sender.sample(file, performance);
        // Still empty straight after the emit: the slot runs when QTRY_VERIFY spins the event
        // loop. A direct call would fail here.
        QVERIFY(!receiver.file);
        QTRY_VERIFY(receiver.file);
        QCOMPARE(receiver.file.get(), static_cast<TransferFileData*>(file.get()));
        QCOMPARE(receiver.performance.sendLossPercent, 1.5);
        QCOMPARE(receiver.performance.rttMs, 42.0);
        QCOMPARE(spy.at(0).at(0).value<TransferFileDataPtr>().get(), static_cast<TransferFileData*>(file.get()));
    }
};

QTEST_GUILESS_MAIN(tst_S3)
#include "tst_S3.moc"
