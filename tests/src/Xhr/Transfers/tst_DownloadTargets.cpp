/*
 * Runs DownloadTargets against a real directory tree in a temporary folder: a sender's paths and
 * names are resolved to targets below a download folder, folders are read out of URLs, and written
 * files are removed again. The tree is built before each test and each data row and deleted after
 * it, so files written for one row do not meet the next. Where a link could lead out, a snapshot
 * of the folder beside the downloads is compared before and after, which shows a write as well as
 * a deletion.
 */
#include "TransferTestFiles.h"
#include "Xhr/Transfers/DownloadTargets.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

using namespace transfertest;

namespace {

// Each entry is "relative path|file name".
QList<DownloadTargets::File> filesOf(const QStringList& entries)
{
    // The path is what stands before the first bar and the name is everything behind it, so
    // |report.pdf gives an empty path and the name report.pdf.
    QList<DownloadTargets::File> files;
    for (const QString& entry : entries)
        files.append({entry.section('|', 0, 0), entry.section('|', 1)});
    return files;
}

} // namespace

class tst_DownloadTargets : public QObject {
    Q_OBJECT

private:
    // One directory name for the whole run: cleanup deletes the directory itself, and the
    // writeFile calls in init create it again with its missing parents.
    QTemporaryDir m_sandbox;
    QString m_location;
    QString m_outside;

private slots:
    // A sandbox with a download folder and, beside it, a folder the download must never reach;
    // links in the download folder point out of it.
    void init()
    {
        QVERIFY(m_sandbox.isValid());
        m_location = m_sandbox.filePath("downloads");
        m_outside = m_sandbox.filePath("outside");
        QVERIFY(writeFile(m_outside + "/keep.txt", "precious"));
        // Has the name used by the row that goes through the escape link, so following that link
        // would overwrite it.
        QVERIFY(writeFile(m_outside + "/f", "also precious"));
        QVERIFY(QDir().mkpath(m_location + "/Photos"));
        QVERIFY(writeFile(m_location + "/Photos/mine.jpg", "user's own"));
        QVERIFY(QFile::link(m_outside, m_location + "/escape"));
        // The link's target does not exist, so QFile::exists answers false for the link, yet
        // opening it for writing would create the target outside.
        QVERIFY(QFile::link(m_outside + "/gone", m_location + "/dangling"));
    }
    void cleanup() { QDir(m_sandbox.path()).removeRecursively(); }

    // Relative paths and names as a hostile or careless sender may give them. An expected entry
    // is the target below the download folder, or "!" when the file is refused.
    void hostilePaths_data()
    {
        QTest::addColumn<QStringList>("files"); // "relativePath|originalFileName"
        QTest::addColumn<QString>("transferName");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("parent parts") << QStringList{"../..|passwd"} << "T" << QStringList{"_/_/passwd"};
        QTest::newRow("absolute folder") << QStringList{"/etc|passwd"} << "T" << QStringList{"etc/passwd"};
        QTest::newRow("dot and empty parts") << QStringList{"a/./b//c/|x"} << "T" << QStringList{"a/b/c/x"};
        // The backslash separates parts like a slash, the colon becomes an underscore, and the
        // closing two dots become one underscore: C_, Windows, _.
        QTest::newRow("drive and backslashes") << QStringList{"C:\\Windows\\..|x"} << "T"
                                               << QStringList{"C_/Windows/_/x"};
        QTest::newRow("name of two dots") << QStringList{"|.."} << "T" << QStringList{"_."};
        // In a file name only the leading dot and the separators are replaced: ../../x becomes
        // _._.._x, which is a single path part.
        QTest::newRow("name with separators") << QStringList{"|../../x"} << "T" << QStringList{"_._.._x"};
        QTest::newRow("dots behind blanks") << QStringList{" .. /x| .. "} << "T" << QStringList{"_/x/_."};
        QTest::newRow("empty name") << QStringList{"a|"} << "T" << QStringList{"!"};
        QTest::newRow("through a link") << QStringList{"escape|f"} << "T" << QStringList{"!"};
        QTest::newRow("below a link") << QStringList{"escape/deeper|f"} << "T" << QStringList{"!"};
        QTest::newRow("onto a dangling link") << QStringList{"|dangling"} << "T" << QStringList{"!"};
        QTest::newRow("hostile top folder") << QStringList{"|a.txt", "|b.txt"} << "../evil"
                                            << QStringList{"_._evil/a.txt", "_._evil/b.txt"};
        // The files share no top folder, so the transfer's name is put above x and y; its slashes
        // become underscores, which keeps it a single folder.
        QTest::newRow("top folder made one name") << QStringList{"x|a.txt", "y|b.txt"} << "a/../../b"
                                                  << QStringList{"a_.._.._b/x/a.txt", "a_.._.._b/y/b.txt"};
        QTest::newRow("whitespace runs") << QStringList{"a \t b|f  g"} << "T" << QStringList{"a b/f g"};
    }
    void hostilePaths()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, transferName);
        QFETCH(QStringList, expected);
        const QStringList before = snapshot(m_outside);

        const QList<DownloadTargets::Target> targets =
            DownloadTargets::resolve(m_location, transferName, filesOf(files));
        QCOMPARE(targets.size(), expected.size());
        for (int i = 0; i < targets.size(); ++i) {
            if (expected.at(i) == "!") {
                QVERIFY(targets.at(i).path.isEmpty());
                QVERIFY(!targets.at(i).error.isEmpty());
                continue;
            }
            QCOMPARE(targets.at(i).path, m_location + "/" + expected.at(i));
            QVERIFY(targets.at(i).error.isEmpty());
            // The data path writes there.
            QVERIFY(writeFile(targets.at(i).path, "downloaded"));
        }
        // Each accepted target was really written to above, so a path leading out through a link
        // would change this snapshot.
        QCOMPARE(snapshot(m_outside), before);
    }

    // Where a well-behaved transfer lands.
    void layout_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("single file") << QStringList{"|report.pdf"} << QStringList{"report.pdf"};
        QTest::newRow("single file with a dot") << QStringList{"|.hidden"} << QStringList{"_hidden"};
        QTest::newRow("one top folder") << QStringList{"Photos|a.jpg", "Photos/2019|b.jpg"}
                                        << QStringList{"Photos/a.jpg", "Photos/2019/b.jpg"};
        // Two files without a folder get one named after the transfer, while the single file above
        // lands directly in the download folder.
        QTest::newRow("loose files") << QStringList{"|a.txt", "|b.txt"}
                                     << QStringList{"Transfer/a.txt", "Transfer/b.txt"};
        QTest::newRow("nested folder of three") << QStringList{"Set|a", "Set/x|b", "Set/x/y|c"}
                                                << QStringList{"Set/a", "Set/x/b", "Set/x/y/c"};
    }
    void layout()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, expected);
        const QList<DownloadTargets::Target> targets = DownloadTargets::resolve(m_location, "Transfer", filesOf(files));
        QStringList got;
        for (const DownloadTargets::Target& target : targets)
            got << QDir(m_location).relativeFilePath(target.path);
        QCOMPARE(got, expected);
    }

    void relativeFolderFromUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("peerUpload");
        QTest::newRow("numbered") << "https://h/p2p-upload-preauth/123/Photos/a.jpg" << "Photos" << true;
        // Behind p2p-upload-preauth a number is left out, as 123 in the row above, but A B is kept
        // as a folder; percent codes are decoded.
        QTest::newRow("nested, encoded") << "https://h/x/p2p-upload-preauth/A%20B/c/d.jpg" << "A B/c" << true;
        QTest::newRow("loose file") << "https://h/p2p-upload-preauth/123/a.jpg" << "" << true;
        QTest::newRow("no such part") << "https://h/files/Photos/a.jpg" << "" << false;
        QTest::newRow("placeholder") << "s3://dummyurl_updaterequired/nons3build/p2p-upload/0/update.required" << ""
                                     << false;
    }
    void relativeFolderFromUrl()
    {
        QFETCH(QString, url);
        QFETCH(QString, folder);
        QFETCH(bool, peerUpload);
        QCOMPARE(DownloadTargets::relativeFolderFromUrl(QUrl(url)), folder);
        QCOMPARE(DownloadTargets::isPeerUploadUrl(QUrl(url)), peerUpload);
    }

    // Only what the download wrote goes, then the folders it made that are empty now; the
    // user's files, files of other programs and anything at a path outside stay.
    void removeWritten()
    {
        const QString target = m_location + "/Set/x/y/c";
        // Has to be asked before anything is written, since the folders exist afterwards. The
        // deepest comes first, the order in which emptied folders can be removed one after the
        // other.
        const QStringList created = DownloadTargets::missingFolders(m_location, target);
        QCOMPARE(created, (QStringList{m_location + "/Set/x/y", m_location + "/Set/x", m_location + "/Set"}));
        QVERIFY(DownloadTargets::missingFolders(m_location, m_location + "/Photos/new.jpg").isEmpty());
        QVERIFY(writeFile(target, "ours"));
        QVERIFY(writeFile(m_location + "/Set/x/b", "ours too"));
        QVERIFY(writeFile(m_location + "/Set/other.txt", "another program's"));
        QVERIFY(writeFile(m_location + "/Photos/new.jpg", "ours"));
        const QStringList before = snapshot(m_outside);

        // The first three files are the download's own. The others name files outside directly,
        // through the link and by a parent part, and the folders include one that was there before
        // and the link itself.
        DownloadTargets::removeWritten(m_location,
                                       {target, m_location + "/Set/x/b", m_location + "/Photos/new.jpg",
                                        m_outside + "/keep.txt", m_location + "/escape/f", m_location + "/../outside/f"},
                                       created + QStringList{m_location + "/Photos", m_location + "/escape"});

        QCOMPARE(snapshot(m_outside), before);
        QVERIFY(!QFile::exists(target));
        QVERIFY(!QFile::exists(m_location + "/Set/x/b"));
        // With c and b gone, y and then x are empty and go; Set stays because other.txt still lies
        // in it.
        QVERIFY(!QFile::exists(m_location + "/Set/x"));
        QVERIFY(QFile::exists(m_location + "/Set/other.txt"));
        QVERIFY(!QFile::exists(m_location + "/Photos/new.jpg"));
        QVERIFY(QFile::exists(m_location + "/Photos/mine.jpg"));
        QVERIFY(QFileInfo(m_location + "/escape").isSymLink());

        // An empty download folder stays; so does a path that is not below it.
        DownloadTargets::removeWritten(m_location, {}, {m_location, m_sandbox.path()});
        QVERIFY(QFileInfo::exists(m_location));
        // With an empty location no path counts as below the download folder, so nothing is
        // removed.
        DownloadTargets::removeWritten(QString(), {m_outside + "/keep.txt"}, {});
        QCOMPARE(snapshot(m_outside), before);
    }
};

// The macro makes a QCoreApplication only, so no display is needed. The moc output is included
// because the Q_OBJECT class stands in a source file.
QTEST_GUILESS_MAIN(tst_DownloadTargets)
#include "tst_DownloadTargets.moc"
