#include "../../e2e/SentFolder.h"
#include "BrowserStand.h"
#include "DemoServices.h"
#include "NotificationServiceDouble.h"
#include "PrivateTrustStore.h"
#include "ProgramUser.h"
#include "ViewSteps.h"
#include "SendViewSteps.h"
#include "TestProcess.h"
#include "LongHistory.h"
#include "StoredDownloads.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {
const int transferWaitMs = 240000;

// An expression over the page's injector i.
// The page's transfers of a kind as [{id, name, status, remote}] (JSON text).
QString listOf(const QString& kind)
{
    return inPage(QStringLiteral("JSON.stringify(i.get('TransfersRepository').get%1Sync().map(function (t) {"
                                 " return {id: t.id, name: t.getName(), status: t.status, remote: t.getRemoteStatus(),"
                                 " local: t.getLocalPercent(), location: t.source.downloadLocation}; }))")
                      .arg(kind));
}
} // namespace

// Two people, each with their own Halvoren against the demo's services (scripts/run --services),
// send a folder as they would by hand: ann drops it on the send view, picks bob, gives a title and
// sends; bob sees the pending transfer counted, opens it and accepts; both lists complete and
// bob's download folder holds the files. Then pause and resume from ann's row, a cancel from bob,
// a restart of both programs, and a send into a folder of the K7 destination panel.
class tst_BrowserTransfers : public QObject {
    Q_OBJECT
private:
    BrowserStand m_stand;
    DemoServices m_services;
    QTemporaryDir m_run;
    std::unique_ptr<ProgramUser> m_ann;
    std::unique_ptr<ProgramUser> m_bob;
    QStringList m_sent;
    QString m_bigFolder;

    QVariantList list(ProgramUser& user, const QString& kind)
    {
        return QJsonDocument::fromJson(user.page().evaluate(listOf(kind)).toString().toUtf8()).toVariant().toList();
    }
    QVariantMap transferNamed(ProgramUser& user, const QString& kind, const QString& name)
    {
        for (const QVariant& entry : list(user, kind)) {
            if (entry.toMap().value("name").toString() == name)
                return entry.toMap();
        }
        return QVariantMap();
    }
    bool waitForTransfer(ProgramUser& user, const QString& kind, const QString& name, const QString& condition,
                         int timeoutMs = transferWaitMs)
    {
        return user.page().waitFor(
            inPage(QStringLiteral("i.get('TransfersRepository').get%1Sync().some(function (t) {"
                                  " return t.getName() === %2 && (%3); })")
                       .arg(kind, jsonText(name), condition)),
            timeoutMs);
    }
    // The user's program, signed in; downloads land in the user's own folder of the test.
    bool startUser(std::unique_ptr<ProgramUser>& user, const QString& login, const QString& password)
    {
        return ProgramUser::startDemoUser(user, m_stand, m_services.engineConfig(), login, password);
    }
    // ann's send view with the item dropped on her window.
    void dropOnSendView(const QString& path)
    {
        SendViewSteps send(*m_ann);
        QVERIFY2(send.open(), qPrintable(send.errorString()));
        const int emptyBefore = m_ann->output().count("Zero size");
        QVERIFY2(send.drop(path), qPrintable(send.errorString()));
        QVERIFY(!m_ann->screenshot(QStringLiteral("dropped")).isEmpty());
        // Empty files are left out, and an alert says which; ann closes it with Enter.
        if (m_ann->output().count("Zero size") > emptyBefore && TestProcess::exists(QStringLiteral("xdotool"))) {
            QTest::qWait(1000);
            QVERIFY(!m_ann->displayScreenshot(QStringLiteral("left-out-alert")).isEmpty());
            QProcess key;
            key.setProcessEnvironment(m_ann->display().environment(QProcessEnvironment::systemEnvironment()));
            key.start(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
            QVERIFY(key.waitForFinished(10000));
            QVERIFY2(m_ann->waitForOutput("MessageBox result = 0", 10000), "the alert of the files left out was not there to close");
        }
    }
    // Types into the recipient box and takes the first match.
    void chooseRecipient(const QString& typed)
    {
        SendViewSteps send(*m_ann);
        QVERIFY2(send.typeRecipient(typed) && send.takeFirstMatch(), qPrintable(send.errorString()));
        QVERIFY(!m_ann->screenshot(QStringLiteral("recipient-chosen")).isEmpty());
        QVERIFY2(send.recipientShown(typed), qPrintable(send.errorString()));
    }
    // ann drops a folder on her send view, picks bob and sends it under a title.
    void sendFolder(const QString& folder, const QString& title)
    {
        dropOnSendView(folder);
        chooseRecipient(QStringLiteral("Bob"));
        SendViewSteps send(*m_ann);
        QVERIFY2(send.giveTitle(title), qPrintable(send.errorString()));
        QVERIFY(!m_ann->screenshot(QStringLiteral("ready-to-send")).isEmpty());
        watchRows(m_ann->page());
        QVERIFY2(send.send(), qPrintable(send.errorString()));
    }
    // Keeps every state of the list rows that the page shows from now on (name, status text,
    // ring figure, upload arc), so that a fast transfer's running rows are seen however rarely
    // the test looks.
    static void watchRows(DevToolsClient& page)
    {
        page.evaluate(QStringLiteral(
            "(function () { window.hvRowsSeen = [];"
            " if (window.hvRowsWatch) window.hvRowsWatch.disconnect();"
            " window.hvRowsWatch = new MutationObserver(function () {"
            "  Array.prototype.forEach.call(document.querySelectorAll('.transfer-row'), function (row) {"
            "   var part = function (s) { var e = row.querySelector(s); return e ? e.textContent : null; };"
            "   var arc = row.querySelector('.ring-upload');"
            "   var seen = [part('.transfer-name'), part('.transfer-status'), part('.ring-local'), arc ? arc.getAttribute('d') : null];"
            "   var last = hvRowsSeen[hvRowsSeen.length - 1];"
            "   if ((!last || last.join('|') !== seen.join('|')) && hvRowsSeen.length < 20000) hvRowsSeen.push(seen); }); });"
            " window.hvRowsWatch.observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});"
            " return true; })()"));
    }
    // What the rows of that name showed while their status text said the transfer was running.
    static QVariantList runningRowsSeen(DevToolsClient& page, const QString& name, const QString& kind)
    {
        return page.evaluate(QStringLiteral("hvRowsSeen.filter(function (s) { return s[0] === %1 && s[1].indexOf('remaining for %2') >= 0; })")
                                 .arg(jsonText(name), kind)).toList();
    }

    // ann pauses her upload of that name from its row as soon as it runs, with one click (the
    // upload's version moves on with every part it finishes: the page's copy is often behind),
    // and bob's row shows the pause; the row's selector.
    QString annPausesAsSoonAsItRuns(const QString& name)
    {
        const QString row = QStringLiteral(".transfer-row[data-transfer-id='%1']");
        // Paused once its first bytes are out, when bob has been offered the upload.
        if (!waitForTransfer(*m_ann, QStringLiteral("Outgoing"), name,
                             QStringLiteral("t.status === 'running' && t.getSentBytes() > 0"), 60000)) {
            QTest::qFail("ann's upload never ran", __FILE__, __LINE__);
            return row;
        }
        const QString selector = row.arg(transferNamed(*m_ann, QStringLiteral("Outgoing"), name).value("id").toString());
        const bool paused =
            m_ann->page().waitFor(QStringLiteral("!!document.querySelector(\"%1 .transfer-btn.pause\")").arg(selector), 60000)
            && m_ann->page().click(selector + QStringLiteral(" .transfer-btn.pause"))
            && waitForTransfer(*m_ann, QStringLiteral("Outgoing"), name, QStringLiteral("t.status === 'paused'"), 60000);
        if (!paused)
            QTest::qFail("ann's upload did not pause", __FILE__, __LINE__);
        else if (!waitForTransfer(*m_bob, QStringLiteral("Incoming"), name, QStringLiteral("t.getRemoteStatus() === 'paused'"), 20000)) {
            showPushes();
            QTest::qFail("bob's row did not show the pause", __FILE__, __LINE__);
        }
        return selector;
    }

    // Every transfer push the page takes from now on, in short: when, key, name, status, version
    // and the other sides' statuses; shown with the engine's maps when a status does not arrive.
    static void logPushes(ProgramUser& user)
    {
        user.page().evaluate(inPage(QStringLiteral(
            "(window.hvPushLog = [], ['downloads', 'uploads'].forEach(function (kind) {"
            " i.get('HostEvtHandler').register(kind, function (e) { var d = e.data || {};"
            "  var others = kind === 'downloads' ? [(d.remoteInfo || {}).remoteStatus]"
            "   : Object.keys(d.recipients || {}).map(function (a) { return d.recipients[a].remoteStatus; });"
            "  hvPushLog.push([Date.now(), kind, e.args, d.name, d.status, (d._ || {}).version, others.join(',')].join(' ')); }); }),"
            " true)")));
    }
    void showPushes()
    {
        for (const auto& side : {qMakePair(m_ann.get(), QStringLiteral("uploads")), qMakePair(m_bob.get(), QStringLiteral("downloads"))}) {
            DevToolsClient& page = side.first->page();
            qWarning().noquote() << side.first->login() << "pushes:\n" << page.evaluate(QStringLiteral("hvPushLog.join('\\n')")).toString();
            qWarning().noquote() << side.first->login() << "engine:\n" << page.evaluate(inPage(QStringLiteral(
                "new Promise(function (done) { i.get('$http').get('%1').then(function (r) { done(JSON.stringify(r.data)); },"
                " function (e) { done('failed ' + e.status); }); })").arg(side.second))).toString();
        }
    }

    // bob opens the incoming transfer of that name from his list and presses one of its buttons.
    void bobPresses(const QString& name, const QString& button)
    {
        DevToolsClient& page = m_bob->page();
        openList(*m_bob, QStringLiteral("incoming"));
        // The offer may still be on its way when the sender's row completes.
        waitForTransfer(*m_bob, QStringLiteral("Incoming"), name, QStringLiteral("true"), 30000);
        const QVariantMap transfer = transferNamed(*m_bob, QStringLiteral("Incoming"), name);
        QVERIFY2(!transfer.isEmpty(), qPrintable(name));
        const QString row = QStringLiteral(".transfer-row[data-transfer-id='%1']").arg(transfer.value("id").toString());
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector(\"%1\")").arg(row)));
        QVERIFY(page.click(row + QStringLiteral(" .transfer-name")));
        QVERIFY(m_bob->waitForState(QStringLiteral("main.transfers.details")));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.details-header .transfer-btn.%1')").arg(button)));
        QVERIFY(!m_bob->screenshot(QStringLiteral("details-before-") + button).isEmpty());
        QVERIFY(page.click(QStringLiteral(".details-header .transfer-btn.%1").arg(button)));
    }

    // Transfers from contacts are accepted without asking by default (shown ticked at first):
    // bob ticks or unticks that in his system settings.
    void bobAcceptsAutomatically(bool on)
    {
        DevToolsClient& page = m_bob->page();
        QVERIFY(page.click(QStringLiteral(".hv-menu-settings a")));
        QVERIFY2(m_bob->waitForState(QStringLiteral("main.settings.tabs.system")), qPrintable(m_bob->errorString()));
        const QString box = QStringLiteral("document.querySelector('.hv-auto-accept')");
        const QString shown = box + QStringLiteral(".getAttribute('aria-checked') === '%1'");
        QVERIFY2(page.waitFor(box + QStringLiteral(" && ") + shown.arg(on ? QStringLiteral("false") : QStringLiteral("true"))),
                 "automatic acceptance is not shown as it was");
        QVERIFY(page.click(QStringLiteral(".hv-auto-accept")));
        QVERIFY(page.waitFor(shown.arg(on ? QStringLiteral("true") : QStringLiteral("false"))));
        // Saved where the engine reads it.
        const QString saved = inPage(QStringLiteral(
            "new Promise(function (done) { i.get('SettingsDAO').fetchAll().then(function (s) {"
            " done(s.autoAcceptTransfers === %1); }, function () { done(false); }); })").arg(on ? "true" : "false"));
        QTRY_VERIFY2_WITH_TIMEOUT(page.evaluate(saved).toBool(), "the setting was not saved", 20000);
        QVERIFY(!m_bob->screenshot(on ? QStringLiteral("automatic-accept") : QStringLiteral("no-automatic-accept")).isEmpty());
    }

    // ann's send of that name ends complete, bob accepts it and receives the file whole (under
    // that name in his downloads), and her row reads Delivered, never having read failed or
    // rejected since watchRows. The service holds the one transfer registered since before once,
    // with its file, after two registrations. shots: ann's ended row, bob's download, ann's
    // delivered row.
    void registeredTwiceAndDelivered(const QString& name, const QString& sentFile, const QString& received,
                                     const QVariantMap& before, const QStringList& shots)
    {
        const bool ended = waitForTransfer(*m_ann, QStringLiteral("Outgoing"), name,
                                           QStringLiteral("['complete', 'failed', 'canceled', 'rejected'].indexOf(t.status) >= 0"),
                                           120000);
        openList(*m_ann, QStringLiteral("outgoing"));
        QVERIFY(!m_ann->screenshot(shots.at(0)).isEmpty());
        const QVariantMap sent = transferNamed(*m_ann, QStringLiteral("Outgoing"), name);
        QVERIFY2(ended && sent.value("status").toString() == QStringLiteral("complete"),
                 qPrintable(QStringLiteral("ann's upload: ")
                            + m_ann->page().evaluate(QStringLiteral("document.querySelector('.transfers-list').innerText")).toString()));

        bobPresses(name, QStringLiteral("accept"));
        QVERIFY2(waitForTransfer(*m_bob, QStringLiteral("Incoming"), name,
                                 QStringLiteral("t.status === 'complete' && t.getRemoteStatus() === 'complete'")),
                 "bob's download did not complete");
        QVERIFY(!m_bob->screenshot(shots.at(1)).isEmpty());
        int offered = 0;
        for (const QVariant& entry : list(*m_bob, QStringLiteral("Incoming")))
            offered += entry.toMap().value("name").toString() == name ? 1 : 0;
        QCOMPARE(offered, 1);
        openList(*m_ann, QStringLiteral("outgoing"));
        const QString row = QStringLiteral(".transfer-row[data-transfer-id='%1']").arg(sent.value("id").toString());
        QVERIFY2(m_ann->page().waitFor(QStringLiteral("document.querySelector(\"%1 .transfer-status\").textContent === 'Delivered'").arg(row),
                                       60000),
                 qPrintable(m_ann->page().evaluate(QStringLiteral("document.querySelector(\"%1\").innerText").arg(row)).toString()));
        QVERIFY(!m_ann->screenshot(shots.at(2)).isEmpty());
        const QVariantList told = m_ann->page().evaluate(
            QStringLiteral("hvRowsSeen.filter(function (s) { return s[0] === %1 && /Failed|Rejected/.test(s[1]); })").arg(jsonText(name))).toList();
        QVERIFY2(told.isEmpty(), qPrintable(told.value(0).toStringList().join(QLatin1Char('|'))));
        // Each file sent (the one, or every one of the folder) is in bob's downloads, whole.
        const QString copy = m_bob->home() + QStringLiteral("/Downloads/") + received;
        QStringList sentFiles{sentFile};
        if (QFileInfo(sentFile).isDir()) {
            sentFiles.clear();
            QDirIterator walk(sentFile, QDir::Files, QDirIterator::Subdirectories);
            while (walk.hasNext())
                sentFiles << walk.next();
        }
        for (const QString& path : sentFiles) {
            const QString copied = sentFiles.size() == 1 && path == sentFile ? copy : copy + path.mid(sentFile.size());
            QVERIFY2(sentfolder::md5OfFile(copied) == sentfolder::md5OfFile(path), qPrintable(copied));
        }

        const QVariantMap after = m_services.transferRegistrations();
        QStringList added;
        for (auto it = after.cbegin(); it != after.cend(); ++it) {
            if (!before.contains(it.key()))
                added << it.key();
        }
        QCOMPARE(added.size(), 1);
        const QVariantMap held = after.value(added.first()).toMap();
        QCOMPARE(held.value("requests").toInt(), 2);
        QCOMPARE(held.value("files").toInt(), sentFiles.size());
    }

    // The messaging server is stopped; the user deletes the named row of her list (listTab:
    // "Outgoing" or "Incoming") and her program is killed; the server is killed and started again,
    // and so is her program, whose list no longer has the row. Returns once the other side's
    // program has found the server again by itself, in its own time.
    void deleteWhileTheServerIsStopped(std::unique_ptr<ProgramUser>& user, ProgramUser& other, const QString& listTab,
                                       const QString& name, const QString& shots)
    {
        const QString list = listTab.toLower();
        const qint64 prosody = m_services.prosodyPid();
        QVERIFY(prosody > 0);
        const QByteArray online("online signal: true");
        const int otherOnline = other.output().count(online);
        QVERIFY(::kill(static_cast<pid_t>(prosody), SIGSTOP) == 0);
        auto goOn = qScopeGuard([prosody] { ::kill(static_cast<pid_t>(prosody), SIGCONT); });
        openList(*user, list);
        const QString row = QStringLiteral(".transfer-row[data-transfer-id='%1']")
                                .arg(transferNamed(*user, listTab, name).value("id").toString());
        QVERIFY(user->page().waitFor(QStringLiteral("!!document.querySelector(\"%1 .transfer-btn.delete\")").arg(row)));
        QVERIFY(!user->screenshot(shots + QStringLiteral("before-the-delete")).isEmpty());
        QVERIFY(user->page().click(row + QStringLiteral(" .transfer-btn.delete")));
        QVERIFY2(user->page().waitFor(QStringLiteral("!document.querySelector(\"%1\")").arg(row), 20000),
                 "the deleted row did not go");
        QVERIFY(!user->screenshot(shots + QStringLiteral("deleted")).isEmpty());
        QVERIFY(::kill(static_cast<pid_t>(user->processId()), SIGKILL) == 0);
        QTRY_VERIFY_WITH_TIMEOUT(!user->isRunning(), 20000);
        QVERIFY(::kill(static_cast<pid_t>(prosody), SIGKILL) == 0);
        goOn.dismiss();
        QTest::qWait(1000);
        QVERIFY2(m_services.startProsodyAgain(), qPrintable(m_services.errorString()));
        QVERIFY2(startUser(user, QString(), QString()), qPrintable(user->errorString()));
        openList(*user, list);
        QVERIFY(user->page().waitFor(inPage(QStringLiteral("i.get('TransfersRepository').isRead()"))));
        QVERIFY(!user->screenshot(shots + QStringLiteral("started-again-without-the-row")).isEmpty());
        QVERIFY2(transferNamed(*user, listTab, name).isEmpty(), "the deleted transfer is back");
        QTRY_VERIFY2_WITH_TIMEOUT(other.output().count(online) > otherOnline,
                                  "the other side's program never came online again", 180000);
    }

private slots:
    void initTestCase()
    {
        const QString missing = BrowserStand::missing();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));
        QVERIFY(m_run.isValid());
        // Each part at 16 MB/s (six in flight): a 1 GB upload still runs when ann reaches for its
        // Pause button, however quiet and fast the machine.
        qputenv("HV_SERVICE_S3_PART_RATE", "16000000");
        QVERIFY2(m_services.start(m_run.filePath(QStringLiteral("demo"))), qPrintable(m_services.errorString()));
        QString error;
        QVERIFY2(PrivateTrustStore::trust({m_services.caPem()}, &error), qPrintable(error));
        m_sent = sentfolder::write(m_run.filePath(QStringLiteral("send")));
        QVERIFY(!m_sent.isEmpty());
        // Big enough to be caught running: the pause, resume and cancel steps.
        m_bigFolder = m_run.filePath(QStringLiteral("big/Big"));
        QVERIFY(sentfolder::writePattern(m_bigFolder + QStringLiteral("/large.bin"), 1024LL * 1024 * 1024, 9));
        QVERIFY2(startUser(m_ann, QStringLiteral("ann@example.com"), QStringLiteral("ann-demo-password")),
                 qPrintable(m_ann ? m_ann->errorString() + QString::fromUtf8(m_ann->output().right(3000)) : QString()));
        QVERIFY2(startUser(m_bob, QStringLiteral("bob@example.com"), QStringLiteral("bob-demo-password")),
                 qPrintable(m_bob ? m_bob->errorString() + QString::fromUtf8(m_bob->output().right(3000)) : QString()));
        bobAcceptsAutomatically(false);
        logPushes(*m_ann);
        logPushes(*m_bob);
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

    void annSendsAFolderThatBobAccepts()
    {
        // bob's window is in the tray: the offer comes to him as a balloon that names ann.
        NotificationServiceDouble balloons;
        balloons.capabilities = QStringList{QStringLiteral("body"), QStringLiteral("actions")};
        QVERIFY2(balloons.attach(m_bob->busAddress()), qPrintable(balloons.errorString()));
        QVERIFY(m_bob->page().evaluate(QStringLiteral("ui.minimizeActiveWindow(); true")).toBool());
        sendFolder(m_run.filePath(QStringLiteral("send/Set")), QStringLiteral("Demo set"));
        QTRY_VERIFY_WITH_TIMEOUT(!balloons.received.isEmpty(), 60000);
        QCOMPARE(balloons.received.first().summary, QStringLiteral("Ann Demo"));
        QCOMPARE(balloons.received.first().body, QStringLiteral("has sent you a new transfer \"Demo set\""));
        balloons.unregisterService();
        QVERIFY(m_bob->page().evaluate(QStringLiteral("ui.showMainWindow(); true")).toBool());
        // Her outgoing list shows it running, its ring moving: its figure and its upload arc take
        // more than one value while the row says it is running.
        DevToolsClient& ann = m_ann->page();
        QVERIFY2(ann.waitFor(QStringLiteral("hvRowsSeen.some(function (s) { return s[0] === 'Demo set' &&"
                                            " s[1].indexOf('remaining for upload') >= 0; })"), 60000),
                 "ann's row never showed the upload running");
        if (ann.evaluate(QStringLiteral("document.querySelector('.transfer-row .transfer-status').textContent")).toString().contains(
                QStringLiteral("remaining for upload")))
            QVERIFY(!m_ann->screenshot(QStringLiteral("outgoing-running")).isEmpty());
        QVERIFY2(waitForTransfer(*m_ann, QStringLiteral("Outgoing"), QStringLiteral("Demo set"), QStringLiteral("t.status === 'complete'")),
                 "ann's upload did not end");
        QSet<QString> figures, arcs;
        for (const QVariant& seen : runningRowsSeen(ann, QStringLiteral("Demo set"), QStringLiteral("upload"))) {
            figures << seen.toList().value(2).toString();
            arcs << seen.toList().value(3).toString();
        }
        QVERIFY2(figures.size() >= 2 && arcs.size() >= 2,
                 qPrintable(QStringLiteral("the ring did not move: figures %1, %2 arcs").arg(QStringList(figures.values()).join(' ')).arg(arcs.size())));

        // bob's sidebar counts one pending incoming transfer.
        QVERIFY2(waitForTransfer(*m_bob, QStringLiteral("Incoming"), QStringLiteral("Demo set"), QStringLiteral("t.status === 'pending'")),
                 "bob was not offered the folder");
        QVERIFY2(m_bob->page().waitFor(QStringLiteral("(function () { var b = document.querySelector('.hv-menu-transfers .hv-badge');"
                                                      " return b && b.offsetParent !== null && b.textContent.trim() === '1'; })()")),
                 "bob's transfers badge does not count one");
        QVERIFY(!m_bob->screenshot(QStringLiteral("pending-badge")).isEmpty());
        bobPresses(QStringLiteral("Demo set"), QStringLiteral("accept"));

        QVERIFY2(waitForTransfer(*m_bob, QStringLiteral("Incoming"), QStringLiteral("Demo set"),
                                 QStringLiteral("t.status === 'complete' && t.getRemoteStatus() === 'complete'")),
                 "bob's download did not complete");
        QVERIFY2(waitForTransfer(*m_ann, QStringLiteral("Outgoing"), QStringLiteral("Demo set"),
                                 QStringLiteral("t.status === 'complete' && t.getRemoteStatus() === 'complete'")),
                 "ann's list did not reach complete");
        QVERIFY(m_bob->page().waitFor(QStringLiteral("document.querySelector('.details-time').textContent === 'Received'")));
        QVERIFY(!m_bob->screenshot(QStringLiteral("received")).isEmpty());
        openList(*m_ann, QStringLiteral("outgoing"));
        QVERIFY(ann.waitFor(QStringLiteral("Array.prototype.some.call(document.querySelectorAll('.transfer-status'),"
                                           " function (e) { return e.textContent === 'Delivered'; })")));
        // The other side by the name ann knows him by.
        QCOMPARE(ann.evaluate(QStringLiteral("document.querySelector('.transfer-row .transfer-other-name').textContent")).toString(),
                 QStringLiteral("Bob Demo"));
        QVERIFY(!m_ann->screenshot(QStringLiteral("delivered")).isEmpty());

        // Every file the native side listed lands at its relative path, byte for byte. (The file
        // chooser and drops leave out empty files.)
        const QString downloads = m_bob->home() + QStringLiteral("/Downloads");
        for (int i = 0; i < sentfolder::files().size(); ++i) {
            const QString target = downloads + QLatin1Char('/') + sentfolder::files().at(i).relpath;
            if (sentfolder::files().at(i).size == 0) {
                QVERIFY2(!QFileInfo::exists(target), "an empty file was sent");
                continue;
            }
            QVERIFY2(QFileInfo(target).isFile(), qPrintable(target));
            QCOMPARE(sentfolder::md5OfFile(target), sentfolder::md5OfFile(m_sent.at(i)));
        }
    }

    // bob's program takes the upload on its own while ann's parts are on their way, as it does
    // for a contact by default: after ann's pause and resume both sides end whole, and ann's row
    // never tells of a failed download.
    void pauseAndResumeReachBob()
    {
        const QString big = QStringLiteral("Big one");
        bobAcceptsAutomatically(true);
        sendFolder(m_bigFolder, big);
        const QString row = annPausesAsSoonAsItRuns(big);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!m_ann->screenshot(QStringLiteral("paused")).isEmpty());
        openList(*m_bob, QStringLiteral("incoming"));
        QVERIFY(m_bob->page().waitFor(QStringLiteral("!!document.querySelector(\"%1\")").arg(row)));
        QVERIFY(!m_bob->screenshot(QStringLiteral("sender-paused")).isEmpty());
        QVERIFY(m_ann->page().click(row + QStringLiteral(" .transfer-btn.resume")));
        QVERIFY2(waitForTransfer(*m_bob, QStringLiteral("Incoming"), big,
                                 QStringLiteral("t.getRemoteStatus() === 'running' || t.getRemoteStatus() === 'complete'")),
                 "bob's row did not show the resume");
        QVERIFY(!m_bob->screenshot(QStringLiteral("sender-resumed")).isEmpty());
        // Uploads run one at a time: the next send waits for this one.
        QVERIFY2(waitForTransfer(*m_ann, QStringLiteral("Outgoing"), big, QStringLiteral("t.status === 'complete'")),
                 "ann's upload did not end after its resume");
        if (!waitForTransfer(*m_bob, QStringLiteral("Incoming"), big,
                             QStringLiteral("t.status === 'complete' && t.getRemoteStatus() === 'complete'"))) {
            showPushes();
            QFAIL("bob's download did not complete");
        }
        QVERIFY2(waitForTransfer(*m_ann, QStringLiteral("Outgoing"), big, QStringLiteral("t.getRemoteStatus() === 'complete'")),
                 "ann's row never showed bob's download complete");
        openList(*m_ann, QStringLiteral("outgoing"));
        QVERIFY(m_ann->page().waitFor(QStringLiteral("document.querySelector(\"%1 .transfer-status\").textContent === 'Delivered'").arg(row)));
        QVERIFY(!m_ann->screenshot(QStringLiteral("delivered-after-resume")).isEmpty());
        const QVariantList told = m_ann->page().evaluate(
            QStringLiteral("hvRowsSeen.filter(function (s) { return s[0] === %1 && /Failed|Rejected/.test(s[1]); })").arg(jsonText(big))).toList();
        QVERIFY2(told.isEmpty(), qPrintable(told.value(0).toStringList().join(QLatin1Char('|'))));
        const QString received = m_bob->home() + QStringLiteral("/Downloads/Big/large.bin");
        QCOMPARE(sentfolder::md5OfFile(received), sentfolder::md5OfFile(m_bigFolder + QStringLiteral("/large.bin")));
        // The next sends of the folder are bob's to accept, into a folder where nothing stands.
        QVERIFY(QDir(m_bob->home() + QStringLiteral("/Downloads/Big")).removeRecursively());
        bobAcceptsAutomatically(false);
    }

    // ann's upload is paused while bob accepts: his download cannot finish, however fast the
    // machine, and his Delete cancels a download under way.
    void bobsCancelReachesAnn()
    {
        const QString name = QStringLiteral("Cancel me");
        sendFolder(m_bigFolder, name);
        const QString row = annPausesAsSoonAsItRuns(name);
        if (QTest::currentTestFailed())
            return;
        bobPresses(name, QStringLiteral("accept"));
        QVERIFY(waitForTransfer(*m_bob, QStringLiteral("Incoming"), name, QStringLiteral("t.status === 'running'"), 120000));
        QVERIFY(!m_bob->screenshot(QStringLiteral("accepted")).isEmpty());
        // bob chose earlier not to be asked before a removal (the question is the native side's).
        QVERIFY(m_bob->page().evaluate(inPage(QStringLiteral(
            "new Promise(function (done) { var dao = i.get('SettingsDAO'); dao.fetchAll().then(function (s) {"
            " s.hidePromptOnTransferRemoval = true; return dao.update(s); }).then(function () { done(true); },"
            " function () { done(false); }); })"))).toBool());
        QVERIFY(m_bob->page().click(QStringLiteral(".details-header .transfer-btn.delete")));
        // The details view goes back to the list once the transfer is gone.
        QVERIFY2(m_bob->waitForState(QStringLiteral("main.transfers.list.incoming")), qPrintable(m_bob->errorString()));
        if (!waitForTransfer(*m_ann, QStringLiteral("Outgoing"), name, QStringLiteral("t.getRemoteStatus() === 'canceled'"), 60000)) {
            showPushes();
            QFAIL("ann's row did not show bob's cancel");
        }
        // ann's details of the upload say so on bob's line.
        QVERIFY(m_ann->page().click(row + QStringLiteral(" .transfer-name")));
        QVERIFY(m_ann->waitForState(QStringLiteral("main.transfers.details")));
        QVERIFY2(m_ann->page().waitFor(QStringLiteral(
                     "Array.prototype.some.call(document.querySelectorAll('.details-others td'), function (e) {"
                     " return e.textContent.trim() === 'Cancelled'; })")),
                 "ann's details do not show bob's cancel");
        QVERIFY(!m_ann->screenshot(QStringLiteral("bob-canceled")).isEmpty());
    }

    // The service takes the registration of ann's send, but its answer comes after her program's
    // limit: the program asks again, the service refuses as it holds the transfer already, and
    // the send goes on. Both rows complete, her row never reads failed, and the service holds the
    // transfer once.
    void aSendWhoseRegistrationIsAnsweredLateCompletes()
    {
        const QString limitVariable = QStringLiteral("HV_MT_ANSWER_LIMIT_MS");
        const int limitMs = 5000;
        QVERIFY(m_ann->quit());
        m_ann->setEnvironment(limitVariable, QString::number(limitMs));
        // Later starts have the usual limit again.
        const auto usualLimit = qScopeGuard([&] { m_ann->setEnvironment(limitVariable, QStringLiteral("0")); });
        QVERIFY2(startUser(m_ann, QString(), QString()), qPrintable(m_ann->errorString()));
        const QVariantMap before = m_services.transferRegistrations();
        QCOMPARE(m_services.answerLate("POST", QStringLiteral("/v2/transfers/"), limitMs + 3000), 204);

        const QString name = QStringLiteral("Late answer");
        dropOnSendView(m_sent.at(2));
        chooseRecipient(QStringLiteral("Bob"));
        SendViewSteps send(*m_ann);
        QVERIFY2(send.giveTitle(name), qPrintable(send.errorString()));
        watchRows(m_ann->page());
        QVERIFY2(send.send(), qPrintable(send.errorString()));
        QVERIFY(m_ann->page().waitFor(QStringLiteral("!!document.querySelector('.transfer-row')"), 60000));
        QVERIFY(!m_ann->screenshot(QStringLiteral("waiting-for-the-registration")).isEmpty());
        registeredTwiceAndDelivered(name, m_sent.at(2), QStringLiteral("c.txt"), before,
                                    {QStringLiteral("registered-after-the-late-answer"),
                                     QStringLiteral("late-answer-received"), QStringLiteral("late-answer-delivered")});
    }

    void aSendWhoseRegistrationIsOutWhenTheProgramEndsCompletes_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::addColumn<int>("fileCount");
        QTest::newRow("ended, one file") << false << 1;
        QTest::newRow("killed, one file") << true << 1;
        QTest::newRow("killed, a folder of 250 files") << true << 250;
    }

    // ann's program is ended a few seconds after her send, while the service has taken its
    // registration and not answered yet, and she starts it again: ended as a log-out does
    // (SIGTERM), or killed as a crash or a power cut does (SIGKILL: nothing more is written). The
    // service refuses the repeated registration as it holds the transfer, and the send goes on:
    // her row completes without ever reading failed, bob is offered it and receives it, and her
    // row reads Delivered.
    void aSendWhoseRegistrationIsOutWhenTheProgramEndsCompletes()
    {
        QFETCH(bool, killed);
        QFETCH(int, fileCount);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("[^a-z0-9]+"), "-");
        // Named apart: bob's downloads hold what the other rows sent.
        QString received = QStringLiteral("at-the-restart-%1.txt").arg(tag);
        QString sent = m_run.filePath(QStringLiteral("restart/%1/%2").arg(tag, received));
        if (fileCount == 1) {
            QVERIFY(sentfolder::writePattern(sent, 200000, 11));
        } else {
            // Short names: the offer of all of them goes in one message.
            received = QStringLiteral("Takes%1").arg(fileCount);
            sent = m_run.filePath(QStringLiteral("restart/%1/%2").arg(tag, received));
            for (int i = 0; i < fileCount; ++i)
                QVERIFY(sentfolder::writePattern(
                    QStringLiteral("%1/take%2/f%3.bin").arg(sent).arg(i % 3).arg(i, 3, 10, QLatin1Char('0')), 1000 + i, char(i)));
        }
        const QVariantMap before = m_services.transferRegistrations();
        QCOMPARE(m_services.answerLate("POST", QStringLiteral("/v2/transfers/"), 40000), 204);

        const QString name = QStringLiteral("Out at the restart, ") + tag;
        dropOnSendView(sent);
        chooseRecipient(QStringLiteral("Bob"));
        SendViewSteps send(*m_ann);
        QVERIFY2(send.giveTitle(name), qPrintable(send.errorString()));
        QVERIFY2(send.send(), qPrintable(send.errorString()));
        QVERIFY(m_ann->page().waitFor(QStringLiteral("!!document.querySelector('.transfer-row')"), 60000));
        // The service has taken the registration; its answer is 40 s away.
        QTRY_VERIFY_WITH_TIMEOUT(m_services.transferRegistrations().size() == before.size() + 1, 30000);
        QTest::qWait(3000);
        QVERIFY(!m_ann->screenshot(tag + QStringLiteral("-registration-out")).isEmpty());
        if (killed) {
            QVERIFY(::kill(static_cast<pid_t>(m_ann->processId()), SIGKILL) == 0);
            QTRY_VERIFY_WITH_TIMEOUT(!m_ann->isRunning(), 20000);
        } else {
            QVERIFY2(m_ann->quit(), qPrintable(m_ann->errorString()));
        }
        QVERIFY2(startUser(m_ann, QString(), QString()), qPrintable(m_ann->errorString()));
        watchRows(m_ann->page());
        openList(*m_ann, QStringLiteral("outgoing"));
        QVERIFY(!m_ann->screenshot(tag + QStringLiteral("-started-again")).isEmpty());
        registeredTwiceAndDelivered(name, sent, received, before,
                                    {tag + QStringLiteral("-after-the-restart"), tag + QStringLiteral("-received-after-the-restart"),
                                     tag + QStringLiteral("-delivered-after-the-restart")});
    }

    // bob takes sends at once. The messaging server hangs (SIGSTOP) while ann sends a small
    // file: her program writes the offer into the link, and the server then crashes (SIGKILL:
    // what it had not read is lost) and is started again as scripts/run starts it. Both programs
    // come back by themselves; bob receives the send once, whole, and ann's row reads Delivered.
    void anOfferWrittenIntoALinkThatDiesReachesBob()
    {
        bobAcceptsAutomatically(true);
        const auto askAgain = qScopeGuard([this] { bobAcceptsAutomatically(false); });
        const QString name = QStringLiteral("Through a crash");
        const QString sent = m_run.filePath(QStringLiteral("crash/through-a-crash.bin"));
        QVERIFY(sentfolder::writePattern(sent, 300000, 13));
        dropOnSendView(sent);
        chooseRecipient(QStringLiteral("Bob"));
        SendViewSteps send(*m_ann);
        QVERIFY2(send.giveTitle(name), qPrintable(send.errorString()));
        watchRows(m_ann->page());
        const qint64 prosody = m_services.prosodyPid();
        QVERIFY(prosody > 0);
        const int offersWritten = m_ann->output().count("downloadRequest: sent to");
        QVERIFY(::kill(static_cast<pid_t>(prosody), SIGSTOP) == 0);
        auto goOn = qScopeGuard([prosody] { ::kill(static_cast<pid_t>(prosody), SIGCONT); });
        QVERIFY2(send.send(), qPrintable(send.errorString()));
        QVERIFY2(waitForTransfer(*m_ann, QStringLiteral("Outgoing"), name, QStringLiteral("t.status === 'complete'"), 60000),
                 "ann's upload did not complete while the messaging server hung");
        // Her program wrote the offer into the link; the server never read it.
        QTRY_VERIFY_WITH_TIMEOUT(m_ann->output().count("downloadRequest: sent to") > offersWritten, 20000);
        openList(*m_ann, QStringLiteral("outgoing"));
        QVERIFY(!m_ann->screenshot(QStringLiteral("written-while-the-server-hangs")).isEmpty());
        QVERIFY(::kill(static_cast<pid_t>(prosody), SIGKILL) == 0);
        goOn.dismiss();
        QTest::qWait(1000);
        QVERIFY2(m_services.startProsodyAgain(), qPrintable(m_services.errorString()));

        QVERIFY2(waitForTransfer(*m_bob, QStringLiteral("Incoming"), name, QStringLiteral("t.status === 'complete'"), 180000),
                 "bob never received the send");
        int listed = 0;
        for (const QVariant& entry : list(*m_bob, QStringLiteral("Incoming")))
            listed += entry.toMap().value("name").toString() == name ? 1 : 0;
        QCOMPARE(listed, 1);
        QCOMPARE(sentfolder::md5OfFile(m_bob->home() + QStringLiteral("/Downloads/through-a-crash.bin")),
                 sentfolder::md5OfFile(sent));
        openList(*m_bob, QStringLiteral("incoming"));
        QVERIFY(!m_bob->screenshot(QStringLiteral("received-after-the-crash")).isEmpty());
        const QString row = QStringLiteral(".transfer-row[data-transfer-id='%1']")
                                .arg(transferNamed(*m_ann, QStringLiteral("Outgoing"), name).value("id").toString());
        openList(*m_ann, QStringLiteral("outgoing"));
        QVERIFY2(m_ann->page().waitFor(QStringLiteral("document.querySelector(\"%1 .transfer-status\").textContent === 'Delivered'").arg(row),
                                       60000),
                 qPrintable(m_ann->page().evaluate(QStringLiteral("document.querySelector(\"%1\").innerText").arg(row)).toString()));
        QVERIFY(!m_ann->screenshot(QStringLiteral("delivered-after-the-crash")).isEmpty());
    }

    // The service takes the registration of ann's send and answers 40 s late; 3 s in she cancels
    // the send from its row. bob is never offered it and no mail is asked for, neither then nor
    // after her program is killed and started again.
    void aSendCancelledWhileItsRegistrationIsLateIsNeverOffered()
    {
        const QString name = QStringLiteral("Cancelled early");
        const QString sent = m_run.filePath(QStringLiteral("cancelled/cancelled-early.bin"));
        QVERIFY(sentfolder::writePattern(sent, 200000, 17));
        const QVariantMap before = m_services.transferRegistrations();
        const int mailsBefore = m_services.newTransferMails();
        QVERIFY(mailsBefore >= 0);
        QCOMPARE(m_services.answerLate("POST", QStringLiteral("/v2/transfers/"), 40000), 204);
        // ann chose earlier not to be asked before a removal (the question is the native side's).
        QVERIFY(m_ann->page().evaluate(inPage(QStringLiteral(
            "new Promise(function (done) { var dao = i.get('SettingsDAO'); dao.fetchAll().then(function (s) {"
            " s.hidePromptOnTransferRemoval = true; return dao.update(s); }).then(function () { done(true); },"
            " function () { done(false); }); })"))).toBool());
        dropOnSendView(sent);
        chooseRecipient(QStringLiteral("Bob"));
        SendViewSteps send(*m_ann);
        QVERIFY2(send.giveTitle(name), qPrintable(send.errorString()));
        QVERIFY2(send.send(), qPrintable(send.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(m_services.transferRegistrations().size() == before.size() + 1, 30000);
        QTest::qWait(3000);
        openList(*m_ann, QStringLiteral("outgoing"));
        const QString row = QStringLiteral(".transfer-row[data-transfer-id='%1']")
                                .arg(transferNamed(*m_ann, QStringLiteral("Outgoing"), name).value("id").toString());
        QVERIFY(m_ann->page().waitFor(QStringLiteral("!!document.querySelector(\"%1 .transfer-btn.delete\")").arg(row)));
        QVERIFY(!m_ann->screenshot(QStringLiteral("registration-out")).isEmpty());
        QVERIFY(m_ann->page().click(row + QStringLiteral(" .transfer-btn.delete")));
        QVERIFY2(m_ann->page().waitFor(QStringLiteral("!document.querySelector(\"%1\")").arg(row), 20000),
                 "ann's row did not go");
        QVERIFY(!m_ann->screenshot(QStringLiteral("cancelled")).isEmpty());
        QTest::qWait(3000);
        QVERIFY(::kill(static_cast<pid_t>(m_ann->processId()), SIGKILL) == 0);
        QTRY_VERIFY_WITH_TIMEOUT(!m_ann->isRunning(), 20000);
        QVERIFY2(startUser(m_ann, QString(), QString()), qPrintable(m_ann->errorString()));
        openList(*m_ann, QStringLiteral("outgoing"));
        QVERIFY(!m_ann->screenshot(QStringLiteral("started-again")).isEmpty());
        // Time for an offer, had one gone out at the start.
        QTest::qWait(8000);
        openList(*m_bob, QStringLiteral("incoming"));
        QVERIFY(!m_bob->screenshot(QStringLiteral("nothing-offered")).isEmpty());
        QVERIFY2(transferNamed(*m_bob, QStringLiteral("Incoming"), name).isEmpty(), "bob was offered the cancelled send");
        QCOMPARE(m_services.newTransferMails(), mailsBefore);
        QVERIFY(!m_ann->output().contains("notifyOfUpload invoked for recipient"));
    }

    void restartedProgramsShowTheSameHistory()
    {
        const QVariantList annBefore = list(*m_ann, QStringLiteral("Outgoing"));
        const QVariantList bobBefore = list(*m_bob, QStringLiteral("Incoming"));
        QVERIFY(!annBefore.isEmpty());
        QVERIFY(m_ann->quit());
        QVERIFY(m_bob->quit());
        QVERIFY2(startUser(m_ann, QString(), QString()), qPrintable(m_ann->errorString()));
        QVERIFY2(startUser(m_bob, QString(), QString()), qPrintable(m_bob->errorString()));
        const auto ids = [](const QVariantList& transfers) {
            QStringList result;
            for (const QVariant& t : transfers)
                result << QStringList{t.toMap().value("id").toString(), t.toMap().value("name").toString(),
                                      t.toMap().value("status").toString()}.join(QLatin1Char(' '));
            result.sort();
            return result;
        };
        openList(*m_ann, QStringLiteral("outgoing"));
        openList(*m_bob, QStringLiteral("incoming"));
        QVERIFY(m_ann->page().waitFor(inPage(QStringLiteral("i.get('TransfersRepository').isRead()"))));
        QVERIFY(m_bob->page().waitFor(inPage(QStringLiteral("i.get('TransfersRepository').isRead()"))));
        QVERIFY(!m_bob->screenshot(QStringLiteral("history-after-restart")).isEmpty());
        QVERIFY(!m_ann->screenshot(QStringLiteral("history-after-restart")).isEmpty());
        QCOMPARE(ids(list(*m_ann, QStringLiteral("Outgoing"))), ids(annBefore));
        QCOMPARE(ids(list(*m_bob, QStringLiteral("Incoming"))), ids(bobBefore));
        // Each list shows a row per transfer, as far as the rows it builds at a time (six) go.
        const int built = 6;
        const QString rows = QStringLiteral("document.querySelectorAll('.transfer-row').length");
        QVERIFY2(m_ann->page().waitFor(rows + QStringLiteral(" === %1").arg(qMin(built, annBefore.size()))),
                 qPrintable(m_ann->page().evaluate(rows).toString()));
        QVERIFY2(m_bob->page().waitFor(rows + QStringLiteral(" === %1").arg(qMin(built, bobBefore.size()))),
                 qPrintable(m_bob->page().evaluate(rows).toString()));
    }

    // bob's program ended while two of his downloads had every byte and waited for ann's
    // checksums (his history as that leaves it), and a file of one has changed since: his
    // rows say that they wait while ann is away, and with ann back each is checked against her
    // checksums: the untouched one reads Received, the changed one never does.
    void downloadsWaitingForTheSendersChecksumsReadReceivedOnlyAfterTheirCheck()
    {
        const QString whole = QStringLiteral("Demo set");
        // The two are the oldest of bob's downloads: the pictures show the end of his list.
        const auto showOldest = [this]() {
            m_bob->page().evaluate(QStringLiteral(
                "(function (rows) { rows[rows.length - 1].scrollIntoView(false); return true; })"
                "(document.querySelectorAll('.transfer-row'))"));
            QTest::qWait(300);
        };
        const QString changed = QStringLiteral("Big one");
        QVERIFY(m_ann->quit());
        QVERIFY(m_bob->quit());
        const QString history = LongHistory::historyFile(m_bob->home());
        QVERIFY(!history.isEmpty());
        QString changedFile;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bob-waiting"));
            db.setDatabaseName(history);
            QVERIFY(db.open());
            const auto closeDb = qScopeGuard([&db] {
                db.close();
                db = QSqlDatabase();
                QSqlDatabase::removeDatabase(QStringLiteral("bob-waiting"));
            });
            for (const QString& name : {whole, changed}) {
                const int id = storeddownloads::awaitSendersDigests(db, name);
                QVERIFY2(id >= 0, qPrintable(name));
                if (name == changed) {
                    QSqlQuery path(db);
                    path.prepare(QStringLiteral("SELECT fileName FROM transferfile WHERE totalBytes > 0 AND id IN "
                                                "(SELECT file_id FROM fileindownload WHERE transfer_id = ?)"));
                    path.addBindValue(id);
                    QVERIFY(path.exec() && path.next());
                    changedFile = path.value(0).toString();
                }
            }
        }
        // The received copy, which the pause step cleared away, as it arrived, then one byte in
        // its middle changed.
        QVERIFY(QDir().mkpath(QFileInfo(changedFile).path()));
        QFile::remove(changedFile);
        QVERIFY(QFile::copy(m_bigFolder + QStringLiteral("/large.bin"), changedFile));
        QFile file(changedFile);
        QVERIFY2(file.open(QIODevice::ReadWrite), qPrintable(changedFile));
        QVERIFY(file.seek(file.size() / 2));
        char byte = 0;
        QVERIFY(file.getChar(&byte) && file.seek(file.size() / 2) && file.putChar(char(byte ^ 0x5a)));
        file.close();

        QVERIFY2(startUser(m_bob, QString(), QString()), qPrintable(m_bob->errorString()));
        logPushes(*m_bob);
        openList(*m_bob, QStringLiteral("incoming"));
        watchRows(m_bob->page());
        // One waits at a time, the other queued behind it or aside: each says it waits while it runs.
        const QString waiting = QStringLiteral("Waiting for the sender's checksums");
        QVERIFY2(m_bob->page().waitFor(QStringLiteral("Array.prototype.some.call(document.querySelectorAll('.transfer-status'),"
                                                      " function (e) { return e.textContent === %1; })").arg(jsonText(waiting)), 30000),
                 "no row of bob's says that it waits for the sender's checksums");
        showOldest();
        QVERIFY(!m_bob->screenshot(QStringLiteral("waiting-for-the-senders-checksums")).isEmpty());
        const QString amount = m_bob->page().evaluate(QStringLiteral(
            "Array.prototype.filter.call(document.querySelectorAll('.transfer-row'), function (r) {"
            " return r.querySelector('.transfer-status').textContent === %1; })[0].querySelector('.transfer-amount').textContent")
            .arg(jsonText(waiting))).toString();
        QVERIFY2(!amount.contains(QStringLiteral("B/s")), qPrintable(amount));
        // Nothing is received while ann is away.
        QTest::qWait(3000);
        for (const QString& name : {whole, changed}) {
            const QString status = transferNamed(*m_bob, QStringLiteral("Incoming"), name).value("status").toString();
            QVERIFY2(status == QLatin1String("running") || status == QLatin1String("queued"), qPrintable(name + ": " + status));
        }

        QVERIFY2(startUser(m_ann, QString(), QString()), qPrintable(m_ann->errorString()));
        // The gigabyte takes a moment to check: its row says so meanwhile.
        if (m_bob->page().waitFor(QStringLiteral("Array.prototype.some.call(document.querySelectorAll('.transfer-status'),"
                                                 " function (e) { return e.textContent === 'Checking the received files'; })"), 20000)) {
            showOldest();
            QVERIFY(!m_bob->screenshot(QStringLiteral("checking-the-received-files")).isEmpty());
        }
        QVERIFY2(waitForTransfer(*m_bob, QStringLiteral("Incoming"), whole,
                                 QStringLiteral("t.status === 'complete' && t.getRemoteStatus() === 'complete'")),
                 "bob's untouched download did not read received after ann's checksums");
        QVERIFY2(waitForTransfer(*m_bob, QStringLiteral("Incoming"), changed, QStringLiteral("t.status === 'failed'")),
                 "bob's changed download did not fail its check");
        QCOMPARE(transferNamed(*m_bob, QStringLiteral("Incoming"), changed).value("status").toString(), QStringLiteral("failed"));
        QVERIFY(m_bob->page().waitFor(QStringLiteral("Array.prototype.some.call(document.querySelectorAll('.transfer-reason'),"
                                                     " function (e) { return e.textContent === 'checksum failed'; })")));
        showOldest();
        QVERIFY(!m_bob->screenshot(QStringLiteral("checked-against-the-senders-checksums")).isEmpty());
        // No row read received before its check.
        const QVariantList received = m_bob->page().evaluate(QStringLiteral(
            "hvRowsSeen.filter(function (s) { return s[0] === %1 && s[1] === 'Received'; })").arg(jsonText(changed))).toList();
        QCOMPARE(received.size(), 0);
    }

    void destinationPanelBrowsesTheTreeAndSendsIntoAFolder()
    {
        dropOnSendView(m_sent.at(2));
        chooseRecipient(QStringLiteral("Projects"));
        DevToolsClient& page = m_ann->page();
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelectorAll('.sf-destination-panel .panel-item').length === 15")),
                 "the panel did not list the first page of projects");
        // The second page comes by scrolling.
        page.evaluate(QStringLiteral("(function (s) { s.scrollTop = s.scrollHeight; return true; })(document.querySelector('.panel-scroll'))"));
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelectorAll('.sf-destination-panel .panel-item').length === 18")),
                 "the panel did not load the second page");
        QVERIFY(!m_ann->screenshot(QStringLiteral("k7-projects")).isEmpty());
        QVERIFY(page.click(QStringLiteral(".panel-item[data-item-id='p-harbour'] .panel-item-name")));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector(\".panel-item[data-item-id='f-rushes']\")")));
        QVERIFY(page.click(QStringLiteral(".panel-item[data-item-id='f-rushes'] .panel-item-name")));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector(\".panel-item[data-item-id='f-day1']\")")));
        QVERIFY(!m_ann->screenshot(QStringLiteral("k7-folders")).isEmpty());
        QVERIFY(page.click(QStringLiteral(".panel-item[data-item-id='f-day1'] .panel-item-name")));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.select-current')")));
        QVERIFY(page.click(QStringLiteral(".select-current")));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.sf-folder') && "
                                            "document.querySelector('.sf-folder').textContent.indexOf('Day 1') >= 0")));
        QVERIFY(!m_ann->screenshot(QStringLiteral("k7-destination-fields")).isEmpty());
        SendViewSteps send(*m_ann);
        QVERIFY2(send.send(), qPrintable(send.errorString()));
        // Without a title (a K7 send has none) the transfer is named after its item.
        QVERIFY2(waitForTransfer(*m_ann, QStringLiteral("Outgoing"), QStringLiteral("c.txt"), QStringLiteral("t.isK7()"), 60000),
                 "no K7 upload in ann's list");
        QVERIFY(!m_ann->screenshot(QStringLiteral("k7-sent")).isEmpty());
    }

    // Storage tears down every part connection of ann's upload at once, as a network fault does:
    // the upload sends its parts again and completes; her row never reads failed.
    void uploadOutlastsAResetOfItsStorageConnections()
    {
        // Twelve: six parts in flight, each sent again once by the network layer itself.
        QCOMPARE(m_services.armStorageFault("{\"kind\": \"reset\", \"count\": 12}"), 204);
        sendFolder(m_bigFolder, QStringLiteral("Reset parts"));
        QVERIFY2(waitForTransfer(*m_ann, QStringLiteral("Outgoing"), QStringLiteral("Reset parts"),
                                 QStringLiteral("t.status === 'complete' || t.status === 'failed'")),
                 "ann's upload did not end");
        openList(*m_ann, QStringLiteral("outgoing"));
        QVERIFY(!m_ann->screenshot(QStringLiteral("reset-parts-sent")).isEmpty());
        const QVariantMap sent = transferNamed(*m_ann, QStringLiteral("Outgoing"), QStringLiteral("Reset parts"));
        QCOMPARE(sent.value("status").toString(), QStringLiteral("complete"));
    }

    // ann's send runs slowly and bob's download of it runs. The messaging server is stopped
    // (SIGSTOP), ann deletes her row, and her program is killed; the server is killed and
    // started again, and so is ann's program. Her row stays gone, and bob's row ends within a
    // minute of both being online. Last: storage stays slow from here on.
    void aSendDeletedWhileTheServerIsStoppedEndsForBob()
    {
        bobAcceptsAutomatically(true);
        const auto askAgain = qScopeGuard([this] { bobAcceptsAutomatically(false); });
        QCOMPARE(m_services.armStorageFault("{\"kind\": \"slow\", \"value\": 400000, \"count\": -1}"), 204);
        const QString name = QStringLiteral("Deleted while away");
        const QString sent = m_run.filePath(QStringLiteral("deleted/deleted-while-away.bin"));
        QVERIFY(sentfolder::writePattern(sent, 40LL * 1024 * 1024, 21));
        QVERIFY(m_ann->page().evaluate(inPage(QStringLiteral(
            "new Promise(function (done) { var dao = i.get('SettingsDAO'); dao.fetchAll().then(function (s) {"
            " s.hidePromptOnTransferRemoval = true; return dao.update(s); }).then(function () { done(true); },"
            " function () { done(false); }); })"))).toBool());
        dropOnSendView(sent);
        chooseRecipient(QStringLiteral("Bob"));
        SendViewSteps send(*m_ann);
        QVERIFY2(send.giveTitle(name), qPrintable(send.errorString()));
        QVERIFY2(send.send(), qPrintable(send.errorString()));
        QVERIFY2(waitForTransfer(*m_bob, QStringLiteral("Incoming"), name,
                                 QStringLiteral("t.status === 'running' && t.getRemoteStatus() === 'running'"), 60000),
                 "bob's download never ran");
        QVERIFY2(waitForTransfer(*m_ann, QStringLiteral("Outgoing"), name, QStringLiteral("t.status === 'running'"), 10000),
                 "ann's upload does not run");
        openList(*m_bob, QStringLiteral("incoming"));
        QVERIFY(!m_bob->screenshot(QStringLiteral("deleted-send-running")).isEmpty());

        deleteWhileTheServerIsStopped(m_ann, *m_bob, QStringLiteral("Outgoing"), name, QString());
        if (QTest::currentTestFailed())
            return;
        QElapsedTimer both;
        both.start();
        openList(*m_bob, QStringLiteral("incoming"));
        const bool ended = waitForTransfer(*m_bob, QStringLiteral("Incoming"), name,
                                           QStringLiteral("['canceled', 'rejected', 'failed'].indexOf(t.status) >= 0"), 60000);
        QVERIFY(!m_bob->screenshot(QStringLiteral("deleted-send-ended")).isEmpty());
        QVERIFY2(ended, qPrintable(QStringLiteral("bob's row still reads %1")
                                       .arg(QString::fromUtf8(QJsonDocument::fromVariant(
                                           transferNamed(*m_bob, QStringLiteral("Incoming"), name)).toJson(QJsonDocument::Compact)))));
        qInfo().noquote() << "bob's row ended" << both.elapsed() << "ms after both were online";
        QVERIFY(m_ann->output().contains("loadOwedEnds"));
    }

    // The mirror: ann's send runs slowly and bob's download of it runs. The messaging server is
    // stopped, bob deletes his row (his download is cancelled on its way out), and his program is
    // killed; the server is killed and started again, and so is bob's program. ann's row shows
    // bob's end within a minute of both being online.
    void aDownloadDeletedWhileTheServerIsStoppedEndsForAnn()
    {
        bobAcceptsAutomatically(true);
        const auto askAgain = qScopeGuard([this] { bobAcceptsAutomatically(false); });
        QCOMPARE(m_services.armStorageFault("{\"kind\": \"slow\", \"value\": 400000, \"count\": -1}"), 204);
        const QString name = QStringLiteral("Received while away");
        const QString sent = m_run.filePath(QStringLiteral("received/received-while-away.bin"));
        QVERIFY(sentfolder::writePattern(sent, 40LL * 1024 * 1024, 23));
        dropOnSendView(sent);
        chooseRecipient(QStringLiteral("Bob"));
        SendViewSteps send(*m_ann);
        QVERIFY2(send.giveTitle(name), qPrintable(send.errorString()));
        QVERIFY2(send.send(), qPrintable(send.errorString()));
        QVERIFY2(waitForTransfer(*m_bob, QStringLiteral("Incoming"), name,
                                 QStringLiteral("t.status === 'running' && t.getRemoteStatus() === 'running'"), 60000),
                 "bob's download never ran");
        QVERIFY2(waitForTransfer(*m_ann, QStringLiteral("Outgoing"), name, QStringLiteral("t.status === 'running'"), 10000),
                 "ann's upload does not run");
        openList(*m_ann, QStringLiteral("outgoing"));
        QVERIFY(!m_ann->screenshot(QStringLiteral("received-while-away-sending")).isEmpty());
        // bob chose earlier not to be asked before a removal (the question is the native side's).
        QVERIFY(m_bob->page().evaluate(inPage(QStringLiteral(
            "new Promise(function (done) { var dao = i.get('SettingsDAO'); dao.fetchAll().then(function (s) {"
            " s.hidePromptOnTransferRemoval = true; return dao.update(s); }).then(function () { done(true); },"
            " function () { done(false); }); })"))).toBool());

        deleteWhileTheServerIsStopped(m_bob, *m_ann, QStringLiteral("Incoming"), name,
                                      QStringLiteral("received-while-away-"));
        if (QTest::currentTestFailed())
            return;
        QElapsedTimer both;
        both.start();
        openList(*m_ann, QStringLiteral("outgoing"));
        const bool ended = waitForTransfer(*m_ann, QStringLiteral("Outgoing"), name,
                                           QStringLiteral("t.getRemoteStatus() === 'canceled'"), 60000);
        QVERIFY(!m_ann->screenshot(QStringLiteral("received-while-away-ended-for-ann")).isEmpty());
        QVERIFY2(ended, qPrintable(QStringLiteral("ann's row still reads %1")
                                       .arg(QString::fromUtf8(QJsonDocument::fromVariant(
                                           transferNamed(*m_ann, QStringLiteral("Outgoing"), name)).toJson(QJsonDocument::Compact)))));
        qInfo().noquote() << "ann's row showed bob's end" << both.elapsed() << "ms after both were online";
        QVERIFY(m_bob->output().contains("loadOwedEnds"));
        // Her details say so on bob's line.
        const QString annRow = QStringLiteral(".transfer-row[data-transfer-id='%1']")
                                   .arg(transferNamed(*m_ann, QStringLiteral("Outgoing"), name).value("id").toString());
        QVERIFY(m_ann->page().click(annRow + QStringLiteral(" .transfer-name")));
        QVERIFY(m_ann->waitForState(QStringLiteral("main.transfers.details")));
        QVERIFY2(m_ann->page().waitFor(QStringLiteral(
                     "Array.prototype.some.call(document.querySelectorAll('.details-others td'), function (e) {"
                     " return e.textContent.trim() === 'Cancelled'; })")),
                 "ann's details do not show bob's cancel");
        QVERIFY(!m_ann->screenshot(QStringLiteral("received-while-away-ann-details")).isEmpty());
    }
};

QTEST_MAIN(tst_BrowserTransfers)
#include "tst_BrowserTransfers.moc"
