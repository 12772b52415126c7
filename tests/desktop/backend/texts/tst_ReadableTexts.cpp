/*
 * Feeds one table of inputs through formatFileSize, formatDuration and formatTransferSpeed and
 * compares the exact text, with the function named in the row.
 */
#include "texts/ReadableTexts.h"

#include <QtTest>

// The texts the page and the message boxes show for sizes, durations and speeds, at the
// boundaries where the unit changes.
class tst_ReadableTexts : public QObject {
    Q_OBJECT
private slots:
    void texts_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<qint64>("input");
        QTest::addColumn<QString>("expected");
        // Sizes change unit only above a boundary: 1024 is still "1024 B" and 1025 becomes "1.00
        // KB". Durations change on it: 60 is already "1 min 0 s". From an hour up the seconds are
        // dropped, so 90061 = 86400 + 3600 + 60 + 1 reads "1 d 1 h 1 min". Seven days, 604800,
        // show as the infinity sign.
        const QList<std::tuple<const char*, qint64, QString>> rows = {
            {"size", 0, "0 B"},
            {"size", 1024, "1024 B"},
            {"size", 1025, "1.00 KB"},
            {"size", 1536, "1.50 KB"},
            {"size", 1048576, "1024.00 KB"},
            {"size", 1073741824, "1024.00 MB"},
            {"size", 1610612736, "1.50 GB"},
            {"size", -5, "-5 B"},
            {"duration", 0, "0 seconds"},
            {"duration", 1, "1 second"},
            {"duration", 59, "59 seconds"},
            {"duration", 60, "1 min 0 s"},
            {"duration", 3599, "59 min 59 s"},
            {"duration", 3600, "1 h 0 min"},
            {"duration", 86399, "23 h 59 min"},
            {"duration", 90061, "1 d 1 h 1 min"},
            {"duration", 604799, "6 d 23 h 59 min"},
            {"duration", 604800, QString(QChar(0x221E))},
            {"duration", -1, "-1 seconds"},
            {"speed", 100, "100 B/s"},
            {"speed", 2097152, "2.00 MB/s"},
        };
        for (const auto& row : rows)
            QTest::addRow("%s %lld", std::get<0>(row), std::get<1>(row))
                << QString::fromLatin1(std::get<0>(row)) << std::get<1>(row) << std::get<2>(row);
    }
    void texts()
    {
        QFETCH(QString, function);
        QFETCH(qint64, input);
        QFETCH(QString, expected);
        // A function name other than "size" or "duration" is formatted as a speed, so a new kind
        // of row needs its own branch here.
        const QString text = function == QLatin1String("size")       ? formatFileSize(input)
                             : function == QLatin1String("duration") ? formatDuration(input)
                                                                     : formatTransferSpeed(input);
        QCOMPARE(text, expected);
    }
};

QTEST_APPLESS_MAIN(tst_ReadableTexts)
#include "tst_ReadableTexts.moc"
