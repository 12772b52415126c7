/*
 * Shows the update window and the crash dialog on a virtual X display and drives them as a user
 * would, with clicks and keys. Each test finds the inner widgets through dialog(), spies on the
 * window's signals and takes a screenshot on the way; the shadow widget is instead rendered to an
 * image and checked by pixel. main() starts the display before the application object, because the
 * application connects to it when constructed.
 */
#include "crash/CrashWindow.h"
#include "update/HVUpdateWindow.h"
#include "windows/VShadowWidget.h"
#include "XvfbDisplay.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebEngineView>
#include <QtTest>

namespace {
// Screenshots of the real X display, kept under the build tree for a person to look at.
void screenshot(const QString& name)
{
    const QString folder = qEnvironmentVariable("HV_BINARY_DIR") + QStringLiteral("/test-shots");
    QDir().mkpath(folder);
    // Events keep running during this wait, which gives the window time to paint.
    QTest::qWait(500);
    // The import tool captures the root window, that is the whole display. Its exit code is not
    // looked at, so a missing tool does not fail a test.
    QProcess::execute(QStringLiteral("import"),
                      {QStringLiteral("-window"), QStringLiteral("root"), folder + QLatin1Char('/') + name});
}

QPushButton* button(QWidget* dialog, const QString& text)
{
    // The text must match exactly, including any mnemonic ampersand, and the first match wins.
    // Without a match the result is null.
    for (QPushButton* candidate : dialog->findChildren<QPushButton*>()) {
        if (candidate->text() == text)
            return candidate;
    }
    return nullptr;
}
} // namespace

// The update window and the crash dialog on a real X display: what they show, what their
// buttons report, and the bundled change log when the release notes cannot be loaded.
class tst_UpdateCrashWindows : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_files;

private slots:
    void updateWindowShowsVersionNotesAndWarning()
    {
        const QString notes = m_files.filePath("4.1.0.100.html");
        QFile file(notes);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("<html><body><h2>Halvoren 4.1.0.100</h2><ul><li>Faster folder uploads</li>"
                   "<li>Resumes interrupted downloads</li></ul></body></html>");
        // Closing flushes the page to disk before the web view reads it.
        file.close();

        HVUpdateWindow window;
        window.setVersion("4.1.0.100");
        window.setExtraText(" <b><font color='red'>This update will clear your current transfer list, please "
                            "complete any pending transfers before upgrading.</font></b>");
        window.setReleaseNotesUrl(QUrl::fromLocalFile(notes));
        window.show();
        QWidget* dialog = window.dialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->size(), QSize(480, 400));
        auto* view = dialog->findChild<QWebEngineView*>("webview");
        QVERIFY(view);
        QSignalSpy loaded(view, &QWebEngineView::loadFinished);
        // The spy exists only after show(), so a load that had already finished would be missed.
        // The URL comparison covers that case once the wait runs out.
        QVERIFY(loaded.wait(20000) || view->url() == QUrl::fromLocalFile(notes));
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QCOMPARE(dialog->findChild<QLabel*>("caption")->text(),
                 QStringLiteral("A new version of <b>Halv</b>oren is available to install.\nUpgrade to version "
                                "4.1.0.100 now?"));
        QVERIFY(dialog->findChild<QLabel*>("extraText")->text().contains("clear your current transfer list"));
        QCOMPARE(view->url(), QUrl::fromLocalFile(notes));
        screenshot("update-window.png");

        // Both buttons are clicked on the same dialog, so a click on the first must not delete it
        // before the second is used.
        QSignalSpy install(&window, &HVUpdateWindow::installPressed);
        QSignalSpy later(&window, &HVUpdateWindow::remindLaterPressed);
        QTest::mouseClick(button(dialog, "Install Update"), Qt::LeftButton);
        QTest::mouseClick(button(dialog, "Remind me later"), Qt::LeftButton);
        QCOMPARE(install.size(), 1);
        QCOMPARE(later.size(), 1);

        // Closing deletes the dialog; showing again builds a new one with the same texts.
        QPointer<QWidget> closed(dialog);
        window.close();
        // The dialog does not have to be gone when close() returns: this keeps events running
        // until the guarded pointer turns null.
        QTRY_VERIFY(closed.isNull());
        QVERIFY(!window.dialog());
        window.show();
        QVERIFY(window.dialog());
        QVERIFY(window.dialog()->findChild<QLabel*>("caption")->text().contains("4.1.0.100"));
        window.close();
    }

    void failedReleaseNotesShowTheBundledPage()
    {
        HVUpdateWindow window;
        window.setVersion("4.1.0.100");
        // Nothing listens on port 1.
        window.setReleaseNotesUrl(QUrl("http://127.0.0.1:1/4.1.0.100.html"));
        window.show();
        auto* view = window.dialog()->findChild<QWebEngineView*>("webview");
        // Created before control returns to the event loop, so that the failed first load is
        // recorded too.
        QSignalSpy loaded(view, &QWebEngineView::loadFinished);
        // First the failed load, then the bundled page.
        QTRY_VERIFY_WITH_TIMEOUT(loaded.size() >= 2 && loaded.last().at(0).toBool(), 30000);
        // The recorded results start with false for the unreachable address and end with true for
        // the bundled page.
        QCOMPARE(loaded.first().at(0).toBool(), false);
        QCOMPARE(view->url(), QUrl("qrc:///changelog.html"));
        screenshot("update-window-no-notes.png");
        window.close();
    }

    void crashDialog()
    {
        CrashWindow window;
        window.show();
        QDialog* dialog = window.dialog();
        QVERIFY(dialog);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Halvoren Crash Window"));
        QCOMPARE(dialog->size(), QSize(500, 470));
        screenshot("crash-dialog.png");

        // Closing by Escape answers nothing.
        QSignalSpy rejected(&window, &CrashWindow::rejected);
        QSignalSpy sent(&window, &CrashWindow::sendCrash);
        QSignalSpy declined(&window, &CrashWindow::dontSendCrash);
        // QDialog turns Escape into a rejection, so neither of the two answer signals may fire.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QCOMPARE(rejected.size(), 1);
        QVERIFY(sent.isEmpty());
        QVERIFY(declined.isEmpty());
        QTRY_VERIFY(!window.dialog());
    }

    void shadowBand()
    {
        VShadowWidget band;
        band.resize(96, 50);
        // grab() renders the widget without it being shown.
        const QImage image = band.grab().toImage();
        QCOMPARE(QColor(image.pixel(10, 10)), QColor(Qt::white));
        const int greys[] = {207, 178, 148, 119};
        // Reads inwards from the right edge at half height: column 95 is 207, 94 is 178, 93 is 148
        // and 92 is 119, so the band grows darker towards the white area.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(QColor(image.pixel(95 - i, 25)), QColor(greys[i], greys[i], greys[i]));
    }
};

int main(int argc, char* argv[])
{
    XvfbDisplay display;
    // Without a display the run ends with exit code 1, so it counts as failed, not as skipped.
    if (!XvfbDisplay::available() || !display.start()) {
        qCritical("tst_UpdateCrashWindows needs Xvfb: %s", qPrintable(display.errorString()));
        return 1;
    }
    // Keeps the configuration out of the user's own folder. It is declared before the application
    // and so removed after it.
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    // QtWebEngine reads these variables when it starts, so they are set before a view can exist.
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    // This attribute has an effect only when set before the application object is constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tst_UpdateCrashWindows"));
    tst_UpdateCrashWindows test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_UpdateCrashWindows.moc"
