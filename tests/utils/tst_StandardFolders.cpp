/*
 * Checks the folder FindSpecialFolder returns for the numbers 0 to 6, for numbers outside that
 * range and for an unset XDG_CONFIG_DIRS. initTestCase runs first: it builds the folder tree,
 * writes user-dirs.dirs and sets the variables for the whole process. The later tests compare
 * against that state, with expected paths given relative to the temporary root and completed by
 * at().
 */
#include "utils/StandardFolders.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// Every folder is redirected into a private temporary folder through the desktop variables, so the
// answers can be compared exactly.
class tst_StandardFolders : public QObject {
    Q_OBJECT
    QTemporaryDir m_root;

    QString at(const QString& relative) const { return QDir(m_root.path()).absolutePath() + "/" + relative; }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        for (const char* folder : {"home/Docs", "home/Incoming", "home/Images", "data", "config", "sys", "tmp"})
            QVERIFY(QDir().mkpath(at(folder)));
        QFile userDirs(at("config/user-dirs.dirs"));
        QVERIFY(userDirs.open(QIODevice::WriteOnly));
        userDirs.write("XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
                       "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n"
                       "XDG_PICTURES_DIR=\"$HOME/Images\"\n");
        // Closing flushes the buffered text to disk, so a lookup that opens the file later finds
        // the three entries.
        userDirs.close();

        qputenv("HOME", at("home").toLocal8Bit());
        qputenv("XDG_DATA_HOME", (at("data") + "/").toLocal8Bit()); // the answer has no trailing "/"
        qputenv("XDG_CONFIG_HOME", at("config").toLocal8Bit());
        // Two entries separated by ":"; the tests expect the first one, "sys", as the machine-wide
        // folder.
        qputenv("XDG_CONFIG_DIRS", (at("sys") + ":/etc/xdg").toLocal8Bit());
        qputenv("TMPDIR", at("tmp").toLocal8Bit());
    }

    void kinds_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("folder");
        // Plain numbers pin the enumerator values: reordering SpecialFolder makes these rows fail.
        QTest::newRow("0 home") << 0 << "home";
        QTest::newRow("1 application data") << 1 << "data";
        QTest::newRow("2 machine-wide data") << 2 << "sys";
        QTest::newRow("3 documents") << 3 << "home/Docs";
        QTest::newRow("4 temporary files") << 4 << "tmp";
        QTest::newRow("5 downloads") << 5 << "home/Incoming";
        QTest::newRow("6 pictures") << 6 << "home/Images";
    }
    void kinds()
    {
        QFETCH(int, kind);
        QFETCH(QString, folder);
        QCOMPARE(FindSpecialFolder(static_cast<SpecialFolder>(kind)), at(folder));
    }

    void unknownKinds_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("7") << 7;
        QTest::newRow("-1") << -1;
        QTest::newRow("100") << 100;
    }
    void unknownKinds()
    {
        QFETCH(int, kind);
        QCOMPARE(FindSpecialFolder(static_cast<SpecialFolder>(kind)), QString());
    }

    void machineWideDefault()
    {
        const QByteArray saved = qgetenv("XDG_CONFIG_DIRS");
        qunsetenv("XDG_CONFIG_DIRS");
        const QString folder = FindSpecialFolder(CommonAppDataFolder);
        // Restored before the comparisons, because a failing QCOMPARE leaves the method at once
        // and later tests would run without the variable.
        qputenv("XDG_CONFIG_DIRS", saved);
        QCOMPARE(folder, QString("/etc/xdg"));
        QCOMPARE(FindSpecialFolder(CommonAppDataFolder), at("sys"));
    }
};

QTEST_GUILESS_MAIN(tst_StandardFolders)
#include "tst_StandardFolders.moc"
