#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

class QAction;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QWidget;

// The native side that the application object and, later, the page reach: the main window,
// the tray icon with its menu, message boxes, the splash state of the sign-in page and the
// signed-in state. The main window stays bare until the page joins it.
class UI : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY isLoggedInChanged)
    Q_PROPERTY(bool isSplashScreen READ isSplashScreen NOTIFY isSplashScreenChanged)
    Q_PROPERTY(QString splashScreenText READ splashScreenText NOTIFY splashScreenTextChanged)

public:
    explicit UI(QObject* parent);
    ~UI() override;

    bool isLoggedIn() const { return m_loggedIn; }
    void setLoggedIn(bool loggedIn);
    bool isSplashScreen() const { return m_splash; }
    QString splashScreenText() const { return m_splashText; }
    // loading: "Loading..." rather than "Signing in..."; text, when given, replaces either.
    void setSplashScreen(bool on, bool loading, const QString& text);
    void showSigningOut();
    // What the bare window shows below the splash, such as a sign-in failure.
    void setStatusText(const QString& text);
    QString statusText() const;

    void setSourceId(const QString& sourceId) { m_sourceId = sourceId; }
    QString getSourceId() const { return m_sourceId; }

    void showMainWindow();
    void closeActiveWindow();
    QWidget* mainWindow() const;

    // Opens a box without blocking; the answer comes as messageBoxFinished.
    void showMessageBox(const QString& icon, const QString& text, const QString& informativeText,
                        const QStringList& buttons, const QString& checkBoxText, bool checked);
    void showAlert(const QString& text);
    // Whether to quit with unfinished transfers; true at once when the user chose not to be asked.
    bool confirmQuit(const QString& userId);

    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void isLoggedInChanged();
    void isSplashScreenChanged();
    void splashScreenTextChanged();
    void redirectToLogin();
    void logOut();
    void exit();
    void messageBoxFinished(int i_result, bool isChecked);

private:
    void updateWindow();
    void updateTrayMenu();

    std::unique_ptr<QWidget> m_window;
    QLabel* m_splashLabel = nullptr;
    QLabel* m_statusLabel = nullptr;
    std::unique_ptr<QMenu> m_trayMenu;
    QSystemTrayIcon* m_trayIcon = nullptr;
    QPointer<QAction> m_signOutAction;
    bool m_splash = true;
    QString m_splashText = QStringLiteral("Loading...");
    bool m_loggedIn = false;
    QString m_sourceId;
};
