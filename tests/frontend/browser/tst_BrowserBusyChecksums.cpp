#include "BrowserStand.h"
#include "DemoServices.h"
#include "PageExpressions.h"
#include "PrivateTrustStore.h"
#include "ProgramUser.h"
#include "SendViewSteps.h"
#include "TestProcess.h"
#include "ViewSteps.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {
// Sparse: nothing is written, and each digest still takes minutes, read by a thread of its own.
const qint64 fileSize = 48LL << 30;
const QByteArray digestStarted = "Upload::computeChecksums start";
const QByteArray digestEnded = "Upload::computeChecksums end";
} // namespace

// ann sends as many large files as her program reads at once and pauses them: each send's digest
// holds a thread of the program's pool for minutes. She clicks Delete on a row: its question shows
// while every digest still reads, and the page gets an answer from the program while it stands.
class tst_BrowserBusyChecksums : public QObject {
    Q_OBJECT
private:
    BrowserStand m_stand;
    DemoServices m_services;
    QTemporaryDir m_run;
    std::unique_ptr<ProgramUser> m_ann;
    // The program's pool has a thread for each that the machine runs at once, two at least.
    const int m_sends = qMax(2, QThread::idealThreadCount());

    QString folderOf(int send) const { return m_run.filePath(QStringLiteral("send/Footage %1").arg(send)); }
    static QString nameOf(int send) { return QStringLiteral("Footage %1").arg(send); }
    // An expression over ann's outgoing transfer of that name as the page holds it (t).
    static QString annsUpload(const QString& name, const QString& expression)
    {
        return inPage(QStringLiteral("(function () { var t = i.get('TransfersRepository').getOutgoingSync().filter(function (t) {"
                                     " return t.getName() === %1; })[0]; return t ? (%2) : null; })()")
                          .arg(jsonText(name), expression));
    }
    QString rowOf(const QString& name)
    {
        const QString id = m_ann->page().evaluate(annsUpload(name, QStringLiteral("t.id"))).toString();
        return QStringLiteral(".transfer-row[data-transfer-id='%1']").arg(id);
    }
    // The program's windows that are shown on ann's display.
    QStringList shownWindows()
    {
        QProcess search;
        search.setProcessEnvironment(m_ann->display().environment(QProcessEnvironment::systemEnvironment()));
        search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                                 QString::number(m_ann->processId())});
        if (!search.waitForFinished(10000))
            return {};
        return QString::fromUtf8(search.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    bool pressKey(const QString& key)
    {
        QProcess press;
        press.setProcessEnvironment(m_ann->display().environment(QProcessEnvironment::systemEnvironment()));
        press.start(QStringLiteral("xdotool"), {QStringLiteral("key"), key});
        return press.waitForFinished(10000) && press.exitCode() == 0;
    }
    // Each send of ann, made through the send view and paused from its row once its digest reads.
    void sendAndPause(int send)
    {
        const QString name = nameOf(send);
        SendViewSteps steps(*m_ann);
        QVERIFY2(steps.open() && steps.drop(folderOf(send)) && steps.chooseRecipient(QStringLiteral("Bob"))
                     && steps.giveTitle(name) && steps.send(),
                 qPrintable(steps.errorString()));
        QVERIFY2(QTest::qWaitFor([&] { return m_ann->output().count(digestStarted) >= send; }, 120000),
                 qPrintable(QStringLiteral("the digest of send %1 did not start").arg(send)));
        openList(*m_ann, QStringLiteral("outgoing"));
        DevToolsClient& page = m_ann->page();
        QVERIFY2(page.waitFor(annsUpload(name, QStringLiteral("t.status === 'running' || t.status === 'queued'")), 120000),
                 qPrintable(name + QStringLiteral(" did not start")));
        const QString row = rowOf(name);
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector(\"%1 .transfer-btn.pause\")").arg(row), 30000));
        QVERIFY(page.click(row + QStringLiteral(" .transfer-btn.pause")));
        QVERIFY2(page.waitFor(annsUpload(name, QStringLiteral("t.status === 'paused'")), 60000),
                 qPrintable(name + QStringLiteral(" did not pause")));
    }

private slots:
    void initTestCase()
    {
        const QString missing = BrowserStand::missing();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));
        if (!TestProcess::exists(QStringLiteral("xdotool")))
            QSKIP("xdotool is not installed");
        QVERIFY(m_run.isValid());
        // Slow parts: until the pause little is stored.
        qputenv("HV_SERVICE_S3_PART_RATE", "1000000");
        QVERIFY2(m_services.start(m_run.filePath(QStringLiteral("demo"))), qPrintable(m_services.errorString()));
        QString error;
        QVERIFY2(PrivateTrustStore::trust({m_services.caPem()}, &error), qPrintable(error));
        for (int send = 1; send <= m_sends; ++send) {
            QVERIFY(QDir().mkpath(folderOf(send)));
            QFile file(folderOf(send) + QStringLiteral("/footage.bin"));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(fileSize));
        }
        QVERIFY2(ProgramUser::startDemoUser(m_ann, m_stand, m_services.engineConfig(), QStringLiteral("ann@example.com"),
                                            QStringLiteral("ann-demo-password")),
                 qPrintable(m_ann ? m_ann->errorString() + QString::fromUtf8(m_ann->output().right(3000)) : QString()));
        QVERIFY(recordBoxes(*m_ann));
    }

    void cleanupTestCase()
    {
        // Ends the program with digests still reading: its end must not wait for them.
        ProgramUser::quitAll({&m_ann});
        m_services.stop();
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            ProgramUser::showOutputs({m_ann.get()});
        m_services.failIfStandInEnded();
    }

    void questionShowsWhileEveryDigestReads()
    {
        for (int send = 1; send <= m_sends && !QTest::currentTestFailed(); ++send)
            sendAndPause(send);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(m_ann->output().count(digestStarted), m_sends);
        QVERIFY2(!m_ann->output().contains(digestEnded), "a digest ended before the pool was full: the files are too small");
        QVERIFY(!m_ann->screenshot(QStringLiteral("paused")).isEmpty());

        DevToolsClient& page = m_ann->page();
        const QStringList before = shownWindows();
        QVERIFY2(!before.isEmpty(), "the program's window is not found on the display");
        const int questions = page.evaluate(QStringLiteral("hvBoxes.length")).toInt();
        // The newest send: its row is at the top of the list.
        const QString name = nameOf(m_sends);
        const QString row = rowOf(name);
        QVERIFY(page.click(row + QStringLiteral(" .transfer-btn.delete")));
        // The page reads the settings from the program before it asks.
        QVERIFY2(page.waitFor(QStringLiteral("hvBoxes.length > %1").arg(questions), 60000), "Delete asked nothing, or the page did not answer");
        // The box is a window of its own once it is shown; a window's thread that waits for the
        // digests shows it only after one of them has ended.
        QStringList shown;
        for (QDeadlineTimer limit(600000); shown.size() <= before.size() && !limit.hasExpired(); QTest::qWait(250))
            shown = shownWindows();
        const bool boxShown = shown.size() > before.size();
        const bool digestsRead = !m_ann->output().contains(digestEnded);
        QVERIFY(!m_ann->displayScreenshot(QStringLiteral("question")).isEmpty());
        QVERIFY2(boxShown, "the question was never shown");
        QVERIFY2(digestsRead, "the question was shown only once a digest had ended");

        // The page is answered by the program while the box stands.
        const QString answer = page.evaluate(inPage(QStringLiteral(
            "new Promise(function (done) { i.get('$http').get('loggedInUser').then(function (r) {"
            " done(r.data.loggedInUser.email || 'answered'); }, function (r) { done('failed ' + r.status); }); })")),
                                             60000).toString();
        QVERIFY2(!answer.isEmpty() && !answer.startsWith(QStringLiteral("failed")), qPrintable(QStringLiteral("the page got: ") + answer));
        QCOMPARE(shownWindows().size(), shown.size());
        QVERIFY2(!m_ann->output().contains(digestEnded), "the page was answered only once a digest had ended");
        QVERIFY(!m_ann->screenshot(QStringLiteral("page-answers")).isEmpty());

        // Delete: the send goes, with its digest; the others still read.
        const int answered = m_ann->output().count("MessageBox result = 0");
        QVERIFY(pressKey(QStringLiteral("Return")));
        QVERIFY2(QTest::qWaitFor([&] { return m_ann->output().count("MessageBox result = 0") > answered; }, 30000),
                 "the question was not answered with Delete");
        QVERIFY2(page.waitFor(QStringLiteral("!(%1) && !document.querySelector(\"%2\")").arg(annsUpload(name, QStringLiteral("true")), row),
                              30000),
                 "the deleted send is still listed");
        QVERIFY(!m_ann->displayScreenshot(QStringLiteral("deleted")).isEmpty());
        QVERIFY(!m_ann->output().contains(digestEnded));
    }
};

QTEST_MAIN(tst_BrowserBusyChecksums)
#include "tst_BrowserBusyChecksums.moc"
