#include "../../e2e/SentFolder.h"
#include "BrowserStand.h"
#include "DemoServices.h"
#include "PageExpressions.h"
#include "PrivateTrustStore.h"
#include "ProgramUser.h"
#include "SendViewSteps.h"
#include "TestProcess.h"
#include "ViewSteps.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
const int transferWaitMs = 120000;
} // namespace

// ann and bob, each with their own Halvoren against the demo's services, double-click the buttons
// that act as people do who double-click everything: with the mouse, two clicks 80 ms apart at one
// spot of the screen, the second landing on whatever the first put there. Each double-click does
// one thing, to the control that was under the pointer at the first click.
class tst_BrowserDoubleClicks : public QObject {
    Q_OBJECT
private:
    BrowserStand m_stand;
    DemoServices m_services;
    QTemporaryDir m_run;
    std::unique_ptr<ProgramUser> m_ann;
    std::unique_ptr<ProgramUser> m_bob;
    QString m_small; // a folder with one small file
    QString m_medium; // one file that bob's slowed download takes seconds over
    QString m_big; // one file that ann's slowed upload takes long over

    bool startUser(std::unique_ptr<ProgramUser>& user, const QString& login, const QString& password)
    {
        return ProgramUser::startDemoUser(user, m_stand, m_services.engineConfig(), login, password);
    }
    // An expression: the user's transfer of that kind ("Incoming", "Outgoing") and name matches
    // the condition over t.
    static QString has(const QString& kind, const QString& name, const QString& condition)
    {
        return inPage(QStringLiteral("i.get('TransfersRepository').get%1Sync().some(function (t) {"
                                     " return t.getName() === %2 && (%3); })")
                          .arg(kind, jsonText(name), condition));
    }
    // The id of the user's transfer of that kind and name.
    static QString idOf(ProgramUser& user, const QString& kind, const QString& name)
    {
        return user.page().evaluate(inPage(QStringLiteral(
            "String(i.get('TransfersRepository').get%1Sync().filter(function (t) { return t.getName() === %2; })[0].id)")
                                               .arg(kind, jsonText(name)))).toString();
    }
    static QString rowOf(const QString& id) { return QStringLiteral(".transfer-row[data-transfer-id='%1']").arg(id); }
    // ann's outgoing transfers as "id name", sorted.
    QStringList annsUploads()
    {
        QStringList uploads = m_ann->page().evaluate(inPage(QStringLiteral(
            "i.get('TransfersRepository').getOutgoingSync().map(function (t) { return t.id + ' ' + t.getName(); })"))).toStringList();
        uploads.sort();
        return uploads;
    }
    // ann drops the path on her send view, picks bob and gives the title.
    void annPrepares(const QString& path, const QString& title)
    {
        SendViewSteps send(*m_ann);
        QVERIFY2(send.open() && send.drop(path) && send.chooseRecipient(QStringLiteral("Bob")) && send.giveTitle(title),
                 qPrintable(send.errorString()));
    }
    void annSends(const QString& path, const QString& title)
    {
        annPrepares(path, title);
        SendViewSteps send(*m_ann);
        QVERIFY2(send.send(), qPrintable(send.errorString()));
    }
    // From now on the page keeps every click and dblclick the display's mouse makes, as
    // "type detail control" (the control by its classes), in window.hvClicks, and every status a
    // row shows, per transfer, in window.hvStatuses.
    static void watch(DevToolsClient& page)
    {
        page.evaluate(QStringLiteral(
            "(function () { window.hvClicks = []; window.hvStatuses = {};"
            " if (!window.hvClickWatch) { window.hvClickWatch = function (e) {"
            "  var c = e.target.closest ? e.target.closest('button, a, input') : null;"
            "  hvClicks.push(e.type + ' ' + e.detail + ' ' + (c ? c.className : e.target.tagName)); };"
            "  ['click', 'dblclick'].forEach(function (type) { window.addEventListener(type, function (e) { hvClickWatch(e); }, true); }); }"
            " var note = function () { Array.prototype.forEach.call(document.querySelectorAll('.transfer-row'), function (r) {"
            "  var id = r.getAttribute('data-transfer-id'), seen = hvStatuses[id] || (hvStatuses[id] = []);"
            "  if (seen[seen.length - 1] !== r.getAttribute('data-status')) seen.push(r.getAttribute('data-status')); }); };"
            " if (window.hvStatusWatch) window.hvStatusWatch.disconnect();"
            " window.hvStatusWatch = new MutationObserver(note);"
            " window.hvStatusWatch.observe(document.body, {subtree: true, childList: true, attributes: true, attributeFilter: ['data-status']});"
            " note(); return true; })()"));
    }
    static QString clicksSeen(DevToolsClient& page) { return page.evaluate(QStringLiteral("hvClicks.join(' | ')")).toString(); }
    // The statuses the transfer's row showed since watch(), in order.
    static QStringList statusesSeen(DevToolsClient& page, const QString& id)
    {
        return page.evaluate(QStringLiteral("hvStatuses[%1] || []").arg(jsonText(id))).toStringList();
    }
    // One of the user's settings, saved where the engine reads it.
    static bool setSetting(ProgramUser& user, const QString& name, bool on)
    {
        return user.page().evaluate(inPage(QStringLiteral(
            "new Promise(function (done) { var dao = i.get('SettingsDAO'); dao.fetchAll().then(function (s) {"
            " s.%1 = %2; return dao.update(s); }).then(function () { done(true); }, function () { done(false); }); })")
                                               .arg(name, on ? QStringLiteral("true") : QStringLiteral("false")))).toBool();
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
        // Uploads and downloads both slowed: each is still running when a double-click's second
        // click comes, however fast the machine.
        qputenv("HV_SERVICE_S3_PART_RATE", "8000000");
        qputenv("HV_SERVICE_S3_OBJECT_RATE", "2000000");
        QVERIFY2(m_services.start(m_run.filePath(QStringLiteral("demo"))), qPrintable(m_services.errorString()));
        QString error;
        QVERIFY2(PrivateTrustStore::trust({m_services.caPem()}, &error), qPrintable(error));
        m_small = m_run.filePath(QStringLiteral("send/Small"));
        QVERIFY(sentfolder::writePattern(m_small + QStringLiteral("/note.txt"), 4096, 3));
        m_medium = m_run.filePath(QStringLiteral("send/Medium"));
        QVERIFY(sentfolder::writePattern(m_medium + QStringLiteral("/clip.bin"), 16LL * 1024 * 1024, 4));
        // Sparse: nothing to write, and it reads fast.
        m_big = m_run.filePath(QStringLiteral("send/Big"));
        QVERIFY(QDir().mkpath(m_big));
        QFile big(m_big + QStringLiteral("/footage.bin"));
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(1024LL * 1024 * 1024));
        big.close();
        QVERIFY2(startUser(m_ann, QStringLiteral("ann@example.com"), QStringLiteral("ann-demo-password")),
                 qPrintable(m_ann ? m_ann->errorString() + QString::fromUtf8(m_ann->output().right(3000)) : QString()));
        QVERIFY2(startUser(m_bob, QStringLiteral("bob@example.com"), QStringLiteral("bob-demo-password")),
                 qPrintable(m_bob ? m_bob->errorString() + QString::fromUtf8(m_bob->output().right(3000)) : QString()));
        QVERIFY(setSetting(*m_bob, QStringLiteral("autoAcceptTransfers"), false));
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

    // bob accepts a transfer with a double-click on its ✓: the Pause that takes its place takes
    // no click, and the slowed download runs to its end.
    void aDoubleClickOnAcceptStartsTheDownloadOnce()
    {
        const QString name = QStringLiteral("Accepted once");
        annSends(m_medium, name);
        DevToolsClient& page = m_bob->page();
        QVERIFY2(page.waitFor(has(QStringLiteral("Incoming"), name, QStringLiteral("t.status === 'pending'")), 60000),
                 "bob was not offered the transfer");
        openList(*m_bob, QStringLiteral("incoming"));
        const QString id = idOf(*m_bob, QStringLiteral("Incoming"), name);
        const QString row = rowOf(id);
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector(\"%1 .transfer-btn.accept\")").arg(row)));
        QVERIFY(!m_bob->screenshot(QStringLiteral("pending")).isEmpty());
        watch(page);
        QVERIFY2(m_bob->mouseDoubleClick(row + QStringLiteral(" .transfer-btn.accept")), qPrintable(m_bob->errorString()));
        QVERIFY2(page.waitFor(has(QStringLiteral("Incoming"), name, QStringLiteral("t.status !== 'pending'")), 20000),
                 "bob's download was not accepted");
        // The second click would have paused it at once.
        QTest::qWait(2000);
        QVERIFY(!m_bob->screenshot(QStringLiteral("accept-double-clicked")).isEmpty());
        qInfo().noquote() << "clicks:" << clicksSeen(page);
        const auto neverPaused = [&] {
            const QStringList seen = statusesSeen(page, id);
            return !seen.contains(QStringLiteral("pausing")) && !seen.contains(QStringLiteral("paused"));
        };
        QVERIFY2(neverPaused(), qPrintable(statusesSeen(page, id).join(QLatin1Char(' '))));
        QVERIFY2(page.waitFor(has(QStringLiteral("Incoming"), name, QStringLiteral("t.status === 'complete'")), transferWaitMs),
                 "bob's download did not end");
        QVERIFY(!m_bob->screenshot(QStringLiteral("accepted-download-ended")).isEmpty());
        QVERIFY2(neverPaused(), qPrintable(statusesSeen(page, id).join(QLatin1Char(' '))));
        QCOMPARE(sentfolder::md5OfFile(m_bob->home() + QStringLiteral("/Downloads/Medium/clip.bin")),
                 sentfolder::md5OfFile(m_medium + QStringLiteral("/clip.bin")));
    }

    // ann has earlier transfers listed and chose not to be asked before a removal. A double-click
    // on Send sends once; the row that the outgoing list puts under the pointer stays.
    void aDoubleClickOnSendSendsOnceAndRemovesNothing()
    {
        for (int i = 1; i <= 3; ++i)
            annSends(m_small, QStringLiteral("Earlier %1").arg(i));
        if (QTest::currentTestFailed())
            return;
        QVERIFY(setSetting(*m_ann, QStringLiteral("hidePromptOnTransferRemoval"), true));
        QVERIFY(recordBoxes(*m_ann));
        const QStringList before = annsUploads();
        const int registered = m_services.transferRegistrations().size();
        const QString name = QStringLiteral("Sent once");
        annPrepares(m_small, name);
        DevToolsClient& page = m_ann->page();
        QVERIFY(!m_ann->screenshot(QStringLiteral("ready-to-send")).isEmpty());
        watch(page);
        QVERIFY2(m_ann->mouseDoubleClick(QStringLiteral(".sf-send")), qPrintable(m_ann->errorString()));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.transfers.list.outgoing"), 60000), qPrintable(m_ann->errorString()));
        QVERIFY(page.waitFor(has(QStringLiteral("Outgoing"), name, QStringLiteral("true")), 30000));
        // Long enough for a removal to have reached the list.
        QTest::qWait(3000);
        QVERIFY(!m_ann->screenshot(QStringLiteral("send-double-clicked")).isEmpty());
        qInfo().noquote() << "clicks:" << clicksSeen(page);
        const QStringList after = annsUploads();
        QStringList kept = after;
        for (const QString& upload : before)
            QVERIFY2(kept.removeOne(upload), qPrintable(QStringLiteral("removed: ") + upload));
        QCOMPARE(kept.size(), 1);
        QVERIFY2(kept.first().endsWith(QLatin1Char(' ') + name), qPrintable(kept.first()));
        QCOMPARE(page.evaluate(QStringLiteral("hvBoxes.join(' | ')")).toString(), QString());
        QCOMPARE(m_services.transferRegistrations().size(), registered + 1);
    }

    // A double-click on Pause of ann's running upload: the Resume that takes its place takes no
    // click, and the upload stays paused without registering anything again.
    void aDoubleClickOnPauseLeavesTheUploadPaused()
    {
        const QString name = QStringLiteral("Paused once");
        annSends(m_big, name);
        DevToolsClient& page = m_ann->page();
        QVERIFY2(page.waitFor(has(QStringLiteral("Outgoing"), name, QStringLiteral("t.status === 'running' && t.getSentBytes() > 0")),
                              60000),
                 "ann's upload did not run");
        const QString id = idOf(*m_ann, QStringLiteral("Outgoing"), name);
        const QString row = rowOf(id);
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector(\"%1 .transfer-btn.pause\")").arg(row)));
        QVERIFY(!m_ann->screenshot(QStringLiteral("running")).isEmpty());
        watch(page);
        const int registrations = m_services.storageCounts().value(QStringLiteral("registrations")).toInt();
        QVERIFY2(m_ann->mouseDoubleClick(row + QStringLiteral(" .transfer-btn.pause")), qPrintable(m_ann->errorString()));
        QVERIFY2(page.waitFor(has(QStringLiteral("Outgoing"), name, QStringLiteral("t.status === 'paused'")), 30000),
                 qPrintable(QStringLiteral("ann's upload did not pause: ") + statusesSeen(page, id).join(QLatin1Char(' '))));
        // The second click would have resumed it at once.
        QTest::qWait(3000);
        QVERIFY(!m_ann->screenshot(QStringLiteral("pause-double-clicked")).isEmpty());
        qInfo().noquote() << "clicks:" << clicksSeen(page);
        // (A pause that meets a newer version of the upload shows it running until it is tried again.)
        const QStringList seen = statusesSeen(page, id);
        const int paused = seen.indexOf(QStringLiteral("paused"));
        QVERIFY2(paused > 0 && seen.indexOf(QStringLiteral("running"), paused) < 0
                     && page.evaluate(has(QStringLiteral("Outgoing"), name, QStringLiteral("t.status === 'paused'"))).toBool(),
                 qPrintable(seen.join(QLatin1Char(' '))));
        QCOMPARE(m_services.storageCounts().value(QStringLiteral("registrations")).toInt(), registrations);
    }
};

QTEST_MAIN(tst_BrowserDoubleClicks)
#include "tst_BrowserDoubleClicks.moc"
