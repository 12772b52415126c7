/*
 * Holds the native windows, the tray icon and the small amount of state that the page shows.
 * Setters change a member and then emit its change signal, which the page's property bindings
 * follow. User actions in the tray, in boxes and in the dialogs come out as signals such as
 * logOut, exit and actionWithUpdate, and this class leaves acting on them to whoever is connected.
 * Most boxes open without blocking, but confirmQuit and chooseFolderLocation wait for their
 * answer.
 */
#include "UI.h"

#include "CrashWindow.h"
#include "FloatingWindow.h"
#include "HVUpdateWindow.h"
#include "WebView.h"
#include "UserSettings.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDebug>
#include <QEvent>
#include <QFileDialog>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QWidget>

namespace {
// Draws the icon at run time, so no image file is needed. QPixmap requires the application object
// to exist already.
QIcon programIcon()
{
    QPixmap pixmap(64, 64);
    // A new pixmap holds undefined pixels, so the corners outside the disc must be cleared first.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x1f, 0x6f, 0xb2));
    painter.setPen(Qt::NoPen);
    // Starting at 2 and 60 wide, the disc ends at 62 of 64, which leaves a margin of 2 pixels on
    // each side.
    painter.drawEllipse(2, 2, 60, 60);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(40);
    painter.setFont(font);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("H"));
    return QIcon(pixmap);
}
} // namespace

UI::UI(QObject* parent, QObject* xhrBridge, QObject* services)
    : QObject(parent)
    , m_trayMenu(std::make_unique<QMenu>())
{
    m_window = std::make_unique<FloatingWindow>(this, xhrBridge, services);
    const QIcon icon = programIcon();
    m_window->setWindowIcon(icon);
    m_window->resize(580, 623);

    // The entry triggers the logOut signal itself. The pointer is kept because updateTrayMenu
    // hides the entry while nobody is signed in.
    m_signOutAction = m_trayMenu->addAction(QStringLiteral("Sign Out"), this, &UI::logOut);
    QAction* open = m_trayMenu->addAction(QStringLiteral("Open Halvoren"), this, &UI::showMainWindow);
    Q_UNUSED(open)
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(QStringLiteral("Exit"), this, &UI::exit);
    m_trayIcon = new QSystemTrayIcon(icon, this);
    m_trayIcon->setToolTip(QCoreApplication::applicationName());
    // The tray icon does not take ownership of the menu, so m_trayMenu has to keep it alive.
    m_trayIcon->setContextMenu(m_trayMenu.get());
    // Other reasons, such as a request for the context menu, must not bring the window up.
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            showMainWindow();
    });
    if (QSystemTrayIcon::isSystemTrayAvailable())
        m_trayIcon->show();

    updateTrayMenu();
    connectUpdateAndCrashDialogs();
}

// Defined here, where the window classes are complete: UI.h only forward-declares them, and
// unique_ptr needs the full type to delete.
UI::~UI() = default;

// Repeating the current state emits nothing. Signing in also ends the splash, while signing out
// leaves it to the caller.
void UI::setLoggedIn(bool loggedIn)
{
    if (loggedIn == m_loggedIn)
        return;
    m_loggedIn = loggedIn;
    if (loggedIn) {
        m_splash = false;
        emit isSplashScreenChanged();
    }
    updateTrayMenu();
    emit isLoggedInChanged();
}

void UI::setSplashScreen(bool on, bool loading, const QString& text)
{
    m_splash = on;
    // A given text wins; without one, loading true gives "Loading..." and loading false gives
    // "Signing in...".
    m_splashText = !text.isEmpty() ? text : loading ? QStringLiteral("Loading...") : QStringLiteral("Signing in...");
    emit isSplashScreenChanged();
    emit splashScreenTextChanged();
}

void UI::showSigningOut()
{
    setSplashScreen(true, false, QStringLiteral("Signing out..."));
    emit redirectToLogin();
}

void UI::setStatusText(const QString& text)
{
    if (text == m_statusText)
        return;
    m_statusText = text;
    emit statusTextChanged();
}

void UI::loadFrontend(const QString& url)
{
    m_window->load(url);
}

void UI::showMainWindow()
{
    // showNormal brings back a hidden or minimised window, and also ends a maximised state.
    m_window->showNormal();
    m_window->raise();
    m_window->activateWindow();
}

void UI::focusMainWindow()
{
    showMainWindow();
    m_window->focusWebView();
}

void UI::frontendReady()
{
    qDebug() << "UI::frontendReady invoked";
    m_window->onFrontendReady();
}

QString UI::chooseFolderLocation(const QString& prompt, const QString& initialFolder)
{
    return QFileDialog::getExistingDirectory(m_window.get(), prompt, initialFolder);
}

void UI::closeActiveWindow()
{
    // Another window, such as a dialog, may be the active one, so the main window is hidden
    // separately.
    if (QWidget* active = QApplication::activeWindow())
        active->hide();
    m_window->hide();
}

QWidget* UI::mainWindow() const
{
    return m_window.get();
}

// The answer is the position of the pressed button in the list: with "Now" and "Later", pressing
// "Later" reports 1. Closing the box without one of these buttons reports -1.
void UI::showMessageBox(const QString& icon, const QString& text, const QString& informativeText,
                        const QStringList& buttons, const QString& checkBoxText, bool checked)
{
    auto* box = new QMessageBox(m_window.get());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QCoreApplication::applicationName());
    if (!icon.isEmpty())
        box->setIconPixmap(QPixmap(icon));
    box->setText(text);
    box->setInformativeText(informativeText);
    QList<QAbstractButton*> added;
    for (const QString& label : buttons)
        added.append(box->addButton(label, QMessageBox::AcceptRole));
    if (!checkBoxText.isEmpty()) {
        box->setCheckBox(new QCheckBox(checkBoxText, box));
        box->checkBox()->setChecked(checked);
    }
    // The box is still alive here, because WA_DeleteOnClose deletes it only in a later turn of the
    // event loop.
    connect(box, &QMessageBox::finished, this, [this, box, added](int) {
        const int index = added.indexOf(box->clickedButton());
        emit messageBoxFinished(index, box->checkBox() && box->checkBox()->isChecked());
    });
    box->open();
}

void UI::showAlert(const QString& text)
{
    auto* box = new QMessageBox(QMessageBox::Warning, QCoreApplication::applicationName(), text, QMessageBox::Ok,
                                m_window.get());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// Blocks in an event loop of its own, so other events are handled while the question is open.
// Anything but Yes means staying.
bool UI::confirmQuit(const QString& userId)
{
    Q_UNUSED(userId)
    if (UserSettings::instance()->hidePromptOnExit())
        return true;
    return QMessageBox::question(m_window.get(), QCoreApplication::applicationName(),
                                 QStringLiteral("There are unfinished transfers left.\nAre you sure you want to quit?"))
           == QMessageBox::Yes;
}

bool UI::eventFilter(QObject* watched, QEvent* event)
{
    // A close sent to the application (the session ending) quits in order; closing the main
    // window only hides it, the program lives in the tray.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Close) {
        // Ignoring the event and returning true keeps the application from acting on the close
        // itself; the receiver of exit decides. This works only while the filter is installed on
        // the application object.
        event->ignore();
        emit exit();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void UI::updateTrayMenu()
{
    if (m_signOutAction)
        m_signOutAction->setVisible(m_loggedIn);
}

void UI::connectUpdateAndCrashDialogs()
{
    // Both dialogs live as long as this object and are only shown and closed, so what offerUpdate
    // sets survives until the prompt is shown.
    m_updatePrompt = std::make_unique<HVUpdateWindow>();
    m_crashWindow = std::make_unique<CrashWindow>();
    connect(m_updatePrompt.get(), &HVUpdateWindow::installPressed, this, &UI::onInstallNowPressed);
    connect(m_updatePrompt.get(), &HVUpdateWindow::remindLaterPressed, this, &UI::onRemindLaterPressed);
    connect(m_crashWindow.get(), &CrashWindow::dontSendCrash, this, [this](const QVariantMap& map) {
        emit cancelCrashReportsUpload(map);
        m_crashWindow->close();
    });
    connect(m_crashWindow.get(), &CrashWindow::sendCrash, this, [this](const QVariantMap& map) {
        emit uploadCrashReports(map);
        m_crashWindow->close();
    });
}

void UI::offerUpdate(const QString& releaseNotesUrl, const QString& newVersion, bool warnTransferList, bool showNow)
{
    // A warning of an earlier offer must not stay on a later one that needs none.
    m_updatePrompt->setExtraText(
        warnTransferList ? QStringLiteral(" <b><font color='red'>This update will clear your current transfer list, "
                                          "please complete any pending transfers before upgrading.</font></b>")
                         : QString());
    m_updatePrompt->setReleaseNotesUrl(QUrl(releaseNotesUrl));
    m_updatePrompt->setVersion(newVersion);
    // Without showNow the tray entry is revealed; the update flow asks the tray for it.
    if (showNow)
        m_updatePrompt->show();
}

void UI::showUpdatePrompt()
{
    m_updatePrompt->show();
}

void UI::showCrashWindow()
{
    m_crashWindow->show();
}

void UI::onInstallNowPressed()
{
    // The prompt is gone before the signal goes out, so a receiver that opens another window does
    // not find it in front.
    m_updatePrompt->close();
    emit actionWithUpdate(true);
}

void UI::onRemindLaterPressed()
{
    m_updatePrompt->close();
    emit actionWithUpdate(false);
}
