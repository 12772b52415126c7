/*
 * Loads a test page into the real main window and checks the traffic between page and program in
 * both directions. A Shell wires the bridge, events resource and shell object to a fake engine;
 * tests fire the fake's callbacks on one side and run scripts in the page on the other. The page
 * stores results in its own variables, such as answers and pushValues, which the tests poll
 * because they arrive asynchronously. The order is to build the Shell, call load(), then
 * waitReady() before the page is used.
 */
#include "bridge/EventsContainer.h"
#include "windows/FloatingWindow.h"
#include "bridge/FrontendRoutes.h"
#include "PageScript.h"
#include "shell/ShellEnvironment.h"
#include "windows/WebView.h"
#include "bridge/XhrBridge.h"
#include "XvfbDisplay.h"
#include "bridge/tst_FrontendRoutes_Fakes.h"

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEnginePage>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

const QString testPage = QStringLiteral("qrc:///testpage/test.html");

// The page's "ui" object: it only passes the ready report on, as the real one does.
class TestUi : public QObject {
    Q_OBJECT
public:
    // Null until the Shell has built its window; a ready report before that is counted but not
    // passed on.
    FloatingWindow* window = nullptr;
    // Grows with each ready report and is not reset, so tests can tell a reloaded page from the
    // first one.
    int readyCount = 0;
    Q_INVOKABLE void frontendReady()
    {
        ++readyCount;
        if (window)
            window->onFrontendReady();
    }
};

// Receives what the page hands to the desktop's browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // Must be a slot or otherwise invokable, since QDesktopServices calls the handler by its name.
    void open(const QUrl& url) { urls << url; }
};

// The main window with the real bridge, events resource and shell object over fakes of the engine.
struct Shell {
    // Members are destroyed in reverse order, so the window goes first, while the bridge and ui
    // object it points to still exist.
    XhrBridge bridge;
    FakeEngine engine;
    EventsContainer events;
    ShellEnvironment shell{nullptr, nullptr};
    TestUi ui;
    std::unique_ptr<FloatingWindow> window;

    Shell()
    {
        FrontendRoutes::registerTypes();
        // The one fake stands in for several engine interfaces. Routes and event connections are
        // in place before the window exists, so a page cannot send a request ahead of them.
        FrontendRoutes::addRoutes(bridge, &engine, &engine, events, &engine);
        FrontendRoutes::connectEngineEvents(&engine, &engine, &engine, events, shell);
        window = std::make_unique<FloatingWindow>(&ui, &bridge, nullptr);
        // Set before a test can call load(), so the page's first ready report reaches the window.
        ui.window = window.get();
        window->resize(800, 600);
        window->show();
    }
    QWebEnginePage* page() const { return window->view() ? window->view()->page() : nullptr; }
};

QVariant runJs(QWebEnginePage* page, const QString& script)
{
    return PageScript::run(page, script);
}

QVariantMap answer(QWebEnginePage* page, const QString& name)
{
    // A name without an answer yields null and then an empty map, whose status reads as 0.
    return runJs(page, QStringLiteral("answers['%1'] || null").arg(name)).toMap();
}

bool waitReady(Shell& shell, int count = 1)
{
    QElapsedTimer waited;
    waited.start();
    // Polls with the event loop running and gives up after 30 seconds. After a reload the caller
    // passes a higher count, since the older reports are still included.
    while (shell.ui.readyCount < count && waited.elapsed() < 30000)
        QTest::qWait(20);
    // The script runs only once the count is reached. A true result from startPushes() is part of
    // being ready, so pushes fired afterwards have a listener.
    return shell.ui.readyCount >= count && runJs(shell.page(), QStringLiteral("startPushes()")).toBool();
}

} // namespace

// Each test builds its own Shell, so counters, events and page state do not carry over from one
// test to the next.
class tst_MainWindow : public QObject {
    Q_OBJECT

private slots:
    void pageRequestsGetTheirAnswers()
    {
        Shell shell;
        shell.window->load(testPage);
        QVERIFY(waitReady(shell));
        QVERIFY(shell.window->isFrontendReady());
        // Done before the requests, so that the answer for /events already contains bob.
        shell.events.contactsChanged({QStringLiteral("bob")});

        QWebEnginePage* page = shell.page();
        // Eight requests under eight different names: ordinary routes, an id containing a slash, a
        // refused write, an image, a path that climbs out of the images folder and an unknown
        // path.
        runJs(page, QStringLiteral("shellRequest('events', 'GET', '/events');"
                                   "shellRequest('upload', 'PUT', '/uploads/3', {uploads: 1});"
                                   "shellRequest('post', 'POST', '/uploads', {uploads: {'@1': {}}});"
                                   "shellRequest('contact', 'DELETE', '/contacts/a/b');"
                                   "shellRequest('me', 'PUT', '/loggedInUser', {x: 1});"
                                   "shellRequest('icon', 'GET', '/images/contacts.svg');"
                                   "shellRequest('climb', 'GET', '/images/../testpage/test.html');"
                                   "shellRequest('nothing', 'GET', '/nothing');"));
        // Answers may come in any order, so the test waits for their number and then looks them up
        // by name.
        QTRY_COMPARE_WITH_TIMEOUT(runJs(page, QStringLiteral("Object.keys(answers).length")).toInt(), 8, 10000);

        const QVariantMap events = answer(page, "events");
        QCOMPARE(events.value("status").toInt(), 200);
        QVERIFY(events.value("text").toString().contains(QStringLiteral("\"bob\"")));
        const QVariantMap upload = answer(page, "upload");
        QCOMPARE(upload.value("status").toInt(), 200);
        // The fake's answer tells how the route was resolved: PUT /uploads/3 becomes the operation
        // putUpload with the parameter "3" and the request's body.
        const QVariantMap uploadBody = QJsonDocument::fromJson(upload.value("text").toString().toUtf8()).toVariant().toMap();
        QCOMPARE(uploadBody.value("operation").toString(), QStringLiteral("putUpload"));
        QCOMPARE(uploadBody.value("parameters").toStringList(), QStringList{"3"});
        QCOMPARE(uploadBody.value("body").toMap().value("uploads").toInt(), 1);
        QVERIFY(answer(page, "post").value("text").toString().contains(QStringLiteral("postUploads")));
        // The slash inside the contact id survives: the handler sees "a/b" and not just "a".
        QVERIFY(answer(page, "contact").value("text").toString().contains(QStringLiteral("a/b")));
        QCOMPARE(answer(page, "me").value("status").toInt(), 409);
        QCOMPARE(answer(page, "icon").value("status").toInt(), 200);
        QVERIFY(answer(page, "icon").value("text").toString().startsWith(QStringLiteral("<svg")));
        // The climbing path names a page that does exist in the resources, yet it must be answered
        // like an unknown one.
        QCOMPARE(answer(page, "climb").value("status").toInt(), 404);
        QCOMPARE(answer(page, "nothing").value("status").toInt(), 404);

        // A screenshot is taken only when the variable names a file for it.
        if (!qEnvironmentVariableIsEmpty("HV_SCREENSHOT"))
            QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                                         qEnvironmentVariable("HV_SCREENSHOT")});
    }

    void pushesReachThePageInOrder()
    {
        Shell shell;
        shell.window->load(testPage);
        QVERIFY(waitReady(shell));
        QWebEnginePage* page = shell.page();
        shell.events.contactsChanged({QStringLiteral("bob")});
        // Waiting here makes "events" the first push the page sees, which the check on the list of
        // pushes relies on.
        QTRY_VERIFY_WITH_TIMEOUT(runJs(page, QStringLiteral("pushes.indexOf('events') >= 0")).toBool(), 10000);

        // Marks a message push as a partial update, under the key "_" beside the message itself.
        const QVariantMap partial{{QStringLiteral("partial"), true}};
        shell.engine.transfersPushCallbacks.fire({{QStringLiteral("uploads/1"), QVariantMap{{"status", "running"}}}});
        // Two messages of one contact before the page fetches: both arrive.
        shell.engine.messagesPushCallbacks.fire({{QStringLiteral("messages/bob"), QVariantMap{{"1", "hi"}, {"_", partial}}}});
        shell.engine.messagesPushCallbacks.fire({{QStringLiteral("messages/bob"), QVariantMap{{"2", "there"}, {"_", partial}}}});
        shell.engine.contactsPushCallbacks.fire({{QStringLiteral("contacts"), QVariantMap{{"bob", 1}}}});
        // One notification against two message pushes: bob's chatEventsCounter is expected to be
        // 1.
        shell.engine.notifyMessageCallbacks.fire(QStringLiteral("bob"), QStringLiteral("there"));
        shell.engine.transfersPushCallbacks.fire({{QStringLiteral("uploads/1"), QVariantMap{{"status", "complete"}}}});

        // The completed upload is the last push fired, so once it is visible the earlier ones are
        // checked without further waiting.
        QTRY_VERIFY_WITH_TIMEOUT(
            runJs(page, QStringLiteral("pushValues['uploads/1'] && pushValues['uploads/1'].status === 'complete'")).toBool(),
            10000);
        const QVariantMap messages = runJs(page, QStringLiteral("pushValues['messages/bob']")).toMap();
        QCOMPARE(messages.value("1").toString(), QStringLiteral("hi"));
        QCOMPARE(messages.value("2").toString(), QStringLiteral("there"));
        QVERIFY(runJs(page, QStringLiteral("pushValues['contacts'].bob === 1")).toBool());
        QCOMPARE(runJs(page, QStringLiteral("pushValues['events'].bob.chatEventsCounter")).toInt(), 1);
        // The last upload state the page saw is the last one pushed.
        const QStringList seen = runJs(page, QStringLiteral("pushes")).toStringList();
        QCOMPARE(seen.first(), QStringLiteral("events"));
        // The two message pushes may reach the page in one fetch or in two, so only a lower bound
        // is checked.
        QCOMPARE(seen.count(QStringLiteral("messages/bob")) >= 1, true);
    }

    void shellValuesFollowTheirChangeSignals()
    {
        Shell shell;
        shell.window->load(testPage);
        QVERIFY(waitReady(shell));
        QWebEnginePage* page = shell.page();
        QCOMPARE(runJs(page, QStringLiteral("shell.backendServiceUrl")).toString(), QStringLiteral("shell:"));
        QCOMPARE(runJs(page, QStringLiteral("shell.currentVersion")).toString(), shell.shell.currentVersion());
        // The password must not be visible to scripts in the page.
        QCOMPARE(runJs(page, QStringLiteral("shell.loggedInUserPassword === undefined")).toBool(), true);

        shell.shell.setLoggedInUserId(QStringLiteral("carol"));
        // The new value travels to the page through the change signal, so the page's copy lags
        // behind the C++ getter for a moment.
        QTRY_COMPARE_WITH_TIMEOUT(runJs(page, QStringLiteral("shell.loggedInUserId")).toString(), shell.shell.loggedInUserId(),
                                  10000);

        // Methods of the shell object return through callbacks, so the script parks the results in
        // answers. The avatar signal is connected here because one fired earlier would not be
        // repeated.
        runJs(page, QStringLiteral("shell.proxyTypes(function (t) { answers.types = t; });"
                                   "shell.getTransferNameFromFiles({'/x/Shoot/day1/a.mov': {relpath: 'Shoot/day1/a.mov'}},"
                                   "  function (n) { answers.name = n; });"
                                   "shell.avatarAvailable.connect(function (id, url) { answers.avatar = url; });"));
        // A small real PNG is encoded in memory; its width of 3 is what the page must report after
        // drawing it.
        QImage image(3, 3, QImage::Format_ARGB32);
        image.fill(Qt::red);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        shell.engine.avatarAvailableCallbacks.fire(QStringLiteral("dave"), png);
        QTRY_VERIFY_WITH_TIMEOUT(runJs(page, QStringLiteral("answers.avatar !== undefined && answers.name !== undefined")).toBool(),
                                 10000);
        QCOMPARE(runJs(page, QStringLiteral("answers.types.length")).toInt(), 3);
        // The relative path Shoot/day1/a.mov gives its top folder as the transfer's name.
        QCOMPARE(runJs(page, QStringLiteral("answers.name")).toString(), QStringLiteral("Shoot"));
        const QString dataUrl = runJs(page, QStringLiteral("answers.avatar")).toString();
        QVERIFY(dataUrl.startsWith(QStringLiteral("data:image/png;base64,")));
        // The page can draw it.
        runJs(page, QStringLiteral("var img = new Image(); img.onload = function () { answers.drawn = img.width; };"
                                   "img.src = answers.avatar;"));
        QTRY_COMPARE_WITH_TIMEOUT(runJs(page, QStringLiteral("answers.drawn")).toInt(), 3, 10000);
    }

    void navigationStaysOnOwnPages()
    {
        UrlCatcher catcher;
        // Takes https links away from the desktop's browser, so the test can record them without
        // opening anything.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
        Shell shell;
        shell.window->load(testPage);
        QVERIFY(waitReady(shell));
        QWebEnginePage* page = shell.page();

        runJs(page, QStringLiteral("location.href = 'https://example.invalid/away';"));
        runJs(page, QStringLiteral("document.getElementById('elsewhere').click();"));
        // A fixed wait, because the check is that nothing happens and there is no signal to wait
        // for.
        QTest::qWait(500);
        QCOMPARE(page->url().toString(), testPage);
        QVERIFY(catcher.urls.isEmpty()); // only clicked links and new windows go to the browser

        runJs(page, QStringLiteral("document.getElementById('external').click();"));
        QTRY_COMPARE_WITH_TIMEOUT(catcher.urls.size(), 1, 10000);
        QCOMPARE(catcher.urls.first(), QUrl(QStringLiteral("https://example.invalid/help")));
        runJs(page, QStringLiteral("window.open('https://example.invalid/popup');"));
        QTRY_COMPARE_WITH_TIMEOUT(catcher.urls.size(), 2, 10000);
        QCOMPARE(page->url().toString(), testPage);
        // Still one ready report: none of the attempts made the page load again.
        QCOMPARE(shell.ui.readyCount, 1);
        // The catcher is local to this test, so its registration must end before it is destroyed.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    void failedLoadIsRecoveredOnce()
    {
        // The page's folder is empty at first: the load fails, and the rebuilt view finds it.
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString url = QUrl::fromLocalFile(folder.path() + QStringLiteral("/test.html")).toString();
        Shell shell;
        // The page comes from a file URL here, not from the resources, so its folder is given to
        // the window before load().
        shell.window->setOwnPages({QUrl::fromLocalFile(folder.path())});
        shell.window->load(url);
        // Kept for comparing addresses later: recovery has to put a different page in its place.
        QWebEnginePage* first = shell.page();
        // Connected before the event loop runs again, so the first failure cannot slip by. The
        // files are put in place during that failure, ready for the next attempt.
        QObject::connect(first, &QWebEnginePage::loadFinished, &shell.ui, [&folder](bool ok) {
            if (ok)
                return;
            const QStringList files{QStringLiteral(":/testpage/test.html"), QStringLiteral(":/testpage/src/setup.js"),
                                    QStringLiteral(":/testpage/src/bridge_bootstrap.js")};
            // QFile::copy() does not create folders, so src must exist before the two scripts are
            // copied.
            QDir(folder.path()).mkpath(QStringLiteral("src"));
            // Cutting off ":/testpage" keeps the layout: ":/testpage/src/setup.js" goes to
            // "/src/setup.js" below the folder.
            for (const QString& file : files)
                QFile::copy(file, folder.path() + file.mid(QStringLiteral(":/testpage").size()));
        });
        QVERIFY(waitReady(shell));
        QVERIFY(shell.page() != first);
        // The retry count reads 0 again once the page has loaded.
        QCOMPARE(shell.window->retries(), 0);
    }

    void rendererCrashReloadsThePage()
    {
        Shell shell;
        shell.window->load(testPage);
        QVERIFY(waitReady(shell));
        // One kill more than the bound. With a bound of 2, kills 1 and 2 would raise readyCount to
        // 2 and 3, and kill 3 would leave it at 3.
        for (int crash = 1; crash <= FloatingWindow::maxCrashReloads + 1; ++crash) {
            QWebEnginePage* page = shell.page();
            // The pid is 0 while no renderer runs, and kill() with 0 would signal the test's own
            // process group.
            QTRY_VERIFY_WITH_TIMEOUT(page->renderProcessPid() > 0, 10000);
            ::kill(static_cast<pid_t>(page->renderProcessPid()), SIGKILL);
            if (crash <= FloatingWindow::maxCrashReloads) {
                // The first load already counted 1, so after crash number n the reloaded page
                // brings the count to n + 1.
                QTRY_COMPARE_WITH_TIMEOUT(shell.ui.readyCount, crash + 1, 30000);
            } else {
                // Past the bound the window keeps the dead view.
                QTest::qWait(2000);
                // No new report came, so the count equals the number of this crash, and the page
                // object is still the same one.
                QCOMPARE(shell.ui.readyCount, crash);
                QCOMPARE(shell.page(), page);
            }
        }
    }
};

int main(int argc, char* argv[])
{
    // Declared first and therefore destroyed last, after the application that is connected to it.
    XvfbDisplay display;
    if (!XvfbDisplay::available() || !display.start()) {
        qCritical("tst_MainWindow needs Xvfb: %s", qPrintable(display.errorString()));
        return 1;
    }
    QTemporaryDir home;
    // The environment is complete before the application starts, because Qt and its web engine
    // pick these values up on their own start.
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    // Has to come before the application object, which reads it while being constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Morvanta"));
    QCoreApplication::setApplicationName(QStringLiteral("tst_MainWindow"));
    tst_MainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_MainWindow.moc"
