/*
 * Drives one real UI object, with its window and web page, through the page's own scripts and
 * checks what comes back. main() starts a private display and session bus and sets the environment
 * before it creates QApplication, then hands over to QtTest. Most checks go through ask(), which
 * starts a call in the page and polls until the result is there. Test slots run in declaration
 * order on the same UI object and page, so window state, sign-in state and recorded signals carry
 * over from one to the next. Doubles for the URL handlers, the file manager and the services
 * object catch what would leave the process.
 */
#include "windows/FloatingWindow.h"
#include "KeyringSession.h"
#include "NextModalDialog.h"
#include "PageScript.h"
#include "shell/UI.h"
#include "shell/UserSettings.h"
#include "windows/WebView.h"
#include "XDisplaySession.h"

#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QtTest>

#include <functional>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The scripts below count on this page to define ask() and has(), and to keep results, signals,
// answers and drops in "seen".
const QString testPage = QStringLiteral("qrc:///uitest/ui.html");
// Borrowed from main(), which sets it before the tests run and keeps the session alive until they
// have ended.
XDisplaySession* display = nullptr;

// Receives what would go to the desktop's URL handlers.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Grows over the catcher's whole life, so the checks compare running totals, not the count of
    // one call.
    QList<QUrl> urls;
public slots:
    // QDesktopServices finds this slot by its name, given as the string "open", so a rename here
    // compiles but no longer catches anything.
    void open(const QUrl& url) { urls << url; }
};

// The desktop's file manager on the private session bus.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
public slots:
    // The name, the arguments and the interface in Q_CLASSINFO together form the D-Bus method a
    // caller looks up; changing one of them makes the call miss this object.
    void ShowItems(const QStringList& uris, const QString& startupId)
    {
        Q_UNUSED(startupId)
        shown << uris;
    }
};

// Stands in for the session's middle-tier client, which the main window publishes as "services".
class ServicesDouble : public QObject {
    Q_OBJECT
public:
    // Q_INVOKABLE puts the method in the meta-object, which is where the web channel finds what it
    // may offer to the page.
    Q_INVOKABLE QString createUserInfoRequest() { return QStringLiteral("request"); }
};

// Lets permission bits apply to this process while it lives, also when it runs as root.
class WithoutReadOverride {
public:
    WithoutReadOverride()
    {
        // Version 3 of the header describes capabilities as two 32-bit blocks, hence the arrays of
        // two. A pid of 0 means the calling thread.
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        m_header.pid = 0;
        // If the current set cannot be read, m_lowered stays false and the destructor leaves
        // everything alone.
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        // Both capabilities have numbers below 32, so their bits are in the first block. Only the
        // effective set is lowered; the permitted set keeps them, which is what lets the
        // destructor raise them again.
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_lowered = ::syscall(SYS_capset, &m_header, lowered) == 0;
    }
    ~WithoutReadOverride()
    {
        // Without this condition a failed capget would lead to writing back the zeroed m_saved,
        // which would drop all capabilities.
        if (m_lowered)
            ::syscall(SYS_capset, &m_header, m_saved);
    }

private:
    __user_cap_header_struct m_header;
    __user_cap_data_struct m_saved[2] = {};
    bool m_lowered = false;
};

// The visible message box whose text is text.
QMessageBox* openBox(const QString& text)
{
    // The boxes are found by text because the page gets just a number for each box, not a pointer.
    // Hidden boxes are passed over, so one that was answered earlier is not taken for a new one.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && box->isVisible() && box->text() == text)
            return box;
    }
    return nullptr;
}

// Compares the whole label exactly and gives null when no button has it.
QAbstractButton* buttonOf(QMessageBox* box, const QString& text)
{
    for (QAbstractButton* button : box->buttons())
        if (button->text() == text)
            return button;
    return nullptr;
}

// Opening for writing truncates, so tests can write the same file again for each data row. Empty
// content counts as success, since 0 bytes written equals size 0; the file is closed when the
// QFile goes out of scope.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QSize imageSizeOf(const QString& dataUrl)
{
    // Anything but a PNG data URL, the empty string included, gives an invalid QSize (-1, -1).
    // That equals the size expected for "not a picture", while a right prefix with undecodable
    // bytes would give 0 by 0 and fail the comparison.
    const QString prefix = QStringLiteral("data:image/png;base64,");
    if (!dataUrl.startsWith(prefix))
        return QSize();
    return QImage::fromData(QByteArray::fromBase64(dataUrl.mid(prefix.size()).toLatin1()), "PNG").size();
}

} // namespace

// The "ui" object as the page reaches it: the real object with its main window and web view on
// a private X display with a tray; every call goes from a script of the page over the web channel.
class tst_UI : public QObject {
    Q_OBJECT
private:
    ServicesDouble m_services;
    UI* m_ui = nullptr;
    QTemporaryDir m_files;

    QWebEnginePage* page() const
    {
        // The view can be missing, so it is checked before its page is taken.
        WebView* view = m_ui->floatingWindow()->view();
        return view ? view->page() : nullptr;
    }
    QVariant js(const QString& script) const { return PageScript::run(page(), script, 30000); }
    // Calls a method of "ui" from the page and waits for its result.
    QVariant ask(const QString& method, const QString& arguments = QString())
    {
        // The running number keeps two calls of the same method apart: a first call of getSourceId
        // as the fifth call overall is stored under "getSourceId5". Without it has() would be true
        // at once for a repeated method and an old result would be read.
        const QString key = method + QString::number(++m_calls);
        // The arguments are pasted in as JavaScript source, so strings need their own quotes. The
        // arg() overload with several strings replaces all places in one pass, so a percent sign
        // in the arguments is not taken for another placeholder.
        js(QStringLiteral("ask('%1', '%2', [%3])").arg(key, method, arguments));
        QElapsedTimer waited;
        waited.start();
        // qWait keeps the event loop running, which the web channel and any dialog opened by the
        // call need in order to move on. After 60 seconds the loop gives up and whatever the page
        // holds under the key is returned.
        while (!js(QStringLiteral("has('%1')").arg(key)).toBool() && waited.elapsed() < 60000)
            QTest::qWait(50);
        return js(QStringLiteral("seen.results['%1']").arg(key));
    }
    QStringList pageSignals() const { return js(QStringLiteral("seen.signals")).toStringList(); }
    QVariantMap answerSeen(int boxId) const
    {
        // A box without an answer yet becomes null and so an empty map, which lets a test check
        // that a question is still open.
        return js(QStringLiteral("seen.answers[%1] || null").arg(boxId)).toMap();
    }
    void screenshot(const QString& name) const
    {
        const QString folder = qEnvironmentVariable("HV_BINARY_DIR") + QStringLiteral("/test-output/tst_UI");
        QDir().mkpath(folder);
        // Leaves the page time to paint before the picture is taken.
        QTest::qWait(300);
        // QVERIFY returns from this helper only: a failed picture marks the test as failed, but
        // the test goes on after the call.
        QVERIFY(display->screenshot(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
    }
    QWidget* window() const { return m_ui->mainWindow(); }
    // The display has no window manager to hand the focus over: the test makes the window the
    // active one, as a click of the user would.
    static bool makeActive(QWidget* widget)
    {
        QApplication::setActiveWindow(widget);
        return QTest::qWaitFor([widget] { return QApplication::activeWindow() == widget; }, 5000);
    }

    // Counts over all tests, as the page with its stored results lives that long too.
    int m_calls = 0;

private slots:
    // Waiting for the frontend matters for all that follows: ask() needs the page's functions, and
    // they exist only once the page has loaded.
    void initTestCase()
    {
        QVERIFY(m_files.isValid());
        m_ui = new UI(nullptr, nullptr, &m_services);
        m_ui->loadFrontend(testPage);
        m_ui->showMainWindow();
        QTRY_VERIFY_WITH_TIMEOUT(m_ui->floatingWindow()->isFrontendReady(), 60000);
    }

    // Runs while QApplication and m_services still exist; leaving the deletion to a later point
    // would let the UI outlive the services object it was given. Deleting null does nothing if the
    // set-up stopped early.
    void cleanupTestCase() { delete m_ui; }

    void servicesArePublished()
    {
        // The type "function" shows that the object and its method have both arrived in the page,
        // not just that they exist in C++.
        QCOMPARE(js("typeof services.createUserInfoRequest").toString(), QStringLiteral("function"));
        QCOMPARE(js("typeof ui.showMessageBox").toString(), QStringLiteral("function"));
    }

    void windowControl()
    {
        QWidget* main = window();
        // The method gives no value back, so the page's result reads as null.
        QVERIFY(ask("resizeMainWindow", "700, 520").isNull());
        QTRY_COMPARE(main->size(), QSize(700, 520));

        // Sets limits first so that their removal can be seen. QWIDGETSIZE_MAX is Qt's default
        // maximum, which means no limit.
        main->setMinimumSize(650, 500);
        main->setMaximumSize(800, 600);
        ask("setMainWindowMaxMinSize");
        QCOMPARE(main->minimumSize(), QSize(0, 0));
        QCOMPARE(main->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));

        // Hidden, then brought up and given the keyboard.
        main->showMinimized();
        // Minimized as well as hidden, so showMainWindow has to undo both.
        main->hide();
        ask("showMainWindow");
        QVERIFY(main->isVisible());
        QTRY_VERIFY(!(main->windowState() & Qt::WindowMinimized));
        screenshot("main-window");

        // The calls named after the active window have no target until a window is active, so each
        // of them is preceded by makeActive().
        QVERIFY(makeActive(main));
        ask("minimizeActiveWindow");
        // For the main window, minimizing and closing both end in a hidden window rather than an
        // iconified or destroyed one, so the same object can be shown again.
        QVERIFY(!main->isVisible());
        ask("showSend");
        QVERIFY(main->isVisible());
        QVERIFY(pageSignals().contains("showSendView"));
        screenshot("send-view");
        QVERIFY(makeActive(main));
        ask("closeActiveWindow");
        QVERIFY(!main->isVisible());
        ask("showPreferences");
        QVERIFY(main->isVisible());
        QVERIFY(pageSignals().contains("showPreferencesView"));

        QVERIFY(makeActive(main));
        ask("maximizeActiveWindow");
        QTRY_VERIFY(main->windowState() & Qt::WindowMaximized);
        screenshot("maximized");

        // Signed out, the main window comes back normal; details need a signed-in user.
        ask("showMainWindow");
        QVERIFY(!(main->windowState() & Qt::WindowMaximized));
        main->hide();
        // Signed out, the call must neither show the window nor send the signal. The ids t-1 and
        // t-2 differ because seen.signals keeps old entries, and a refused call could otherwise be
        // mistaken for the allowed one.
        ask("showTransfersDetails", "'t-1', true");
        QVERIFY(!main->isVisible());
        QVERIFY(!pageSignals().contains("details:t-1:true"));

        // Signing in turns two behaviours round: focusMainWindow now leaves a hidden window
        // hidden, while showTransfersDetails shows it and reports the id and flag to the page.
        m_ui->setLoggedIn(true);
        ask("focusMainWindow"); // does not show a hidden window while signed in
        QVERIFY(!main->isVisible());
        ask("showTransfersDetails", "'t-2', false");
        QVERIFY(main->isVisible());
        QTRY_VERIFY(pageSignals().contains("details:t-2:false"));
        screenshot("transfer-details");
        m_ui->setLoggedIn(false);
        main->hide();
        ask("focusMainWindow");
        QVERIFY(main->isVisible());

        // Nothing is active: nothing happens.
        main->hide();
        // With no active window the two calls must return quietly instead of falling back to the
        // main window.
        QApplication::setActiveWindow(nullptr);
        QTRY_VERIFY(!QApplication::activeWindow());
        ask("closeActiveWindow");
        ask("maximizeActiveWindow");
        QVERIFY(!main->isVisible());
        // Brings the shared window back to a visible, known size for the tests that follow, among
        // them the drop at a fixed point.
        m_ui->showMainWindow();
        main->resize(700, 520);
    }

    void textsAndStates()
    {
        // 1536 / 1024 is 1.50. 90061 seconds are 86400 + 3600 + 60 + 1, and the last second is not
        // shown. 2097152 is 2 * 1024 * 1024.
        QCOMPARE(ask("readableSize", "1536").toString(), QStringLiteral("1.50 KB"));
        QCOMPARE(ask("readableTime", "90061").toString(), QStringLiteral("1 d 1 h 1 min"));
        QCOMPARE(ask("readableTransferSpeed", "2097152").toString(), QStringLiteral("2.00 MB/s"));
        m_ui->setSourceId(QStringLiteral("src-7"));
        QCOMPARE(ask("getSourceId").toString(), QStringLiteral("src-7"));

        // The splash on with "Loading..." (as at start); the same state again changes nothing.
        m_ui->setSplashScreen(true, true, QString());
        // The spies start after the state has been set, so they count only changes made from here
        // on.
        QSignalSpy flag(m_ui, &UI::isSplashScreenChanged);
        QSignalSpy text(m_ui, &UI::splashScreenTextChanged);
        ask("setSplashScreen", "true, true");
        QCOMPARE(flag.count() + text.count(), 0);
        ask("setSplashScreen", "false, false");
        QCOMPARE(flag.count(), 1);
        QCOMPARE(text.count(), 1);
        // The spies see the change inside the process at once, but the page's copy of the property
        // is updated over the channel, so this check has to retry.
        QTRY_COMPARE(js("ui.splashScreenText").toString(), QStringLiteral("Signing in..."));
        QCOMPARE(js("ui.isSplashScreen").toBool(), false);
        ask("setSplashScreenWithText", "true, false, 'Hold on'");
        QTRY_COMPARE(js("ui.splashScreenText").toString(), QStringLiteral("Hold on"));
        QCOMPARE(js("ui.isSplashScreen").toBool(), true);

        QSignalSpy loggedIn(m_ui, &UI::isLoggedInChanged);
        m_ui->setLoggedIn(true);
        m_ui->setLoggedIn(true);
        // Two calls with the same value give one signal, because the state was signed out before
        // the first.
        QCOMPARE(loggedIn.count(), 1);
        QTRY_COMPARE(js("ui.isLoggedIn").toBool(), true);
        m_ui->setLoggedIn(false);
        QTRY_COMPARE(js("ui.isLoggedIn").toBool(), false);
    }

    void messageBoxAnswersReachThePage()
    {
        // Markup from a peer or a file name is shown as it is written.
        const int first = ask("showMessageBox", "':/images/frontend/hv-dialog-icon-alert.png', '<b>Keep</b> the files?', "
                                                "'From <i>bob</i>', ['Yes', '', 'Maybe'], '', false")
                              .toInt();
        // The call returns the number of the box while the box is still open; the answer arrives
        // later under that number.
        QVERIFY(first > 0);
        QMessageBox* box = nullptr;
        QTRY_VERIFY((box = openBox("<b>Keep</b> the files?")));
        QCOMPARE(box->textFormat(), Qt::PlainText);
        // This is the object name Qt itself gives to the label, as QMessageBox has no accessor for
        // it.
        auto* informative = box->findChild<QLabel*>("qt_msgbox_informativelabel");
        QVERIFY(informative);
        QCOMPARE(informative->textFormat(), Qt::PlainText);
        // Three labels were passed, but the empty one in the middle gets no button.
        QCOMPARE(box->buttons().size(), 2);
        QVERIFY(!box->iconPixmap().isNull());
        screenshot("message-box");
        buttonOf(box, "Maybe")->click();
        // The result is the position in the list passed by the page, not among the buttons shown:
        // "Maybe" is the second button but has index 2, after "Yes" at 0 and the skipped label at
        // 1.
        QTRY_COMPARE(answerSeen(first).value("result").toInt(), 2);
        QCOMPARE(answerSeen(first).value("checked").toBool(), false);

        // Two questions open at once: each answer comes back under its own box.
        const int second = ask("showMessageBox", "'', 'Load the history now?', '', ['Now', 'Later'], 'Remember', true").toInt();
        const int third = ask("showMessageBox", "'', 'Done.', '', [], '', false").toInt();
        QVERIFY(second != third);
        QMessageBox* done = nullptr;
        QMessageBox* history = nullptr;
        // The second search runs only once the first has found its box; the retry repeats both
        // until they are open together.
        QTRY_VERIFY((done = openBox("Done.")) && (history = openBox("Load the history now?")));
        // An empty list still gives one button, whose answer is 0, so a box can always be closed
        // by a click.
        QCOMPARE(done->buttons().size(), 1);
        QVERIFY(done->width() >= 400);
        QVERIFY(history->checkBox() && history->checkBox()->isChecked());
        QVERIFY(!history->iconPixmap().isNull()); // the warning icon
        screenshot("two-message-boxes");
        done->buttons().first()->click();
        QTRY_COMPARE(answerSeen(third).value("result").toInt(), 0);
        // The later question is answered first, and the earlier one must stay open and unanswered.
        QVERIFY(answerSeen(second).isEmpty());
        buttonOf(history, "Later")->click();
        QTRY_COMPARE(answerSeen(second).value("result").toInt(), 1);
        QCOMPARE(answerSeen(second).value("checked").toBool(), true);

        // Closed without a click.
        const int fourth = ask("showAlert", "'Gone without an answer'").toInt();
        QMessageBox* alert = nullptr;
        QTRY_VERIFY((alert = openBox("Gone without an answer")));
        QCOMPARE(alert->buttons().size(), 1);
        // Closes the box without a button, which the page sees as -1, a value no list position can
        // have.
        alert->reject();
        QTRY_COMPARE(answerSeen(fourth).value("result").toInt(), -1);
    }

    void fileChoosers()
    {
        const QString folder = m_files.filePath("chosen");
        QVERIFY(QDir().mkpath(folder + "/inner"));
        QVERIFY(writeFile(folder + "/a.txt", "alpha"));
        QVERIFY(writeFile(folder + "/b.txt", "bravo!"));
        QVERIFY(writeFile(folder + "/empty.txt", ""));

        // Has to be set up before ask(), which does not return until the dialog has been answered.
        answerNextDialog<QFileDialog>([folder](QFileDialog* dialog) {
            dialog->setDirectory(folder);
            // The directory is set first because the names are relative to it. Quoted names
            // separated by spaces are how Qt's own dialog takes several files, and the edit field
            // exists only in that dialog, not in a native one.
            dialog->findChild<QLineEdit*>("fileNameEdit")->setText("\"a.txt\" \"b.txt\" \"empty.txt\"");
            // QFileDialog overrides accept() as protected, so the call goes through the public one
            // of QDialog; being virtual, it still runs the file dialog's version.
            static_cast<QDialog*>(dialog)->accept(); // the dialog's own accept, as its button
        });
        const QVariantList chosen = ask("chooseSendFile").toList();
        QCOMPARE(chosen.size(), 2); // the empty file is left out
        // The order of the chosen files is not relied on, so the two are swapped if b.txt comes
        // first.
        QVariantMap a = chosen.at(0).toMap(), b = chosen.at(1).toMap();
        if (a.value("relpath") != "a.txt")
            std::swap(a, b);
        QCOMPARE(a.value("relpath").toString(), QStringLiteral("a.txt"));
        QCOMPARE(a.value("filepath").toString(), folder + "/a.txt");
        QCOMPARE(a.value("isFile").toBool(), true);
        // The sizes follow from the contents: "alpha" has 5 bytes and "bravo!" has 6.
        QCOMPARE(a.value("filesize").toLongLong(), 5);
        QCOMPARE(b.value("filesize").toLongLong(), 6);
        // The user hears which file was left out.
        QMessageBox* leftOut = nullptr;
        QTRY_VERIFY((leftOut = openBox("Some files were left out:")));
        QCOMPARE(leftOut->informativeText(), "Empty, nothing to send:\n" + folder + "/empty.txt");
        leftOut->buttons().first()->click();

        // The next chooser starts where the last choice was; cancelled, it gives nothing.
        QString startFolder;
        // Capturing by reference works because the dialog is answered while ask() below is still
        // waiting, so the variable is alive.
        answerNextDialog<QFileDialog>([&startFolder](QFileDialog* dialog) {
            startFolder = dialog->directory().absolutePath();
            dialog->reject();
        });
        QCOMPARE(ask("chooseSendFile").toList(), QVariantList());
        QCOMPARE(startFolder, folder);

        answerNextDialog<QFileDialog>([folder](QFileDialog* dialog) {
            QCOMPARE(dialog->directory().absolutePath(), folder);
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Where to?"));
            dialog->setDirectory(folder + "/inner");
            static_cast<QDialog*>(dialog)->accept(); // the dialog's own accept, as its button
        });
        QCOMPARE(ask("chooseFolderLocation", QStringLiteral("'Where to?', '%1'").arg(folder)).toString(), folder + "/inner");
        answerNextDialog<QFileDialog>([](QFileDialog* dialog) { dialog->reject(); });
        QCOMPARE(ask("chooseFolderLocation", QStringLiteral("'Where to?', '%1'").arg(folder)).toString(), QString());
    }

    void avatarChooser_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("size");
        // 200 by 100 is brought down to a longer side of 96 with its proportions kept, which gives
        // 96 by 48. A 50 by 50 picture already fits and is not enlarged.
        QTest::newRow("wide picture is scaled") << "wide.png" << QSize(96, 48);
        QTest::newRow("small picture as it is") << "small.png" << QSize(50, 50);
        // The invalid size also picks the branch in the test that expects an alert.
        QTest::newRow("not a picture") << "words.png" << QSize();
    }

    void avatarChooser()
    {
        QFETCH(QString, file);
        QFETCH(QSize, size);
        // All three files are written for each row, so a row can also run by itself.
        QImage wide(200, 100, QImage::Format_RGB32);
        wide.fill(Qt::darkGreen);
        QVERIFY(wide.save(m_files.filePath("wide.png")));
        QImage small(50, 50, QImage::Format_RGB32);
        small.fill(Qt::darkRed);
        QVERIFY(small.save(m_files.filePath("small.png")));
        // The name looks like a picture, so the refusal has to come from the content.
        QVERIFY(writeFile(m_files.filePath("words.png"), "no picture in here"));

        answerNextDialog<QFileDialog>([this, file](QFileDialog* dialog) {
            dialog->setDirectory(m_files.path());
            dialog->findChild<QLineEdit*>("fileNameEdit")->setText(file);
            static_cast<QDialog*>(dialog)->accept(); // the dialog's own accept, as its button
        });
        const QString dataUrl = ask("chooseAvatar").toString();
        QCOMPARE(imageSizeOf(dataUrl), size);
        if (size.isValid())
            return;
        QCOMPARE(dataUrl, QString());
        QMessageBox* alert = nullptr;
        QTRY_VERIFY((alert = openBox("The file you've chosen isn't a valid image")));
        screenshot("avatar-not-an-image");
        alert->buttons().first()->click();
    }

    void droppedTreeBecomesRecords()
    {
        // X/A holds files, an empty file, a hidden file, nested and empty folders, a link back to A,
        // links out of A, a link to a file inside A and a file nobody may read.
        const QString x = m_files.filePath("X");
        const QString a = x + "/A";
        const QString outside = m_files.filePath("outside");
        QVERIFY(QDir().mkpath(a + "/sub"));
        QVERIFY(QDir().mkpath(a + "/emptyFolder"));
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(writeFile(a + "/b", "bytes of b"));
        QVERIFY(writeFile(a + "/c", ""));
        QVERIFY(writeFile(a + "/.hidden", "hidden"));
        QVERIFY(writeFile(a + "/sub/d", "dd"));
        QVERIFY(writeFile(a + "/locked", "secret"));
        QVERIFY(writeFile(outside + "/o", "outside"));
        // A link from inside the tree to its own root: a walk that followed it would never end.
        QVERIFY(QFile::link(a, a + "/sub/loop"));
        QVERIFY(QFile::link(outside, a + "/out"));
        QVERIFY(QFile::link(outside + "/o", a + "/outfile"));
        QVERIFY(QFile::link(a + "/b", a + "/inlink"));
        // No permission bits at all. Root could read the file anyway, which is why the drop below
        // runs under WithoutReadOverride.
        QVERIFY(QFile::setPermissions(a + "/locked", QFileDevice::Permissions()));

        QVariantList records;
        {
            // Covers only the drop, where the files are examined; the capabilities return at the
            // end of this block.
            WithoutReadOverride asUser;
            // A real drop on the web view, as the desktop delivers it.
            QMimeData data;
            data.setUrls({QUrl::fromLocalFile(a)});
            QDropEvent event(QPointF(40, 30), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            WebView* view = m_ui->floatingWindow()->view();
            // The web view draws through a child widget that also takes the input events, so the
            // drop goes to the widget at that point, or to the view itself if there is none.
            QWidget* target = view->childAt(40, 30) ? view->childAt(40, 30) : view;
            QDragEnterEvent enter(QPoint(40, 30), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            // A drop is delivered only where the drag was accepted on entering, so the same order
            // is kept here.
            QApplication::sendEvent(target, &enter);
            QVERIFY(enter.isAccepted());
            QApplication::sendEvent(target, &event);
            QTRY_COMPARE(js("seen.drops.length").toInt(), 1);
            const QVariantMap drop = js("seen.drops[0]").toMap();
            QCOMPARE(drop.value("x").toInt(), 40);
            QCOMPARE(drop.value("y").toInt(), 30);
            records = drop.value("files").toList();
        }
        QStringList relpaths;
        for (const QVariant& record : records)
            relpaths << record.toMap().value("relpath").toString();
        // Checked before sorting, since sorting would hide the order in which the records came.
        QCOMPARE(relpaths.first(), QStringLiteral("A")); // a folder before its contents
        relpaths.sort();
        // Left out are the hidden file, the empty c, the locked file, both links that lead outside
        // A, and the link back to A. inlink stays because its target is inside A.
        QCOMPARE(relpaths, (QStringList{"A", "A/b", "A/emptyFolder", "A/inlink", "A/sub", "A/sub/d"}));
        for (const QVariant& record : records) {
            const QVariantMap map = record.toMap();
            const QString relpath = map.value("relpath").toString();
            // Each path is the dropped parent folder plus the relative path, so inlink keeps its
            // own path and is not replaced by that of its target.
            QCOMPARE(map.value("filepath").toString(), x + "/" + relpath);
            QVERIFY(!map.contains("error"));
            const bool folder = relpath == "A" || relpath == "A/sub" || relpath == "A/emptyFolder";
            QCOMPARE(map.value("isFolder").toBool(), folder);
            QCOMPARE(map.value("isFile").toBool(), !folder);
            if (!folder)
                QVERIFY(map.value("filesize").toLongLong() > 0);
        }
        // The unreadable file and the empty one are reported to the user in one alert, not
        // silently dropped.
        QMessageBox* report = nullptr;
        QTRY_VERIFY((report = openBox("Some files were left out:")));
        // The unreadable files come first and the empty ones second. Hidden files and skipped
        // links are not mentioned.
        QCOMPARE(report->informativeText(),
                 "Could not be read:\n" + a + "/locked\n\nEmpty, nothing to send:\n" + a + "/c");
        screenshot("drop-unreadable-report");
        report->buttons().first()->click();
        // The remembered folder is the parent of what was dropped, not the dropped folder itself.
        QCOMPARE(m_ui->lastFolder(), x);

        // Dropped on the tray icon: no place in the page.
        m_ui->menuIconDroppedFiles({a + "/sub/d"});
        QTRY_COMPARE(js("seen.drops.length").toInt(), 2);
        const QVariantMap trayDrop = js("seen.drops[1]").toMap();
        QCOMPARE(trayDrop.value("x").toInt(), 0);
        QCOMPARE(trayDrop.value("files").toList().size(), 1);
        QCOMPARE(trayDrop.value("files").toList().first().toMap().value("relpath").toString(), QStringLiteral("d"));
        QCOMPARE(m_ui->lastFolder(), a + "/sub");
        // A pipe chosen by itself is no file to send.
        QVERIFY(::mkfifo(QFile::encodeName(x + "/pipe").constData(), 0600) == 0);
        m_ui->menuIconDroppedFiles({x + "/pipe"});
        QTRY_COMPARE(js("seen.drops.length").toInt(), 3);
        // The drop still reaches the page, but with an empty list of files.
        QCOMPARE(js("seen.drops[2].files.length").toInt(), 0);
        screenshot("after-drops");
    }

    void fileRecords_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("kind");
        QTest::newRow("relative") << "some/file" << "Not absolute path" << "";
        QTest::newRow("missing") << m_files.filePath("nothing-here") << "Does not exist" << "";
        // Only the path is named here; fileRecords() writes this file and "one" before it looks at
        // them.
        QTest::newRow("empty file") << m_files.filePath("zero") << "Zero size" << "isFile";
        QTest::newRow("file") << m_files.filePath("one") << "" << "isFile";
        QTest::newRow("folder") << m_files.path() << "" << "isFolder";
    }

    void fileRecords()
    {
        QFETCH(QString, path);
        QFETCH(QString, error);
        QFETCH(QString, kind);
        QVERIFY(writeFile(m_files.filePath("zero"), ""));
        QVERIFY(writeFile(m_files.filePath("one"), "1"));
        // Calls the static function directly, without the page, so each row tests the record
        // alone.
        const QVariantMap map = UI::fileInfoMap(QFileInfo(path));
        QCOMPARE(map.value("error").toString(), error);
        if (!kind.isEmpty())
            QVERIFY(map.value(kind).toBool());
        // A size is present only for a file without an error: "one" has it, while the zero-size
        // file, the folder and the missing paths do not.
        QCOMPARE(map.contains("filesize"), kind == "isFile" && error.isEmpty());
        QVERIFY(map.contains("filepath"));
    }

    void browseOnlySafeAddresses()
    {
        UrlCatcher catcher;
        // The schemes to be refused are caught as well, so an address wrongly let through would
        // show up in the count instead of opening a program on the desktop.
        const QStringList schemes{"http", "https", "mailto", "file", "javascript", "ftp", "data"};
        for (const QString& scheme : schemes)
            QDesktopServices::setUrlHandler(scheme, &catcher, "open");

        // The upper-case scheme checks that letter case does not matter.
        const QStringList allowed{"'https://example.invalid/help'", "'HTTP://example.invalid/'",
                                  "'mailto:bob@example.invalid'"};
        for (const QString& url : allowed)
            QVERIFY2(ask("browseUrl", url).toBool(), qPrintable(url));
        QCOMPARE(catcher.urls.size(), 3);
        // The last three have no usable target: an allowed scheme without a host, a bare path
        // without a scheme, and an empty string.
        const QStringList refused{"'file:///etc/passwd'", "'javascript:alert(1)'", "'ftp://example.invalid/x'",
                                  "'data:text/html,hi'", "'https:'", "'/etc/hostname'", "''"};
        for (const QString& url : refused)
            QVERIFY2(!ask("browseUrl", url).toBool(), qPrintable(url));
        QCOMPARE(catcher.urls.size(), 3);

        // No file manager on the bus: the folder opens, never the file.
        const QString file = m_files.filePath("reveal.txt");
        QVERIFY(writeFile(file, "x"));
        ask("browsePath", QStringLiteral("'%1'").arg(file));
        QCOMPARE(catcher.urls.size(), 4);
        // The fourth address is the folder that holds the file. A missing file, tried next, opens
        // nothing and leaves the total at 4.
        QCOMPARE(catcher.urls.last(), QUrl::fromLocalFile(m_files.path()));
        ask("browsePath", QStringLiteral("'%1'").arg(m_files.filePath("missing.txt")));
        QCOMPARE(catcher.urls.size(), 4);

        // With a file manager, it shows the file selected.
        FakeFileManager manager;
        QDBusConnection bus = QDBusConnection::sessionBus();
        // The name is taken on the private bus started in main(), so it cannot clash with a file
        // manager of the user's desktop.
        QVERIFY(bus.registerService("org.freedesktop.FileManager1"));
        QVERIFY(bus.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
        ask("browsePath", QStringLiteral("'%1'").arg(file));
        QCOMPARE(manager.shown, QStringList{QUrl::fromLocalFile(file).toString()});
        QCOMPARE(catcher.urls.size(), 4);
        // The object is local to this test and has to leave the bus before it is destroyed.
        bus.unregisterObject("/org/freedesktop/FileManager1");
        bus.unregisterService("org.freedesktop.FileManager1");

        // The catcher dies with this function, so the schemes must not point to it any longer.
        for (const QString& scheme : schemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }

    void quitQuestion()
    {
        UserSettings* settings = UserSettings::instance();
        // Ticked, but answered No: nothing is stored.
        answerNextDialog<QMessageBox>([](QMessageBox* box) {
            box->checkBox()->setChecked(true);
            box->button(QMessageBox::No)->click();
        });
        // confirmQuit() returns only after its question is answered, so the answer is prepared
        // before the call.
        QCOMPARE(m_ui->confirmQuit("ann"), false);
        QCOMPARE(settings->hidePromptOnExit(), false);
        // Ticked and Yes: stored, and not asked again.
        answerNextDialog<QMessageBox>([](QMessageBox* box) {
            QCOMPARE(box->checkBox()->text(), QStringLiteral("Don't ask me again."));
            box->checkBox()->setChecked(true);
            box->button(QMessageBox::Yes)->click();
        });
        QCOMPARE(m_ui->confirmQuit("ann"), true);
        QCOMPARE(settings->hidePromptOnExit(), true);
        // No answer is prepared for this call: it can return only because the stored choice keeps
        // the question from being asked.
        QCOMPARE(m_ui->confirmQuit("ann"), true);
        QVERIFY(!QApplication::activeModalWidget());
    }

    void closeOfTheApplicationMeansExit()
    {
        QSignalSpy exits(m_ui, &UI::exit);
        // A filter on the application object sees the events of all objects in the main thread, so
        // UI has to tell a close of the application from a close of a window. The second half of
        // the test checks that.
        QApplication::instance()->installEventFilter(m_ui);
        QCloseEvent close;
        QApplication::sendEvent(QApplication::instance(), &close);
        QCOMPARE(exits.count(), 1);
        // The event is refused and the exit signal sent in its place, which leaves the decision to
        // quit to whoever receives the signal.
        QVERIFY(!close.isAccepted());
        // Closing the main window only hides it.
        QCloseEvent windowClose;
        QApplication::sendEvent(window(), &windowClose);
        // Still 1: the window's own close event passes the same filter without counting as an
        // exit.
        QCOMPARE(exits.count(), 1);
        QVERIFY(!window()->isVisible());
        QApplication::instance()->removeEventFilter(m_ui);
    }
};

int main(int argc, char* argv[])
{
    // Returns 0, so a machine without these tools does not report a failure.
    if (!XDisplaySession::available() || !KeyringSession::available()) {
        qWarning("tst_UI needs Xvfb, trayer and a private D-Bus; skipped");
        return 0;
    }
    XDisplaySession session;
    if (!session.start(true)) {
        qCritical("tst_UI: no display: %s", qPrintable(session.errorString()));
        return 1;
    }
    display = &session;
    // A private session bus (and folders) for this process.
    KeyringSession bus;
    if (!bus.start()) {
        qCritical("tst_UI: no session bus: %s", qPrintable(bus.errorString()));
        return 1;
    }
    // Only these two variables are copied into this process. It must happen before QApplication is
    // created, because its constructor picks the platform plugin and connects to the display.
    const QProcessEnvironment environment = session.environment(QProcessEnvironment::systemEnvironment());
    for (const QString& name : {QStringLiteral("DISPLAY"), QStringLiteral("QT_QPA_PLATFORM")})
        qputenv(name.toLatin1().constData(), environment.value(name).toLocal8Bit());
    // Chromium will not start as root with its sandbox on. Both variables are read when the web
    // engine starts, so they are set ahead of it.
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    // Qt WebEngine needs shared OpenGL contexts, and this attribute has an effect only if set
    // before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The test answers Qt's own dialogs.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    // Declared after the display and the bus, so it is destroyed before them and does not lose its
    // connections while still running.
    QApplication app(argc, argv);
    // Qt derives default settings and data paths from these two names, so they are set before the
    // tests create the UI.
    QCoreApplication::setOrganizationName(QStringLiteral("Morvanta"));
    QCoreApplication::setApplicationName(QStringLiteral("tst_UI"));
    tst_UI test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_UI.moc"
