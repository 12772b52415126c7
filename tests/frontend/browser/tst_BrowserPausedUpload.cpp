#include "BrowserStand.h"
#include "DemoServices.h"
#include "PageExpressions.h"
#include "PrivateTrustStore.h"
#include "ProgramUser.h"
#include "SendViewSteps.h"
#include "ViewSteps.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
// "50.0MB" on the row: two parts in storage (the stand-in's parts are 50,000,000 bytes), both on
// their way at once.
const qint64 fileSize = 50LL * 1024 * 1024;
} // namespace

// ann pauses her upload of a file of two parts while neither is stored yet, or one is: her row
// shows the bytes that went, as it did a moment before, and the upload ends whole after her resume.
class tst_BrowserPausedUpload : public QObject {
    Q_OBJECT
private:
    BrowserStand m_stand;
    DemoServices m_services;
    QTemporaryDir m_run;
    std::unique_ptr<ProgramUser> m_ann;
    QString m_folder;

    // An expression over ann's outgoing transfer of that name as the page holds it (t).
    static QString annsUpload(const QString& name, const QString& expression)
    {
        return inPage(QStringLiteral("(function () { var t = i.get('TransfersRepository').getOutgoingSync().filter(function (t) {"
                                     " return t.getName() === %1; })[0]; return t ? (%2) : null; })()")
                          .arg(jsonText(name), expression));
    }

private slots:
    void initTestCase()
    {
        const QString missing = BrowserStand::missing();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));
        QVERIFY(m_run.isValid());
        // Each part at 2 MB/s: the larger one takes 25 s, long enough to be caught on its way.
        qputenv("HV_SERVICE_S3_PART_RATE", "2000000");
        QVERIFY2(m_services.start(m_run.filePath(QStringLiteral("demo"))), qPrintable(m_services.errorString()));
        QString error;
        QVERIFY2(PrivateTrustStore::trust({m_services.caPem()}, &error), qPrintable(error));
        // Sparse: nothing to write, and it reads fast.
        m_folder = m_run.filePath(QStringLiteral("send/Clip"));
        QVERIFY(QDir().mkpath(m_folder));
        QFile clip(m_folder + QStringLiteral("/clip.bin"));
        QVERIFY(clip.open(QIODevice::WriteOnly) && clip.resize(fileSize));
        clip.close();
        QVERIFY2(ProgramUser::startDemoUser(m_ann, m_stand, m_services.engineConfig(), QStringLiteral("ann@example.com"),
                                            QStringLiteral("ann-demo-password")),
                 qPrintable(m_ann ? m_ann->errorString() + QString::fromUtf8(m_ann->output().right(3000)) : QString()));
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

    void pausedRowShowsWhatWent()
    {
        const QString name = QStringLiteral("Clip");
        SendViewSteps send(*m_ann);
        QVERIFY2(send.open() && send.drop(m_folder) && send.chooseRecipient(QStringLiteral("Bob")) && send.giveTitle(name)
                     && send.send(),
                 qPrintable(send.errorString()));
        openList(*m_ann, QStringLiteral("outgoing"));
        DevToolsClient& page = m_ann->page();
        QVERIFY2(page.waitFor(annsUpload(name, QStringLiteral("t.status === 'running' && t.getSentBytes() > 4000000")), 120000),
                 "ann's upload did not run");
        const QString id = page.evaluate(annsUpload(name, QStringLiteral("t.id"))).toString();
        const QString row = QStringLiteral(".transfer-row[data-transfer-id='%1']").arg(id);
        QVERIFY(!m_ann->screenshot(QStringLiteral("running")).isEmpty());
        // What the row showed as the pause was asked for.
        const qint64 shown = page.evaluate(annsUpload(name, QStringLiteral("t.getSentBytes()"))).toLongLong();
        const int percent = page.evaluate(annsUpload(name, QStringLiteral("t.getUploadedPercent()"))).toInt();
        QVERIFY(page.click(row + QStringLiteral(" .transfer-btn.pause")));
        QVERIFY2(page.waitFor(annsUpload(name, QStringLiteral("t.status === 'paused'")), 60000), "ann's upload did not pause");
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector(\"%1\").getAttribute('data-status') === 'paused'").arg(row)));
        QVERIFY(!m_ann->screenshot(QStringLiteral("paused")).isEmpty());
        const QString amount =
            page.evaluate(QStringLiteral("document.querySelector(\"%1 .transfer-amount\").textContent.trim()").arg(row)).toString();
        const qint64 sent = page.evaluate(annsUpload(name, QStringLiteral("t.getSentBytes()"))).toLongLong();
        QVERIFY2(sent >= shown && page.evaluate(annsUpload(name, QStringLiteral("t.getUploadedPercent()"))).toInt() >= percent,
                 qPrintable(QStringLiteral("the paused row shows %1 (%2 bytes), %3 bytes went before the pause")
                                .arg(amount).arg(sent).arg(shown)));
        QVERIFY2(!amount.startsWith(QStringLiteral("0B")), qPrintable(amount));

        QVERIFY(page.click(row + QStringLiteral(" .transfer-btn.resume")));
        QVERIFY2(page.waitFor(annsUpload(name, QStringLiteral("t.status === 'complete' && t.getSentBytes() === %1").arg(fileSize)),
                              120000),
                 qPrintable(page.evaluate(annsUpload(name, QStringLiteral("t.status + ' ' + t.getSentBytes()"))).toString()));
        QVERIFY(!m_ann->screenshot(QStringLiteral("complete")).isEmpty());
    }
};

QTEST_MAIN(tst_BrowserPausedUpload)
#include "tst_BrowserPausedUpload.moc"
