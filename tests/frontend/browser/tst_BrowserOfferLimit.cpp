#include "BrowserStand.h"
#include "DemoServices.h"
#include "PrivateTrustStore.h"
#include "ProgramUser.h"
#include "SendViewSteps.h"
#include "TestProcess.h"
#include "PageExpressions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
const int transferWaitMs = 240000;
} // namespace

// ann sends bob folders of many small files by hand, against the demo's services. The offer of a
// transfer to a person travels as one chat message, which carries a few hundred files at most: a
// folder just over that is refused in the send view, before anything reaches the storage, with
// how many files one transfer carries; a folder just under it reaches bob. An offer that the
// messaging client still refuses later (here: the storage gives very long file ids) fails the
// upload with the reason in its row and details, and the list counts it as failed, not rejected.
class tst_BrowserOfferLimit : public QObject {
    Q_OBJECT
private:
    BrowserStand m_stand;
    DemoServices m_services;
    QTemporaryDir m_run;
    std::unique_ptr<ProgramUser> m_ann;
    std::unique_ptr<ProgramUser> m_bob;
    // About how many files one transfer carries, as the refusal of a large folder said.
    int m_carried = 0;

    void shot(ProgramUser& user, const QString& name) { QVERIFY(!user.screenshot(name).isEmpty()); }

    bool startUser(std::unique_ptr<ProgramUser>& user, const QString& login, const QString& password)
    {
        user = std::make_unique<ProgramUser>(m_stand, login, password);
        user->setEngineConfig(m_services.engineConfig());
        return user->startSignedIn()
               && user->page().waitFor(QStringLiteral("!!document.querySelector('.hv-status-circle.status-online')"), 60000);
    }

    // A folder of count files of 10 bytes, each named with 12 characters ("file0001.bin"). The
    // folders' names have one length: the offer carries each file's path.
    QString writeFolder(const QString& name, int count)
    {
        const QString folder = m_run.filePath(QStringLiteral("send/") + name);
        for (int i = 0; i < count; ++i) {
            QFile file(folder + QStringLiteral("/file%1.bin").arg(i, 4, 10, QLatin1Char('0')));
            if (!QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly) || file.write("0123456789") != 10)
                return QString();
        }
        return folder;
    }

    QVariantMap storageCounts()
    {
        const QVariantMap counts = m_services.storageCounts();
        if (counts.isEmpty())
            QTest::qFail("the storage does not tell what reached it", __FILE__, __LINE__);
        return counts;
    }

    // ann drops the folder on her send view, chooses bob unless the view still has him, and
    // presses Send.
    void sendToBob(const QString& folder)
    {
        SendViewSteps send(*m_ann);
        const QString bob = QStringLiteral("Bob");
        QVERIFY2(send.open() && send.dropBeside(folder) && (send.hasRecipient(bob) || send.chooseRecipient(bob))
                     && send.pressSend(),
                 qPrintable(send.errorString()));
    }

    // The send view keeps the folder and says why it was refused, here and in an alert that ann
    // closes with Enter; the text.
    QString refusalShown(const QString& shotName)
    {
        DevToolsClient& page = m_ann->page();
        if (!page.waitFor(QStringLiteral("(function (e) { return e.offsetParent !== null && e.textContent.length > 0; })"
                                         "(document.querySelector('.sf-send-error'))"), 60000))
            return QString();
        const QString text = page.evaluate(QStringLiteral("document.querySelector('.sf-send-error').textContent")).toString();
        shot(*m_ann, shotName);
        // The alert is the window's own box: a person closes it with Enter.
        if (TestProcess::exists(QStringLiteral("xdotool"))) {
            const int closed = m_ann->output().count("MessageBox result");
            QTest::qWait(1000);
            m_ann->displayScreenshot(shotName + QStringLiteral("-alert"));
            QProcess key;
            key.setProcessEnvironment(m_ann->display().environment(QProcessEnvironment::systemEnvironment()));
            key.start(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
            key.waitForFinished(10000);
            QDeadlineTimer deadline(10000);
            while (m_ann->output().count("MessageBox result") == closed && !deadline.hasExpired())
                QTest::qWait(100);
            if (m_ann->output().count("MessageBox result") == closed)
                return QStringLiteral("(the alert was not there to close) ") + text;
        }
        return text;
    }

    // Whether the page's list of that kind has a transfer of that name for which the condition
    // on t holds.
    static QString namedIn(const QString& kind, const QString& name, const QString& condition)
    {
        return inPage(QStringLiteral("i.get('TransfersRepository').get%1Sync().some(function (t) {"
                                     " return t.getName() === %2 && (%3); })")
                          .arg(kind, jsonText(name), condition));
    }

    // The names of the transfers in the page's list of that kind ("Outgoing", "Incoming").
    QStringList namesIn(ProgramUser& user, const QString& kind)
    {
        return user.page()
            .evaluate(inPage(QStringLiteral("i.get('TransfersRepository').get%1Sync().map(function (t) { return t.getName(); })")
                                 .arg(kind)))
            .toStringList();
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
        m_services.failIfStandInEnded();
    }

    // A folder too large for one offer, then one just over what the refusal says one transfer
    // carries: each is refused in the send view with how many files it has, nothing of it is
    // listed, and no request reaches the storage.
    void aFolderOverTheLimitIsRefusedBeforeAnythingIsStored()
    {
        const QVariantMap before = storageCounts();
        QVERIFY(!before.isEmpty());
        const QString large = writeFolder(QStringLiteral("Set-A"), 400);
        QVERIFY(!large.isEmpty());
        sendToBob(large);
        if (QTest::currentTestFailed())
            return;
        const QString said = refusalShown(QStringLiteral("refused-400"));
        QVERIFY2(said.contains(QStringLiteral("400 files")) && said.contains(QStringLiteral("archive")), qPrintable(said));
        m_carried = QRegularExpression(QStringLiteral("about (\\d+) files")).match(said).captured(1).toInt();
        QVERIFY2(m_carried > 100 && m_carried < 400, qPrintable(said));

        const QString justOver = writeFolder(QStringLiteral("Set-B"), m_carried + 1);
        QVERIFY(!justOver.isEmpty());
        // The first folder stays listed for another try: it goes, and the refusal of it with it.
        QVERIFY(m_ann->page().click(QStringLiteral(".sf-item[data-relpath='Set-A'] .sf-item-remove")));
        QVERIFY2(m_ann->page().waitFor(QStringLiteral("document.querySelector('.sf-send-error').offsetParent === null"), 10000),
                 qPrintable(m_ann->page().evaluate(QStringLiteral("document.querySelector('.sf-send-error').textContent")).toString()));
        shot(*m_ann, QStringLiteral("refused-folder-removed"));
        sendToBob(justOver);
        if (QTest::currentTestFailed())
            return;
        QTest::qWait(500);
        const QString saidAgain = refusalShown(QStringLiteral("refused-just-over"));
        QVERIFY2(saidAgain.contains(QStringLiteral("%1 files").arg(m_carried + 1)), qPrintable(saidAgain));
        QCOMPARE(m_ann->state(), QStringLiteral("main.sendfile.views"));
        QVERIFY2(m_ann->page().evaluate(QStringLiteral("!!document.querySelector(\".sf-item[data-relpath='Set-B']\")")).toBool(),
                 "the refused folder is no longer listed for another try");

        QTest::qWait(2000);
        QCOMPARE(storageCounts(), before);
        QStringList outgoing = namesIn(*m_ann, QStringLiteral("Outgoing"));
        QVERIFY2(!outgoing.contains(QStringLiteral("Set-A")) && !outgoing.contains(QStringLiteral("Set-B")),
                 qPrintable(outgoing.join(QLatin1Char('|'))));
        QVERIFY(m_ann->page().click(QStringLiteral(".sf-item[data-relpath='Set-B'] .sf-item-remove")));
    }

    // As many files as the refusal said one transfer carries: bob is offered the folder.
    void aFolderAtTheLimitReachesBob()
    {
        QVERIFY2(m_carried > 0, "the limit was not learnt");
        const QString folder = writeFolder(QStringLiteral("Set-C"), m_carried);
        QVERIFY(!folder.isEmpty());
        sendToBob(folder);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.transfers.list.outgoing"), 60000),
                 qPrintable(m_ann->errorString() + QLatin1Char(' ')
                            + m_ann->page().evaluate(QStringLiteral("document.querySelector('.sf-send-error') ?"
                                                                    " document.querySelector('.sf-send-error').textContent : ''")).toString()));
        shot(*m_ann, QStringLiteral("at-the-limit-sent"));
        QVERIFY2(m_bob->page().waitFor(inPage(QStringLiteral("i.get('TransfersRepository').getIncomingSync().some(function (t) {"
                                                             " return t.getName() === 'Set-C'; })")),
                                       transferWaitMs),
                 "bob was not offered the folder");
        QVERIFY(m_bob->page().click(QStringLiteral(".hv-menu-transfers a")));
        QVERIFY(m_bob->page().waitFor(QStringLiteral("!!document.querySelector('.transfers-tab.incoming')")));
        QVERIFY(m_bob->page().click(QStringLiteral(".transfers-tab.incoming")));
        QVERIFY(m_bob->waitForState(QStringLiteral("main.transfers.list.incoming")));
        QVERIFY(m_bob->page().waitFor(QStringLiteral("!!document.querySelector('.transfer-row')")));
        shot(*m_bob, QStringLiteral("at-the-limit-offered"));
        // ann's side did not fail for want of an offer.
        QVERIFY(!m_ann->page().evaluate(inPage(QStringLiteral(
                    "i.get('TransfersRepository').getOutgoingSync().some(function (t) {"
                    " return t.getName() === 'Set-C' && t.status === 'failed'; })"))).toBool());
    }

    // The storage gives file ids far longer than the send view reckons with, so the offer of a
    // folder it let go is refused by the messaging client once two of its files are registered
    // (at the limit, the offer goes with the first bytes stored): the upload fails with the reason
    // in its row and details, and the list counts it as failed, not rejected.
    void anOfferRefusedLaterFailsWithItsReason()
    {
        QVERIFY2(m_carried > 0, "the limit was not learnt");
        DevToolsClient& page = m_ann->page();
        // The long ids are for this folder alone: one still registering its files would take
        // them too, and fail for them.
        QVERIFY2(page.waitFor(namedIn(QStringLiteral("Outgoing"), QStringLiteral("Set-C"),
                                      QStringLiteral("t.status === 'complete'")),
                              transferWaitMs),
                 "the folder at the limit was not stored");
        QCOMPARE(m_services.setStorageFileIdLength(6000), 204);
        const QString folder = writeFolder(QStringLiteral("Set-D"), m_carried);
        QVERIFY(!folder.isEmpty());
        sendToBob(folder);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.transfers.list.outgoing"), 60000), qPrintable(m_ann->errorString()));
        QVERIFY(page.waitFor(namedIn(QStringLiteral("Outgoing"), QStringLiteral("Set-D"), QStringLiteral("true"))));
        const QString id = page.evaluate(inPage(QStringLiteral(
            "i.get('TransfersRepository').getOutgoingSync().filter(function (t) { return t.getName() === 'Set-D'; })[0].id")))
                               .toString();
        const QString row = QStringLiteral(".transfer-row[data-transfer-id='%1'][data-status='failed']").arg(id);
        const bool failed = page.waitFor(QStringLiteral("!!document.querySelector(\"%1\")").arg(row), transferWaitMs);
        QCOMPARE(m_services.setStorageFileIdLength(0), 204);
        QVERIFY2(failed, qPrintable(QStringLiteral("the upload did not fail: ")
                                    + page.evaluate(QStringLiteral("document.querySelector('.transfers-list').innerText")).toString()));
        shot(*m_ann, QStringLiteral("refused-later-row"));
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelector(\"%1 .transfer-status\").textContent").arg(row)).toString(),
                 QStringLiteral("Upload Failed"));
        const QString reason =
            page.evaluate(QStringLiteral("document.querySelector(\"%1 .transfer-reason\").textContent").arg(row)).toString();
        // The size in the reason is that of whichever message was refused first (the offer, or a
        // report carrying the file ids stored since): only its form is known here.
        QVERIFY2(reason.contains(QStringLiteral("could not be offered to bob@example.com"))
                     && QRegularExpression(QStringLiteral("\\(Message too large: \\d+ bytes\\)$")).match(reason).hasMatch(),
                 qPrintable(reason));
        const QStringList entries = page.evaluate(QStringLiteral(
            "Array.prototype.map.call(document.querySelectorAll('.transfers-status-filter option'), function (o) {"
            " return o.textContent.trim(); })")).toStringList();
        QVERIFY2(entries.contains(QStringLiteral("Failed (1)")) && entries.contains(QStringLiteral("Rejected (0)")),
                 qPrintable(entries.join(QLatin1Char('|'))));

        QVERIFY(page.click(row + QStringLiteral(" .transfer-name")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.transfers.details")), qPrintable(m_ann->errorString()));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.details-reason')")));
        // Reports go on after the failure and may be refused as well: the reason stays the one
        // that failed it.
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('.details-reason').textContent")).toString(), reason);
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('.details-time').textContent")).toString(),
                 QStringLiteral("Upload Failed"));
        shot(*m_ann, QStringLiteral("refused-later-details"));
    }
};

QTEST_MAIN(tst_BrowserOfferLimit)
#include "tst_BrowserOfferLimit.moc"
