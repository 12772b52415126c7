/*
 * Feeds update packages to the unpacker and checks both its verdict and what it leaves on disk. A
 * test builds the package bytes with TestPackage, prepare() writes them into a new numbered
 * sandbox, and unpack() starts the unpacker and waits for its finished signal. Refusals arrive
 * through that same signal, so success is read from the unpacker afterwards. prepare() has to run
 * before unpack(), which uses the paths it sets.
 */
#include "update/Unpacker.h"
#include "update/UpdatePackageReader.h"
#include "tst_Unpacker_Package.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {
QByteArray readAll(const QString& path)
{
    // A file that cannot be opened reads as empty, so a comparison with non-empty contents fails
    // without a check of its own.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file below the folder, relative to it.
QStringList tree(const QString& folder)
{
    QStringList files;
    // Folders are not listed, so an empty out/Update leaves no entry. Without Hidden, a leftover
    // dot file would go unseen.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    // The iterator promises no order; sorting lets the result be compared with a fixed list.
    files.sort();
    return files;
}
} // namespace

// The unpacker on packages as the build side makes them and on hostile ones: a refused package
// writes nothing, inside the folder or outside it.
class tst_Unpacker : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_root;
    int m_case = 0;

    // A package file and an empty destination beside it, both inside a sandbox of their own.
    QString m_sandbox;
    QString m_package;
    QString m_destination;

    void prepare(const QByteArray& package)
    {
        // The counter is raised first, so the folders run case-1, case-2 and so on. One test
        // object serves all data rows, and a fresh folder keeps a row from seeing another's files.
        m_sandbox = m_root.filePath(QStringLiteral("case-%1").arg(++m_case));
        // Two levels below the sandbox: a name like ../evil.sh would land in out/, where
        // tree(m_sandbox) still finds it.
        m_destination = m_sandbox + "/out/Update";
        // This creates the sandbox on the way, which must exist before the package file can be
        // opened in it.
        QVERIFY(QDir().mkpath(m_destination));
        m_package = m_sandbox + "/AutoUpdate_2.0.20.upk";
        // The file closes when this function returns, so its bytes are written out before the
        // unpacker opens it.
        QFile file(m_package);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(package), qint64(package.size()));
    }

    bool unpack(Unpacker& unpacker)
    {
        // wait() counts signals that arrive after it is called, so finished has to come through
        // the event loop. One emitted inside unpack() itself would end in a timeout and false.
        QSignalSpy finished(&unpacker, &Unpacker::finished);
        unpacker.unpack(m_package, m_destination);
        return finished.wait(30000);
    }

private slots:
    void initTestCase() { QVERIFY(m_root.isValid()); }

    void unpacksEveryFileWithItsExecutableBit()
    {
        // Must equal what TestPackage::standard() packs for the setup program: 14 bytes repeated
        // 100 times, 1400 in all.
        const QByteArray setup = QByteArray("setup program ").repeated(100);
        // The record path only ends up in the text of the installer script, which this test does
        // not run.
        prepare(TestPackage::standard("/nowhere/record").bytes());
        Unpacker unpacker(nullptr);
        QSignalSpy started(&unpacker, &Unpacker::started);
        QSignalSpy progress(&unpacker, &Unpacker::fileUnpacked);
        QVERIFY(unpack(unpacker));
        QVERIFY2(unpacker.succeeded(), qPrintable(unpacker.errorString()));
        QCOMPARE(unpacker.state(), int(Unpacker::Done));
        QCOMPARE(started.size(), 1);
        QCOMPARE(progress.size(), 3);
        QCOMPARE(progress.last(), QVariantList({3, 3}));

        // The sort is case-sensitive, so the capitals H and U come before the r of release.txt.
        QCOMPARE(tree(m_destination), QStringList({"Halvoren_2.0.20.exe", "Updater.exe", "release.txt"}));
        QCOMPARE(readAll(m_destination + "/Halvoren_2.0.20.exe"), setup);
        QCOMPARE(readAll(m_destination + "/release.txt"), QByteArray("notes"));
        const QFileDevice::Permissions executable = QFileDevice::ExeOwner;
        QVERIFY(QFile::permissions(m_destination + "/Updater.exe") & executable);
        QVERIFY(QFile::permissions(m_destination + "/Halvoren_2.0.20.exe") & executable);
        // The plain text file must get neither the executable bit nor read access for others.
        QVERIFY(!(QFile::permissions(m_destination + "/release.txt") & executable));
        QVERIFY(!(QFile::permissions(m_destination + "/release.txt") & QFileDevice::ReadOther));
    }

    void hostilePackageIsRefused_data()
    {
        QTest::addColumn<QByteArray>("package");
        QTest::addColumn<QString>("error");
        const QByteArray installer = TestPackage::name("Updater.exe") + TestPackage::data("#!/bin/sh\n");
        const QByteArray setup = TestPackage::name("Halvoren_2.exe") + TestPackage::data("setup");
        // Two valid records stand before the bad third one in most rows, so an unpacker that wrote
        // files as it read would leave these two behind and fail the tree check.
        const QByteArray good = installer + setup;
        const QByteArray count = TestPackage::be32(3);

        // Both slash styles and the drive form are tried whatever the platform. "a..b" has no
        // separator at all and is still expected to be refused.
        for (const char* name : {"../evil.sh", "..", "sub/evil.sh", "/etc/evil", "sub\\evil.sh", "..\\evil.sh",
                                 "C:evil.exe", "a..b"}) {
            QTest::newRow(qPrintable(QStringLiteral("name %1").arg(name)))
                << count + good + TestPackage::name(name) + TestPackage::data("x") << "is not a plain file name";
        }
        QTest::newRow("empty name") << count + good + TestPackage::be32(0) + TestPackage::data("x")
                                    << "name has an invalid length";
        // QDataStream writes a null QString as the length 0xFFFFFFFF with no characters after it.
        QTest::newRow("null name") << count + good + TestPackage::be32(0xFFFFFFFF) + TestPackage::data("x")
                                   << "name has an invalid length";
        // The length promises 200 bytes, but two follow.
        QTest::newRow("name past the end") << count + good + TestPackage::be32(200) + "ab"
                                           << "name runs past the end";
        QTest::newRow("data past the end") << count + good + TestPackage::name("more") + TestPackage::be32(5000) + "abc"
                                           << "runs past the end";
        QTest::newRow("data length beyond the bound")
            << count + good + TestPackage::name("more") + TestPackage::be32(0xFFFFFFF0) << "declares an invalid length";
        QTest::newRow("record cut after its name") << count + good + TestPackage::name("more")
                                                   << "ends inside a record's data length";
        // Two of the four length bytes. The explicit size is needed because a QByteArray built
        // from a plain literal stops at the first zero byte.
        QTest::newRow("record cut inside its length") << count + good + QByteArray("\0\0", 2)
                                                      << "ends inside a record's name length";
        QTest::newRow("no installer") << count + setup << "carries no installer";
        QTest::newRow("two setup programs")
            << count + good + TestPackage::name("Halvoren_3.exe") + TestPackage::data("setup") << "2 setup programs";
        QTest::newRow("no setup program") << count + installer << "0 setup programs";
        QTest::newRow("a name twice") << count + good + TestPackage::name("Updater.exe") + TestPackage::data("again")
                                      << "appears twice";
        // The count says 3 and no record follows, yet the expected error is the missing installer.
        QTest::newRow("only the count") << count << "carries no installer";
        QTest::newRow("empty file") << QByteArray() << "no record count";
        // Checked only while unpacking: the folder is emptied again.
        QTest::newRow("damaged contents") << count + good + TestPackage::name("broken") + TestPackage::be32(15)
                + TestPackage::be32(100) + QByteArray("notzlibdata")
                                          << "is damaged";
        // qCompress'd data starts with its unpacked size in four bytes. The record is 8 bytes
        // long, 4 for that size and 4 for "abcd", while the size claims 419430400 bytes.
        QTest::newRow("unpacked size beyond the stream") << count + good + TestPackage::name("bomb") + TestPackage::be32(8)
                + TestPackage::be32(400 * 1024 * 1024) + QByteArray("abcd")
                                                         << "unpacks to more than the bound";
    }
    void hostilePackageIsRefused()
    {
        QFETCH(QByteArray, package);
        QFETCH(QString, error);
        prepare(package);
        Unpacker unpacker(nullptr);
        QVERIFY(unpack(unpacker));
        QVERIFY(!unpacker.succeeded());
        // The column holds a fragment of the message, and the full text is printed when it does
        // not match.
        QVERIFY2(unpacker.errorString().contains(error), qPrintable(unpacker.errorString()));
        // Nothing anywhere but the package itself.
        QCOMPARE(tree(m_sandbox), QStringList({"AutoUpdate_2.0.20.upk"}));
    }

    void missingPackageIsReported()
    {
        // Writing a package and removing it again leaves the sandbox and destination in place, so
        // the package is the one thing that is missing.
        prepare(QByteArray());
        QVERIFY(QFile::remove(m_package));
        Unpacker unpacker(nullptr);
        QVERIFY(unpack(unpacker));
        QVERIFY(!unpacker.succeeded());
        QVERIFY(unpacker.errorString().contains("cannot be opened"));
    }

    // A link planted in the folder is not followed.
    void plantedLinkIsNotFollowed()
    {
        prepare(TestPackage::standard("/nowhere/record").bytes());
        const QString target = m_sandbox + "/target";
        // The target does not exist, so the link dangles. Writing through it would create the
        // target, which the last check would notice.
        QVERIFY(QFile::link(target, m_destination + "/release.txt"));
        Unpacker unpacker(nullptr);
        QVERIFY(unpack(unpacker));
        QVERIFY(!unpacker.succeeded());
        QVERIFY(!QFile::exists(target));
    }
};

// No GUI is needed, but the application object is: finished.wait() runs an event loop.
QTEST_GUILESS_MAIN(tst_Unpacker)
#include "tst_Unpacker.moc"
