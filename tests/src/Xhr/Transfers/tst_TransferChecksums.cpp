/*
 * Checks that MD5 digests of transferred files are computed on pool threads but delivered through
 * the event loop, and that a download is judged by the digests its sender reports. The tests hang
 * file records on an Upload or Download, start the work or feed in a report, and then look at the
 * records, the signal or the callback. One test drains the pool without running the event loop and
 * another keeps the pool full, which fixes the order of computing, cancelling and delivering that
 * timing would otherwise decide. The temporary folder and the history are shared by the whole run.
 */
#include "PoolHeld.h"
#include "TransferTestFiles.h"
#include "Xhr/Transfers/ChecksumJob.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/TransfersHistory.h"
#include "Xhr/Transfers/Upload.h"
#include "Networking/XMPP/JabberID.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <memory>

using namespace transfertest;
using transfertest::PoolHeld;

namespace {

// Upper limit in milliseconds for work done on the pool. The waits end as soon as their signal or
// condition arrives, so the full minute is spent only when a test is about to fail.
const int waitMs = 60000;

// The size is read from disk at this moment, so a file whose size matters must be written before
// the call; a path with nothing behind it gives 0. The returned pointer keeps the record alive
// after its transfer is deleted, which lets tests look at it afterwards.
TransferFilePtr addFile(Transfer* transfer, const QString& path)
{
    auto file = std::make_shared<TransferFile>(transfer);
    file->setFileName(path);
    file->setOriginalFileName(QFileInfo(path).fileName());
    file->totalBytes = QFileInfo(path).size();
    transfer->appendFile(file);
    return file;
}

} // namespace

class tst_TransferChecksums : public QObject {
    Q_OBJECT

private:
    // Declared before the history and so destroyed after it: the folder must not vanish while a
    // file inside it is open.
    QTemporaryDir m_folder;
    std::unique_ptr<TransfersHistory> m_history;

private slots:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        m_history = std::make_unique<TransfersHistory>();
        QVERIFY(m_history->openFile(m_folder.filePath("transfers")));
    }
    void cleanupTestCase() { m_history.reset(); }

    // Digests of block edges and an empty file; a missing file gets none (never the digest of
    // nothing), and is named as one whose digest will not come. Each reaches its record only from
    // the event loop, never from the pool's thread.
    void uploadChecksums()
    {
        const QList<QByteArray> contents{pattern(4096, 1), pattern(4097, 2), QByteArray(), pattern(3 << 20, 3)};
        Upload upload;
        QList<TransferFilePtr> files;
        for (int i = 0; i < contents.size(); ++i) {
            const QString path = m_folder.filePath(QStringLiteral("up%1.bin").arg(i));
            QVERIFY(writeFile(path, contents.at(i)));
            files << addFile(&upload, path);
        }
        // Nothing is written at this path. Being appended last, the record is files.last(), while
        // indexes 0 to 3 match those of contents.
        files << addFile(&upload, m_folder.filePath("missing.bin"));
        QSignalSpy computed(&upload, &Upload::checksumsComputed);

        upload.startChecksums();
        // Blocks without running the event loop. The jobs are finished afterwards, yet the records
        // must still be empty and checksumsRunning() still true, because delivery waits for events
        // this thread has not processed.
        WorkPool::instance()->waitForDone();
        for (const TransferFilePtr& file : files)
            QVERIFY(file->md5Checksum().isEmpty());
        QVERIFY(upload.checksumsRunning());
        QVERIFY(computed.wait(waitMs));
        QVERIFY(!upload.checksumsRunning());
        for (int i = 0; i < contents.size(); ++i) {
            QCOMPARE(files.at(i)->md5Checksum(), md5Of(contents.at(i)));
            QVERIFY(upload.givesDigestOf(*files.at(i)));
        }
        // The empty file at index 2 has the digest of zero bytes, a real value; the missing one
        // keeps an empty string, and givesDigestOf() tells that nothing will follow.
        QVERIFY(files.last()->md5Checksum().isEmpty());
        QVERIFY(!upload.givesDigestOf(*files.last()));
    }

    // A canceled upload stops its job before the next read and takes no digest; an upload
    // deleted while its job reads leaves nothing behind, and nothing reaches it.
    void canceledUploadStopsReading()
    {
        const QString big = m_folder.filePath("big.bin");
        {
            // 1 << 31 is 2147483648 bytes, which does not fit a 32-bit int, hence the cast. The
            // length is set without writing the content from here, and the inner block closes the
            // file before a job opens it.
            QFile file(big);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(qint64(1) << 31));
        }
        auto upload = std::make_unique<Upload>();
        const TransferFilePtr file = addFile(upload.get(), big);
        QSignalSpy computed(upload.get(), &Upload::checksumsComputed);
        upload->startChecksums();
        upload->cleanUpCancelledTransfer();
        QVERIFY(!upload->checksumsRunning());
        // Gives a delivery that was already posted its chance to arrive; without this the zero
        // count would prove nothing.
        QCoreApplication::processEvents();
        QCOMPARE(computed.size(), 0);
        QVERIFY(file->md5Checksum().isEmpty());

        upload->startChecksums();
        // Only the upload goes; the record is still held by the local pointer and can be checked
        // for a late digest.
        upload.reset();
        QCoreApplication::processEvents();
        QVERIFY(file->md5Checksum().isEmpty());
        QFile::remove(big);
    }

    // Each row names the one call made while the pool is full. The first three rows begin with an
    // upload's checksums, the last two with a download's check.
    void nothingWaitsForAFullPool_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("upload cancelled") << "cancel";
        QTest::newRow("upload deleted") << "delete";
        QTest::newRow("upload's checksums started again") << "again";
        QTest::newRow("download's check stopped") << "stopCheck";
        QTest::newRow("download deleted while it checks") << "deleteDownload";
    }
    // With every pool thread busy, a cancel, a delete or a new start returns at once while the
    // pool stays full; once the pool is free, nothing reaches what was cancelled or deleted, and
    // only the job started last delivers.
    void nothingWaitsForAFullPool()
    {
        QFETCH(QString, action);
        const QByteArray content = pattern(70000, 5);
        const QString path = m_folder.filePath("pool.bin");
        QVERIFY(writeFile(path, content));
        auto upload = std::make_unique<Upload>();
        const TransferFilePtr sent = addFile(upload.get(), path);
        QSignalSpy computed(upload.get(), &Upload::checksumsComputed);
        auto download = std::make_unique<Download>();
        download->setSender(userID2JabberID(QStringLiteral("bob@example.com")));
        const TransferFilePtr received = addFile(download.get(), path);
        // The digest is the right one, so a check that ran to its end would call back with a
        // verdict. A count of 0 therefore means the callback was not called.
        received->setMd5Checksum(md5Of(content));
        // Captured by value in the callback, so the counter stays valid for as long as a copy of
        // the callback exists, even beyond the download.
        auto verdicts = std::make_shared<int>(0);

        {
            // The pool is held until this block closes, so the action and the checks after it all
            // happen while no thread is free.
            PoolHeld pool;
            if (action == "stopCheck" || action == "deleteDownload")
                QVERIFY(download->checkFiles([verdicts](bool) { ++*verdicts; }));
            else
                upload->startChecksums();
            if (action == "cancel")
                upload->cleanUpCancelledTransfer();
            else if (action == "delete")
                upload.reset();
            else if (action == "again")
                upload->startChecksums();
            else if (action == "stopCheck")
                download->stopFileCheck();
            else
                download.reset();
            QVERIFY2(!pool.forced(), "the call waited for a thread of the pool");
            QVERIFY(pool.stillFull());
            // The upload is gone in the delete row. In the two download rows it exists but was
            // never started, so false is expected there too.
            if (upload)
                QCOMPARE(upload->checksumsRunning(), action == "again");
        }
        // The absence of a delivery cannot be waited for, so the event loop simply runs for 50 ms,
        // time for the freed pool to finish its jobs and post results.
        QTest::qWait(50);
        QCoreApplication::processEvents();
        QCOMPARE(*verdicts, 0);
        if (action == "again") {
            // Two starts must give one signal. After the first arrives, another 50 ms of events
            // would bring out a second one from the superseded job.
            QTRY_COMPARE_WITH_TIMEOUT(computed.size(), 1, waitMs);
            QCOMPARE(sent->md5Checksum(), md5Of(content));
            QTest::qWait(50);
            QCOMPARE(computed.size(), 1);
            QVERIFY(!upload->checksumsRunning());
        } else {
            QVERIFY(sent->md5Checksum().isEmpty());
            if (upload)
                QCOMPARE(computed.size(), 0);
        }
    }

    void downloadVerification_data()
    {
        QTest::addColumn<QByteArray>("received");
        QTest::addColumn<QString>("senderMd5");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<bool>("matched");
        const QByteArray bytes = pattern(10000, 9);
        QTest::newRow("same bytes") << bytes << md5Of(bytes) << true << true;
        // The length stays 10000, so only the digest can tell the difference. replace() changes
        // its object in place, hence the copy.
        QTest::newRow("one byte differs") << QByteArray(bytes).replace(5000, 1, "x") << md5Of(bytes) << true << false;
        QTest::newRow("short file") << bytes.left(9999) << md5Of(bytes) << true << false;
        // With no digest to compare against, the file passes.
        QTest::newRow("sender's digest unknown") << QByteArray("anything") << QString() << true << true;
        QTest::newRow("file gone") << QByteArray() << md5Of(bytes) << false << false;
    }
    void downloadVerification()
    {
        QFETCH(QByteArray, received);
        QFETCH(QString, senderMd5);
        QFETCH(bool, exists);
        QFETCH(bool, matched);
        Download download;
        download.setSender(userID2JabberID(QStringLiteral("bob@example.com")));
        download.setIsS3Transfer(true);
        const QString path = m_folder.filePath("received.bin");
        // The rows share this path; a file left by the row before would spoil the one that expects
        // none.
        QFile::remove(path);
        if (exists)
            QVERIFY(writeFile(path, received));
        // This second file matches in each row, so a false verdict comes from received.bin alone.
        const TransferFilePtr ok = addFile(&download, m_folder.filePath("ok.bin"));
        QVERIFY(writeFile(ok->filePath(), "fine"));
        const TransferFilePtr file = addFile(&download, path);
        file->setOriginalFileName("received.bin");

        // The digests arrive with the sender's report, keyed like its progress.
        RemoteInfo_Data report;
        report.remoteStatus = TransferStatus(TransferStatus::Running);
        report.remoteMD5Update.insert("ok.bin", md5Of("fine"));
        if (!senderMd5.isEmpty())
            report.remoteMD5Update.insert("received.bin", senderMd5);
        report.remoteFileIdUpdate.insert("received.bin", "file-7");
        download.setRemoteInfo(download.sender(), report);
        QCOMPARE(file->md5Checksum(), senderMd5);
        QCOMPARE(file->fileId, QStringLiteral("file-7"));
        // Starts as the opposite of the expected result, so the final comparison cannot pass by
        // accident.
        bool verdict = !matched;
        bool ended = false;
        QVERIFY(download.checkFiles([&](bool result) {
            verdict = result;
            ended = true;
        }));
        QTRY_VERIFY_WITH_TIMEOUT(ended, waitMs);
        QCOMPARE(verdict, matched);
    }

    // The variant keeps three cases apart: invalid means the report has no entry for the file, an
    // empty string means an entry whose digest is still to come, and text is the digest itself.
    void digestsToWaitFor_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<qlonglong>("size");
        QTest::addColumn<QVariant>("digest");
        QTest::addColumn<bool>("waits");
        const QString person = userID2JabberID(QStringLiteral("bob@example.com"));
        QTest::newRow("person, digest not computed yet") << person << qlonglong(10) << QVariant(QString()) << true;
        QTest::newRow("person, digest given") << person << qlonglong(10) << QVariant(md5Of("x")) << false;
        QTest::newRow("person names no digest for the file") << person << qlonglong(10) << QVariant() << false;
        QTest::newRow("K7 account") << QStringLiteral("projects@morvanta") << qlonglong(10) << QVariant(QString()) << false;
        QTest::newRow("empty file") << person << qlonglong(0) << QVariant(QString()) << false;
    }
    // A download waits for a digest only where its sender names one that it has not given yet:
    // a K7 account gives none, and an empty file has nothing to check.
    void digestsToWaitFor()
    {
        QFETCH(QString, sender);
        QFETCH(qlonglong, size);
        QFETCH(QVariant, digest);
        QFETCH(bool, waits);
        Download download;
        download.setSender(sender);
        download.setIsS3Transfer(true);
        const TransferFilePtr file = addFile(&download, m_folder.filePath("wait.bin"));
        // wait.bin is never written, so addFile() found size 0; the row's size is set by hand.
        file->totalBytes = size;
        RemoteInfo_Data report;
        // The sender is finished and its progress covers the whole file, so a digest is the only
        // thing left to wait for.
        report.remoteStatus = TransferStatus(TransferStatus::Complete);
        report.remoteProgress.insert("wait.bin", size);
        if (digest.isValid())
            report.remoteMD5Update.insert("wait.bin", digest);
        download.setRemoteInfo(download.sender(), report);
        QCOMPARE(download.awaitsSenderDigests(), waits);
    }

    // A digest once taken is not replaced by a later report.
    void firstDigestStays()
    {
        Download download;
        download.setSender(QStringLiteral("peer"));
        download.setIsS3Transfer(true);
        const TransferFilePtr file = addFile(&download, m_folder.filePath("f.bin"));
        RemoteInfo_Data report;
        report.remoteMD5Update.insert("f.bin", "aaaa");
        download.setRemoteInfo("peer", report);
        // insert() replaces the value under the same key, so the second report really carries a
        // different digest.
        report.remoteMD5Update.insert("f.bin", "bbbb");
        download.setRemoteInfo("peer", report);
        download.setRemoteInfo("someone else", report);
        QCOMPARE(file->md5Checksum(), QStringLiteral("aaaa"));
    }
};

// Provides a QCoreApplication without a GUI; the deliveries tested above need its event loop.
QTEST_GUILESS_MAIN(tst_TransferChecksums)
#include "tst_TransferChecksums.moc"
