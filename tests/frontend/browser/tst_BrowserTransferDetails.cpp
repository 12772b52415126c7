#include "BrowserStand.h"
#include "DemoServices.h"
#include "LongHistory.h"
#include "PrivateTrustStore.h"
#include "ProgramUser.h"
#include "SendViewSteps.h"
#include "PageExpressions.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// ann opens the details of her transfers in the real program: one of 20,000 scans sent long ago,
// and one she has just sent to bob, whose program has not answered yet. All the while the page's
// console and its requests are watched: nothing in a whole run is an error or fails.
class tst_BrowserTransferDetails : public QObject {
    Q_OBJECT
private:
    BrowserStand m_stand;
    DemoServices m_services;
    QTemporaryDir m_run;
    std::unique_ptr<ProgramUser> m_ann;

    static constexpr int scans = 20000;
    static constexpr int takes = 250;

    // From the sidebar, ann opens the details of her upload of that name in the outgoing list.
    bool openOutgoing(const QString& name)
    {
        DevToolsClient& page = m_ann->page();
        if (!page.click(QStringLiteral(".hv-menu-transfers a"))
            || !page.waitFor(QStringLiteral("!!document.querySelector('.transfers-tab.outgoing')"))
            || !page.click(QStringLiteral(".transfers-tab.outgoing"))
            || !m_ann->waitForState(QStringLiteral("main.transfers.list.outgoing")))
            return false;
        const QString row = QStringLiteral("[].filter.call(document.querySelectorAll('.transfer-row .transfer-name'),"
                                           " function (e) { return e.textContent.trim() === %1; })[0]")
                                .arg(jsonText(name));
        if (!page.waitFor(row, 30000))
            return false;
        page.evaluate(row + QStringLiteral(".setAttribute('data-chosen', '1'), true"));
        return page.click(QStringLiteral(".transfer-name[data-chosen]"))
               && m_ann->waitForState(QStringLiteral("main.transfers.details"));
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
        m_ann->page().collectConsole();
        const QByteArray config = m_services.engineConfig();
        QVERIFY(!config.isEmpty());
        m_ann->setEngineConfig(config);
        // The scans are on her disk, as they were when she sent them.
        const QString folder = m_run.filePath(QStringLiteral("Scans"));
        QVERIFY(QDir().mkpath(folder));
        QStringList files;
        for (int i = 1; i <= scans; ++i) {
            files << QStringLiteral("%1/scan_%2.png").arg(folder).arg(i, 5, 10, QLatin1Char('0'));
            QFile file(files.last());
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // A first sign-in makes her history file; the upload of the scans replaces it.
        const QString history = LongHistory::madeByFirstSignIn(*m_ann, &error);
        QVERIFY2(!history.isEmpty(), qPrintable(error));
        // And a note whose offer bob's program has not answered yet: the upload holds no status of his.
        const QString note = m_run.filePath(QStringLiteral("note.txt"));
        QFile noteFile(note);
        QVERIFY(noteFile.open(QIODevice::WriteOnly));
        QVERIFY2(LongHistory::writeUploads(history,
                                           {{QStringLiteral("Scans"), files, {}},
                                            {QStringLiteral("Note"), {note}, {{QStringLiteral("remoteElapsedMSecs"), 0}}}},
                                           &error),
                 qPrintable(error));
        QVERIFY2(m_ann->start(ProgramUser::Options{true, true}), qPrintable(m_ann->errorString()));
        QVERIFY2(m_ann->page().waitFor(inPage(QStringLiteral("i.get('TransfersRepository').getOutgoingSync().length === 2")),
                                       120000),
                 qPrintable(m_ann->page().errorString()));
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

    // The details list the scans; the rows in view show each its file's picture, drawn, not an
    // empty box, while pushes of the transfer come in as they do while it runs.
    void theIconsOfAThousandsFileTransferAreDrawn()
    {
        DevToolsClient& page = m_ann->page();
        QVERIFY(openOutgoing(QStringLiteral("Scans")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.transfers.details")), qPrintable(m_ann->errorString()));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelectorAll('.details-file').length > 0"), 60000));
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('.details-files').parentNode"
                                              ".querySelector('.section-caption').textContent.trim()"))
                     .toString(),
                 QStringLiteral("%1 files/folders being transferred").arg(scans));
        // A running transfer reaches the page as a push of its whole map at every tick. The scans
        // are sent already: the program's own map of them, read over the channel, comes in as that
        // push once a second.
        QVERIFY(page.evaluate(inPage(QStringLiteral(
                    "(function () { var t = i.get('TransfersRepository').getOutgoingSync().filter(function (t) { return t.name === 'Scans'; })[0];"
                    " var http = i.get('$http'), factory = i.get('HostEvtFactory'), handler = i.get('HostEvtHandler');"
                    " window.hvTicks = 0;"
                    " (function tick() { http.get('uploads').then(function (reply) {"
                    "   handler.handleEvent(factory.getEvent('uploads/' + t.backendId, reply.data.uploads[t.backendId]));"
                    "   window.hvTicks++; window.hvTicking = setTimeout(tick, 1000); }); })();"
                    " return true; })()")))
                    .toBool());
        QVERIFY(page.waitFor(QStringLiteral("window.hvTicks >= 2"), 60000));
        // The rows in the window, and their icons once drawn.
        const QString inView = QStringLiteral(
            "[].filter.call(document.querySelectorAll('.details-file'), function (row) {"
            " var r = row.getBoundingClientRect(); return r.bottom > 0 && r.top < window.innerHeight; })");
        const QString allDrawn = inView + QStringLiteral(".length >= 3 && ") + inView
                                 + QStringLiteral(".every(function (row) { var image = row.querySelector('.details-file-icon img');"
                                                  " return image && image.complete && image.naturalWidth > 0; })");
        const bool drawn = page.waitFor(allDrawn, 30000);
        QVERIFY(!m_ann->screenshot(QStringLiteral("details-while-pushed")).isEmpty());
        QVERIFY2(drawn, qPrintable(QStringLiteral("icons in view without a picture after %1 pushes: %2 of %3 (%4)")
                                       .arg(page.evaluate(QStringLiteral("window.hvTicks")).toInt())
                                       .arg(page.evaluate(inView + QStringLiteral(".filter(function (row) {"
                                                                                 " var image = row.querySelector('.details-file-icon img');"
                                                                                 " return !image || !image.naturalWidth; }).length"))
                                                .toInt())
                                       .arg(page.evaluate(inView + QStringLiteral(".length")).toInt())
                                       .arg(page.errorString())));
        // Still there a few pushes later, and what the screen shows where the first and the last
        // icon in view stand.
        page.evaluate(inView + QStringLiteral(".forEach(function (row) { row.querySelector('img').hvSeen = true; }), true"));
        const int ticks = page.evaluate(QStringLiteral("window.hvTicks")).toInt();
        QVERIFY2(page.waitFor(QStringLiteral("window.hvTicks >= %1").arg(ticks + 3), 60000),
                 qPrintable(QStringLiteral("3 pushes took the page more than a minute (%1)").arg(page.errorString())));
        QVERIFY2(page.evaluate(inView + QStringLiteral(".every(function (row) { return row.querySelector('img').hvSeen; })")).toBool(),
                 "the pushes built the rows in view again, and their icons with them");
        QVERIFY2(page.evaluate(allDrawn).toBool(), "the icons went with a push");
        const int shown = page.evaluate(inView + QStringLiteral(".length")).toInt();
        for (const int n : {0, shown - 1}) {
            page.evaluate(inView + QStringLiteral("[%1].querySelector('img').setAttribute('data-looked-at', '%1'), true").arg(n));
            const QImage icon = m_ann->elementPicture(QStringLiteral("img[data-looked-at='%1']").arg(n),
                                                      QStringLiteral("icon-%1").arg(n));
            QVERIFY2(!icon.isNull() && icon.width() >= 24, qPrintable(QStringLiteral("row %1 in view").arg(n)));
            QVERIFY2(ProgramUser::markedPixels(icon) > 20, qPrintable(QStringLiteral("row %1's icon is blank").arg(n)));
        }
        // At the end of the list, the rows that come into view get theirs too.
        page.evaluate(QStringLiteral("document.querySelector('.details-files').lastElementChild.scrollIntoView(false), true"));
        QVERIFY2(page.waitFor(inView + QStringLiteral(".some(function (row) {"
                                                     " return row.querySelector('.file-name').textContent === 'scan_%1.png'; })")
                                  .arg(scans),
                              30000),
                 "the last scan never came into view");
        QVERIFY2(page.waitFor(allDrawn, 30000), "the icons at the end are not drawn");
        QVERIFY(!m_ann->screenshot(QStringLiteral("details-at-the-end")).isEmpty());
        page.evaluate(QStringLiteral("clearTimeout(window.hvTicking), window.hvTicks = -1000, true"));
    }

    // bob's program has not answered ann's note yet: his line in her details says so in plain
    // words, not with the program's name for a status it does not have.
    void aRecipientWhoHasNotReportedReadsPlainly()
    {
        DevToolsClient& page = m_ann->page();
        QVERIFY(openOutgoing(QStringLiteral("Note")));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelectorAll('.details-others tr').length === 2")));
        const QString cell = QStringLiteral("document.querySelector('.details-others tr:nth-child(2) td:nth-child(4)').textContent.trim()");
        QVERIFY(page.waitFor(cell + QStringLiteral(" !== ''")));
        QVERIFY(!m_ann->screenshot(QStringLiteral("details-before-bobs-report")).isEmpty());
        QCOMPARE(page.evaluate(cell).toString(), QStringLiteral("No report yet"));
    }

    // ann sends bob a folder of a couple of hundred takes, near what one transfer to a person
    // carries: her program's log tells of the send, but has no line for each file, none of which
    // has anything wrong with it.
    void aSendOfManyFilesLogsNoLinePerFile()
    {
        const QString folder = m_run.filePath(QStringLiteral("Takes"));
        QVERIFY(QDir().mkpath(folder));
        QStringList names;
        for (int i = 0; i < takes; ++i) {
            // Each of its own kind to the media reader: names that differ in letters, not digits.
            const QString name = QStringLiteral("take_%1%2.mov").arg(QChar('a' + i / 26)).arg(QChar('a' + i % 26));
            QFile file(folder + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("not a movie\n");
            names << name;
        }
        DevToolsClient& page = m_ann->page();
        const int logged = m_ann->output().size();
        SendViewSteps send(*m_ann);
        QVERIFY2(send.open() && send.drop(folder) && send.typeRecipient(QStringLiteral("Bob")) && send.takeFirstMatch(),
                 qPrintable(send.errorString()));
        QVERIFY(!m_ann->screenshot(QStringLiteral("ready-to-send")).isEmpty());
        QVERIFY2(send.send(), qPrintable(send.errorString()));
        QVERIFY2(page.waitFor(inPage(QStringLiteral("i.get('TransfersRepository').getOutgoingSync().some(function (t) {"
                                                     " return t.name === 'Takes' && t.status === 'complete'; })")),
                              120000),
                 "the takes were not sent");
        QVERIFY(!m_ann->screenshot(QStringLiteral("sent")).isEmpty());
        QStringList perFile;
        for (const QByteArray& line : m_ann->output().mid(logged).split('\n')) {
            if (line.contains("take_"))
                perFile << QString::fromUtf8(line.left(200));
        }
        QVERIFY2(perFile.size() < takes / 10, qPrintable(QStringLiteral("%1 lines name a take, among them:\n%2")
                                                             .arg(perFile.size())
                                                             .arg(perFile.mid(0, 12).join(QLatin1Char('\n')))));
    }

    // She signs out from the tray and in again by hand: the program empties its lists and reads
    // her history anew.
    void aSignOutAndASignInByHand()
    {
        QVERIFY2(m_ann->signOutFromTray(), qPrintable(m_ann->errorString()));
        QVERIFY2(m_ann->waitForState(QStringLiteral("login"), 60000), qPrintable(m_ann->errorString()));
        QVERIFY(!m_ann->screenshot(QStringLiteral("signed-out")).isEmpty());
        QVERIFY2(m_ann->signInByHand(), qPrintable(m_ann->errorString()));
        QVERIFY2(m_ann->page().waitFor(inPage(QStringLiteral("i.get('$state').current.name.indexOf('main.') === 0 && "
                                                             "i.get('TransfersRepository').getOutgoingSync().length >= 2")),
                                       120000),
                 qPrintable(m_ann->page().errorString()));
        QVERIFY(!m_ann->screenshot(QStringLiteral("signed-in-again")).isEmpty());
    }

    // Last: what the page logged over the whole run, every start and view above included.
    void thePageLoggedNoErrorAndNoRequestFailed()
    {
        const QStringList console = m_ann->page().consoleMessages();
        for (const QString& line : console)
            qInfo().noquote() << "console" << line;
        QVERIFY2(!console.isEmpty(), "nothing was collected from the page's console");
        QVERIFY2(m_ann->page().problems().isEmpty(), qPrintable(m_ann->page().problems().join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(tst_BrowserTransferDetails)
#include "tst_BrowserTransferDetails.moc"
