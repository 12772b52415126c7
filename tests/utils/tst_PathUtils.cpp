/*
 * Checks the path helpers: splitting off parents and names, recognising roots, turning outside
 * names into harmless file names and paths, and opening a contact's history folder. The string
 * helpers run from tables on plain text and touch no files. The history tests work in temporary
 * folders, where they also check what is taken over from an earlier folder and what must stay
 * behind. Where a test slot shares its name with the function it tests, the call needs the leading
 * "::", because the member would otherwise hide it.
 */
#include "utils/PathUtils.h"

#include "FrozenPath.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class tst_PathUtils : public QObject {
    Q_OBJECT
private slots:
    void parentPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("forward");
        QTest::addColumn<QString>("parent");
        // With the flag on, the backslashes in the result become slashes; with it off they stay as
        // they came. Both characters separate in either case.
        QTest::newRow("backslashes, flag set") << "docs\\2023\\report.pdf" << true << "docs/2023";
        QTest::newRow("backslashes, flag off") << "docs\\2023\\report.pdf" << false << "docs\\2023";
        QTest::newRow("mixed") << "a/b\\c" << false << "a/b";
        // A separator at index 0 leaves nothing in front of it, so the parent is empty and not
        // "/".
        QTest::newRow("only separator first") << "/report.pdf" << true << "";
        QTest::newRow("only backslash first") << "\\report.pdf" << false << "";
        QTest::newRow("bare name") << "report.pdf" << true << "";
        QTest::newRow("empty") << "" << false << "";
        // Only the last separator is cut, so here the parent is the same folder without its
        // trailing slash.
        QTest::newRow("trailing separator") << "a/b/" << false << "a/b";
        QTest::newRow("absolute") << "/home/u/f" << false << "/home/u";
    }
    void parentPath()
    {
        QFETCH(QString, path);
        QFETCH(bool, forward);
        QFETCH(QString, parent);
        QCOMPARE(::parentPath(path, forward), parent);
    }

    void rootsAndNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("root");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("trimmed");
        QTest::newRow("drive") << "C:" << true << "C:" << "C:";
        // A root has no name of its own, so the name is the whole path as given, separator
        // included, while trimming still removes that separator.
        QTest::newRow("drive with backslash") << "C:\\" << true << "C:\\" << "C:";
        QTest::newRow("drive with slash, lower case") << "d:/" << true << "d:/" << "d:";
        QTest::newRow("server") << "\\\\server" << true << "\\\\server" << "\\\\server";
        QTest::newRow("server with separator") << "\\\\server\\" << true << "\\\\server\\" << "\\\\server";
        // With a share behind the server the path is no longer a root and the last part becomes
        // the name.
        QTest::newRow("server and share") << "\\\\server\\share" << false << "share" << "\\\\server\\share";
        QTest::newRow("slash alone") << "/" << false << "" << "";
        // Two backslashes start a server path only when a server name follows. Alone they are mere
        // separators and are trimmed to nothing.
        QTest::newRow("two backslashes alone") << "\\\\" << false << "" << "";
        QTest::newRow("folder on drive") << "C:\\folder" << false << "folder" << "C:\\folder";
        QTest::newRow("digit drive") << "1:" << false << "1:" << "1:";
        QTest::newRow("two letters and colon") << "CD:" << false << "CD:" << "CD:";
        // Mixed separators at the end are removed together before the name is taken.
        QTest::newRow("ends in two separators") << "a/b/last\\/" << false << "last" << "a/b/last";
        QTest::newRow("file") << "/home/u/file.txt" << false << "file.txt" << "/home/u/file.txt";
        QTest::newRow("empty") << "" << false << "" << "";
        QTest::newRow("only separators") << "/\\/" << false << "" << "";
    }
    void rootsAndNames()
    {
        QFETCH(QString, path);
        QFETCH(bool, root);
        QFETCH(QString, name);
        QFETCH(QString, trimmed);
        QCOMPARE(isRootPath(path), root);
        QCOMPARE(fileNameOfPath(path), name);
        QCOMPARE(removeTrailingSeparators(path), trimmed);
    }

    void sanitizeFileName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("safe");
        // A dot is replaced only at the very start; colons are replaced wherever they stand.
        QTest::newRow("dot and colon") << ".report:v2" << "_report_v2";
        QTest::newRow("jabber id") << "alice\\40example.com@xmpp.host" << "alice_40example.com@xmpp.host";
        QTest::newRow("reserved characters") << "a/b\\c<d>e*f:g?h|i\"j" << "a_b_c_d_e_f_g_h_i_j";
        QTest::newRow("dot") << "." << "_";
        // Replacing the first dot is enough to turn the parent step into an ordinary name.
        QTest::newRow("dot dot") << ".." << "_.";
        // Slashes become underscores and so does the first dot: ".." gives "_.", the slash "_",
        // the next ".." stays and its slash gives "_". What remains is one name.
        QTest::newRow("traversal") << "../../etc/passwd" << "_._.._etc_passwd";
        // The null character is added as a QChar, since inside the literal it would end the
        // string. Tab, null and newline each become one underscore.
        QTest::newRow("control characters") << QString("a\tb") + QChar(0) + "c\n" << "a_b_c_";
        QTest::newRow("inner dots stay") << "archive.tar.gz" << "archive.tar.gz";
        QTest::newRow("non-ASCII stays") << QString::fromUtf8("Übersicht – März.pdf") << QString::fromUtf8("Übersicht – März.pdf");
        QTest::newRow("empty") << "" << "";
    }
    void sanitizeFileName()
    {
        QFETCH(QString, name);
        QFETCH(QString, safe);
        const QString result = ::sanitizeFileName(name);
        QCOMPARE(result, safe);
        // Holds for every row: the result is a single name that cannot lead into another folder.
        QVERIFY(!result.contains('/') && !result.contains('\\'));
        QVERIFY(result != "." && result != "..");
    }

    void sanitizeFilePath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("safe");
        QTest::newRow("plain") << "photos/2023/summer" << "photos/2023/summer";
        // Unlike sanitizeFileName, the path version keeps a leading dot, so hidden folders
        // survive.
        QTest::newRow("hidden folder stays") << ".config/app" << ".config/app";
        // Each parent step becomes "_" and is not dropped, so the depth of the path stays the
        // same.
        QTest::newRow("parent steps") << "../../etc/passwd" << "_/_/etc/passwd";
        QTest::newRow("absolute") << "/etc/passwd" << "etc/passwd";
        // A "." part disappears, while ".." is replaced.
        QTest::newRow("dots inside") << "a/./b/../c" << "a/b/_/c";
        // Here only the slash separates. The colon and the backslash are reserved characters
        // inside one part, and each gives an underscore.
        QTest::newRow("drive") << "C:\\x" << "C__x";
        QTest::newRow("backslash steps") << "..\\..\\x" << ".._.._x"; // one name, no steps
        QTest::newRow("server") << "\\\\server\\share\\f" << "__server_share_f";
        // Empty parts are dropped, which also removes the leading slash of an absolute path; a
        // single trailing slash is kept.
        QTest::newRow("doubled separators") << "a//b///c" << "a/b/c";
        QTest::newRow("trailing separator kept") << "a/b/" << "a/b/";
        // Parts are compared without surrounding blanks, so padding does not hide a parent step.
        QTest::newRow("padded dot dot") << "a/ .. /b" << "a/_/b";
        QTest::newRow("three dots is a name") << "a/.../b" << "a/.../b";
        QTest::newRow("dot") << "." << "";
        QTest::newRow("dot dot") << ".." << "_";
        QTest::newRow("only separators") << "///" << "";
        QTest::newRow("reserved characters") << "a:b/c?d|e\"f<g>h*" << "a_b/c_d_e_f_g_h_";
        QTest::newRow("empty") << "" << "";
    }
    void sanitizeFilePath()
    {
        QFETCH(QString, path);
        QFETCH(QString, safe);
        const QString result = ::sanitizeFilePath(path);
        QCOMPARE(result, safe);

        // Whatever came in, the result stays below the folder it is joined to.
        QVERIFY(!result.startsWith('/'));
        for (const QString& part : result.split('/', Qt::SkipEmptyParts))
            QVERIFY2(part.trimmed() != "." && part.trimmed() != "..", qPrintable(result));
        const QString base = "/srv/downloads";
        // cleanPath resolves any steps left in the text, so an escape from the base would show.
        // The extra "/name" gives an empty result something below the base to be compared too.
        const QString joined = QDir::cleanPath(base + "/" + result + "/name");
        QVERIFY2(joined.startsWith(base + "/"), qPrintable(joined));
    }

    void openHistoryDir_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("folder");
        QTest::newRow("jabber id") << "alice\\40example.com@xmpp.host" << "alice_40example.com@xmpp.host";
        QTest::newRow("dot dot") << ".." << "_.";
        QTest::newRow("traversal") << "../../outside" << "_._.._outside";
    }
    void openHistoryDir()
    {
        QFETCH(QString, name);
        QFETCH(QString, folder);
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        // None of these folders exist yet, so the call has to create the whole chain down to the
        // contact's folder.
        const QString base = temp.path() + "/data/nested";

        QDir dir;
        QVERIFY(::openHistoryDir(dir, base, name));
        QCOMPARE(dir.absolutePath(), QDir(base + "/history/" + folder).absolutePath());
        QVERIFY(QFileInfo(base + "/history/" + folder).isDir());
        QVERIFY(!QFileInfo::exists(temp.path() + "/outside"));

        // A second call finds the folder there and enters it again.
        QDir again(temp.path());
        QVERIFY(::openHistoryDir(again, base, name));
        QCOMPARE(again.absolutePath(), dir.absolutePath());
    }

    void openHistoryDirFailures()
    {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        // A file stands where the history folder must go.
        QFile blocker(temp.path() + "/history");
        // A folder cannot be created where a file of that name stands, which makes the call fail
        // on every platform.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        QDir dir(temp.path());
        QVERIFY(!::openHistoryDir(dir, temp.path(), "bob"));
        // On failure the caller's QDir must still point where it did before.
        QCOMPARE(dir.absolutePath(), QDir(temp.path()).absolutePath());

        // No name would mean the shared parent folder.
        QTemporaryDir other;
        QVERIFY(!::openHistoryDir(dir, other.path(), ""));
        QCOMPARE(dir.absolutePath(), QDir(temp.path()).absolutePath());
        QVERIFY(!QFileInfo::exists(other.path() + "/history"));
    }

    // Taking over an earlier folder beside today's: a database's journal and write-ahead files go
    // only with their database, so that no database opens with another's journal as its own.
    void openHistoryDirKeepsCompanionsWithTheirDatabase_data()
    {
        QTest::addColumn<QStringList>("earlier");
        QTest::addColumn<QStringList>("today");
        QTest::addColumn<QStringList>("movedIn");
        // The columns list the files of the earlier folder, those of today's folder and those
        // expected to move. Here the database name is taken, so its journal stays too, while the
        // unrelated file moves.
        QTest::newRow("today's holds the database: its journal stays with the earlier one")
            << QStringList{"transfers", "transfers-journal", "alice@h"} << QStringList{"transfers"}
            << QStringList{"alice@h"};
        QTest::newRow("write-ahead files stay with theirs")
            << QStringList{"transfers", "transfers-wal", "transfers-shm"} << QStringList{"transfers"} << QStringList();
        QTest::newRow("today's lacks the database: it moves with its journal")
            << QStringList{"transfers", "transfers-journal", "alice@h"} << QStringList{"bob@h"}
            << QStringList{"transfers", "transfers-journal", "alice@h"};
        // If the database moved in, it would find a journal that belongs to another database, so
        // it stays.
        QTest::newRow("today's holds a journal: the database stays")
            << QStringList{"transfers"} << QStringList{"transfers-journal"} << QStringList();
        // The database in today's folder is not the one this journal was written for.
        QTest::newRow("a journal without its database stays")
            << QStringList{"transfers-journal", "alice@h"} << QStringList{"transfers"} << QStringList{"alice@h"};
    }
    void openHistoryDirKeepsCompanionsWithTheirDatabase()
    {
        QFETCH(QStringList, earlier);
        QFETCH(QStringList, today);
        QFETCH(QStringList, movedIn);
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QString earlierPath = historyDirPath(temp.path(), "ann@old");
        const QString path = historyDirPath(temp.path(), "ann@new");
        // Both folders exist before the call, so entries have to be merged into today's folder.
        QVERIFY(QDir().mkpath(earlierPath) && QDir().mkpath(path));
        const auto write = [](const QString& file, const QByteArray& content) {
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(content);
        };
        // The prefix in the content records the folder a file came from, so the check further down
        // can tell a moved file from one that was already there.
        for (const QString& name : earlier)
            write(earlierPath + "/" + name, "earlier " + name.toUtf8());
        for (const QString& name : today)
            write(path + "/" + name, "today " + name.toUtf8());

        QDir dir;
        // The last argument lists earlier names whose folders are to be taken over.
        QVERIFY(::openHistoryDir(dir, temp.path(), "ann@new", {"ann@old"}));
        QCOMPARE(dir.absolutePath(), QDir(path).absolutePath());
        QStringList expected = today + movedIn;
        expected.sort();
        QCOMPARE(dir.entryList(QDir::Files, QDir::Name), expected);
        for (const QString& name : expected) {
            QFile in(path + "/" + name);
            QVERIFY(in.open(QIODevice::ReadOnly));
            // Files that were in today's folder must keep their content, and moved files must
            // arrive unchanged.
            QCOMPARE(in.readAll(), (today.contains(name) ? "today " : "earlier ") + name.toUtf8());
        }
        QStringList left = earlier;
        for (const QString& name : movedIn)
            left.removeAll(name);
        left.sort();
        QCOMPARE(QDir(earlierPath).entryList(QDir::Files, QDir::Name), left);
        // The earlier folder is removed once nothing is left in it; with even one file staying
        // behind it must remain.
        QCOMPARE(QFileInfo::exists(earlierPath), !left.isEmpty());
    }

    // A database whose journal cannot follow it stays with it in the earlier folder.
    void openHistoryDirMovesADatabaseWithAllOrNone()
    {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QString earlierPath = historyDirPath(temp.path(), "ann@old");
        const QString path = historyDirPath(temp.path(), "ann@new");
        // Making the journal folder also creates the earlier folder above it.
        QVERIFY(QDir().mkpath(earlierPath + "/transfers-journal") && QDir().mkpath(path));
        QFile database(earlierPath + "/transfers");
        QVERIFY(database.open(QIODevice::WriteOnly));
        database.close();
        // Here a folder stands for the journal, held where it is.
        FrozenPath frozen(earlierPath + "/transfers-journal");
        // Were the path not really held, the move would succeed and the test would show nothing.
        QVERIFY(frozen.isFrozen());

        QDir dir;
        // Must be announced before the call. Qt Test then swallows the warning and also fails the
        // test if it never comes.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^openHistoryDir: cannot move \"transfers-journal\""));
        // A file that cannot be moved does not make the call fail; the new folder is still opened.
        QVERIFY(::openHistoryDir(dir, temp.path(), "ann@new", {"ann@old"}));
        // Nothing may have arrived, not even the database, although that file by itself could have
        // been moved.
        QVERIFY(QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
        QCOMPARE(QDir(earlierPath).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
                 (QStringList{"transfers", "transfers-journal"}));
    }

    void debugStream()
    {
        QString out;
        // The bytes are the UTF-8 form of "zoë", which must be decoded as such. QDebug puts a
        // space after each item, hence the one at the end.
        QDebug(&out).noquote() << std::string("zo\xc3\xab") << 7;
        QCOMPARE(out, QString::fromUtf8("zoë 7 "));
    }
};

QTEST_GUILESS_MAIN(tst_PathUtils)
#include "tst_PathUtils.moc"
