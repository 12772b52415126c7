#include "../../Xhr/TransferTestFiles.h"
#include "Networking/TransferClient/FileExistsChoices.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/TransfersHistory.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace transfertest;

Q_DECLARE_METATYPE(FileExistsChoices::Action)

class tst_FileExistsChoices : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_folder;
    std::unique_ptr<TransfersHistory> m_history;
    std::unique_ptr<Download> m_download;

    TransferFilePtr addFile(Download* download, const QString& name, qint64 total, qint64 transferred)
    {
        auto file = std::make_shared<TransferFile>(download);
        file->setFileName(m_folder.filePath("target/" + name));
        file->setOriginalFileName(name);
        file->totalBytes = total;
        file->transferredBytes = transferred;
        download->appendFile(file);
        return file;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        m_history = std::make_unique<TransfersHistory>();
        QVERIFY(m_history->openFile(m_folder.filePath("transfers")));
    }
    void cleanupTestCase() { m_history.reset(); }
    void init()
    {
        QDir(m_folder.filePath("target")).removeRecursively();
        QDir(m_folder.filePath("elsewhere")).removeRecursively();
        m_download = std::make_unique<Download>();
    }
    void cleanup() { m_download.reset(); }

    void shouldAsk_data()
    {
        QTest::addColumn<int>("onDisk"); // bytes of the file at the target; -1: none
        QTest::addColumn<qint64>("transferred");
        QTest::addColumn<QVariantMap>("plan"); // the segment progress the download stored
        QTest::addColumn<bool>("ask");
        const QVariantMap none;
        const QVariantMap planned{{"1", 0}, {"2", 0}};
        // Each segment is written at its own offset: the file is whole-sized as soon as the
        // last one has ended, while the first still runs.
        const QVariantMap lastEnded{{"1", 120}, {"2", 500}};
        const QVariantMap allEnded{{"1", 500}, {"2", 500}};
        QTest::newRow("nothing there") << -1 << qint64(0) << none << false;
        QTest::newRow("our partial file resumes") << 500 << qint64(500) << none << false;
        QTest::newRow("complete file") << 1000 << qint64(500) << none << true;
        QTest::newRow("foreign file, nothing received") << 500 << qint64(0) << none << true;
        QTest::newRow("larger file") << 1500 << qint64(500) << none << true;
        QTest::newRow("empty file") << 0 << qint64(500) << none << true;
        // Stopped before any progress was stored: only the empty file the plan made is its own;
        // bytes there are nothing it counted, and may be the user's.
        QTest::newRow("a plan, bytes never counted") << 500 << qint64(0) << planned << true;
        QTest::newRow("our plan, nothing written") << 0 << qint64(0) << planned << false;
        QTest::newRow("a plan, whole-sized file never counted") << 1000 << qint64(0) << planned << true;
        // Segments write ahead of the count: a size from the count up to the whole file is one
        // the download can have left.
        QTest::newRow("our last segment ended") << 1000 << qint64(620) << lastEnded << false;
        QTest::newRow("our segments all ended") << 1000 << qint64(1000) << allEnded << false;
        QTest::newRow("our plan, ahead of the count") << 700 << qint64(620) << lastEnded << false;
        QTest::newRow("a plan, shorter than the count") << 300 << qint64(620) << lastEnded << true;
        QTest::newRow("a plan, larger than the file") << 1500 << qint64(620) << lastEnded << true;
    }

    // The download keeps its bytes in a partial file beside the target: while that holds them,
    // whatever stands at the target was settled before the first of them came.
    void shouldAskWithAPartialFile_data()
    {
        QTest::addColumn<int>("atTarget");  // bytes of the user's file at the target; -1: none
        QTest::addColumn<int>("inPartial"); // bytes of the partial file; -1: gone
        QTest::addColumn<qint64>("transferred");
        QTest::addColumn<bool>("planned");
        QTest::addColumn<bool>("ask");
        QTest::newRow("our bytes, her file at the target") << 3 << 500 << qint64(500) << false << false;
        QTest::newRow("our plan, her file at the target") << 3 << 1000 << qint64(0) << true << false;
        QTest::newRow("our bytes, nothing at the target") << -1 << 500 << qint64(500) << true << false;
        QTest::newRow("whole-sized partial, her file whole-sized too") << 1000 << 1000 << qint64(620) << true << false;
        // Made before the first byte was counted: nothing in it is known as ours.
        QTest::newRow("nothing counted, her file at the target") << 3 << 40 << qint64(0) << false << true;
        QTest::newRow("partial file gone, her file at the target") << 3 << -1 << qint64(500) << true << true;
        QTest::newRow("partial file gone, nothing at the target") << -1 << -1 << qint64(500) << true << false;
    }
    void shouldAskWithAPartialFile()
    {
        QFETCH(int, atTarget);
        QFETCH(int, inPartial);
        QFETCH(qint64, transferred);
        QFETCH(bool, planned);
        QFETCH(bool, ask);
        const TransferFilePtr file = addFile(m_download.get(), "f.bin", 1000, transferred);
        file->setPartialPath(file->filePath() + ".part");
        if (planned)
            file->setSegDownloadProgress(QVariantMap{{"1", transferred}, {"2", 0}});
        if (atTarget >= 0)
            QVERIFY(writeFile(file->filePath(), QByteArray(atTarget, 'u')));
        if (inPartial >= 0)
            QVERIFY(writeFile(file->partialPath(), QByteArray(inPartial, 'p')));
        QCOMPARE(FileExistsChoices::shouldShowFileExistsDialog(file), ask);
    }
    void shouldAsk()
    {
        QFETCH(int, onDisk);
        QFETCH(qint64, transferred);
        QFETCH(QVariantMap, plan);
        QFETCH(bool, ask);
        const TransferFilePtr file = addFile(m_download.get(), "f.bin", 1000, transferred);
        if (!plan.isEmpty())
            file->setSegDownloadProgress(plan);
        if (onDisk >= 0)
            QVERIFY(writeFile(file->filePath(), QByteArray(onDisk, 'x')));
        QCOMPARE(FileExistsChoices::shouldShowFileExistsDialog(file), ask);
    }

    // The user's answers, each against a real folder: what happens to the file on disk, where
    // the download goes and what the client is told to do.
    void answers_data()
    {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<bool>("elsewhereTaken");
        QTest::addColumn<FileExistsChoices::Action>("action");
        QTest::addColumn<QByteArray>("leftAtTarget");
        QTest::addColumn<QString>("newFolder"); // where the file's path points afterwards
        QTest::addColumn<bool>("canceled");
        // A partial file the download made before it counted a byte: the answer to write over
        // the target, or elsewhere, starts it afresh.
        QTest::addColumn<bool>("partialKept");
        using A = FileExistsChoices::Action;
        QTest::newRow("cancel") << "cancel" << false << A::Cancel << QByteArray("old") << "target" << true << true;
        // The user's file stays until the new one is whole: it is replaced then, not now.
        QTest::newRow("overwrite") << "overwrite" << false << A::Download << QByteArray("old") << "target" << false
                                   << false;
        QTest::newRow("another location") << "different_location:ELSEWHERE" << false << A::Download
                                          << QByteArray("old") << "elsewhere" << false << false;
        QTest::newRow("another location, taken too") << "different_location:ELSEWHERE" << true << A::AskAgain
                                                     << QByteArray("old") << "elsewhere" << false << false;
        QTest::newRow("unknown choice") << "keep" << false << A::Cancel << QByteArray("old") << "target" << true
                                        << true;
        QTest::newRow("prefix in other case") << "Different_Location:ELSEWHERE" << false << A::Cancel
                                              << QByteArray("old") << "target" << true << true;
    }
    void answers()
    {
        QFETCH(QString, choice);
        QFETCH(bool, elsewhereTaken);
        QFETCH(FileExistsChoices::Action, action);
        QFETCH(QByteArray, leftAtTarget);
        QFETCH(QString, newFolder);
        QFETCH(bool, canceled);
        QFETCH(bool, partialKept);
        choice.replace("ELSEWHERE", m_folder.filePath("elsewhere"));
        const TransferFilePtr file = addFile(m_download.get(), "f.bin", 1000, 0);
        const QString target = file->filePath();
        QVERIFY(writeFile(target, "old"));
        const QString partial = target + ".part";
        file->setPartialPath(partial);
        QVERIFY(writeFile(partial, "made"));
        if (elsewhereTaken)
            QVERIFY(writeFile(m_folder.filePath("elsewhere/f.bin"), "theirs"));
        QVERIFY(QDir().mkpath(m_folder.filePath("elsewhere")));
        QSignalSpy asked(m_download.get(), &Transfer::fileAlreadyExists);
        FileExistsChoices choices;

        QVERIFY(FileExistsChoices::shouldShowFileExistsDialog(file));
        choices.ask(file, 2);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().at(1).toString(), target);
        // The user is shown the size of the file that is there, not the size expected.
        QCOMPARE(asked.first().at(2).toLongLong(), qint64(3));

        const FileExistsChoices::Outcome outcome = choices.handleFileExistsUserChoice(target, choice);
        QCOMPARE(outcome.action, action);
        QCOMPARE(outcome.file, file);
        QCOMPARE(outcome.protocol, 2);
        QCOMPARE(readFile(target), leftAtTarget);
        QCOMPARE(file->filePath(), m_folder.filePath(newFolder + "/f.bin"));
        QCOMPARE(m_download->requestedStatus().id == TransferStatus::Canceled, canceled);
        QCOMPARE(QFileInfo::exists(partial), partialKept);
        QCOMPARE(file->partialPath(), partialKept ? partial : QString());
        QCOMPARE(file->writingPath(), partialKept ? partial : file->filePath());
        if (elsewhereTaken) {
            QCOMPARE(readFile(file->filePath()), QByteArray("theirs"));
            QCOMPARE(asked.size(), 2);
            QVERIFY(choices.isPending(file->filePath()));
        } else {
            QCOMPARE(asked.size(), 1);
        }
        QVERIFY(!choices.isPending(target));
        // A second answer for the same question finds nothing.
        QCOMPARE(choices.handleFileExistsUserChoice(target, choice).action, FileExistsChoices::Action::None);
    }

    // A folder where the file should be cannot be removed: the file fails.
    void overwriteImpossible()
    {
        const TransferFilePtr file = addFile(m_download.get(), "f.bin", 1000, 0);
        QVERIFY(writeFile(file->filePath() + "/inner", "x"));
        FileExistsChoices choices;
        QVERIFY(FileExistsChoices::shouldShowFileExistsDialog(file));
        choices.ask(file, 1);
        QCOMPARE(choices.handleFileExistsUserChoice(file->filePath(), "overwrite").action,
                 FileExistsChoices::Action::Fail);
        QCOMPARE(readFile(file->filePath() + "/inner"), QByteArray("x"));
    }

    void clearForTransfer()
    {
        Download other;
        m_download->setUniqueID(QUuid::createUuid());
        other.setUniqueID(QUuid::createUuid());
        const TransferFilePtr mine = addFile(m_download.get(), "a.bin", 10, 0);
        const TransferFilePtr theirs = addFile(&other, "b.bin", 10, 0);
        FileExistsChoices choices;
        choices.ask(mine, 1);
        choices.ask(theirs, 1);
        choices.clearPendingFileExistsChoicesForTransfer(m_download->uniqueIDText());
        QVERIFY(!choices.isPending(mine->filePath()));
        QVERIFY(choices.isPending(theirs->filePath()));
    }
};

QTEST_GUILESS_MAIN(tst_FileExistsChoices)
#include "tst_FileExistsChoices.moc"
