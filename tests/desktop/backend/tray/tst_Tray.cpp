/*
 * Exercises the UI object and its tray parts on a private X display with a private notification
 * service. main starts both servers, points the environment at them before QApplication exists,
 * and hands them to the tests through two globals. Each test function gets a fresh UI from init.
 * Balloons travel over the bus and windows appear through the X server, so results are awaited
 * with the QTRY macros, while the absence of a result is checked after a fixed wait.
 */
#include "windows/AboutWindow.h"
#include "tray/DockTrayIcon.h"
#include "NotificationServiceDouble.h"
#include "windows/ScrollableCredits.h"
#include "windows/StatusMenuWindow.h"
#include "tray/TrayMenu.h"
#include "tray/TrayNotifications.h"
#include "shell/UI.h"
#include "XDisplaySession.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QWebEngineView>
#include <QtTest>

namespace {
// Both point at locals of main, which sets them before the tests run and keeps the objects until
// after the last one. Nothing here owns or deletes them.
XDisplaySession* display = nullptr;
NotificationServiceDouble* notifications = nullptr;

// The screenshots of the windows this test opens, kept with the test's output.
QString shotPath(const QString& name)
{
    // Falls back to the temporary directory when the variable is not set; the folder is created on
    // demand.
    const QString folder = qEnvironmentVariable("HV_BINARY_DIR", QDir::tempPath()) + QStringLiteral("/test-shots");
    QDir().mkpath(folder);
    return folder + QLatin1Char('/') + name;
}

// The tray's own balloon, when one shows.
QWidget* ownBalloon()
{
    // Qt has no public header for its balloon widget, so it is recognised by class name among the
    // top-level windows. Hidden ones are passed over, and null means that none is showing.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->inherits("QBalloonTip") && widget->isVisible())
            return widget;
    return nullptr;
}

// A name lookup of the messaging side: only "bob@example.com" is known.
void lookUp(const QString& id, QString& nickName, QString& firstName, QString& lastName)
{
    nickName = id;
    if (id == QLatin1String("bob@example.com")) {
        firstName = QStringLiteral("Bob");
        lastName = QStringLiteral("Marley");
    }
}
} // namespace

// The tray under a real X display with a system tray: its menu per state, balloons through the
// desktop's notification service (a recording one on a private bus) or the tray's own, the keys
// their clicks report, the balloons the application posts, the popup and the About window.
class tst_Tray : public QObject {
    Q_OBJECT
private:
    // Replaced for each test function. The test of the tray's own balloon also rebuilds it
    // halfway, after the notification service has gone.
    std::unique_ptr<UI> m_ui;

private slots:
    void init()
    {
        // Balloons of the previous test must not count in this one. The service is registered
        // again because one test withdraws it, and this is done before the UI is made, so that the
        // UI starts with the service present.
        notifications->received.clear();
        if (!notifications->registerService())
            QFAIL(qPrintable(notifications->errorString()));
        m_ui = std::make_unique<UI>(nullptr);
    }
    // Runs after failed tests too, and destroys the windows while QApplication still exists.
    void cleanup() { m_ui.reset(); }

    // One walk through the states, each step building on the one before: signed out, signed in,
    // update offered, signed out again. The expected lists fix the order of the entries as well,
    // with "-" for a separator.
    void menuPerState()
    {
        TrayMenu* menu = m_ui->trayMenu();
        const QStringList signedOut{QStringLiteral("Show Halvoren"), QStringLiteral("-"), QStringLiteral("Help"),
                                    QStringLiteral("About"), QStringLiteral("Sign In"), QStringLiteral("Exit")};
        QCOMPARE(menu->visibleEntries(), signedOut);
        m_ui->setLoggedIn(true);
        QCOMPARE(menu->visibleEntries(),
                 (QStringList{QStringLiteral("Show Halvoren"), QStringLiteral("-"), QStringLiteral("Help"),
                              QStringLiteral("About"), QStringLiteral("Sign Out"), QStringLiteral("Exit")}));
        QCOMPARE(menu->entry(QStringLiteral("Sign Out"))->shortcut(), QKeySequence(QStringLiteral("Ctrl+O")));
        m_ui->showUpdateEntry();
        // Index 2 is the first place after the separator, ahead of "Help".
        QCOMPARE(menu->visibleEntries().at(2), QStringLiteral("New Update Available"));
        QSignalSpy update(menu, &TrayMenu::updateChosen);
        menu->entry(QStringLiteral("New Update Available"))->trigger();
        QCOMPARE(update.size(), 1);
        QSignalSpy logOut(m_ui.get(), &UI::logOut);
        menu->entry(QStringLiteral("Sign Out"))->trigger();
        QCOMPARE(logOut.size(), 1);
        // Signed out again (the window was maximised, then went to the tray): the update entry
        // goes, the window comes up normal with the sign-in view, and "Sign In" brings it back.
        m_ui->mainWindow()->showMaximized();
        m_ui->mainWindow()->hide();
        m_ui->setLoggedIn(false);
        QCOMPARE(menu->visibleEntries(), signedOut);
        QVERIFY(m_ui->mainWindow()->isVisible());
        // Only these three flags are compared. The state can also hold WindowActive, which depends
        // on the focus and says nothing about the size.
        QCOMPARE(m_ui->mainWindow()->windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen),
                 Qt::WindowStates());
        m_ui->mainWindow()->hide();
        menu->entry(QStringLiteral("Sign In"))->trigger();
        QVERIFY(m_ui->mainWindow()->isVisible());
        QSignalSpy exit(m_ui.get(), &UI::exit);
        menu->entry(QStringLiteral("Exit"))->trigger();
        QCOMPARE(exit.size(), 1);
    }

    // A click or double click on the icon brings the window; the context-menu click does not.
    void iconActivation()
    {
        QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
        QSystemTrayIcon& icon = m_ui->trayIcon()->d().trayIcon();
        QVERIFY(icon.isVisible());
        QCOMPARE(icon.contextMenu(), m_ui->trayMenu()->menu());
        QSignalSpy shown(m_ui->trayIcon(), &DockTrayIcon::show);
        // The activations are emitted on the icon itself, so the test needs no real mouse over the
        // tray. A middle click is expected to do nothing, like the context click.
        emit icon.activated(QSystemTrayIcon::Context);
        emit icon.activated(QSystemTrayIcon::MiddleClick);
        QCOMPARE(shown.size(), 0);
        // Hidden first, so that the visibility check at the end can only pass if the activations
        // brought the window back.
        m_ui->mainWindow()->hide();
        emit icon.activated(QSystemTrayIcon::Trigger);
        emit icon.activated(QSystemTrayIcon::DoubleClick);
        QCOMPARE(shown.size(), 2);
        QVERIFY(m_ui->mainWindow()->isVisible());
    }

    void balloonText_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("shown");
        QTest::newRow("124 whole") << 124 << 124;
        // Up to 124 characters pass unchanged. A text of 125 is cut to its first 124 and gets
        // three dots, 124 + 3 = 127, so the result is longer than what went in.
        QTest::newRow("125 cut") << 125 << 127;
    }
    void balloonText()
    {
        QFETCH(int, length);
        QFETCH(int, shown);
        const QString text = DockTrayIconPrivate::balloonText(QString(length, QLatin1Char('a')));
        QCOMPARE(text.size(), shown);
        QCOMPARE(text.endsWith(QLatin1String("...")), length > 124);
    }

    // Through the desktop's service: what it is sent, and the key of the last balloon once per click.
    void balloonsThroughTheService()
    {
        QSignalSpy clicked(m_ui.get(), &UI::notificationClicked);
        QSignalSpy arrived(notifications, &NotificationServiceDouble::notified);
        QVERIFY(m_ui->postInfoNotification(QStringLiteral("Bob Marley says:"), QStringLiteral("<b>1 & 2</b>"),
                                           QStringLiteral("chat:bob@example.com")));
        QVERIFY(m_ui->postAlertNotification(QStringLiteral("Halvoren"), QStringLiteral("A new update is available. 2.1"),
                                            QStringLiteral("Update"), QStringLiteral("update")));
        QTRY_COMPARE(notifications->received.size(), 2);
        // Taken as a copy, because its id is used again after more notifications have arrived in
        // the list.
        const auto chat = notifications->received.at(0);
        QCOMPARE(chat.summary, QStringLiteral("Bob Marley says:"));
        // The service reads markup: a peer's text is escaped so that it shows as typed.
        QCOMPARE(chat.body, QStringLiteral("&lt;b&gt;1 &amp; 2&lt;/b&gt;"));
        // The timeout of a desktop notification is in milliseconds, so this is ten seconds.
        QCOMPARE(chat.timeout, 10000);
        // "default" is the action that a desktop service invokes when the notification itself is
        // clicked and not one of its buttons.
        QVERIFY(chat.actions.contains(QStringLiteral("default")));
        QVERIFY(notifications->received.at(1).actions.contains(QStringLiteral("Update")));
        // With the service present the text must not be shown a second time by the tray.
        QVERIFY(!ownBalloon());

        // A click on the first balloon reports the last key, once.
        notifications->click(chat.id);
        QTRY_COMPARE(clicked.size(), 1);
        QCOMPARE(clicked.at(0).at(0).toString(), QStringLiteral("update"));
        // The first click used up the key, so the same notification clicked again reports nothing.
        // That can't be polled for, hence the fixed wait.
        notifications->click(chat.id);
        QTest::qWait(300);
        QCOMPARE(clicked.size(), 1);
        // Another program's notification clicked on the same bus is not ours.
        QVERIFY(m_ui->postInfoNotification(QStringLiteral("t"), QStringLiteral("x"), QStringLiteral("k")));
        QTRY_COMPARE(notifications->received.size(), 3);
        notifications->click(9999);
        QTest::qWait(300);
        QCOMPARE(clicked.size(), 1);
    }

    // Without a service the tray shows its own balloon; a title that looks like markup stays text.
    void balloonsOfTheTrayItself()
    {
        // The UI from init was made while the service was there, so it is replaced after the
        // service has been withdrawn.
        notifications->unregisterService();
        m_ui.reset();
        m_ui = std::make_unique<UI>(nullptr);
        QSignalSpy clicked(m_ui.get(), &UI::notificationClicked);
        m_ui->postInfoNotification(QStringLiteral("<i>Eve</i> says:"), QStringLiteral("hello"),
                                   QStringLiteral("chat:eve@example.com"));
        QTRY_VERIFY_WITH_TIMEOUT(ownBalloon(), 10000);
        QWidget* balloon = ownBalloon();
        QStringList shown;
        // Repeats the choice a QLabel makes: plain text as it is, automatic format as rich text
        // only if it looks like markup. The list then holds what a user would read. A title shown
        // as markup would come out as "Eve says:" and fail the check below.
        for (QLabel* label : balloon->findChildren<QLabel*>()) {
            QTextDocument rendered;
            if (label->textFormat() == Qt::PlainText
                || (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(label->text())))
                rendered.setPlainText(label->text());
            else
                rendered.setHtml(label->text());
            shown << rendered.toPlainText();
        }
        QVERIFY2(shown.contains(QStringLiteral("<i>Eve</i> says:")), qPrintable(shown.join(QLatin1Char('|'))));
        QVERIFY(shown.contains(QStringLiteral("hello")));
        QVERIFY(display->screenshot(shotPath(QStringLiteral("tray-own-balloon.png"))));
        QTest::mouseClick(balloon, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
        QTRY_COMPARE(clicked.size(), 1);
        // A click on the tray's own balloon arrives through the same signal as one from the
        // service, with the key intact.
        QCOMPARE(clicked.at(0).at(0).toString(), QStringLiteral("chat:eve@example.com"));
    }

    // The application's balloons: only while no window is in front, with the names the lookup gives.
    void applicationBalloons()
    {
        // Holds a pointer to the UI, so it has to go first: as a local it ends with the test
        // function, before cleanup destroys the UI.
        TrayNotifications posted(m_ui.get(), &lookUp);
        m_ui->showMainWindow();
        // Activation is granted by the X side some time after the call. Posting earlier could find
        // no active window and let the balloons through.
        QTRY_VERIFY(QApplication::activeWindow() == m_ui->mainWindow());
        posted.chatMessageEvent(QStringLiteral("bob@example.com"), QStringLiteral("in front"));
        posted.downloadRequestEvent(QStringLiteral("clip.mov"), QStringLiteral("bob@example.com"), QStringLiteral("3"));
        QTest::qWait(500);
        QCOMPARE(notifications->received.size(), 0);

        m_ui->mainWindow()->hide();
        QTRY_VERIFY(TrayNotifications::noWindowInFront());
        posted.chatMessageEvent(QStringLiteral("bob@example.com"), QStringLiteral("are you there?"));
        posted.chatMessageEvent(QStringLiteral("zed@example.com"), QStringLiteral("hi"));
        posted.downloadRequestEvent(QStringLiteral("/Cuts"), QStringLiteral("library@quillane"), QStringLiteral("12"));
        posted.downloadRequestEvent(QStringLiteral("rushes"), QStringLiteral("bob@example.com"), QStringLiteral("13"));
        QTRY_COMPARE(notifications->received.size(), 4);
        QCOMPARE(notifications->received.at(0).summary, QStringLiteral("Bob Marley says:"));
        QCOMPARE(notifications->received.at(0).body, QStringLiteral("are you there?"));
        QCOMPARE(notifications->received.at(1).summary, QStringLiteral("zed@example.com says:"));
        // The sender library@quillane is shown as "Library" and not by its id. In the body the
        // leading slash of "/Cuts" is dropped, and the quotation marks are escaped because the
        // service reads markup.
        QCOMPARE(notifications->received.at(2).summary, QStringLiteral("Library"));
        QCOMPARE(notifications->received.at(2).body, QStringLiteral("has sent you a new transfer &quot;Cuts&quot;"));
        QCOMPARE(notifications->received.at(3).summary, QStringLiteral("Bob Marley"));

        // The click opens the transfer of the last balloon.
        QSignalSpy transfer(m_ui.get(), &UI::showTransfer);
        // The test makes this connection itself, so a click goes from the service through the tray
        // and the UI to posted. Four balloons were sent, and the key that comes back is that of
        // the last, transfer 13.
        connect(m_ui.get(), &UI::notificationClicked, &posted, &TrayNotifications::onNotificationClicked);
        notifications->click(notifications->received.at(3).id);
        QTRY_COMPARE(transfer.size(), 1);
        QCOMPARE(transfer.at(0).at(0).toString(), QStringLiteral("13"));
        QVERIFY(m_ui->mainWindow()->isVisible());
    }

    void clickedKeys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("outcome");
        // The part before the colon picks the action and the rest is handed on as the id. Keys
        // without a colon are matched whole, and an unknown key has no outcome.
        QTest::newRow("chat") << "chat:bob@example.com" << "chat bob@example.com";
        QTest::newRow("transfer") << "transfer:42" << "transfer 42";
        QTest::newRow("update") << "update" << "update false";
        QTest::newRow("update crossing the list upgrade") << "warnAboutDBAndUpdate" << "update true";
        QTest::newRow("minimise notice") << "main_minimise" << "acknowledged";
        QTest::newRow("case matters") << "Chat:bob@example.com" << "";
        QTest::newRow("unknown") << "something" << "";
    }
    void clickedKeys()
    {
        QFETCH(QString, key);
        QFETCH(QString, outcome);
        TrayNotifications posted(m_ui.get(), &lookUp);
        QStringList seen;
        // The lambdas write to seen by reference. That holds because the connections end with
        // their senders: posted goes with this function, and the UI is destroyed in cleanup before
        // another test can make it emit.
        connect(m_ui.get(), &UI::showUserChatViewForContact, this, [&](const QString& id) { seen << "chat " + id; });
        connect(m_ui.get(), &UI::showTransfer, this, [&](const QString& id) { seen << "transfer " + id; });
        connect(&posted, &TrayNotifications::updateNotificationClicked, this,
                [&](bool warn) { seen << QStringLiteral("update %1").arg(warn ? "true" : "false"); });
        posted.onNotificationClicked(key);
        // The notice is on in a new TrayNotifications and goes off when its key is clicked. As
        // posted is made afresh for each row, an "acknowledged" can only come from this row's key.
        if (!posted.minimiseNotice())
            seen << QStringLiteral("acknowledged");
        // Joining everything seen means that an additional signal would fail the row just as a
        // missing one does.
        QCOMPARE(seen.join(QLatin1Char(',')), outcome);
    }

    // The minimise notice comes with every minimise until it is clicked.
    void minimiseNotice()
    {
        TrayNotifications posted(m_ui.get(), &lookUp);
        posted.onMinimiseMainWindow();
        posted.onMinimiseMainWindow();
        QTRY_COMPARE(notifications->received.size(), 2);
        QVERIFY(notifications->received.at(0).body.startsWith(QStringLiteral("Halvoren has been minimised")));
        // Two minimises gave two notices. After the click the third must add none, so the count is
        // still 2 after the wait.
        posted.onNotificationClicked(QStringLiteral("main_minimise"));
        posted.onMinimiseMainWindow();
        QTest::qWait(300);
        QCOMPARE(notifications->received.size(), 2);
    }

    void popupPlacement_data()
    {
        QTest::addColumn<QPoint>("tip");
        QTest::addColumn<QPoint>("at");
        // In an area of 1920 by 1040 a popup of 300 by 500 fits with its corner at most at 1920 -
        // 300 = 1620 and 1040 - 500 = 540. A tip at (1800, 1060), below the area, ends on those
        // limits. A tip at (10, 10) gives (0, 0), so the popup does not simply start at the tip.
        QTest::newRow("bottom right") << QPoint(1800, 1060) << QPoint(1620, 540);
        QTest::newRow("top left") << QPoint(10, 10) << QPoint(0, 0);
        QTest::newRow("top right") << QPoint(1900, 5) << QPoint(1620, 0);
    }
    void popupPlacement()
    {
        QFETCH(QPoint, tip);
        QFETCH(QPoint, at);
        QCOMPARE(StatusMenuWindow::placement(QRect(0, 0, 1920, 1040), QSize(300, 500), tip), at);
    }

    // The popup from the tray: a toggle; it hides when the focus goes to another window.
    void popupFromTheTray()
    {
        // Made once, with the ui object, hidden until asked for.
        StatusMenuWindow* popup = m_ui->statusMenuWindow();
        QVERIFY(popup);
        QVERIFY(!popup->isVisible());
        m_ui->loadFrontend(QStringLiteral("qrc:///frontend/main.html"));
        m_ui->showStatusMenuWindow(QPoint(1000, 10));
        QCOMPARE(m_ui->statusMenuWindow(), popup);
        QTRY_VERIFY(popup->isVisible());
        QCOMPARE(popup->size(), QSize(300, 500));
        // The test display is 1024 pixels wide. A tip at x = 1000 leaves too little room to its
        // right, so the popup is held at 1024 - 300 = 724, flush with the edge.
        QCOMPARE(popup->pos(), QPoint(1024 - 300, 0));
        QVERIFY(popup->windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(popup->windowFlags() & Qt::WindowStaysOnTopHint);
        QTest::qWait(2500); // the page paints
        QVERIFY(display->screenshot(shotPath(QStringLiteral("tray-popup.png"))));
        // The same call while the popup is showing hides it, at once and without waiting for the
        // event loop.
        m_ui->showStatusMenuWindow(QPoint(1000, 10));
        QVERIFY(!popup->isVisible());

        // Three showings, then the focus goes elsewhere: it hides and stays hidden.
        for (int i = 0; i < 3; ++i)
            m_ui->menuIconDragging(QPoint(1000, 10));
        QTRY_VERIFY(popup->isVisible());
        // The popup must have the focus before it can lose it, so it is activated and its page
        // focused before the other window appears.
        popup->activateWindow();
        popup->webView()->setFocus();
        // A web view may pass the focus to a proxy or an inner widget, so the focus counts if it
        // is anywhere inside the popup.
        QTRY_VERIFY(popup->webView()->hasFocus() || popup->webView()->focusProxy() == QApplication::focusWidget()
                    || popup->isAncestorOf(QApplication::focusWidget()));
        // Focus moving into the popup's own page must not be taken for focus going elsewhere.
        QVERIFY(popup->isVisible());
        QWidget other;
        other.resize(200, 100);
        other.show();
        other.activateWindow();
        other.setFocus();
        QTRY_VERIFY(!popup->isVisible());
        QTest::qWait(200);
        QVERIFY(!popup->isVisible());
    }

    // The About window: one while open, a new one after a close, credits that scroll.
    void aboutWindow()
    {
        m_ui->trayMenu()->entry(QStringLiteral("About"))->trigger();
        QWidget* about = m_ui->aboutWindow()->window();
        QVERIFY(about);
        QTRY_VERIFY(about->isVisible());
        QCOMPARE(about->size(), QSize(480, 320));
        QStringList texts;
        for (QLabel* label : about->findChildren<QLabel*>())
            texts << label->text();
        QVERIFY2(texts.contains(QStringLiteral("Version 2.0.19.3647")), qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY(texts.contains(QStringLiteral("Credits")));
        // The texts must name the year of the test run, so a fixed year would fail once the
        // calendar moves on.
        QVERIFY(texts.join(QLatin1Char('|')).contains(QString::number(QDate::currentDate().year())));
        auto* credits = about->findChild<ScrollableCredits*>();
        QVERIFY(credits);
        QVERIFY(credits->html().contains(QStringLiteral("<b>Halv</b><u>oren</u>")));
        // The offset grows without any input, which shows that the credits scroll by themselves.
        // It also leaves a value well above the under 20 expected of the new window further down.
        QTRY_VERIFY_WITH_TIMEOUT(credits->offset() > 60, 5000);
        QVERIFY(display->screenshot(shotPath(QStringLiteral("about-window.png"))));

        m_ui->showAbout();
        QCOMPARE(m_ui->aboutWindow()->window(), about);
        // Becomes null when the widget is deleted. Closing has to destroy the window and not just
        // hide it, and about must not be used after that point.
        QPointer<QWidget> closed(about);
        about->close();
        QTRY_VERIFY(!closed);
        m_ui->showAbout();
        QVERIFY(m_ui->aboutWindow()->window());
        // The old window had passed 60; a small offset here shows that the new one starts its
        // credits from the top.
        QVERIFY(m_ui->aboutWindow()->window()->findChild<ScrollableCredits*>()->offset() < 20);
        m_ui->aboutWindow()->window()->close();
    }

    void creditsText()
    {
        // Windows line ends and lone carriage returns both count as one break: "\r\n\r\n" gives
        // two <br/> and not four, and the "\r" after Bob gives one. Angle brackets in the text are
        // escaped, while the product name gets its own markup.
        const QString html = ScrollableCredits::creditsHtml(QStringLiteral("Halvoren team\r\n\r\nAnn <Lead>\r\nBob\r"));
        QCOMPARE(html, QStringLiteral("<b>Halv</b><u>oren</u> team<br/><br/>Ann &lt;Lead&gt;<br/>Bob<br/>"));
    }

    // The offset runs to document height plus widget height, then starts again at 0.
    void creditsWrap()
    {
        ScrollableCredits credits;
        credits.resize(200, 200);
        // The offset is driven by direct calls to tick() with no event loop running in between, so
        // a timer can't add steps. It must land exactly on document height + 200, and the tick
        // after that returns to 0.
        const int last = credits.documentHeight() + 200;
        while (credits.offset() < last)
            credits.tick();
        QCOMPARE(credits.offset(), last);
        credits.tick();
        QCOMPARE(credits.offset(), 0);
    }
};

// Sets up the surroundings in a fixed order: servers first, because their addresses go into the
// environment, then the environment, then QApplication. Missing tools end the run with 0, so a
// machine without them does not count as failed; tools that are present but do not start give 1.
int main(int argc, char** argv)
{
    XDisplaySession screen;
    NotificationServiceDouble service;
    if (!XDisplaySession::available() || !NotificationServiceDouble::available()) {
        qWarning("tst_Tray needs Xvfb, trayer and dbus-daemon");
        return 0;
    }
    if (!screen.start(true) || !service.start()) {
        qCritical("tst_Tray: %s%s", qPrintable(screen.errorString()), qPrintable(service.errorString()));
        return 1;
    }
    display = &screen;
    notifications = &service;
    QTemporaryDir home;
    // Sends the settings of this run to a temporary directory instead of the user's own. It has to
    // be set before the first QSettings looks for its path.
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    qputenv("DISPLAY", screen.display().toLocal8Bit());
    // The platform plugin is chosen and connects to the display while QApplication is constructed,
    // so changing these variables later would have no effect.
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("DBUS_SESSION_BUS_ADDRESS", service.address().toLocal8Bit());
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    // Qt WebEngine needs shared OpenGL contexts, and the attribute works only if set before the
    // application object is created.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    int code = 0;
    {
        // The inner scope destroys the test and then the application before the servers stop. A Qt
        // program that loses its X server while connected is ended on the spot, and the result in
        // code would be lost.
        QApplication app(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("Morvanta"));
        QCoreApplication::setApplicationName(QStringLiteral("Halvoren"));
        tst_Tray test;
        code = QTest::qExec(&test, argc, argv);
    }
    service.stop();
    screen.stop();
    return code;
}

#include "tst_Tray.moc"
