#include "BrowserStand.h"
#include "DemoServices.h"
#include "PageExpressions.h"
#include "PrivateTrustStore.h"
#include "ProcessBursts.h"
#include "ProgramUser.h"
#include "SendViewSteps.h"
#include "TestProcess.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
const qint64 fileSize = 1536LL * 1024 * 1024;
// How long a deleted row is watched for coming back.
const int watchMs = 10000;
} // namespace

// ann sends a large file to bob while the hosted service answers in bursts (stopped 0.7 s of
// every second, as over a congested link), and deletes the running upload from its row, answering
// the question just as a burst of answers begins: each time the row leaves within seconds and
// does not come back.
class tst_BrowserDeleteRunning : public QObject {
    Q_OBJECT
private:
    BrowserStand m_stand;
    DemoServices m_services;
    QTemporaryDir m_run;
    std::unique_ptr<ProgramUser> m_ann;
    std::unique_ptr<ProgramUser> m_bob;
    std::unique_ptr<ProcessBursts> m_bursts;
    QString m_folder;

    bool startUser(std::unique_ptr<ProgramUser>& user, const QString& login, const QString& password)
    {
        return ProgramUser::startDemoUser(user, m_stand, m_services.engineConfig(), login, password);
    }
    // An expression: ann's outgoing transfer of that name, as the page holds it, matches the
    // condition over t.
    static QString annHas(const QString& name, const QString& condition)
    {
        return inPage(QStringLiteral("i.get('TransfersRepository').getOutgoingSync().some(function (t) {"
                                     " return t.getName() === %1 && (%2); })")
                          .arg(jsonText(name), condition));
    }
    // An expression: a row of that name is drawn in ann's list.
    static QString rowShown(const QString& name)
    {
        return QStringLiteral("Array.prototype.some.call(document.querySelectorAll('.transfer-row .transfer-name'),"
                              " function (e) { return e.textContent.trim() === %1; })")
            .arg(jsonText(name));
    }
    // From now on the page counts the questions it asks the native side (window.hvBoxes).
    bool countQuestions()
    {
        return m_ann->page().evaluate(inPage(QStringLiteral(
            "(function (h, show) { if (window.hvBoxes) return true; window.hvBoxes = [];"
            " h.showMessageBox = function (image, text) { hvBoxes.push(text); return show.apply(h, arguments); };"
            " return true; })(i.get('HostEnv'), i.get('HostEnv').showMessageBox)"))).toBool();
    }
    // ann's outgoing transfers as the page holds them: number, name, status, percent sent.
    QString outgoingRows()
    {
        return m_ann->page().evaluate(inPage(QStringLiteral(
            "JSON.stringify(i.get('TransfersRepository').getOutgoingSync().map(function (t) {"
            " return [t.backendId, t.getName(), t.status, t.getUploadedPercent()]; }))"))).toString();
    }
    bool pressReturn()
    {
        QProcess key;
        key.setProcessEnvironment(m_ann->display().environment(QProcessEnvironment::systemEnvironment()));
        key.start(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
        return key.waitForFinished(10000) && key.exitCode() == 0;
    }

    // One send of the file, deleted from its row while it runs; the row must leave and stay gone.
    void deleteWhileRunning(const QString& name)
    {
        SendViewSteps send(*m_ann);
        QVERIFY2(send.open() && send.drop(m_folder) && send.chooseRecipient(QStringLiteral("Bob")) && send.giveTitle(name)
                     && send.send(),
                 qPrintable(send.errorString()));
        m_bursts->start();
        DevToolsClient& page = m_ann->page();
        // Deleted at about a third, when parts end in the bursts.
        QVERIFY2(page.waitFor(annHas(name, QStringLiteral("t.status === 'running' && t.getUploadedPercent() >= 30")), 120000),
                 "ann's upload did not run");
        const QString id = page.evaluate(inPage(QStringLiteral(
            "i.get('TransfersRepository').getOutgoingSync().filter(function (t) { return t.getName() === %1; })[0].id")
                                                    .arg(jsonText(name)))).toString();
        const QString row = QStringLiteral(".transfer-row[data-transfer-id='%1']").arg(id);
        QVERIFY2(page.waitFor(annHas(name, QStringLiteral("t.status === 'running'")), 5000), "ann's upload left running");
        QVERIFY(!m_ann->screenshot(QStringLiteral("running-") + id).isEmpty());

        const int questions = page.evaluate(QStringLiteral("hvBoxes.length")).toInt();
        const int answered = m_ann->output().count("MessageBox result = 0");
        QVERIFY(page.click(row + QStringLiteral(" .transfer-btn.delete")));
        QVERIFY2(page.waitFor(QStringLiteral("hvBoxes.length > %1").arg(questions), 10000), "Delete asked nothing");
        QTest::qWait(1000); // drawn
        QVERIFY(!m_ann->displayScreenshot(QStringLiteral("question-") + id).isEmpty());
        QVERIFY2(m_bursts->atNextBurst([this] { QVERIFY(pressReturn()); }), "the service did not answer in bursts");
        QVERIFY2(QTest::qWaitFor([&] { return m_ann->output().count("MessageBox result = 0") > answered; }, 10000),
                 "the question was not answered with Delete");

        // Gone within seconds, and watched while the parts in flight end and the service's
        // answers come in bursts.
        const QString listed = QStringLiteral("(%1) || (%2)").arg(annHas(name, QStringLiteral("true")), rowShown(name));
        const bool left = page.waitFor(QStringLiteral("!(%1)").arg(listed), 10000);
        bool back = false;
        for (QDeadlineTimer watch(watchMs); left && !back && !watch.hasExpired(); QTest::qWait(250))
            back = page.evaluate(listed).toBool();
        QVERIFY(!m_ann->screenshot((left && !back ? QStringLiteral("deleted-") : QStringLiteral("still-listed-")) + id).isEmpty());
        QVERIFY2(left, qPrintable(QStringLiteral("the deleted row did not leave: ") + outgoingRows()));
        QVERIFY2(!back, qPrintable(QStringLiteral("the deleted row came back: ") + outgoingRows()));
        m_bursts->stop();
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
        // Each part at 32 MB/s, six at a time: in bursts the upload runs for half a minute.
        qputenv("HV_SERVICE_S3_PART_RATE", "32000000");
        QVERIFY2(m_services.start(m_run.filePath(QStringLiteral("demo"))), qPrintable(m_services.errorString()));
        QVERIFY2(m_services.standInPid() > 0, "the stand-in's process is not known");
        m_bursts = std::make_unique<ProcessBursts>(m_services.standInPid());
        QString error;
        QVERIFY2(PrivateTrustStore::trust({m_services.caPem()}, &error), qPrintable(error));
        // Sparse: nothing to write, and it reads fast.
        m_folder = m_run.filePath(QStringLiteral("send/Footage"));
        QVERIFY(QDir().mkpath(m_folder));
        QFile large(m_folder + QStringLiteral("/footage.bin"));
        QVERIFY(large.open(QIODevice::WriteOnly) && large.resize(fileSize));
        large.close();
        QVERIFY2(startUser(m_ann, QStringLiteral("ann@example.com"), QStringLiteral("ann-demo-password")),
                 qPrintable(m_ann ? m_ann->errorString() + QString::fromUtf8(m_ann->output().right(3000)) : QString()));
        QVERIFY2(startUser(m_bob, QStringLiteral("bob@example.com"), QStringLiteral("bob-demo-password")),
                 qPrintable(m_bob ? m_bob->errorString() + QString::fromUtf8(m_bob->output().right(3000)) : QString()));
        QVERIFY(countQuestions());
    }

    void cleanupTestCase()
    {
        m_bursts.reset();
        ProgramUser::quitAll({&m_ann, &m_bob});
        m_services.stop();
    }

    void cleanup()
    {
        if (m_bursts)
            m_bursts->stop();
        if (QTest::currentTestFailed())
            ProgramUser::showOutputs({m_ann.get(), m_bob.get()});
        m_services.failIfStandInEnded();
    }

    void deletedRunningUploadStaysGone()
    {
        // A ghost row needs a push of the upload to come between the answer and the deletion:
        // one try in four or so showed it; four tries keep the test under two minutes.
        for (int round = 1; round <= 4 && !QTest::currentTestFailed(); ++round)
            deleteWhileRunning(QStringLiteral("Footage %1").arg(round));
    }
};

QTEST_MAIN(tst_BrowserDeleteRunning)
#include "tst_BrowserDeleteRunning.moc"
