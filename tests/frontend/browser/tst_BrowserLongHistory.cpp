#include "BrowserStand.h"
#include "DemoServices.h"
#include "LongHistory.h"
#include "PrivateTrustStore.h"
#include "ProcessMemory.h"
#include "ProgramUser.h"
#include "PageExpressions.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// ann signs in to the real program with the history of a long-used client, 1,000 transfers of 5
// files each, and finds them all in her lists, as the page shows them.
class tst_BrowserLongHistory : public QObject {
    Q_OBJECT
private:
    BrowserStand m_stand;
    DemoServices m_services;
    QTemporaryDir m_run;
    std::unique_ptr<ProgramUser> m_ann;

    static constexpr int transfers = 1000;

    // The renderer's anonymous memory beside the page's script heap (KiB), once garbage is
    // collected: what the page's renderer holds for itself, the channel's buffers included.
    qint64 rendererOwnKiB()
    {
        DevToolsClient& page = m_ann->page();
        page.call(QStringLiteral("HeapProfiler.collectGarbage"), {}, 60000);
        QTest::qWait(1000);
        const double scriptHeap = page.call(QStringLiteral("Runtime.getHeapUsage")).value(QStringLiteral("totalSize")).toDouble();
        const ProcessMemory::Sample sample = ProcessMemory::of(m_ann->processId());
        return sample.rendererAnonKiB - qint64(scriptHeap / 1024);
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
        m_ann = std::make_unique<ProgramUser>(m_stand, QStringLiteral("ann@example.com"), QStringLiteral("ann-demo-password"));
        const QByteArray config = m_services.engineConfig();
        QVERIFY(!config.isEmpty());
        m_ann->setEngineConfig(config);
        // A first sign-in makes her history file; the long history replaces it.
        const QString history = LongHistory::madeByFirstSignIn(*m_ann, &error);
        QVERIFY2(!history.isEmpty(), qPrintable(error));
        QVERIFY2(LongHistory::write(history, transfers, &error), qPrintable(error));
    }

    void cleanupTestCase()
    {
        ProgramUser::quitAll({&m_ann});
        m_services.stop();
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            ProgramUser::showOutputs({m_ann.get()});
        m_services.failIfStandInEnded();
    }

    // Her renderer gets the history as a few messages of megabytes, which its channel copies
    // several times over; once they are handled, it keeps no more than the rows' own share.
    void theRendererGivesBackWhatTheHistoryTookToArrive()
    {
        QVERIFY2(m_ann->start(), qPrintable(m_ann->errorString()));
        QVERIFY(!m_ann->screenshot(QStringLiteral("sign-in")).isEmpty());
        const qint64 before = rendererOwnKiB();
        QVERIFY2(m_ann->signInByHand(), qPrintable(m_ann->errorString()));
        QVERIFY2(m_ann->page().waitFor(inPage(QStringLiteral("i.get('TransfersRepository').getIncomingSync().length + "
                                                             "i.get('TransfersRepository').getOutgoingSync().length === %1")
                                                  .arg(transfers)),
                                       120000),
                 qPrintable(m_ann->page().errorString()));
        QVERIFY(m_ann->page().click(QStringLiteral(".hv-menu-transfers a")));
        QVERIFY(m_ann->page().waitFor(QStringLiteral("document.querySelectorAll('.transfer-row').length === 6")));
        QVERIFY(!m_ann->screenshot(QStringLiteral("incoming")).isEmpty());
        const qint64 after = rendererOwnKiB();
        qInfo("renderer's own memory: %.1f MiB at the sign-in view, %.1f MiB with the history listed",
              before / 1024.0, after / 1024.0);
        // Its 5,000 files cross the channel as some 3 MB of JSON. Seen here: some 10 MiB more (3 MiB
        // with a history of 10), and 23 MiB while the renderer's allocator kept the channel's
        // copies for itself.
        QVERIFY2(after - before < 16 * 1024, qPrintable(QStringLiteral("%1 KiB more").arg(after - before)));
    }

    // From the incoming list she opens an old download and looks at its files, then goes over to
    // her uploads: each row and the details read as the history holds them.
    void theListsAndTheDetailsShowTheHistory()
    {
        DevToolsClient& page = m_ann->page();
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.transfers.list.incoming")), qPrintable(m_ann->errorString()));
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('.transfers-status-filter option:checked').textContent"))
                     .toString(),
                 QStringLiteral("All incoming transfers (500)"));
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('.transfer-row .transfer-status').textContent"))
                     .toString(),
                 QStringLiteral("Received"));
        QVERIFY(page.click(QStringLiteral(".transfer-row .transfer-name")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.transfers.details")), qPrintable(m_ann->errorString()));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelectorAll('.details-file').length === 5")));
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('.details-section .section-caption').textContent.trim()"))
                     .toString(),
                 QStringLiteral("Transfer description"));
        QVERIFY(page.evaluate(QStringLiteral("[].map.call(document.querySelectorAll('.details-file .file-name'),"
                                             " function (e) { return e.textContent; }).every(function (name) {"
                                             " return /^IMG_\\d+_[0-4]\\.CR2$/.test(name); })"))
                    .toBool());
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('.details-time').textContent")).toString(),
                 QStringLiteral("Received"));
        QVERIFY(!m_ann->screenshot(QStringLiteral("details")).isEmpty());

        QVERIFY(page.click(QStringLiteral(".hv-go-back-bar")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.transfers.list.incoming")), qPrintable(m_ann->errorString()));
        QVERIFY(page.click(QStringLiteral(".transfers-tab.outgoing")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.transfers.list.outgoing")), qPrintable(m_ann->errorString()));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelectorAll('.transfer-row').length === 6")));
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('.transfers-status-filter option:checked').textContent"))
                     .toString(),
                 QStringLiteral("All outgoing transfers (500)"));
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('.transfer-row .transfer-status').textContent"))
                     .toString(),
                 QStringLiteral("Delivered"));
        QVERIFY(!m_ann->screenshot(QStringLiteral("outgoing")).isEmpty());
    }
};

QTEST_MAIN(tst_BrowserLongHistory)
#include "tst_BrowserLongHistory.moc"
