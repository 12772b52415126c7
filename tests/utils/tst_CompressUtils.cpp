/*
 * Checks that data packed in memory can be unpacked by the system's gunzip, and that several files
 * are read into one block in the order given. Using gunzip as the judge ties the output to the
 * real gzip format rather than to a matching reader of our own. The tests that need it are skipped
 * where it is not installed, while the file reading test runs everywhere.
 */
#include "TestProcess.h"
#include "utils/CompressUtils.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

class tst_CompressUtils : public QObject {
    Q_OBJECT
private slots:
    void gzipRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("one byte") << QByteArray("x");
        QTest::newRow("log lines") << QByteArray("2024-01-01T00:00:00:000Z Logger started\n").repeated(20000);
        // The size is 3145745 bytes, 17 past a whole number of MiB, so the data does not end on a
        // round block boundary. The fixed seed gives the same bytes on each run.
        QByteArray noise(3 * 1024 * 1024 + 17, '\0');
        QRandomGenerator generator(7);
        for (char& c : noise)
            c = static_cast<char>(generator.bounded(256));
        QTest::newRow("incompressible 3 MiB") << noise;
        QTest::newRow("zero bytes") << QByteArray(1000000, '\0');
    }
    void gzipRoundTrip()
    {
        QFETCH(QByteArray, data);
        if (!TestProcess::exists("gunzip"))
            QSKIP("gunzip is not installed");

        const QByteArray packed = CompressUtils::gzCompress(data);
        // RFC 1952: magic, deflate, and a trailer holding the input size modulo 2^32.
        QVERIFY(packed.size() >= 18);
        QCOMPARE(packed.left(3), QByteArray("\x1f\x8b\x08", 3));
        // The size is the last four bytes, least significant first.
        QCOMPARE(qFromLittleEndian<quint32>(packed.constData() + packed.size() - 4), quint32(data.size()));

        const TestProcess::Result result = TestProcess::run("gunzip", {"-c"}, packed);
        QVERIFY(result.started);
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.standardError.isEmpty(), result.standardError.constData());
        QCOMPARE(result.standardOutput.size(), data.size());
        // Compared with QVERIFY after the sizes, so a mismatch does not try to print megabytes of
        // binary data.
        QVERIFY(result.standardOutput == data);
        // Only the row of 1000000 zero bytes meets this condition; it must pack into fewer than
        // 10000 bytes.
        if (data.size() > 100000 && data.count('\0') == data.size())
            QVERIFY(packed.size() < data.size() / 100);
    }

    void readDataFromFiles()
    {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        // The checks inside this lambda return from the lambda alone, so a failed write is
        // recorded but the test function goes on.
        auto write = [&](const QString& name, const QByteArray& content) {
            QFile file(temp.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(content), qint64(content.size()));
        };
        write("first.log", "first\n");
        write("empty.log", "");
        // The explicit length keeps the zero byte and what follows it: 5 + 1 + 6 = 12 bytes.
        // Without it the text would end at "third".
        write("third.log", QByteArray("third\0binary", 12));

        const std::vector<QString> paths{temp.filePath("first.log"), temp.filePath("missing.log"),
                                         temp.filePath("empty.log"), temp.filePath("third.log")};
        // The missing and the empty file add nothing and do not stop the reading: 6 bytes of the
        // first plus 12 of the third give 18, with no separator between files.
        QCOMPARE(CompressUtils::readDataFromFiles(paths), QByteArray("first\nthird\0binary", 18));
        QCOMPARE(CompressUtils::readDataFromFiles({}), QByteArray());
        QCOMPARE(CompressUtils::readDataFromFiles({temp.path()}), QByteArray()); // a folder has no content
        QCOMPARE(CompressUtils::readDataFromFiles({temp.filePath("third.log"), temp.filePath("first.log")}),
                 QByteArray("third\0binaryfirst\n", 18));
    }

    void compressedFilesUnpackInOrder()
    {
        if (!TestProcess::exists("gunzip"))
            QSKIP("gunzip is not installed");
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        std::vector<QString> paths;
        QByteArray expected;
        for (int i = 0; i < 3; ++i) {
            const QByteArray content = QByteArray("log ") + QByteArray::number(i) + "\n";
            // The file object is destroyed at the end of each pass, which flushes and closes it
            // before the paths are read back below.
            QFile file(temp.filePath(QString("hv%1.log").arg(i)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content.repeated(1000));
            paths.push_back(file.fileName());
            expected += content.repeated(1000);
        }
        const TestProcess::Result result =
            TestProcess::run("gunzip", {"-c"}, CompressUtils::gzCompress(CompressUtils::readDataFromFiles(paths)));
        QCOMPARE(result.exitCode, 0);
        QVERIFY(result.standardOutput == expected);
    }
};

QTEST_GUILESS_MAIN(tst_CompressUtils)
#include "tst_CompressUtils.moc"
