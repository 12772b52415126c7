#include "../../e2e/SentFolder.h"
#include "BrowserStand.h"
#include "DemoServices.h"
#include "PageExpressions.h"
#include "PrivateTrustStore.h"
#include "ProgramUser.h"
#include "SendViewSteps.h"
#include "ViewSteps.h"

#include <QDir>
#include <QDirIterator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {
// What the programs write when an offer leaves ann's and when one reaches bob's.
const QByteArray offerWritten("downloadRequest: sent to");
const QByteArray offerReceived("handleMessage: invoked with subject downloadRequest");
const QByteArray questionShown("FILE EXISTS - showing user dialog");
// How long bob's program is watched for a row coming back once the offer is there again.
const int watchMs = 8000;
} // namespace

// bob takes sends from ann without being asked. ann sends him a file; right after bob has the
// offer the messaging server hangs (SIGSTOP) before ann's program learns that the server took
// it, bob deletes his row and quits, and the server crashes (SIGKILL) and is started again as
// scripts/run starts it. ann's program sends the offer again, as the server never acknowledged
// it, and the server keeps it for bob. bob starts again and his program has the offer: no row,
// no download and no question come back.
class tst_BrowserRepeatedOffer : public QObject {
    Q_OBJECT
private:
    BrowserStand m_stand;
    DemoServices m_services;
    QTemporaryDir m_run;
    std::unique_ptr<ProgramUser> m_ann;
    std::unique_ptr<ProgramUser> m_bob;

    bool startUser(std::unique_ptr<ProgramUser>& user, const QString& login, const QString& password)
    {
        return ProgramUser::startDemoUser(user, m_stand, m_services.engineConfig(), login, password);
    }
    // An expression: bob's page holds an incoming transfer of that name.
    static QString bobHas(const QString& name)
    {
        return inPage(QStringLiteral("i.get('TransfersRepository').getIncomingSync().some(function (t) {"
                                     " return t.getName() === %1; })")
                          .arg(jsonText(name)));
    }
    // An expression: a row of that name is drawn in the list shown.
    static QString rowShown(const QString& name)
    {
        return QStringLiteral("Array.prototype.some.call(document.querySelectorAll('.transfer-row .transfer-name'),"
                              " function (e) { return e.textContent.trim() === %1; })")
            .arg(jsonText(name));
    }
    // bob's settings as the page saves them: he takes sends without being asked and is not asked
    // before a removal.
    bool bobDecidesInAdvance()
    {
        return m_bob->page().evaluate(inPage(QStringLiteral(
            "new Promise(function (done) { var dao = i.get('SettingsDAO'); dao.fetchAll().then(function (s) {"
            " s.autoAcceptTransfers = true; s.hidePromptOnTransferRemoval = true; return dao.update(s); })"
            ".then(function () { done(true); }, function () { done(false); }); })"))).toBool();
    }
    QStringList downloadsListed()
    {
        QStringList listed;
        QDirIterator walk(m_bob->home() + QStringLiteral("/Downloads"), QDir::Files | QDir::Hidden,
                          QDirIterator::Subdirectories);
        while (walk.hasNext())
            listed << walk.next();
        listed.sort();
        return listed;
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

    void aDeletedDownloadStaysGoneWhenItsOfferComesAgain()
    {
        QVERIFY(bobDecidesInAdvance());
        const QString name = QStringLiteral("Deleted once");
        const QString sent = m_run.filePath(QStringLiteral("send/deleted-once.bin"));
        QVERIFY(sentfolder::writePattern(sent, 300000, 19));
        SendViewSteps send(*m_ann);
        QVERIFY2(send.open() && send.drop(sent) && send.chooseRecipient(QStringLiteral("Bob")) && send.giveTitle(name),
                 qPrintable(send.errorString()));
        QVERIFY(!m_ann->screenshot(QStringLiteral("ready-to-send")).isEmpty());

        // ann's program is held the moment it has written the offer, so that it cannot hear the
        // server take it; the server hands it to bob meanwhile.
        const qint64 prosody = m_services.prosodyPid();
        const auto annPid = static_cast<pid_t>(m_ann->processId());
        QVERIFY(prosody > 0 && annPid > 0);
        auto goOn = qScopeGuard([prosody, annPid] {
            ::kill(annPid, SIGCONT);
            ::kill(static_cast<pid_t>(prosody), SIGCONT);
        });
        QVERIFY2(send.pressSend(), qPrintable(send.errorString()));
        QVERIFY2(m_ann->waitForOutput(offerWritten, 60000), "ann's program wrote no offer");
        QVERIFY(::kill(annPid, SIGSTOP) == 0);
        QVERIFY2(m_bob->waitForOutput(offerReceived, 30000), "bob's program did not have the offer");
        QTest::qWait(200);
        QVERIFY(::kill(static_cast<pid_t>(prosody), SIGSTOP) == 0);
        QVERIFY(::kill(annPid, SIGCONT) == 0);

        // bob's row, taken up on its own, and his Delete.
        openList(*m_bob, QStringLiteral("incoming"));
        QVERIFY2(m_bob->page().waitFor(rowShown(name), 30000), "bob's row did not show");
        QVERIFY(!m_bob->screenshot(QStringLiteral("taken-up")).isEmpty());
        const QString id = m_bob->page().evaluate(inPage(QStringLiteral(
            "i.get('TransfersRepository').getIncomingSync().filter(function (t) { return t.getName() === %1; })[0].id")
                                                              .arg(jsonText(name)))).toString();
        const QString row = QStringLiteral(".transfer-row[data-transfer-id='%1']").arg(id);
        QVERIFY(m_bob->page().waitFor(QStringLiteral("!!document.querySelector(\"%1 .transfer-btn.delete\")").arg(row)));
        QVERIFY(m_bob->page().click(row + QStringLiteral(" .transfer-btn.delete")));
        QVERIFY2(m_bob->page().waitFor(QStringLiteral("!(%1) && !(%2)").arg(bobHas(name), rowShown(name)), 20000),
                 "bob's row did not go");
        QVERIFY(!m_bob->screenshot(QStringLiteral("deleted")).isEmpty());
        QVERIFY2(m_bob->quit(), qPrintable(m_bob->errorString()));
        const QStringList leftByTheDelete = downloadsListed();

        // The server crashes and comes back; ann's program sends the offer again by itself.
        const int annOffers = m_ann->output().count(offerWritten);
        QVERIFY(::kill(static_cast<pid_t>(prosody), SIGKILL) == 0);
        goOn.dismiss();
        QTest::qWait(1000);
        QVERIFY2(m_services.startProsodyAgain(), qPrintable(m_services.errorString()));
        QTRY_VERIFY2_WITH_TIMEOUT(m_ann->output().count(offerWritten) > annOffers,
                                  "ann's program did not offer the send again", 120000);

        // bob starts again and has the offer again.
        QVERIFY2(startUser(m_bob, QString(), QString()), qPrintable(m_bob->errorString()));
        QVERIFY2(m_bob->waitForOutput(offerReceived, 60000), "the offer did not reach bob again");
        openList(*m_bob, QStringLiteral("incoming"));
        QVERIFY(m_bob->page().waitFor(inPage(QStringLiteral("i.get('TransfersRepository').isRead()"))));
        bool back = false;
        for (QDeadlineTimer watch(watchMs); !back && !watch.hasExpired(); QTest::qWait(250))
            back = m_bob->page().evaluate(QStringLiteral("(%1) || (%2)").arg(bobHas(name), rowShown(name))).toBool();
        QVERIFY(!m_bob->screenshot(back ? QStringLiteral("came-back") : QStringLiteral("stays-deleted")).isEmpty());
        QVERIFY(!m_bob->displayScreenshot(QStringLiteral("no-question")).isEmpty());
        QVERIFY2(!back, "bob's deleted download came back");
        QVERIFY2(!m_bob->output().contains(questionShown), "bob was asked about the file of the deleted download");
        QCOMPARE(downloadsListed(), leftByTheDelete);
    }
};

QTEST_MAIN(tst_BrowserRepeatedOffer)
#include "tst_BrowserRepeatedOffer.moc"
