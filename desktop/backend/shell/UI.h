#pragma once

#include <QImage>
#include "windows/StatusMenuWindow.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

class CrashWindow;
class FloatingWindow;
class HVUpdateWindow;
class QFileInfo;
class AboutWindow;
class DockTrayIcon;
class QWidget;
class TrayMenu;

// The native side that the application object and the page ("ui" on the web channel) reach:
// the main window with the page, the tray icon with its menu, message boxes, file and folder
// choosers, the splash state of the sign-in page and the signed-in state.
//
// Over the web channel the page sees property values only through their change signals and gets
// a method's result only as the reply to its call: every property has a NOTIFY signal, results
// come back as return values (the page's callback), answers that come later (message boxes) as
// signals, images as data URLs, and no published method is overloaded.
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

    static const QString alertIcon;

    // Signed-in state and splash.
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

    // The main window.
    void loadFrontend(const QString& url);
    QWidget* mainWindow() const;
    FloatingWindow* floatingWindow() const { return m_window.get(); }
    // Hands the page an upload request; unless startRightAway, the send view opens in front.
    Q_INVOKABLE void initiateSend(const QVariantMap& request, bool startRightAway);

    // Files: the chooser's start folder, and the records of chosen or dropped paths.
    QString lastFolder() const { return m_lastFolder; }
    static QVariantMap fileInfoMap(const QFileInfo& info);
    // Also the page's: the files of an upload request join the send view as these records.
    Q_INVOKABLE QVariantList collectFileInfos(const QStringList& paths);
    // The avatar the user picks, scaled to fit 96 x 96; null when cancelled or not an image.
    QImage chooseAvatarImage();

    // Message boxes. The shorter forms leave out the check box.
    int showMessageBox(const QString& i_imageUrl, const QString& i_text, const QString& i_informative,
                       const QStringList& i_buttonList)
    {
        return showMessageBox(i_imageUrl, i_text, i_informative, i_buttonList, QString(), false);
    }
    int showMessageBox(const QString& i_imageUrl, const QString& i_text, const QString& i_informative,
                       const QStringList& i_buttonList, const QString& chkBoxText)
    {
        return showMessageBox(i_imageUrl, i_text, i_informative, i_buttonList, chkBoxText, false);
    }
    // The longest form: escapeButton is the index of the button that Escape and closing the box
    // answer with, for a box whose second button is not the one that backs out (-1: as any box).
    int showMessageBox(const QString& i_imageUrl, const QString& i_text, const QString& i_informative,
                       const QStringList& i_buttonList, const QString& chkBoxText, bool isChkBoxChecked,
                       int escapeButton);
    // Whether to quit with unfinished transfers; true at once when the user chose not to be asked.
    bool confirmQuit(const QString& userName);
    // A modal yes/no question with "Don't ask me again."; the tick sets the bool preference.
    bool confirmWithDontAskAgain(const QString& text, const char* preference, const QString& userName);

    bool eventFilter(QObject* watched, QEvent* event) override;

    // Update prompt and crash dialog.
    void offerUpdate(const QString& releaseNotesUrl, const QString& newVersion, bool warnTransferList, bool showNow);
    Q_INVOKABLE void showUpdatePrompt();
    Q_INVOKABLE void showCrashWindow();
    HVUpdateWindow* updatePrompt() const { return m_updatePrompt.get(); }
    CrashWindow* crashWindow() const { return m_crashWindow.get(); }
    void onInstallNowPressed();
    void onRemindLaterPressed();
    // ---- Published to the page ----

    // Window control.
    Q_INVOKABLE void showMainWindow();
    // Gives the main window and its page the keyboard; a hidden window stays hidden while signed in.
    Q_INVOKABLE void focusMainWindow();
    Q_INVOKABLE void showSend();
    Q_INVOKABLE void showPreferences();
    Q_INVOKABLE void showTransfersDetails(const QString& transferId, bool isUpload);
    Q_INVOKABLE void closeActiveWindow();
    Q_INVOKABLE void minimizeActiveWindow();
    Q_INVOKABLE void maximizeActiveWindow();
    Q_INVOKABLE void resizeMainWindow(int width, int height);
    Q_INVOKABLE void setMainWindowMaxMinSize();
    Q_INVOKABLE void showHelp();
    // Reveals the file in the desktop's file manager, else opens its folder; never runs it.
    Q_INVOKABLE void browsePath(const QString& path);
    // Opens http, https and mailto addresses in their desktop handler; refuses anything else.
    Q_INVOKABLE bool browseUrl(const QString& path);

    // Files.
    Q_INVOKABLE QVariantList chooseSendFile();
    // The avatar as a data URL ("data:image/png;base64,..."), empty when none was chosen.
    Q_INVOKABLE QString chooseAvatar();
    Q_INVOKABLE QString chooseFolderLocation(const QString& i_prompt, const QString& i_initialValue);

    // Message boxes. Returns at once with the box's id; the answer comes as messageBoxFinished.
    Q_INVOKABLE int showMessageBox(const QString& i_imageUrl, const QString& i_text, const QString& i_informative,
                                   const QStringList& i_buttonList, const QString& chkBoxText, bool isChkBoxChecked);
    Q_INVOKABLE int showAlert(const QString& message);

    // Signed-in state and splash.
    Q_INVOKABLE QString getSourceId() const { return m_sourceId; }
    Q_INVOKABLE void setSplashScreen(bool i_splash, bool i_loading) { setSplashScreen(i_splash, i_loading, QString()); }
    Q_INVOKABLE void setSplashScreenWithText(bool i_splash, bool i_loading, const QString& i_splashCustomText)
    {
        setSplashScreen(i_splash, i_loading, i_splashCustomText);
    }
    // The page has bootstrapped.
    Q_INVOKABLE void frontendReady();

    // Readable texts.
    Q_INVOKABLE QString readableSize(qlonglong bytes) const;
    Q_INVOKABLE QString readableTime(qlonglong seconds) const;
    Q_INVOKABLE QString readableTransferSpeed(qlonglong bytesPerSecond) const;

public slots:
    // Dropped on the main window, or on the tray icon.
    void droppedFiles(qlonglong coordX, qlonglong coordY, const QStringList& paths);
    void menuIconDroppedFiles(const QStringList& droppedFiles);
    // The tray: balloons whose key comes back as notificationClicked, the popup, the About window.
    Q_INVOKABLE bool postInfoNotification(const QString& i_title, const QString& i_informativeText,
                                          const QString& i_key);
    Q_INVOKABLE bool postAlertNotification(const QString& i_title, const QString& i_informativeText,
                                           const QString& i_actionTitle, const QString& i_key);
    Q_INVOKABLE void showStatusMenuWindow(const QPoint& i_tip);
    Q_INVOKABLE void menuIconDragging(const QPoint& i_tip);
    Q_INVOKABLE void showAbout();
    // The tray menu has no send entry: nothing changes.
    Q_INVOKABLE void hideSend(bool isHidden);
    // An update was offered and put off: the tray shows "New Update Available".
    void showUpdateEntry();
    // A balloon's click: the chat with the contact, or the transfer, in front.
    void focusChatForContact(const QString& i_contactId);
    void focusTransfer(const QString& i_transferId);
    TrayMenu* trayMenu() const { return m_trayMenu.get(); }
    DockTrayIcon* trayIcon() const { return m_trayIcon.get(); }
    StatusMenuWindow* statusMenuWindow() const { return m_statusMenu; }
    AboutWindow* aboutWindow() const { return m_about.get(); }

signals:
    void isLoggedInChanged();
    void isSplashScreenChanged();
    void splashScreenTextChanged();
    void statusTextChanged();
    void redirectToLogin();
    void logOut();
    void exit();
    void actionWithUpdate(bool isAccepted);
    void cancelCrashReportsUpload(const QVariantMap& map);
    void uploadCrashReports(const QVariantMap& map);
    // i_result: the index of the clicked button in the box's list (0 for the lone OK of an empty
    // list), -1 when it closed without a click; i_boxId: what showMessageBox returned for the box.
    void messageBoxFinished(int i_result, bool isChecked, int i_boxId);
    void drop(qlonglong coordX, qlonglong coordY, const QVariantList& files);
    void showSendView();
    void showPreferencesView();
    void setTransfersDetailsTransferId(const QString& transferId, bool isUpload);
    void notificationClicked(QString i_key);
    void showUserChatViewForContact(QString i_contactId);
    void showTransfer(QString i_transferId);
    // The main window went to the tray.
    void onMinimiseMainWindow();
    void uploadFields(QVariantMap requestJson, bool startRightAway);

private:
    void bringToFront(QWidget* window);
    void reportLeftOut(const QStringList& unreadable, const QStringList& empty);
    void connectUpdateAndCrashDialogs();
    void buildTrayMenu();
    void applyLoggedInMenu();
    void applyLoggedOutMenu();

    std::unique_ptr<FloatingWindow> m_window;
    std::unique_ptr<AboutWindow> m_about;
    QPointer<StatusMenuWindow> m_statusMenu;
    QString m_pageAddress;
    QString m_statusText;
    std::unique_ptr<TrayMenu> m_trayMenu;
    std::unique_ptr<DockTrayIcon> m_trayIcon;
    bool m_splash = true;
    QString m_splashText = QStringLiteral("Loading...");
    bool m_loggedIn = false;
    QString m_sourceId;
    std::unique_ptr<HVUpdateWindow> m_updatePrompt;
    std::unique_ptr<CrashWindow> m_crashWindow;
    QString m_lastFolder;
    int m_lastBoxId = 0;
};
