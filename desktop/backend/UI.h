#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

class CrashWindow;
class FloatingWindow;
class HVUpdateWindow;
class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

// The native side that the application object and the page ("ui" on the web channel) reach:
// the main window with the page, the tray icon with its menu, message boxes, folder choosers,
// the splash state of the sign-in page and the signed-in state.
class UI : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY isLoggedInChanged)
    Q_PROPERTY(bool isSplashScreen READ isSplashScreen NOTIFY isSplashScreenChanged)
    Q_PROPERTY(QString splashScreenText READ splashScreenText NOTIFY splashScreenTextChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)

public:
    // The bridge and the services object are published to the main window's pages.
    UI(QObject* parent, QObject* xhrBridge = nullptr, QObject* services = nullptr);
    ~UI() override;

    bool isLoggedIn() const { return m_loggedIn; }
    void setLoggedIn(bool loggedIn);
    bool isSplashScreen() const { return m_splash; }
    QString splashScreenText() const { return m_splashText; }
    // loading: "Loading..." rather than "Signing in..."; text, when given, replaces either.
    void setSplashScreen(bool on, bool loading, const QString& text);
    void showSigningOut();
    // What the sign-in view shows below the splash, such as a sign-in failure.
    void setStatusText(const QString& text);
    QString statusText() const { return m_statusText; }

    void setSourceId(const QString& sourceId) { m_sourceId = sourceId; }
    QString getSourceId() const { return m_sourceId; }

    // Loads the front-end page into the main window.
    void loadFrontend(const QString& url);
    Q_INVOKABLE void showMainWindow();
    // Shows the main window and gives its page the keyboard.
    void focusMainWindow();
    void closeActiveWindow();
    QWidget* mainWindow() const;
    FloatingWindow* floatingWindow() const { return m_window.get(); }
    // The page has bootstrapped.
    Q_INVOKABLE void frontendReady();
    // A folder the user picks, or empty when the dialog was cancelled.
    QString chooseFolderLocation(const QString& prompt, const QString& initialFolder);

    // Opens a box without blocking; the answer comes as messageBoxFinished.
    void showMessageBox(const QString& icon, const QString& text, const QString& informativeText,
                        const QStringList& buttons, const QString& checkBoxText, bool checked);
    void showAlert(const QString& text);
    // Whether to quit with unfinished transfers; true at once when the user chose not to be asked.
    bool confirmQuit(const QString& userId);

    bool eventFilter(QObject* watched, QEvent* event) override;

    // Update prompt and crash dialog.
    void offerUpdate(const QString& releaseNotesUrl, const QString& newVersion, bool warnTransferList, bool showNow);
    Q_INVOKABLE void showUpdatePrompt();
    Q_INVOKABLE void showCrashWindow();
    HVUpdateWindow* updatePrompt() const { return m_updatePrompt.get(); }
    CrashWindow* crashWindow() const { return m_crashWindow.get(); }
    void onInstallNowPressed();
    void onRemindLaterPressed();

signals:
    void isLoggedInChanged();
    void isSplashScreenChanged();
    void splashScreenTextChanged();
    void statusTextChanged();
    void redirectToLogin();
    void logOut();
    void exit();
    void messageBoxFinished(int i_result, bool isChecked);
    void actionWithUpdate(bool isAccepted);
    void cancelCrashReportsUpload(const QVariantMap& map);
    void uploadCrashReports(const QVariantMap& map);

private:
    void updateTrayMenu();
    void connectUpdateAndCrashDialogs();

    std::unique_ptr<FloatingWindow> m_window;
    QString m_statusText;
    std::unique_ptr<QMenu> m_trayMenu;
    QSystemTrayIcon* m_trayIcon = nullptr;
    QPointer<QAction> m_signOutAction;
    bool m_splash = true;
    QString m_splashText = QStringLiteral("Loading...");
    bool m_loggedIn = false;
    QString m_sourceId;
    std::unique_ptr<HVUpdateWindow> m_updatePrompt;
    std::unique_ptr<CrashWindow> m_crashWindow;
};
