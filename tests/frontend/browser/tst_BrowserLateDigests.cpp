#include "../../e2e/SentFolder.h"
#include "BrowserStand.h"
#include "DemoServices.h"
#include "LongHistory.h"
#include "PageExpressions.h"
#include "PrivateTrustStore.h"
#include "ProgramUser.h"
#include "SendViewSteps.h"
#include "ViewSteps.h"
#include "StoredDownloads.h"

#include <QJsonDocument>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {
const int transferWaitMs = 120000;
// bob waits this long for a sender who is away before his download ends without her checksums:
// shorter than the program's own limit, so that the test waits a minute rather than five.
const int absenceLimitMs = 60000;
const QString waitingText = QStringLiteral("Waiting for the sender's checksums");
} // namespace

// ann sends bob a file; his download has every byte but her checksums are late (his history as
// a program that ended while it waited for them leaves it). ann stays away: his download ends
// within minutes, received and not checked, the file under its own name. ann is there but her
// program hangs: his download ends the same way; then his file changes, her program goes on and
// her checksum comes: his row says that the file does not match it, and never reads plain
// Received; the file stays as it is.
class tst_BrowserLateDigests : public QObject {
    Q_OBJECT
private:
    DemoServices m_services;
    QTemporaryDir m_run;
    BrowserStand m_stand;
    std::unique_ptr<ProgramUser> m_ann;
    std::unique_ptr<ProgramUser> m_bob;

    bool startAnn()
    {
        return ProgramUser::startDemoUser(m_ann, m_stand, m_services.engineConfig(), QStringLiteral("ann@example.com"),
                                          QStringLiteral("ann-demo-password"));
    }
    bool startBob()
    {
        if (!m_bob) {
            m_bob = std::make_unique<ProgramUser>(m_stand, QStringLiteral("bob@example.com"),
                                                  QStringLiteral("bob-demo-password"));
            m_bob->setEngineConfig(m_services.engineConfig());
            m_bob->setEnvironment(QStringLiteral("HV_SENDER_ABSENCE_LIMIT_MS"), QString::number(absenceLimitMs));
            if (!m_bob->keepDownloadsAtHome())
                return false;
        }
        return m_bob->startSignedIn();
    }
    QString sent(const QString& file) const { return m_run.filePath(QStringLiteral("send/") + file); }
    QString received(const QString& file) const { return m_bob->home() + QStringLiteral("/Downloads/") + file; }
    bool bobsTransfer(const QString& name, const QString& condition, int timeoutMs = transferWaitMs)
    {
        return m_bob->page().waitFor(inPage(QStringLiteral("i.get('TransfersRepository').getIncomingSync().some(function (t) {"
                                                           " return t.getName() === %1 && (%2); })")
                                                .arg(jsonText(name), condition)),
                                     timeoutMs);
    }
    QString bobsRow(const QString& name)
    {
        const QString id = m_bob->page().evaluate(inPage(QStringLiteral(
            "String(i.get('TransfersRepository').getIncomingSync().filter(function (t) { return t.getName() === %1; })[0].id)")
                                                             .arg(jsonText(name)))).toString();
        return QStringLiteral(".transfer-row[data-transfer-id='%1']").arg(id);
    }
    QString rowText(const QString& name, const QString& part)
    {
        return m_bob->page().evaluate(QStringLiteral("(function (e) { return e ? e.textContent : ''; })(document.querySelector(\"%1 %2\"))")
                                          .arg(bobsRow(name), part)).toString();
    }
    bool rowReads(const QString& name, const QString& text, int timeoutMs)
    {
        return m_bob->page().waitFor(QStringLiteral("(function (e) { return !!e && e.textContent === %1; })(document.querySelector(\"%2 .transfer-status\"))")
                                         .arg(jsonText(text), bobsRow(name)),
                                     timeoutMs);
    }
    // Keeps every status text of bob's rows from now on.
    void watchRows()
    {
        m_bob->page().evaluate(QStringLiteral(
            "(function () { window.hvRowsSeen = [];"
            " if (window.hvRowsWatch) window.hvRowsWatch.disconnect();"
            " window.hvRowsWatch = new MutationObserver(function () {"
            "  Array.prototype.forEach.call(document.querySelectorAll('.transfer-row'), function (row) {"
            "   var part = function (s) { var e = row.querySelector(s); return e ? e.textContent : null; };"
            "   var seen = [part('.transfer-name'), part('.transfer-status')];"
            "   var last = hvRowsSeen[hvRowsSeen.length - 1];"
            "   if ((!last || last.join('|') !== seen.join('|')) && hvRowsSeen.length < 20000) hvRowsSeen.push(seen); }); });"
            " window.hvRowsWatch.observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});"
            " return true; })()"));
    }
    QStringList statusesSeen(const QString& name)
    {
        QStringList texts;
        for (const QVariant& seen : m_bob->page().evaluate(QStringLiteral("hvRowsSeen")).toList()) {
            const QStringList entry = seen.toStringList();
            if (entry.value(0) == name && !texts.contains(entry.value(1)))
                texts << entry.value(1);
        }
        return texts;
    }

    // ann sends the file under that title; bob takes it and both ends complete.
    void sendAndReceive(const QString& title, const QString& file)
    {
        QVERIFY(sentfolder::writePattern(sent(file), 6LL * 1024 * 1024, char(title.size())));
        SendViewSteps send(*m_ann);
        QVERIFY2(send.open() && send.drop(sent(file)) && send.typeRecipient(QStringLiteral("Bob")) && send.takeFirstMatch()
                     && send.giveTitle(title) && send.send(),
                 qPrintable(send.errorString()));
        QVERIFY2(bobsTransfer(title, QStringLiteral("t.status === 'complete' && t.getRemoteStatus() === 'complete'")),
                 "bob did not receive the file");
        QCOMPARE(sentfolder::md5OfFile(received(file)), sentfolder::md5OfFile(sent(file)));
    }

    // bob's history as his program leaves it when it ends while his download of that title has
    // every byte and waits for ann's checksums: running, no checksum given, the bytes in the
    // partial file beside the file's name. Both programs have ended.
    void leaveWaitingForChecksums(const QString& title, const QString& file)
    {
        const QString history = LongHistory::historyFile(m_bob->home());
        QVERIFY(!history.isEmpty());
        const QString target = received(file);
        const QString partial = target + QStringLiteral(".part");
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bob-waits"));
        db.setDatabaseName(history);
        QVERIFY(db.open());
        const auto closeDb = qScopeGuard([&db] {
            db.close();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(QStringLiteral("bob-waits"));
        });
        const int id = storeddownloads::awaitSendersDigests(db, title);
        QVERIFY2(id >= 0, qPrintable(title));
        QSqlQuery files(db);
        files.prepare(QStringLiteral("UPDATE transferfile SET partialPath = ? WHERE fileName = ? AND id IN "
                                     "(SELECT file_id FROM fileindownload WHERE transfer_id = ?)"));
        files.addBindValue(partial);
        files.addBindValue(target);
        files.addBindValue(id);
        QVERIFY(files.exec());
        QCOMPARE(files.numRowsAffected(), 1);
        QVERIFY(QFile::rename(target, partial));
    }

private slots:
    void initTestCase()
    {
        const QString missing = BrowserStand::missing();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));
        QVERIFY(m_run.isValid());
        QVERIFY2(m_services.start(m_run.filePath(QStringLiteral("demo"))), qPrintable(m_services.errorString()));
        QString error;
        QVERIFY2(PrivateTrustStore::trust({m_services.caPem()}, &error), qPrintable(error));
        QVERIFY2(startAnn(), qPrintable(m_ann ? m_ann->errorString() + QString::fromUtf8(m_ann->output().right(3000)) : QString()));
        QVERIFY2(startBob(), qPrintable(m_bob ? m_bob->errorString() + QString::fromUtf8(m_bob->output().right(3000)) : QString()));
    }

    void cleanupTestCase()
    {
        ProgramUser::quitAll({&m_ann, &m_bob});
        m_services.stop();
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            ProgramUser::showOutputs({m_ann.get(), m_bob.get()});
        m_services.failIfStandInEnded();
    }

    // ann quits with her checksums owed and stays away: bob's download says that it waits for
    // them, then ends received and not checked, his whole file under its own name.
    void aDownloadWhoseSenderStaysAwayEndsUnchecked()
    {
        const QString title = QStringLiteral("Away for good");
        const QString file = QStringLiteral("away.bin");
        sendAndReceive(title, file);
        QVERIFY(m_ann->quit());
        QVERIFY(m_bob->quit());
        leaveWaitingForChecksums(title, file);

        QVERIFY2(startBob(), qPrintable(m_bob->errorString()));
        openList(*m_bob, QStringLiteral("incoming"));
        watchRows();
        QVERIFY2(rowReads(title, waitingText, 30000), qPrintable(rowText(title, QStringLiteral(".transfer-status"))));
        QVERIFY(!m_bob->screenshot(QStringLiteral("waiting-for-an-absent-sender")).isEmpty());
        QVERIFY(!QFileInfo::exists(received(file)));

        QElapsedTimer waited;
        waited.start();
        QVERIFY2(bobsTransfer(title, QStringLiteral("t.status !== 'running' && t.status !== 'queued'"), 5 * 60000 + absenceLimitMs),
                 qPrintable(rowText(title, QStringLiteral(".transfer-status"))));
        qInfo() << "bob's download ended" << waited.elapsed() << "ms after his row said that it waits";
        QVERIFY2(rowReads(title, QStringLiteral("Received, not checked"), 10000), qPrintable(rowText(title, QStringLiteral(".transfer-status"))));
        QVERIFY(!m_bob->screenshot(QStringLiteral("received-not-checked")).isEmpty());
        QCOMPARE(sentfolder::md5OfFile(received(file)), sentfolder::md5OfFile(sent(file)));
        QVERIFY(!QFileInfo::exists(received(file) + QStringLiteral(".part")));

        QVERIFY(m_bob->page().click(bobsRow(title) + QStringLiteral(" .transfer-name")));
        QVERIFY(m_bob->waitForState(QStringLiteral("main.transfers.details")));
        QVERIFY(m_bob->page().waitFor(QStringLiteral("!!document.querySelector('.details-unchecked')")));
        QVERIFY(!m_bob->screenshot(QStringLiteral("details-not-checked")).isEmpty());
        const QStringList seen = statusesSeen(title);
        QVERIFY2(!seen.contains(QStringLiteral("Received")) && !seen.contains(QStringLiteral("Queued")), qPrintable(seen.join('|')));
    }

    // bob's download ends received and not checked while ann's program hangs; his file changes;
    // ann's program goes on and her checksum comes: his row says that the file does not match it
    // and names it, never plain Received, also after his restart; the file stays as it is.
    void aLateChecksumOfAChangedFileNeverReadsReceived()
    {
        const QString title = QStringLiteral("Checked late");
        const QString file = QStringLiteral("checked-late.bin");
        if (!m_ann->isRunning())
            QVERIFY2(startAnn(), qPrintable(m_ann->errorString()));
        sendAndReceive(title, file);
        QVERIFY(m_ann->quit());
        QVERIFY(m_bob->quit());
        leaveWaitingForChecksums(title, file);

        QVERIFY2(startAnn(), qPrintable(m_ann->errorString()));
        const qint64 annPid = m_ann->processId();
        QVERIFY(::kill(static_cast<pid_t>(annPid), SIGSTOP) == 0);
        auto goOn = qScopeGuard([annPid] { ::kill(static_cast<pid_t>(annPid), SIGCONT); });
        QVERIFY2(startBob(), qPrintable(m_bob->errorString()));
        openList(*m_bob, QStringLiteral("incoming"));
        watchRows();
        QVERIFY2(rowReads(title, QStringLiteral("Received, not checked"), transferWaitMs + absenceLimitMs),
                 qPrintable(rowText(title, QStringLiteral(".transfer-status"))));
        QVERIFY(!m_bob->screenshot(QStringLiteral("received-not-checked-while-ann-hangs")).isEmpty());

        // 16 bytes of his file change.
        QFile changed(received(file));
        QVERIFY(changed.open(QIODevice::ReadWrite));
        QVERIFY(changed.seek(1024 * 1024));
        QByteArray bytes = changed.read(16);
        for (char& byte : bytes)
            byte = char(byte ^ 0x5a);
        QVERIFY(changed.seek(1024 * 1024) && changed.write(bytes) == 16);
        changed.close();
        const QByteArray changedMd5 = sentfolder::md5OfFile(received(file));

        const int answered = m_ann->output().size();
        goOn.dismiss();
        QVERIFY(::kill(static_cast<pid_t>(annPid), SIGCONT) == 0);
        QVERIFY2(rowReads(title, QStringLiteral("Received, checksum mismatch"), transferWaitMs),
                 qPrintable(rowText(title, QStringLiteral(".transfer-status")) + " ann: "
                            + QString::fromUtf8(m_ann->output().mid(answered).right(3000))));
        const QString note = rowText(title, QStringLiteral(".transfer-reason"));
        QVERIFY2(note.contains(QStringLiteral("\"%1\"").arg(file)), qPrintable(note));
        QVERIFY(!m_bob->screenshot(QStringLiteral("checksum-mismatch")).isEmpty());
        QVERIFY(m_bob->page().click(bobsRow(title) + QStringLiteral(" .transfer-name")));
        QVERIFY(m_bob->waitForState(QStringLiteral("main.transfers.details")));
        QVERIFY(m_bob->page().waitFor(QStringLiteral("!!document.querySelector('.details-reason')")));
        const QString details = m_bob->page().evaluate(QStringLiteral("document.querySelector('.details-reason').textContent")).toString();
        QVERIFY2(details.contains(QStringLiteral("\"%1\"").arg(file)), qPrintable(details));
        QVERIFY(!m_bob->screenshot(QStringLiteral("checksum-mismatch-details")).isEmpty());
        const QStringList seen = statusesSeen(title);
        QVERIFY2(!seen.contains(QStringLiteral("Received")), qPrintable(seen.join('|')));
        // Kept as it stands: the user's.
        QCOMPARE(sentfolder::md5OfFile(received(file)), changedMd5);

        QVERIFY(m_bob->quit());
        QVERIFY2(startBob(), qPrintable(m_bob->errorString()));
        openList(*m_bob, QStringLiteral("incoming"));
        QVERIFY2(rowReads(title, QStringLiteral("Received, checksum mismatch"), 30000),
                 qPrintable(rowText(title, QStringLiteral(".transfer-status"))));
        QVERIFY(!m_bob->screenshot(QStringLiteral("checksum-mismatch-after-restart")).isEmpty());
        QCOMPARE(sentfolder::md5OfFile(received(file)), changedMd5);
    }
};

QTEST_MAIN(tst_BrowserLateDigests)
#include "tst_BrowserLateDigests.moc"
