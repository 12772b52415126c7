#include "../../e2e/SentFolder.h"
#include "BrowserStand.h"
#include "DemoServices.h"
#include "PrivateTrustStore.h"
#include "ProgramUser.h"
#include "SendViewSteps.h"
#include "TestProcess.h"
#include "PageExpressions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <signal.h>

namespace {
const int transferWaitMs = 240000;
const QString fileName = QStringLiteral("long.bin");
const qint64 fileSize = 300LL * 1024 * 1024;

} // namespace

// bob receives a file whose segments storage answers slowly, all but the last, which comes at
// once: his copy has its full size while most of it is still to come. Stopped there, by a kill of
// his program or by his own pause, his download goes on without asking him about his own file,
// and ends whole.
class tst_BrowserResume : public QObject {
    Q_OBJECT
private:
    DemoServices m_services;
    QTemporaryDir m_run;
    BrowserStand m_stand;
    std::unique_ptr<ProgramUser> m_ann;
    std::unique_ptr<ProgramUser> m_bob;
    QString m_folder; // what ann sends
    QString m_sent; // the one file in it

    // The user's program, signed in; downloads land in the user's own folder of the test.
    bool startUser(std::unique_ptr<ProgramUser>& user, const QString& login, const QString& password)
    {
        return ProgramUser::startDemoUser(user, m_stand, m_services.engineConfig(), login, password);
    }
    QString received() const { return m_bob->home() + QStringLiteral("/Downloads/Resume/") + fileName; }
    // Where the download's bytes are until the file is whole and checked.
    QString partial() const { return received() + QStringLiteral(".part"); }
    // bob's incoming transfer of that name matches the condition over t (the page's transfer).
    bool bobsTransfer(const QString& name, const QString& condition, int timeoutMs = transferWaitMs)
    {
        return m_bob->page().waitFor(inPage(QStringLiteral("i.get('TransfersRepository').getIncomingSync().some(function (t) {"
                                                           " return t.getName() === %1 && (%2); })")
                                                .arg(jsonText(name), condition)),
                                     timeoutMs);
    }
    static void openIncoming(ProgramUser& user)
    {
        QVERIFY(user.page().click(QStringLiteral(".hv-menu-transfers a")));
        QVERIFY(user.page().waitFor(QStringLiteral("!!document.querySelector('.transfers-tab.incoming')")));
        QVERIFY(user.page().click(QStringLiteral(".transfers-tab.incoming")));
        QVERIFY2(user.waitForState(QStringLiteral("main.transfers.list.incoming")), qPrintable(user.errorString()));
    }
    // ann drops the folder on her send view, picks bob, names it and sends it.
    void annSends(const QString& title)
    {
        SendViewSteps send(*m_ann);
        QVERIFY2(send.open() && send.drop(m_folder) && send.typeRecipient(QStringLiteral("Bob")) && send.takeFirstMatch()
                     && send.giveTitle(title) && send.send(),
                 qPrintable(send.errorString()));
    }
    // bob's download of that name runs with his partial file at its full size and well short of
    // its end; nothing stands under the file's own name yet.
    void bobReachesTheLastStretch(const QString& title)
    {
        QVERIFY2(bobsTransfer(title, QStringLiteral("t.status === 'running'")), "bob's download did not start");
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(partial()).size() == fileSize, transferWaitMs);
        QVERIFY2(bobsTransfer(title, QStringLiteral("t.status === 'running' && t.getLocalPercent() > 20 && t.getLocalPercent() < 80")),
                 "bob's download is not where this is about");
        QVERIFY2(!QFileInfo::exists(received()), "a file stands under its own name before it is whole");
        openIncoming(*m_bob);
        QVERIFY(!m_bob->screenshot(QStringLiteral("whole-sized-file-running")).isEmpty());
    }
    // Nothing asked bob about his file, his download completed and the copy is whole.
    void bobEndsWithoutAQuestion(const QString& title)
    {
        QVERIFY2(bobsTransfer(title, QStringLiteral("t.status === 'complete' || t.status === 'failed' || t.status === 'canceled'")),
                 qPrintable(QStringLiteral("bob's download did not end; the program said:\n")
                            + QString::fromUtf8(m_bob->output().right(3000))));
        QVERIFY(!m_bob->displayScreenshot(QStringLiteral("ended")).isEmpty());
        QVERIFY2(!m_bob->output().contains("FILE EXISTS"), "bob was asked about his own file");
        QVERIFY2(bobsTransfer(title, QStringLiteral("t.status === 'complete'"), 5000), "bob's download did not complete");
        QVERIFY(!m_bob->screenshot(QStringLiteral("complete")).isEmpty());
        QCOMPARE(sentfolder::md5OfFile(received()), sentfolder::md5OfFile(m_sent));
        QVERIFY2(!QFileInfo::exists(partial()), "a partial file is left beside the received one");
    }

    // xdotool on bob's display: keys go to the window that has the focus.
    bool bobsXdotool(const QStringList& arguments)
    {
        QProcess process;
        process.setProcessEnvironment(m_bob->display().environment(QProcessEnvironment::systemEnvironment()));
        process.start(QStringLiteral("xdotool"), arguments);
        if (!process.waitForFinished(20000)) {
            process.kill();
            process.waitForFinished();
            return false;
        }
        return process.exitCode() == 0;
    }
    void bobPresses(const QString& key) { QVERIFY(bobsXdotool({QStringLiteral("key"), key})); }
    // Until bob's program has written the text after the first since bytes of its output.
    bool bobWrites(const QByteArray& text, int since, int timeoutMs = 20000)
    {
        return QTest::qWaitFor([&] { return m_bob->output().indexOf(text, since) >= 0; }, timeoutMs);
    }
    // The folder chooser of "Save in Different Location" shows on bob's display.
    void bobSeesTheFolderChooser()
    {
        QVERIFY2(bobsXdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                              QStringLiteral("--name"), QStringLiteral("Choose a different location")}),
                 "no folder chooser on bob's screen");
        QTest::qWait(1000); // drawn, with the folder's name field focused
    }

private slots:
    void initTestCase()
    {
        const QString missing = BrowserStand::missing();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));
        QVERIFY(m_run.isValid());
        // Each object answer at 4 MB/s, but the one that reaches the file's end at once.
        qputenv("HV_SERVICE_S3_OBJECT_RATE", "4000000");
        qputenv("HV_SERVICE_S3_OBJECT_END_RATE", "0");
        QVERIFY2(m_services.start(m_run.filePath(QStringLiteral("demo"))), qPrintable(m_services.errorString()));
        QString error;
        QVERIFY2(PrivateTrustStore::trust({m_services.caPem()}, &error), qPrintable(error));
        m_folder = m_run.filePath(QStringLiteral("send/Resume"));
        m_sent = m_folder + QLatin1Char('/') + fileName;
        QVERIFY(sentfolder::writePattern(m_sent, fileSize, 5));
        QVERIFY2(startUser(m_ann, QStringLiteral("ann@example.com"), QStringLiteral("ann-demo-password")),
                 qPrintable(m_ann ? m_ann->errorString() + QString::fromUtf8(m_ann->output().right(3000)) : QString()));
        QVERIFY2(startUser(m_bob, QStringLiteral("bob@example.com"), QStringLiteral("bob-demo-password")),
                 qPrintable(m_bob ? m_bob->errorString() + QString::fromUtf8(m_bob->output().right(3000)) : QString()));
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
        if (m_bob) {
            QDir(m_bob->home() + QStringLiteral("/Downloads/Resume")).removeRecursively();
            QDir(m_bob->home() + QStringLiteral("/Elsewhere")).removeRecursively();
        }
        m_services.failIfStandInEnded();
    }

    // bob's program is killed in that stretch and he starts it again.
    void killedProgramResumesItsWholeSizedFile()
    {
        const QString title = QStringLiteral("Killed late");
        annSends(title);
        bobReachesTheLastStretch(title);
        if (QTest::currentTestFailed())
            return;
        // Time for its progress to reach the history, then the end without a word.
        QTest::qWait(1500);
        QVERIFY(::kill(static_cast<pid_t>(m_bob->processId()), SIGKILL) == 0);
        QTRY_VERIFY_WITH_TIMEOUT(!m_bob->isRunning(), 20000);
        QCOMPARE(QFileInfo(partial()).size(), fileSize);
        QVERIFY2(startUser(m_bob, QString(), QString()), qPrintable(m_bob->errorString()));
        openIncoming(*m_bob);
        QVERIFY(!m_bob->screenshot(QStringLiteral("started-again")).isEmpty());
        bobEndsWithoutAQuestion(title);
    }

    // bob pauses his download in that stretch from its row and resumes it.
    void pauseAndResumeGoOnWithTheWholeSizedFile()
    {
        const QString title = QStringLiteral("Paused late");
        annSends(title);
        bobReachesTheLastStretch(title);
        if (QTest::currentTestFailed())
            return;
        DevToolsClient& page = m_bob->page();
        const QString id = page.evaluate(inPage(QStringLiteral(
            "String(i.get('TransfersRepository').getIncomingSync().filter(function (t) { return t.getName() === %1; })[0].id)")
                                                    .arg(jsonText(title)))).toString();
        const QString row = QStringLiteral(".transfer-row[data-transfer-id='%1']").arg(id);
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector(\"%1 .transfer-btn.pause\")").arg(row)));
        QVERIFY(page.click(row + QStringLiteral(" .transfer-btn.pause")));
        QVERIFY2(bobsTransfer(title, QStringLiteral("t.status === 'paused'"), 60000), "bob's download did not pause");
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector(\"%1 .transfer-btn.resume\")").arg(row)));
        QVERIFY(!m_bob->screenshot(QStringLiteral("paused")).isEmpty());
        QCOMPARE(QFileInfo(partial()).size(), fileSize);
        QVERIFY(page.click(row + QStringLiteral(" .transfer-btn.resume")));
        bobEndsWithoutAQuestion(title);
    }

    // A file of bob's own stands where the download would go. He chooses Overwrite, and deletes
    // the download from its row a quarter of the way: his file is as it was, and what came is
    // in a file named as partial, kept as "Remove files when transfer is cancelled" (off) says.
    void overwriteThenDeleteLeavesTheUsersFile()
    {
        if (!TestProcess::exists(QStringLiteral("xdotool")))
            QSKIP("xdotool is not installed");
        QVERIFY(sentfolder::writePattern(received(), 3 * 1024 * 1024, 78));
        const QByteArray own = sentfolder::md5OfFile(received());
        const int since = m_bob->output().size();
        const QString title = QStringLiteral("Overwritten, then deleted");
        annSends(title);
        QVERIFY2(bobWrites("FILE EXISTS - triggering user choice dialog", since, transferWaitMs),
                 "bob was not asked about his file");
        QTest::qWait(1000); // drawn, "Save in Different Location" focused, then "Cancel", then "Overwrite"
        QVERIFY(!m_bob->displayScreenshot(QStringLiteral("overwrite-then-delete-asked")).isEmpty());
        bobPresses(QStringLiteral("Tab"));
        bobPresses(QStringLiteral("Tab"));
        bobPresses(QStringLiteral("Return"));
        QVERIFY2(bobWrites("User chose to overwrite existing file", since), "bob's answer did not reach the program");
        QVERIFY2(bobsTransfer(title, QStringLiteral("t.status === 'running' && t.getLocalPercent() >= 25 && t.getLocalPercent() < 80")),
                 "bob's download is not a quarter of the way");
        QVERIFY2(sentfolder::md5OfFile(received()) == own, "bob's file changed before the download was whole");
        openIncoming(*m_bob);
        QVERIFY(!m_bob->screenshot(QStringLiteral("overwrite-then-delete-running")).isEmpty());

        DevToolsClient& page = m_bob->page();
        const QString id = page.evaluate(inPage(QStringLiteral(
            "String(i.get('TransfersRepository').getIncomingSync().filter(function (t) { return t.getName() === %1; })[0].id)")
                                                    .arg(jsonText(title)))).toString();
        const QString row = QStringLiteral(".transfer-row[data-transfer-id='%1']").arg(id);
        const int answered = m_bob->output().count("MessageBox result = 0");
        QVERIFY(page.click(row + QStringLiteral(" .transfer-btn.delete")));
        QTest::qWait(1000); // the question drawn, "Delete" focused
        QVERIFY(!m_bob->displayScreenshot(QStringLiteral("overwrite-then-delete-question")).isEmpty());
        bobPresses(QStringLiteral("Return"));
        QVERIFY2(QTest::qWaitFor([&] { return m_bob->output().count("MessageBox result = 0") > answered; }, 10000),
                 "the question was not answered with Delete");
        QVERIFY2(page.waitFor(QStringLiteral("!(%1)").arg(inPage(QStringLiteral(
                     "i.get('TransfersRepository').getIncomingSync().some(function (t) { return t.getName() === %1; })")
                                                                     .arg(jsonText(title)))),
                              30000),
                 "the deleted download stays listed");
        QVERIFY(!m_bob->screenshot(QStringLiteral("overwrite-then-delete-gone")).isEmpty());
        QCOMPARE(sentfolder::md5OfFile(received()), own);
        QVERIFY2(QFileInfo(partial()).isFile(), "the bytes that came are not kept as partial");
        QCOMPARE(QDir(QFileInfo(received()).path()).entryList(QDir::Files), (QStringList{fileName, fileName + QStringLiteral(".part")}));
    }

    // A file of bob's own stands where the download would go: he is asked, on his screen, and
    // answers with the keys. Only Overwrite replaces his file: Escape answers as Cancel, and a
    // folder chooser he cancels asks him again and sends nothing to the download.
    void anotherFileThereIsAskedAbout_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("ending"); // the download's last status
        QTest::newRow("Escape") << "escape" << "canceled";
        QTest::newRow("different location, chooser cancelled, then Cancel") << "chooser cancelled" << "canceled";
        QTest::newRow("Overwrite") << "overwrite" << "complete";
        QTest::newRow("different location chosen") << "folder chosen" << "complete";
    }
    void anotherFileThereIsAskedAbout()
    {
        QFETCH(QString, answer);
        QFETCH(QString, ending);
        if (!TestProcess::exists(QStringLiteral("xdotool")))
            QSKIP("xdotool is not installed");
        QVERIFY(sentfolder::writePattern(received(), 4096, 77));
        const QByteArray own = sentfolder::md5OfFile(received());
        const QString elsewhere = m_bob->home() + QStringLiteral("/Elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));
        const int since = m_bob->output().size();
        // What bob's program hands the download as his answer.
        const QByteArray choiceSent = "TransferClient::handleFileExistsUserChoice \"" + received().toUtf8() + '"';
        const QString title = QStringLiteral("Already there, ") + answer;
        const QString shot = QString(answer).replace(QLatin1Char(' '), QLatin1Char('-')) + QLatin1Char('-');
        annSends(title);
        QVERIFY2(bobWrites("FILE EXISTS - triggering user choice dialog", since, transferWaitMs),
                 "bob was not asked about his file");
        QVERIFY2(bobsTransfer(title, QStringLiteral("t.status === 'running'"), 60000), "bob's download is not held running");
        // The box is drawn on his display with its first button ("Save in Different Location")
        // focused, then "Cancel", then "Overwrite".
        QTest::qWait(1000);
        QVERIFY(!m_bob->displayScreenshot(shot + QStringLiteral("asked")).isEmpty());
        if (answer == QLatin1String("escape")) {
            bobPresses(QStringLiteral("Escape"));
            QVERIFY2(bobWrites("MessageBox result = 2", since), "Escape did not answer as Cancel");
        } else if (answer == QLatin1String("overwrite")) {
            bobPresses(QStringLiteral("Tab"));
            bobPresses(QStringLiteral("Tab"));
            bobPresses(QStringLiteral("Return"));
            QVERIFY2(bobWrites("User chose to overwrite existing file", since), "bob's answer did not reach the program");
        } else if (answer == QLatin1String("chooser cancelled")) {
            bobPresses(QStringLiteral("Return"));
            bobSeesTheFolderChooser();
            QVERIFY(!m_bob->displayScreenshot(shot + QStringLiteral("chooser")).isEmpty());
            bobPresses(QStringLiteral("Escape"));
            QVERIFY2(bobWrites("User cancelled folder selection", since), "the chooser did not close");
            QTest::qWait(1000);
            QVERIFY(!m_bob->displayScreenshot(shot + QStringLiteral("asked-again")).isEmpty());
            QVERIFY2(m_bob->output().indexOf(choiceSent, since) < 0, "a cancelled chooser answered for bob");
            QVERIFY2(bobsTransfer(title, QStringLiteral("t.status === 'running'"), 5000), "bob's download did not wait for him");
            QCOMPARE(sentfolder::md5OfFile(received()), own);
            // The question is there again: "Cancel" ends it.
            bobPresses(QStringLiteral("Tab"));
            bobPresses(QStringLiteral("Return"));
            QVERIFY2(bobWrites("MessageBox result = 2", since), "the question was not asked again");
        } else {
            bobPresses(QStringLiteral("Return"));
            bobSeesTheFolderChooser();
            QVERIFY(bobsXdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("50"), elsewhere}));
            QTest::qWait(500);
            QVERIFY(!m_bob->displayScreenshot(shot + QStringLiteral("chooser")).isEmpty());
            bobPresses(QStringLiteral("Return"));
            QVERIFY2(bobWrites("User chose different location: " + elsewhere.toUtf8(), since), "bob's folder did not reach the program");
        }
        QVERIFY2(bobsTransfer(title, QStringLiteral("t.status === '%1'").arg(ending)),
                 qPrintable(QStringLiteral("bob's download did not end %1").arg(ending)));
        QVERIFY(!m_bob->displayScreenshot(shot + QStringLiteral("answered")).isEmpty());
        QCOMPARE(m_bob->output().mid(since).count(choiceSent), 1);
        if (answer == QLatin1String("overwrite")) {
            QCOMPARE(sentfolder::md5OfFile(received()), sentfolder::md5OfFile(m_sent));
            QVERIFY2(!QFileInfo::exists(partial()), "a partial file is left beside the received one");
            return;
        }
        // bob's own file is as it was.
        QCOMPARE(sentfolder::md5OfFile(received()), own);
        if (answer == QLatin1String("folder chosen"))
            QCOMPARE(sentfolder::md5OfFile(elsewhere + QLatin1Char('/') + fileName), sentfolder::md5OfFile(m_sent));
        else
            QVERIFY(!QFileInfo::exists(elsewhere + QLatin1Char('/') + fileName));
    }
};

QTEST_MAIN(tst_BrowserResume)
#include "tst_BrowserResume.moc"
