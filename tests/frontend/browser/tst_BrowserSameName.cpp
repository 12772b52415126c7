/*
 * Drives two running programs, a sender and a receiver, against demo services to see which names
 * colliding downloads get on disk. initTestCase starts the services, writes both source files and
 * then starts the users, and the single test function builds on all of that. Progress is read from
 * the transfer list inside bob's page, while pausing and resuming go through clicks on the rows he
 * sees. The verdict comes from the received folder itself, by file names and MD5 sums.
 */
#include "../../e2e/SentFolder.h"
#include "BrowserStand.h"
#include "DemoServices.h"
#include "PageExpressions.h"
#include "PrivateTrustStore.h"
#include "ProgramUser.h"
#include "SendViewSteps.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
// Default limit for bobsTransfer. Checks of a state that an earlier wait has already reached pass
// 1000 instead, so a wrong state fails quickly.
const int transferWaitMs = 120000;
const QString folderName = QStringLiteral("Same");
const QString fileName = QStringLiteral("same.bin");
} // namespace

// ann sends bob two different files of one name, each in a folder of one name. bob pauses the
// first on its way and receives the second meanwhile; then he resumes the first. Both files are
// kept, one of them under a free name beside the other, which its row names, and nothing is
// replaced without a question.
class tst_BrowserSameName : public QObject {
    Q_OBJECT
private:
    DemoServices m_services;
    QTemporaryDir m_run;
    BrowserStand m_stand;
    std::unique_ptr<ProgramUser> m_ann;
    std::unique_ptr<ProgramUser> m_bob;

    bool startUser(std::unique_ptr<ProgramUser>& user, const QString& login, const QString& password)
    {
        return ProgramUser::startDemoUser(user, m_stand, m_services.engineConfig(), login, password);
    }
    // Dereferences m_bob, so it can be called only once startUser has filled it.
    QString receivedFolder() const { return m_bob->home() + QStringLiteral("/Downloads/") + folderName; }
    // The title is the parent directory that keeps the two equal paths apart on ann's side:
    // "First" gives First/Same/same.bin below m_run.
    QString sent(const QString& title) const { return m_run.filePath(title + QLatin1Char('/') + folderName + QLatin1Char('/') + fileName); }
    // The name is quoted by jsonText, but the condition is pasted in as JavaScript over t. The
    // parentheses around it matter: in "complete || failed" the && would otherwise bind tighter,
    // and a failed transfer of another name would match too.
    bool bobsTransfer(const QString& name, const QString& condition, int timeoutMs = transferWaitMs)
    {
        return m_bob->page().waitFor(inPage(QStringLiteral("i.get('TransfersRepository').getIncomingSync().some(function (t) {"
                                                           " return t.getName() === %1 && (%2); })")
                                                .arg(jsonText(name), condition)),
                                     timeoutMs);
    }
    // The selector of bob's row of that name.
    QString bobsRow(const QString& name)
    {
        // Taking [0].id throws in the page when no transfer has this name, so wait with
        // bobsTransfer first.
        const QString id = m_bob->page().evaluate(inPage(QStringLiteral(
            "String(i.get('TransfersRepository').getIncomingSync().filter(function (t) { return t.getName() === %1; })[0].id)")
                                                             .arg(jsonText(name)))).toString();
        // The single quotes inside the selector let callers place it in a double-quoted JavaScript
        // string.
        return QStringLiteral(".transfer-row[data-transfer-id='%1']").arg(id);
    }
    void annSends(const QString& title)
    {
        // The chain stops at the first step that returns false, and errorString is read after
        // that. The folder is dropped, not the file, so that both transfers arrive in a folder of
        // the same name.
        SendViewSteps send(*m_ann);
        QVERIFY2(send.open() && send.drop(m_run.filePath(title + QLatin1Char('/') + folderName))
                     && send.typeRecipient(QStringLiteral("Bob")) && send.takeFirstMatch() && send.giveTitle(title)
                     && send.send(),
                 qPrintable(send.errorString()));
    }
    void openIncoming(ProgramUser& user)
    {
        QVERIFY(user.page().click(QStringLiteral(".hv-menu-transfers a")));
        QVERIFY(user.page().waitFor(QStringLiteral("!!document.querySelector('.transfers-tab.incoming')")));
        QVERIFY(user.page().click(QStringLiteral(".transfers-tab.incoming")));
        QVERIFY2(user.waitForState(QStringLiteral("main.transfers.list.incoming")), qPrintable(user.errorString()));
    }

private slots:
    void initTestCase()
    {
        const QString missing = BrowserStand::missing();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));
        QVERIFY(m_run.isValid());
        // Slow enough for a pause early in the first file; the second is small.
        qputenv("HV_SERVICE_S3_OBJECT_RATE", "500000");
        QVERIFY2(m_services.start(m_run.filePath(QStringLiteral("demo"))), qPrintable(m_services.errorString()));
        QString error;
        QVERIFY2(PrivateTrustStore::trust({m_services.caPem()}, &error), qPrintable(error));
        // 12,582,912 bytes here against 51,200 for the second, so the contents differ and the MD5
        // comparison at the end can tell which file got which name.
        QVERIFY(sentfolder::writePattern(sent(QStringLiteral("First")), 12LL * 1024 * 1024, 11));
        QVERIFY(sentfolder::writePattern(sent(QStringLiteral("Second")), 50 * 1024, 12));
        QVERIFY2(startUser(m_ann, QStringLiteral("ann@example.com"), QStringLiteral("ann-demo-password")),
                 qPrintable(m_ann ? m_ann->errorString() + QString::fromUtf8(m_ann->output().right(3000)) : QString()));
        QVERIFY2(startUser(m_bob, QStringLiteral("bob@example.com"), QStringLiteral("bob-demo-password")),
                 qPrintable(m_bob ? m_bob->errorString() + QString::fromUtf8(m_bob->output().right(3000)) : QString()));
    }

    void cleanupTestCase()
    {
        // The programs quit before the services they talk to are stopped.
        ProgramUser::quitAll({&m_ann, &m_bob});
        m_services.stop();
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            ProgramUser::showOutputs({m_ann.get(), m_bob.get()});
        m_services.failIfStandInEnded();
    }

    void pausedFirstAndReceivedSecondAreBothKept()
    {
        const QString first = QStringLiteral("First");
        const QString second = QStringLiteral("Second");
        // Marks where bob's output stood before the transfers, so the later search for a question
        // skips what his start printed.
        const int since = m_bob->output().size();
        annSends(first);
        openIncoming(*m_bob);
        QVERIFY2(bobsTransfer(first, QStringLiteral("t.status === 'running' && t.getLocalPercent() > 0")),
                 "bob's first download did not start");
        // Kept for the resume as well: the selector holds the transfer's id, so it still means the
        // first row after the second one joins the list.
        const QString firstRow = bobsRow(first);
        DevToolsClient& page = m_bob->page();
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector(\"%1 .transfer-btn.pause\")").arg(firstRow)));
        QVERIFY(page.click(firstRow + QStringLiteral(" .transfer-btn.pause")));
        QVERIFY2(bobsTransfer(first, QStringLiteral("t.status === 'paused'"), 60000), "bob's first download did not pause");
        QVERIFY2(bobsTransfer(first, QStringLiteral("t.getLocalPercent() < 100"), 1000), "the first ended before its pause");
        QVERIFY(!m_bob->screenshot(QStringLiteral("first-paused")).isEmpty());
        // While the first is paused, only same.bin.part is on disk. The plain name looks free
        // there, yet the second must not take it.
        QCOMPARE(QDir(receivedFolder()).entryList(QDir::Files), QStringList{fileName + QStringLiteral(".part")});

        annSends(second);
        openIncoming(*m_bob);
        // Waiting for either outcome reports a failed download at once instead of after the full
        // limit; the next check tells the two apart.
        QVERIFY2(bobsTransfer(second, QStringLiteral("t.status === 'complete' || t.status === 'failed'")),
                 "bob's second download did not end");
        QVERIFY2(bobsTransfer(second, QStringLiteral("t.status === 'complete'"), 1000), "bob's second download did not complete");
        QTest::qWait(500); // the row drawn
        QVERIFY(!m_bob->screenshot(QStringLiteral("second-received")).isEmpty());
        QVERIFY2(bobsTransfer(first, QStringLiteral("t.status === 'paused'"), 1000), "the first did not stay paused");

        QVERIFY(page.click(firstRow + QStringLiteral(" .transfer-btn.resume")));
        QVERIFY2(bobsTransfer(first, QStringLiteral("t.status === 'complete' || t.status === 'failed'")),
                 "bob's first download did not end");
        QVERIFY2(bobsTransfer(first, QStringLiteral("t.status === 'complete'"), 1000), "bob's first download did not complete");
        QVERIFY(!m_bob->screenshot(QStringLiteral("both-received")).isEmpty());

        QVERIFY2(!m_bob->output().mid(since).contains("FILE EXISTS"), "bob was asked about a file");
        const QString beside = QStringLiteral("same (1).bin");
        // The exact list also rules out a leftover .part file. Sorting puts "same (1).bin" first,
        // because a space comes before a dot.
        QStringList names = QDir(receivedFolder()).entryList(QDir::Files);
        names.sort();
        QCOMPARE(names, (QStringList{beside, fileName}));
        // The first went first to its name, which it kept; the second took the free one.
        QCOMPARE(sentfolder::md5OfFile(receivedFolder() + QLatin1Char('/') + fileName), sentfolder::md5OfFile(sent(first)));
        QCOMPARE(sentfolder::md5OfFile(receivedFolder() + QLatin1Char('/') + beside), sentfolder::md5OfFile(sent(second)));
        // Until the row has its reason element, the empty object yields undefined, which the
        // pattern does not match, so the wait goes on instead of throwing. The escaped parentheses
        // match literally.
        QVERIFY2(page.waitFor(QStringLiteral("/Saved as \"same \\(1\\)\\.bin\"/.test((document.querySelector(\"%1 .transfer-reason\") || {}).textContent)")
                                  .arg(bobsRow(second)),
                              10000),
                 "the second's row does not say where its file went");
    }
};

QTEST_MAIN(tst_BrowserSameName)
#include "tst_BrowserSameName.moc"
