/*
 * Runs the program's windows: it owns the main window, the tray icon with its menu and popup, and
 * the about, update and crash dialogs, and joins their signals to its own. Chosen and dropped
 * files take one path, a walk that turns them into records for the page and gathers what was left
 * out into one alert. Message boxes for the page do not block: the call returns a box id, and the
 * answer comes later in a signal with that id. The signed-in state selects the tray menu and
 * decides whether the main window is brought back to its normal size.
 */
#include "shell/UI.h"

#include "windows/AboutWindow.h"
#include "crash/CrashWindow.h"
#include "tray/DockTrayIcon.h"
#include "windows/FloatingWindow.h"
#include "update/HVUpdateWindow.h"
#include "texts/ReadableTexts.h"
#include "shell/ShellEnvironment.h"
#include "windows/StatusMenuWindow.h"
#include "tray/TrayMenu.h"
#include "shell/UserSettings.h"
#include "windows/WebView.h"
#include "windows/WebView.h"
#include "utils/StandardFolders.h"
#include "utils/FileStepsLog.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QIcon>
#include <QImageReader>
#include <QJsonDocument>
#include <QLabel>
#include <QJsonObject>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSet>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QWidget>

const QString UI::alertIcon = QStringLiteral(":/images/frontend/hv-dialog-icon-alert.png");

namespace {
// The dynamic property that ties each button of a message box to its place in the caller's list.
const char* const buttonIndexProperty = "frontEnd_btn_index";
const QString helpCentreUrl = QStringLiteral("https://support.morvanta.com/halvoren");
// The longest side, in pixels, of a picture returned by chooseAvatarImage.
const int avatarSide = 96;

// When the bundled icon is null, a blue disc 60 pixels wide on a transparent 64-pixel square is
// drawn instead, so the window still has an icon.
QIcon programIcon()
{
    const QIcon bundled(QStringLiteral(":/images/halvoren.logo.ico"));
    if (!bundled.isNull())
        return bundled;
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x1f, 0x6f, 0xb2));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(2, 2, 60, 60);
    return QIcon(pixmap);
}

// Whether the bytes of a file (or the entries of a folder) can be read by this process.
bool canRead(const QFileInfo& info)
{
    // Tries real access instead of reading permission bits. Opening a pipe could block, so
    // walkError rules out everything but files and folders before it calls this.
    if (info.isDir())
        return QDir(info.absoluteFilePath()).isReadable();
    QFile file(info.absoluteFilePath());
    return file.open(QIODevice::ReadOnly);
}

bool isInside(const QString& path, const QString& folder)
{
    // The slash keeps a neighbour with the same beginning out: "/data/photos2" is not inside
    // "/data/photos". A folder that already ends in a slash, such as "/", gets no second one. Both
    // paths must be canonical, as only the text is compared.
    return path == folder || path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

// Why an existing entry of a walk is left out, or empty. Links are followed only to places inside
// the chosen item, and a folder reached a second time (a link loop) is walked once.
QString walkError(const QFileInfo& entry, bool topEntry, const QString& tree, QSet<QString>& walkedFolders)
{
    // A pipe, socket or device is never sent: reading it could block or never end.
    if (!entry.isFile() && !entry.isDir())
        return QStringLiteral("Not a file or folder");
    // The canonical path has its links resolved: with "/data/photos" chosen, a link in it to
    // "/data/other" resolves outside the tree and is left out, while one to "/data/photos/old" is
    // followed.
    if (!topEntry && entry.isSymLink() && !isInside(entry.canonicalFilePath(), tree))
        return QStringLiteral("Link leads out of the chosen folder");
    // Only folders are remembered, by canonical path, so a folder and a link to it count as one. A
    // file reached by two ways is listed twice.
    if (entry.isDir() && walkedFolders.contains(entry.canonicalFilePath()))
        return QStringLiteral("Link loop");
    // Comes last, as it opens the file or folder, which the cheaper tests may already have ruled
    // out.
    if ((entry.isDir() || entry.isFile()) && !canRead(entry))
        return QStringLiteral("Not readable");
    // Noted only after every test has passed, so the set holds just the folders whose entries are
    // walked.
    if (entry.isDir())
        walkedFolders.insert(entry.canonicalFilePath());
    return QString();
}
} // namespace

// The order matters: the tray icon takes the menu from m_trayMenu, and buildTrayMenu connects
// both, so they are made in that order. The signed-out menu is applied here so that the tray is
// right before the first setLoggedIn.
UI::UI(QObject* parent, QObject* xhrBridge, QObject* services)
    : QObject(parent)
    , m_lastFolder(FindSpecialFolder(DocumentsFolder))
{
    m_window = std::make_unique<FloatingWindow>(this, xhrBridge, services);
    m_about = std::make_unique<AboutWindow>();
    m_window->setWindowIcon(programIcon());
    m_window->resize(580, 623);
    connect(m_window.get(), &FloatingWindow::drop, this, &UI::droppedFiles);

    connect(m_window.get(), &FloatingWindow::hasBeenMinimised, this, &UI::onMinimiseMainWindow);

    m_trayMenu = std::make_unique<TrayMenu>();
    m_trayIcon = std::make_unique<DockTrayIcon>(m_trayMenu->menu());
    buildTrayMenu();
    applyLoggedOutMenu();
    // The one tray popup; it lives until the program ends. Its page comes with loadFrontend.
    m_statusMenu = new StatusMenuWindow(QUrl());
    connect(m_statusMenu.data(), &StatusMenuWindow::showPreferences, this, &UI::showPreferences);
    connectUpdateAndCrashDialogs();
}

UI::~UI()
{
    // The popup lives as long as the program; it goes with this object so that no web page
    // outlives the web engine when the program ends.
    delete m_statusMenu.data();
}

// ---- Signed-in state and splash ----

void UI::setLoggedIn(bool loggedIn)
{
    // Handles changes only; a repeated state is ignored. The member is set before anything else,
    // as window handling depends on it, and isLoggedInChanged goes out last, when the splash and
    // the menu already fit the new state.
    qDebug() << "UI::setLoggedIn invoked with argument" << loggedIn;
    if (loggedIn == m_loggedIn)
        return;
    m_loggedIn = loggedIn;
    if (loggedIn) {
        // Signing in takes the splash screen down, whichever step put it up.
        m_splash = false;
        emit isSplashScreenChanged();
    }
    if (loggedIn) {
        applyLoggedInMenu();
    } else {
        applyLoggedOutMenu();
        // The sign-in view comes up in a window of its normal size, wherever the window was.
        m_window->showNormal();
    }
    emit isLoggedInChanged();
}

// A given text wins; without one, loading selects "Loading..." and otherwise "Signing in...". Both
// members are set before the first signal, so a slot sees them together, and each signal goes out
// only when its value changed. Taking the splash down sets the text as well.
void UI::setSplashScreen(bool on, bool loading, const QString& text)
{
    const bool oldSplash = m_splash;
    const QString oldText = m_splashText;
    m_splash = on;
    m_splashText = !text.isEmpty() ? text : loading ? QStringLiteral("Loading...") : QStringLiteral("Signing in...");
    if (m_splash != oldSplash)
        emit isSplashScreenChanged();
    if (m_splashText != oldText)
        emit splashScreenTextChanged();
}

// The splash is up before redirectToLogin goes out, so its listeners already find the "Signing
// out..." state.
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

void UI::frontendReady()
{
    qDebug() << "UI::frontendReady invoked";
    m_window->onFrontendReady();
}

// ---- Window control ----

void UI::initiateSend(const QVariantMap& request, bool startRightAway)
{
    qInfo().noquote() << "UI::initiateSend"
                      << QJsonDocument(QJsonObject::fromVariantMap(request)).toJson(QJsonDocument::Compact)
                      << startRightAway;
    // The fields go out before the view is asked for, so the page has them when the send view
    // opens. With startRightAway the window is left as it is.
    emit uploadFields(request, startRightAway);
    if (startRightAway)
        return;
    emit showSendView();
    showMainWindow();
}


// The main window and the tray popup show the same page. The popup was created with an empty
// address and gets its page only here.
void UI::loadFrontend(const QString& url)
{
    m_pageAddress = url;
    m_window->load(url);
    if (m_statusMenu)
        m_statusMenu->setPageUrl(QUrl(url));
}

QWidget* UI::mainWindow() const
{
    return m_window.get();
}

void UI::bringToFront(QWidget* window)
{
    // The state first: a hidden window shown while still minimised comes up as an icon.
    if (window->windowState() & Qt::WindowMinimized)
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    if (!window->isVisible())
        window->show();
    // The main window hands the keyboard to its web view, so it returns before the general path,
    // which would give the focus to the window itself.
    if (window == m_window.get()) {
        // While signed out the window also leaves the maximised state, as the sign-in view is
        // shown at normal size.
        if (!m_loggedIn)
            window->showNormal();
        window->activateWindow();
        window->raise();
        m_window->focusWebView();
        return;
    }
    window->activateWindow();
    window->setFocus(Qt::OtherFocusReason);
    window->raise();
}

void UI::showMainWindow()
{
    bringToFront(m_window.get());
}

// Unlike showMainWindow, this makes no call to show or restore the window while signed in; it only
// activates and raises it.
void UI::focusMainWindow()
{
    if (!m_loggedIn)
        m_window->showNormal();
    m_window->activateWindow();
    m_window->raise();
    m_window->focusWebView();
}

// The page is told to change its view before the window comes up. showPreferences works in the
// same order.
void UI::showSend()
{
    emit showSendView();
    showMainWindow();
}

void UI::showPreferences()
{
    emit showPreferencesView();
    showMainWindow();
}

void UI::showTransfersDetails(const QString& transferId, bool isUpload)
{
    // Transfer details belong to a signed-in user; at other times the call does nothing and the
    // window stays where it is.
    if (!m_loggedIn)
        return;
    bringToFront(m_window.get());
    emit setTransfersDetailsTransferId(transferId, isUpload);
}

// Hides the window instead of destroying it, so it can be shown again. It acts on whichever window
// of the program is active, a dialog included, and does nothing when none is.
void UI::closeActiveWindow()
{
    if (QWidget* active = QApplication::activeWindow())
        active->hide();
}

void UI::minimizeActiveWindow()
{
    // The program lives in the tray: "minimise" takes the window off the screen there.
    if (QWidget* active = QApplication::activeWindow())
        active->hide();
}

// The main window has its own way into the maximised state, enterMaximized; other windows use
// Qt's.
void UI::maximizeActiveWindow()
{
    QWidget* active = QApplication::activeWindow();
    if (!active)
        return;
    if (active == m_window.get())
        m_window->enterMaximized();
    else
        active->showMaximized();
}

void UI::resizeMainWindow(int width, int height)
{
    m_window->resize(width, height);
}

void UI::setMainWindowMaxMinSize()
{
    m_window->setMinMaxSize();
}

void UI::showHelp()
{
    QDesktopServices::openUrl(QUrl(helpCentreUrl));
}

// Asks the desktop's file manager over D-Bus first and opens the containing folder when that
// fails. An empty path or one that does not exist is ignored without a message.
void UI::browsePath(const QString& path)
{
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists())
        return;
    const QString absolute = info.absoluteFilePath();
    // The desktop's file manager shows the item selected; nothing here ever opens the file itself.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URIs and a startup id, which is left empty here.
    call << QStringList{QUrl::fromLocalFile(absolute).toString()} << QString();
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // Blocks the caller for at most 3000 milliseconds. A timeout comes back as an error
        // message, like a missing service, and leads to the folder below.
        const QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return;
        qDebug().noquote() << "UI::browsePath no file manager answered:" << reply.errorMessage();
    }
    // A folder is opened itself; for a file it is the parent, so "/data/a.txt" opens "/data".
    const QString folder = info.isDir() ? absolute : info.absolutePath();
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

// Hands an address to the desktop only if its scheme is http, https or mailto. Local files and
// addresses without a scheme are refused, as the desktop would choose a program for them. The
// result is false for a refusal and also when the desktop could not open the address.
bool UI::browseUrl(const QString& path)
{
    const QUrl url(path.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("mailto"))) {
        qWarning().noquote() << "UI::browseUrl refused an address with the scheme" << scheme;
        return false;
    }
    // A web address can parse as valid and still name no host, so that is tested apart. A mailto
    // address has no host and is exempt.
    if ((scheme == QLatin1String("http") || scheme == QLatin1String("https")) && url.host().isEmpty()) {
        qWarning() << "UI::browseUrl refused a web address without host";
        return false;
    }
    return QDesktopServices::openUrl(url);
}

bool UI::eventFilter(QObject* watched, QEvent* event)
{
    // Every event of the program passes here: the target test comes first.
    if (watched != QCoreApplication::instance())
        return false;
    // A close sent to the application (the session ending) quits in order; closing the main
    // window only hides it, the program lives in the tray.
    if (event->type() == QEvent::Close) {
        // Ignored and then consumed by returning true, so Qt does not act on the close itself; the
        // quitting is left to the listeners of exit.
        event->ignore();
        emit exit();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

// ---- Files ----

QVariantMap UI::fileInfoMap(const QFileInfo& info)
{
    // The record holds the absolute path and then what was found. An empty file gives isFile and
    // the error "Zero size" but no filesize. Something that is neither file nor folder gets no
    // mark and no error here; walkError names it afterwards.
    QVariantMap map{{QStringLiteral("filepath"), info.absoluteFilePath()}};
    if (info.isRelative())
        map.insert(QStringLiteral("error"), QStringLiteral("Not absolute path"));
    else if (!info.exists())
        map.insert(QStringLiteral("error"), QStringLiteral("Does not exist"));
    else if (info.isFile()) {
        map.insert(QStringLiteral("isFile"), true);
        if (info.size() < 1)
            map.insert(QStringLiteral("error"), QStringLiteral("Zero size"));
        else
            map.insert(QStringLiteral("filesize"), info.size());
    } else if (info.isDir())
        map.insert(QStringLiteral("isFolder"), true);
    return map;
}

// Walks each chosen path with a stack instead of recursion, so deep folders do not use up the call
// stack. A folder's record comes before those of its contents. With "/data/photos" chosen, root is
// "/data", and the records have the relpaths "photos" and "photos/a.jpg".
QVariantList UI::collectFileInfos(const QStringList& paths)
{
    QVariantList records;
    QStringList unreadable;
    QStringList empty;
    for (const QString& path : paths) {
        const QFileInfo top(path);
        const QDir root = QFileInfo(top.absoluteFilePath()).dir();
        // Links are followed only to places inside the chosen item; a folder reached twice is a loop.
        const QString tree = top.canonicalFilePath();
        // Made anew for each chosen path, so a path chosen twice is recorded twice and not taken
        // for a loop.
        QSet<QString> walkedFolders;
        QStringList stack{top.absoluteFilePath()};
        bool isTop = true;
        while (!stack.isEmpty()) {
            const QFileInfo entry(stack.takeLast());
            const bool topEntry = isTop;
            isTop = false;
            QVariantMap map = fileInfoMap(entry);
            // walkError expects an entry that exists and notes the folders it passes, so it is
            // asked only when fileInfoMap found no error.
            if (!map.contains(QStringLiteral("error")))
                if (const QString error = walkError(entry, topEntry, tree, walkedFolders); !error.isEmpty())
                    map.insert(QStringLiteral("error"), error);
            const QString error = map.value(QStringLiteral("error")).toString();
            if (!error.isEmpty()) {
                qInfo().noquote() << QStringLiteral("Skipping file %1: %2").arg(entry.filePath(), error);
                // Unreadable and empty entries are gathered for the alert at the end; the log line
                // above is written for each entry left out, whatever the reason.
                if (error == QLatin1String("Not readable"))
                    unreadable << entry.absoluteFilePath();
                else if (error == QLatin1String("Zero size"))
                    empty << entry.absoluteFilePath();
                // A folder left out is not opened, so nothing below it is recorded either.
                continue;
            }
            if (entry.isDir()) {
                // Hidden entries are not listed, as QDir::Hidden is not asked for; a hidden item
                // that was chosen itself is still taken. The order is whatever the file system
                // gives.
                const QFileInfoList children = QDir(entry.absoluteFilePath())
                                                   .entryInfoList(QDir::Dirs | QDir::Files | QDir::Drives
                                                                      | QDir::NoDotAndDotDot,
                                                                  QDir::Unsorted);
                for (const QFileInfo& child : children)
                    stack.append(child.absoluteFilePath());
            }
            map.insert(QStringLiteral("relpath"), root.relativeFilePath(entry.absoluteFilePath()));
            qCDebug(lcFileSteps).noquote() << "new file processed:" << QJsonDocument::fromVariant(map).toJson(QJsonDocument::Compact);
            records.append(map);
        }
        // The next file dialog opens in the folder that holds the last path handled, whether it
        // was chosen or dropped.
        m_lastFolder = root.absolutePath();
    }
    // Called once, after all paths. The alert does not block, so the records are returned while it
    // is still open.
    reportLeftOut(unreadable, empty);
    return records;
}

void UI::reportLeftOut(const QStringList& unreadable, const QStringList& empty)
{
    // One alert for everything a choice or a drop left out, so that nothing goes without a word.
    QStringList groups;
    if (!unreadable.isEmpty())
        groups << QStringLiteral("Could not be read:\n") + unreadable.join(QLatin1Char('\n'));
    if (!empty.isEmpty())
        groups << QStringLiteral("Empty, nothing to send:\n") + empty.join(QLatin1Char('\n'));
    if (groups.isEmpty())
        return;
    showMessageBox(alertIcon, QStringLiteral("Some files were left out:"), groups.join(QStringLiteral("\n\n")),
                   {QStringLiteral("OK")});
}

void UI::droppedFiles(qlonglong coordX, qlonglong coordY, const QStringList& paths)
{
    emit drop(coordX, coordY, collectFileInfos(paths));
}

// A drop on the tray icon has no position in the page, so it is reported at 0, 0.
void UI::menuIconDroppedFiles(const QStringList& droppedFiles)
{
    emit drop(0, 0, collectFileInfos(droppedFiles));
}

QVariantList UI::chooseSendFile()
{
    const QStringList paths = QFileDialog::getOpenFileNames(m_window.get(), QStringLiteral("Choose File"),
                                                            m_lastFolder, QStringLiteral("All Files (*)"));
    // A cancelled dialog gives an empty list, shows no alert and leaves the remembered folder as
    // it was.
    if (paths.isEmpty())
        return QVariantList();
    return collectFileInfos(paths);
}

// Returns a null image when the dialog is cancelled and when the file is no image; only the second
// case shows a message.
QImage UI::chooseAvatarImage()
{
    const QString path = QFileDialog::getOpenFileName(m_window.get(), QStringLiteral("Choose Image"),
                                                      FindSpecialFolder(PicturesFolder),
                                                      QStringLiteral("Images (*.jpg *.jpeg *.png *.gif *.tiff *.bmp *.mng)"));
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return QImage();
    QImageReader reader(path);
    const QImage image = reader.read();
    if (image.isNull()) {
        showMessageBox(alertIcon, tr("The file you've chosen isn't a valid image"), QString(), {tr("OK")});
        return QImage();
    }
    // Only shrinks, keeping the proportions: 400x200 becomes 96x48, while 80x40 stays as it is.
    if (image.width() > avatarSide || image.height() > avatarSide)
        return image.scaled(avatarSide, avatarSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

// A cancelled choice gives an empty text, as a null image has no data URL.
QString UI::chooseAvatar()
{
    return ShellEnvironment::imageDataUrl(chooseAvatarImage());
}

QString UI::chooseFolderLocation(const QString& i_prompt, const QString& i_initialValue)
{
    const QString folder = QFileDialog::getExistingDirectory(m_window.get(), i_prompt, i_initialValue,
                                                             QFileDialog::ShowDirsOnly);
    // Tested again after the dialog, so the caller gets either an existing folder or an empty
    // text.
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return QString();
    return folder;
}

// ---- Message boxes ----

int UI::showMessageBox(const QString& i_imageUrl, const QString& i_text, const QString& i_informative,
                       const QStringList& i_buttonList, const QString& chkBoxText, bool isChkBoxChecked)
{
    // No button has the index -1, so Qt keeps its own choice of button for Escape.
    return showMessageBox(i_imageUrl, i_text, i_informative, i_buttonList, chkBoxText, isChkBoxChecked, -1);
}

int UI::showMessageBox(const QString& i_imageUrl, const QString& i_text, const QString& i_informative,
                       const QStringList& i_buttonList, const QString& chkBoxText, bool isChkBoxChecked,
                       int escapeButton)
{
    // Several boxes can be open at once; the id lets the caller match messageBoxFinished to its
    // own box.
    const int boxId = ++m_lastBoxId;
    auto* box = new QMessageBox(QMessageBox::NoIcon, QString(), i_text, QMessageBox::NoButton, m_window.get());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // Texts can come from a peer, the server or a file name: never read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(i_informative);
    // The informative text has a label of its own, which the text format of the box does not
    // reach. Setting the text creates the label, so it can be looked up only after that.
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    // Replaces the default window hints; no close button is among those named.
    box->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowSystemMenuHint);

    if (i_buttonList.isEmpty()) {
        // Without a list the box gets one OK button, which reports the index 0.
        box->addButton(QMessageBox::Ok)->setProperty(buttonIndexProperty, 0);
    } else {
        for (int i = 0; i < i_buttonList.size(); ++i) {
            // Empty texts make no button but keep their place: with "OK", "" and "Help", the third
            // still reports 2.
            if (i_buttonList.at(i).isEmpty())
                continue;
            const QMessageBox::ButtonRole role = i == 0 ? QMessageBox::AcceptRole
                                                 : i == 1 ? QMessageBox::RejectRole
                                                          : QMessageBox::ActionRole;
            QPushButton* button = box->addButton(i_buttonList.at(i), role);
            button->setProperty(buttonIndexProperty, i);
            // Otherwise Qt takes the one reject-role button (the second) for Escape and closing.
            if (i == escapeButton)
                box->setEscapeButton(button);
        }
    }
    if (!i_imageUrl.isEmpty())
        box->setIconPixmap(QPixmap(i_imageUrl));
    else
        box->setIcon(QMessageBox::Warning);
    if (!chkBoxText.isEmpty()) {
        auto* checkBox = new QCheckBox(chkBoxText, box);
        // The signals stay blocked for the life of the check box; its state is read once, when the
        // box finishes.
        checkBox->blockSignals(true);
        checkBox->setChecked(isChkBoxChecked);
        box->setCheckBox(checkBox);
    }

    // At least 400 wide: the box sizes itself from its texts and ignores a minimum width, so a
    // spacer row holds it, added last (texts, icon and check box each lay the box out anew).
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(new QSpacerItem(400, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1,
                      grid->columnCount());

    // The number passed by finished is ignored, as the result has to be the index in the caller's
    // list; that is read from the clicked button. A box that ended without a button reports -1.
    connect(box, &QMessageBox::finished, this, [this, box, boxId](int) {
        QAbstractButton* clicked = box->clickedButton();
        const int result = clicked ? clicked->property(buttonIndexProperty).toInt() : -1;
        const bool checked = box->checkBox() && box->checkBox()->isChecked();
        qDebug() << "MessageBox result =" << result;
        emit messageBoxFinished(result, checked, boxId);
        // Deleted later, not at once, because this code runs inside a signal of the box itself.
        box->deleteLater();
    });
    // Shown without waiting, so the caller has the id before the answer can arrive.
    box->show();
    return boxId;
}

int UI::showAlert(const QString& message)
{
    return showMessageBox(alertIcon, message, QString(), {tr("OK")});
}

bool UI::confirmQuit(const QString& userName)
{
    return confirmWithDontAskAgain(tr("There are unfinished transfers left.\nAre you sure you want to quit?"),
                                   "hidePromptOnExit", userName);
}

// Unlike showMessageBox, this waits for the answer, as the caller needs a yes or no before it goes
// on. Once the user has switched the question off, the result is true without a box.
bool UI::confirmWithDontAskAgain(const QString& text, const char* preference, const QString& userName)
{
    UserSettings* settings = UserSettings::instance();
    if (settings->property(preference).toBool())
        return true;
    QMessageBox box(QMessageBox::Warning, QString(), text, QMessageBox::Yes | QMessageBox::No);
    box.setTextFormat(Qt::PlainText);
    auto* checkBox = new QCheckBox(tr("Don't ask me again."), &box);
    box.setCheckBox(checkBox);
    const int answer = box.exec();
    // A tick together with "No" is not kept: since a stored preference means yes, it would turn
    // this refusal into consent the next time.
    if (checkBox->isChecked() && answer != QMessageBox::No) {
        settings->setProperty(preference, true);
        settings->save(userName);
    }
    return answer == QMessageBox::Yes;
}

// ---- Readable texts ----

QString UI::readableSize(qlonglong bytes) const
{
    return formatFileSize(bytes);
}

QString UI::readableTime(qlonglong seconds) const
{
    return formatDuration(seconds);
}

QString UI::readableTransferSpeed(qlonglong bytesPerSecond) const
{
    return formatTransferSpeed(bytesPerSecond);
}

// ---- Tray ----

void UI::buildTrayMenu()
{
    // Runs once, from the constructor; a second run would double each connection, and one click
    // would then act twice. The "show" and "sign in" entries both lead to the main window, which
    // holds either view.
    connect(m_trayMenu.get(), &TrayMenu::showChosen, this, &UI::showMainWindow);
    connect(m_trayMenu.get(), &TrayMenu::updateChosen, this, &UI::showUpdatePrompt);
    connect(m_trayMenu.get(), &TrayMenu::helpChosen, this, &UI::showHelp);
    connect(m_trayMenu.get(), &TrayMenu::aboutChosen, this, &UI::showAbout);
    connect(m_trayMenu.get(), &TrayMenu::signOutChosen, this, &UI::logOut);
    connect(m_trayMenu.get(), &TrayMenu::signInChosen, this, &UI::showMainWindow);
    connect(m_trayMenu.get(), &TrayMenu::exitChosen, this, &UI::exit);

    connect(m_trayIcon.get(), &DockTrayIcon::show, this, &UI::showMainWindow);
    connect(m_trayIcon.get(), &DockTrayIcon::clicked, this, &UI::showStatusMenuWindow);
    connect(m_trayIcon.get(), &DockTrayIcon::dragEntered, this, &UI::menuIconDragging);
    connect(m_trayIcon.get(), &DockTrayIcon::droppingFiles, this, &UI::menuIconDroppedFiles);
    connect(m_trayIcon.get(), &DockTrayIcon::messageClicked, this, &UI::notificationClicked);
}

void UI::applyLoggedInMenu()
{
    m_trayMenu->applyLoggedIn();
}

void UI::applyLoggedOutMenu()
{
    m_trayMenu->applyLoggedOut();
}

void UI::showUpdateEntry()
{
    m_trayMenu->showUpdateEntry();
}

bool UI::postInfoNotification(const QString& i_title, const QString& i_informativeText, const QString& i_key)
{
    return m_trayIcon->postInfoNotification(i_title, i_informativeText, i_key);
}

bool UI::postAlertNotification(const QString& i_title, const QString& i_informativeText, const QString& i_actionTitle,
                               const QString& i_key)
{
    return m_trayIcon->postAlertNotification(i_title, i_informativeText, i_actionTitle, i_key);
}

// A click on the tray icon toggles the popup: it hides a visible one and otherwise shows it at the
// icon.
void UI::showStatusMenuWindow(const QPoint& i_tip)
{
    if (!m_statusMenu)
        return;
    if (m_statusMenu->isVisible()) {
        m_statusMenu->hide();
        return;
    }
    m_statusMenu->showAtTrayTip(i_tip);
}

// Only shows the popup and never toggles it: a drag that enters the icon while the popup is open
// must not take it away.
void UI::menuIconDragging(const QPoint& i_tip)
{
    if (m_statusMenu)
        m_statusMenu->showAtTrayTip(i_tip);
}

void UI::showAbout()
{
    m_about->show();
}

void UI::hideSend(bool isHidden)
{
    Q_UNUSED(isHidden)
}

// The window is up and the web view has the keyboard before the page is told which chat to show.
// focusTransfer keeps the same order.
void UI::focusChatForContact(const QString& i_contactId)
{
    showMainWindow();
    m_window->focusWebView();
    emit showUserChatViewForContact(i_contactId);
}

void UI::focusTransfer(const QString& i_transferId)
{
    showMainWindow();
    m_window->focusWebView();
    emit showTransfer(i_transferId);
}

// The update and crash dialogs are made once at the start and stay hidden until asked for. In the
// crash dialog both choices pass its data on in a signal and then close it.
void UI::connectUpdateAndCrashDialogs()
{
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

// The same prompt serves every offer, so the warning, the notes address and the version are all
// set anew each time, before it can be shown.
void UI::offerUpdate(const QString& releaseNotesUrl, const QString& newVersion, bool warnTransferList, bool showNow)
{
    // A warning of an earlier offer must not stay on a later one that needs none.
    m_updatePrompt->setExtraText(
        warnTransferList ? QStringLiteral(" <b><font color='red'>This update will clear your current transfer list, "
                                          "please complete any pending transfers before upgrading.</font></b>")
                         : QString());
    m_updatePrompt->setReleaseNotesUrl(QUrl(releaseNotesUrl));
    m_updatePrompt->setVersion(newVersion);
    // Without showNow the update flow asks for the tray entry itself (updateEntryWanted).
    if (showNow)
        m_updatePrompt->show();
}

// Shows the prompt with what the latest offerUpdate put into it; the tray's update entry leads
// here.
void UI::showUpdatePrompt()
{
    m_updatePrompt->show();
}

void UI::showCrashWindow()
{
    m_crashWindow->show();
}

// The prompt is closed before the answer goes out. In actionWithUpdate true means install now, and
// false, sent by onRemindLaterPressed, means later.
void UI::onInstallNowPressed()
{
    m_updatePrompt->close();
    emit actionWithUpdate(true);
}

void UI::onRemindLaterPressed()
{
    m_updatePrompt->close();
    emit actionWithUpdate(false);
}
