#pragma once

#include "DevToolsClient.h"
#include "KeyringSession.h"
#include "XDisplaySession.h"

#include <QByteArray>
#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <initializer_list>
#include <memory>

class BrowserStand;

// One user's Halvoren as a person runs it: its own folders, Secret Service, X display with a tray
// and DevTools port; the page is driven through the port. Screenshots go to
// <build>/tests/screenshots/<test class>/<test function>-<user>-<n>-<name>.png.
class ProgramUser {
public:
    struct Options {
        // Settings of a user who chose automatic sign-in, with the password in the keyring.
        bool signInAutomatically = false;
        // The settings and keyring as the last run left them (signInAutomatically unused).
        bool keepSettings = false;
    };

    ProgramUser(BrowserStand& stand, const QString& login, const QString& password);
    ~ProgramUser();
    ProgramUser(const ProgramUser&) = delete;
    ProgramUser& operator=(const ProgramUser&) = delete;

    // The program's developer environment file (Config.cfg) in place of the stand's; before start().
    void setEngineConfig(const QByteArray& config) { m_engineConfig = config; }
    // A variable of the program's environment besides those of its user; before start().
    void setEnvironment(const QString& name, const QString& value) { m_environment.insert(name, value); }
    // Starts the program (and, the first time, the user's display and keyring) and attaches to
    // its page once the page has started its application.
    bool start(const Options& options);
    bool start() { return start(Options{}); }
    // Starts the program of a user who chose automatic sign-in and waits until the page shows one
    // of its main views.
    bool startSignedIn(int timeoutMs = 120000);
    // Has the desktop's user folders put downloads in <home>/Downloads, inside the test's folder;
    // before the first start.
    bool keepDownloadsAtHome();
    // A user of the demo's services: made the first time (their engine configuration, downloads
    // in their own folder of the test), then started signed in.
    static bool startDemoUser(std::unique_ptr<ProgramUser>& user, BrowserStand& stand, const QByteArray& engineConfig,
                              const QString& login, const QString& password);
    // Starts the program a second time with these arguments, as the desktop does for a link
    // while it runs; true when that start handed them over and ended with 0.
    bool startAgain(const QStringList& arguments, int timeoutMs = 60000);
    // Ends the program as the desktop does (SIGTERM) and checks that it ended cleanly.
    bool quit(int timeoutMs = 60000);
    // Ends each of the programs that still runs, as quit() does, and lets go of its user: the end
    // of a test case, before its services stop.
    static void quitAll(std::initializer_list<std::unique_ptr<ProgramUser>*> users);
    // Each user's login and the last of what their program wrote, as warnings: what a failed test
    // shows (null users are passed over).
    static void showOutputs(std::initializer_list<ProgramUser*> users);
    bool isRunning() const;
    // The running program's process id; 0 when none runs.
    qint64 processId() const;

    DevToolsClient& page() { return m_page; }
    XDisplaySession& display() { return m_display; }
    QString login() const { return m_login; }
    QString password() const { return m_password; }
    QString home() const { return m_home.path(); }
    // The user's session bus, where the program looks for the desktop's services.
    QString busAddress() const { return m_keyring.busAddress(); }
    // The password the program keeps in this user's keyring; empty when none.
    QString storedPassword();
    // Everything the program wrote so far.
    QByteArray output();
    bool waitForOutput(const QByteArray& text, int timeoutMs = 60000);

    // The page's current state and path.
    QString state();
    QString path();
    bool waitForState(const QString& state, int timeoutMs = 30000);
    // Types the user's credentials into the sign-in view and presses "Sign In".
    bool signInByHand(const QString& password = QString());
    // Opens the tray icon's menu with a right click and chooses "Sign Out" with the keys; a picture
    // of the display with the open menu is saved as a screenshot named "tray-menu".
    bool signOutFromTray();
    // A double-click as a person's mouse makes it: the display's pointer moved to the middle of
    // the first visible element that matches the selector, then two presses 80 ms apart through
    // the X server (xdotool). The second comes down on whatever is under the pointer by then.
    bool mouseDoubleClick(const QString& selector);
    // Saves a screenshot of the page (a picture of the whole display when the page gives none);
    // returns its path, empty when none could be taken.
    QString screenshot(const QString& name);
    // A picture of the whole display (the tray, balloons, native windows); its path, or empty.
    QString displayScreenshot(const QString& name);
    // The part of a page screenshot (saved under name) that the first element matching the
    // selector covers, without the focus ring; a null image when there is no such element or picture.
    QImage elementPicture(const QString& selector, const QString& name);
    // How many pixels inside a picture's one-pixel edge differ clearly from its most common
    // colour: none for a plain box, some for a box with a mark in it.
    static int markedPixels(const QImage& picture);

    // When the program was last started (ms since the epoch), to compare with the page's clock.
    qint64 startedAtMs() const { return m_startedAtMs; }
    QString errorString() const { return m_error; }

private:
    bool fail(const QString& error);
    // Attaches to the window's page once its application runs and the window has taken it as ready.
    bool attachToReadyPage(int timeoutMs);
    bool writeSettings(const Options& options);
    // xdotool on the user's display: what it printed, trimmed.
    QString xdotool(const QStringList& arguments);
    // Where the page's top left corner is on the display, found from a move of the pointer.
    bool pageOrigin(QPoint& origin);
    // The program's environment: this user's folders, keyring and display.
    QProcessEnvironment programEnvironment();
    QString outputFolder() const;
    QString shotPath(const QString& name);
    // Appends what the program wrote to <user>-program.log beside the screenshots.
    void saveLog();

    BrowserStand& m_stand;
    QString m_login;
    QString m_password;
    QTemporaryDir m_home;
    KeyringSession m_keyring;
    XDisplaySession m_display;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
    QByteArray m_engineConfig;
    QProcessEnvironment m_environment;
    int m_saved = 0;
    DevToolsClient m_page;
    quint16 m_port = 0;
    int m_shots = 0;
    qint64 m_startedAtMs = 0;
    QString m_error;
};
