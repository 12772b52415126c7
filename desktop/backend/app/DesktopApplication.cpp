/*
 * Ties the engine, its session, the page's bridge and the native window together, from start to
 * quit. The constructor builds them in a fixed order; afterwards control moves by signals and
 * engine callbacks. Signing in begins once the environment is loaded and the sign-in view is
 * ready, and the session reports back through onSessionOnline, which ends in signInSuccessful or
 * in a failure message and logOut. The session can be null, and then signing in is not possible.
 * Questions to the user answer through one-shot connections, and quitting waits for the session's
 * sign-out, but only up to a deadline.
 */
#include "app/DesktopApplication.h"

#include "BuildInfo.h"
#include "crash/CrashReports.h"
#include "crash/CrashWindow.h"
#include "bridge/EventsContainer.h"
#include "media/FileMetadata.h"
#include "bridge/FrontendLocation.h"
#include "bridge/FrontendRoutes.h"
#include "instance/LocalPeer.h"
#include "LoggedInUserInterface.h"
#include "Networking/MTServices/MTServices.h"
#include "texts/ReadableTexts.h"
#include "shell/ShellEnvironment.h"
#include "update/SoftwareUpdate.h"
#include "TransferContainerInterface.h"
#include "tray/TrayNotifications.h"
#include "shell/UI.h"
#include "shell/UserSettings.h"
#include "XMPPInterface.h"
#include "bridge/XhrBridge.h"
#include "shipworks.h"
#include "shipworks_env.h"
#include "utils/ExternalEnvironment.h"
#include "Networking/XMPP/JabberID.h"
#include "utils/StandardFolders.h"

#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QUrl>

#include <exception>
#include <new>

namespace {
const QString alertIcon = QStringLiteral(":/images/frontend/hv-dialog-icon-alert.png");

// A box that nobody can answer would hold an automated start for ever.
bool canAskPerson()
{
    // The platform name is known only after the QApplication base has been constructed, so this
    // must not be called earlier.
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}
} // namespace

// Qt keeps referring to argc and argv, so both must outlive this object. The peer may be null, in
// which case nothing is heard from other instances, and the destructor does not delete it.
DesktopApplication::DesktopApplication(LocalPeer* peer, int& argc, char** argv, SessionMaker sessionMaker)
    : QApplication(argc, argv)
    , m_peer(peer)
    , m_sessionMaker(std::move(sessionMaker))
{
    // Without a maker from the caller the engine creates the session. A maker may also return
    // null, which initSession copes with.
    if (!m_sessionMaker)
        m_sessionMaker = [](shipworks* engine, shipworks_session_config* config) {
            return engine->createSession(config);
        };
    // Created ahead of the engine, the session and the window, so that crash handling is set up
    // before any of them starts work.
    m_crashReports = new CrashReports(UserSettings::instance(), this);
    m_crashReports->initCrashHandler();
    m_quitDeadline.setParent(this);
    m_quitDeadline.setSingleShot(true);
    // The timer is started only in exit. It covers a sign-out whose logOutFinished does not
    // arrive, which would otherwise keep the process running without a window.
    connect(&m_quitDeadline, &QTimer::timeout, this, [] {
        qWarning() << "DesktopApplication::exit: sign-out did not finish in time; quitting anyway";
        QCoreApplication::quit();
    });

    // Before anything else exists: a URI here can only be kept for the session and the sign-in.
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    for (const QString& argument : arguments)
        m_uris.parseStringForUri(argument);

    if (m_peer) {
        m_peer->listen();
        connect(m_peer, &LocalPeer::messageReceived, this, &DesktopApplication::onAnotherInstanceMessage);
    }

    m_dataFolder = FindSpecialFolder(AppDataFolder) + QLatin1Char('/') + applicationName();
    // The engine comes before SoftwareUpdate and the session, since both are made from it.
    m_engine.reset(shipworks::create(QString::fromUtf8(BuildInfo::EnvironmentName), m_dataFolder));
    m_softwareUpdate = new SoftwareUpdate(m_engine.get(), this);
    initSession();
}

DesktopApplication::~DesktopApplication()
{
    // The page goes first: it must not reach the shell or the bridge while they are torn down.
    m_notifications.reset();
    // Deleting a child also takes it off its parent's list, so QObject does not delete it a second
    // time. The pointer is cleared because notify tests m_ui before it shows an alert.
    delete m_ui;
    m_ui = nullptr;
    delete m_shell;
    m_shell = nullptr;
    delete m_session;
    m_session = nullptr;
    // The engine goes only after the session that was made from it.
    m_engine.reset();
    m_events.reset();
    m_bridge.reset();
    delete m_softwareUpdate;
    m_softwareUpdate = nullptr;
    delete m_crashReports;
    m_crashReports = nullptr;
}

// The order matters: the bridge and the session exist before the UI that publishes them, the UI
// before the notifications that use it, and everything before the page is loaded.
void DesktopApplication::initSession()
{
    // This object is also the session's configuration: the engine side gets its settings through
    // methods such as s3BucketSettings and autoAcceptTransfers.
    m_session = m_sessionMaker(m_engine.get(), this);
    if (!m_session)
        qWarning() << "DesktopApplication::initSession: the engine made no session; signing in is not possible";
    m_bridge = std::make_unique<XhrBridge>();
    m_events = std::make_unique<EventsContainer>();
    if (m_session)
        m_session->setFileMetadataProvider(fileMetadataJson);
    m_shell = new ShellEnvironment(m_session, UserSettings::instance());
    m_shell->setFileMetadataProvider(fileMetadataJson);
    m_ui = new UI(this, m_bridge.get(), m_session ? m_session->services() : nullptr);
    m_notifications = std::make_unique<TrayNotifications>(
        m_ui, [this](const QString& id, QString& nickName, QString& firstName, QString& lastName) {
            // Without a session the three names stay as the caller passed them.
            if (m_session && m_session->xmpp())
                m_session->xmpp()->userNames(id, nickName, firstName, lastName);
        });
    connect(m_notifications.get(), &TrayNotifications::updateNotificationClicked, this,
            &DesktopApplication::updateNotificationClicked);

    // The callback is in place before the fetch starts, so a load that ends at once is noticed
    // too.
    m_engine->environmentLoadedCallbacks.append([this] { engineReadySlot(); });
    m_engine->fetchEnvironment();

    if (m_session) {
        LoggedInUserInterface* user = m_session->loggedInUser();
        // Passes on what the constructor found on the command line, when no user object existed
        // yet.
        m_uris.handOverTo(user);
        // The keyring keeps what the next automatic sign-in presents, every password kept while
        // changes are unconfirmed.
        user->passwordChangedCallbacks.append([user] {
            UserSettings* settings = UserSettings::instance();
            if (settings->signInAutomatically())
                settings->saveCredentials(user->login(), user->password(), user->previousPasswords());
        });
    }
    // The two actions let a URI restart the sign-in or sign the user out. The sign-out is not
    // forced, so active transfers still lead to a question.
    m_uris.attach(m_engine.get(), m_session, m_ui, {[this] { authenticateAfterReload(); }, [this] { logOut(false); }});

    // Closing the main window only hides it. With Qt's default, hiding the last window could end
    // the program instead of leaving it in the tray.
    setQuitOnLastWindowClosed(false);
    // Installed on the application object, the filter sees the events of every object in the GUI
    // thread, so UI::eventFilter has to pass on all that it does not handle.
    installEventFilter(m_ui);
    // The routes and connections must be there before loadFrontend, or the page's first requests
    // and its ready signal would find nobody listening.
    registerXhrRoutes();

    loadFrontend();
    m_ui->showMainWindow();
    m_crashReports->handleReportsAtStart();
}

void DesktopApplication::loadFrontend()
{
    // Without a screen (an automated start) no page can run; its sign-in view counts as ready.
    if (!canAskPerson()) {
        // Queued, so that initSession finishes, including the crash reports, before the sign-in is
        // decided.
        QMetaObject::invokeMethod(this, &DesktopApplication::signInReady, Qt::QueuedConnection);
        return;
    }
    const QString base = FrontendLocation::baseAddress(m_dataFolder, ExternalEnvironment::get().isJsDebugEnabled());
    qInfo().noquote() << "DesktopApplication::loadFrontend We will use" << base << "as base for html/js/cht files";
    QString address = base;
    // The base may come with or without a closing slash: "front" and "front/" both lead to
    // "front/main.html".
    if (!address.endsWith(QLatin1Char('/')))
        address += QLatin1Char('/');
    m_ui->loadFrontend(address + QStringLiteral("main.html"));
}

// Connects the engine, the shell, the UI and the page with each other. Slots of one signal run in
// the order they were connected, so moving a connect call can change behaviour. It must run only
// once, since a second run would double each connection.
void DesktopApplication::registerXhrRoutes()
{
    FrontendRoutes::registerTypes();
    XMPPInterface* xmpp = m_session ? m_session->xmpp() : nullptr;
    TransferContainerInterface* transfers = m_session ? m_session->transfers() : nullptr;
    LoggedInUserInterface* user = m_session ? m_session->loggedInUser() : nullptr;
    UserSettings* settings = UserSettings::instance();

    // The engine's events, in the order the shell expects them.
    FrontendRoutes::connectEngineEvents(user, xmpp, transfers, *m_events, *m_shell);
    // Balloons come a turn later, after the events resource has counted the event.
    if (transfers)
        transfers->downloadAddedCallbacks.append([this](QString name, QString sender, QString id) {
            // The slot is looked up by name at run time. After a rename this still compiles, but
            // the balloon no longer appears, and Qt only prints a warning.
            QMetaObject::invokeMethod(this, "downloadRequestEvent", Qt::QueuedConnection, Q_ARG(QString, name),
                                      Q_ARG(QString, sender), Q_ARG(QString, id));
        });
    if (xmpp)
        xmpp->notifyMessageCallbacks.append([this](QString contactId, QString body) {
            QMetaObject::invokeMethod(this, "chatMessageEvent", Qt::QueuedConnection, Q_ARG(QString, contactId),
                                      Q_ARG(QString, body));
        });
    if (transfers) {
        // "Now" is button 0 and "Later" is button 1; startsLoadingTransfers turns that into true
        // or false for the session.
        transfers->largeHistoryCallbacks.append([this] {
            askQuestion(QStringLiteral("Loading in progress"),
                        QStringLiteral("Halvoren transfer list requires up-dating, it may take several minutes to complete."),
                        {QStringLiteral("Now"), QStringLiteral("Later")}, &DesktopApplication::startsLoadingTransfers);
        });
        transfers->transferCompletedCallbacks.append([this] { aTransferJustFinished(); });
        transfers->creditReservationErrorCallbacks.append([this](QString error) { creditReservationError(error); });
        transfers->fileAlreadyExistsCallbacks.append([this](QString fileName, QString filePath, qlonglong fileSize) {
            handleFileAlreadyExists(fileName, filePath, fileSize);
        });
        // Direct, so the engine has the answer before the emit in fileAlreadyExistsReply returns.
        // That method counts on it when it goes on to the next question.
        connect(
            this, &DesktopApplication::fileExistsUserChoiceReady, this,
            [transfers](const QString& filePath, const QString& choice) {
                transfers->fileAlreadyExistsChoiceCallbacks.fire(filePath, choice);
            },
            Qt::DirectConnection);
    }
    // With the session as context object, the connection ends when the session is deleted, and the
    // lambda cannot run on a dead pointer.
    if (m_session)
        connect(settings, &UserSettings::s3BucketSettingsChanged, m_session, [this] { m_session->resetS3BucketSelection(); });
    connect(settings, &UserSettings::configurationChanged, this, [this] {
        m_ui->showAlert(QStringLiteral("Configuration changed!\nChanges will be applied after restart"));
    });
    connect(m_shell, &ShellEnvironment::notEnoughDiskSpace, this, &DesktopApplication::handleEndOfDiskSpace);
    // Queued, so the question about transfers and the quitting begin after the tray menu or the
    // event filter that emitted the signal has returned.
    connect(m_ui, &UI::exit, this, &DesktopApplication::requestExit, Qt::QueuedConnection);
    connect(m_shell, &ShellEnvironment::signInReady, this, &DesktopApplication::signInReady);
    connect(m_shell, &ShellEnvironment::signInClicked, this, &DesktopApplication::trySignIn);
    // The overload without arguments is picked explicitly, because the signal carries none and
    // logOut also exists with a flag.
    connect(m_ui, &UI::logOut, this, QOverload<>::of(&DesktopApplication::logOut), Qt::QueuedConnection);
    if (m_session)
        connect(m_session, &shipworks_session::online, this, &DesktopApplication::onSessionOnline);

    // The page's routes, each followed by the lists that carry its answers back.
    FrontendRoutes::addRoutes(*m_bridge, user, xmpp, *m_events, transfers);
    ShellEnvironment* shell = m_shell;
    // The user id is asked for at each call rather than copied now, since nobody is signed in yet
    // and the user can change later.
    FrontendRoutes::addSettingsRoutes(*m_bridge, *settings, [shell] { return shell->loggedInUserId(); });

    connect(m_shell, &ShellEnvironment::signInReady, m_ui, &UI::focusMainWindow);
    connect(m_ui, &UI::notificationClicked, this, &DesktopApplication::onNotificationClicked);
    connect(m_ui, &UI::onMinimiseMainWindow, this, &DesktopApplication::onMinimiseMainWindow);
    connect(m_shell, &ShellEnvironment::proxySettingsUpdated, this, [this] {
        m_ui->setSplashScreen(true, true, QString());
        m_engine->fetchEnvironment();
        m_engine->environmentLoadedCallbacks.append([this] { engineReadySlot(); });
    });
    if (m_session && m_session->services())
        connect(m_session->services(), &MTServices::jwtStatus, this, &DesktopApplication::onJwtStatus);
    // Last on purpose: its own slot for signInReady has to run after focusMainWindow, which was
    // connected above, or the main window would cover the crash dialog again.
    wireUpdateAndCrashReports();
}

void DesktopApplication::wireUpdateAndCrashReports()
{
    SoftwareUpdate* update = m_softwareUpdate;
    m_engine->softwareUpdateReadyCallbacks.append([update](QString path) { update->softwareUpdateReady(path); });
    // Evaluated when the update code asks, because the authentication source belongs to the user
    // who is signed in at that time. Without a session or its services there are no restrictions.
    update->setRestrictions([this] {
        if (!m_session || !m_session->services())
            return QStringList();
        return m_session->services()->getAuthSourceRestrictions(m_session->loggedInUser()->authSource());
    });
    connect(m_shell, &ShellEnvironment::startUpdate, update, &SoftwareUpdate::softwareUpdateJob);
    // The signal's result is what the lambda returns. Only a direct connection can hand a value
    // back to the emitter; a queued one would lose it.
    connect(
        m_shell, &ShellEnvironment::isDownloadUpdateRunning, this,
        [this] { return m_engine->isSoftwareUpdateDownloadRunning(); }, Qt::DirectConnection);
    connect(update, &SoftwareUpdate::updateReady, m_shell, &ShellEnvironment::updateReady);
    connect(update, &SoftwareUpdate::downloadRunningChanged, m_shell, &ShellEnvironment::downloadUpdateRunningChanged);
    connect(update, &SoftwareUpdate::offerUpdate, m_ui, &UI::offerUpdate);
    connect(update, &SoftwareUpdate::alertRequested, m_ui, &UI::postAlertNotification);
    connect(update, &SoftwareUpdate::updateEntryWanted, m_ui, &UI::showUpdateEntry);
    connect(update, &SoftwareUpdate::updateFailed, m_ui, &UI::showAlert);
    // Goes to exit and not to requestExit, so an update that wants to quit does not ask about
    // unfinished transfers here.
    connect(update, &SoftwareUpdate::quitRequested, this, &DesktopApplication::exit, Qt::QueuedConnection);
    connect(m_ui, &UI::actionWithUpdate, update, &SoftwareUpdate::actionWithSoftwareUpdate);
    connect(this, &DesktopApplication::updateNotificationClicked, update, &SoftwareUpdate::notificationClicked);

    // Looked up on each use, so the crash reports hold no services pointer that could outlive the
    // session.
    m_crashReports->setServices([this] { return m_session ? m_session->services() : nullptr; });
    ShellEnvironment* shell = m_shell;
    m_crashReports->setLogUpload([shell](const QString& trigger, const QString& uuid) { shell->uploadLogFiles(trigger, uuid); });
    connect(m_crashReports, &CrashReports::crashWindowRequested, m_ui, &UI::showCrashWindow);
    // The main window comes to the front when its page is ready: a crash dialog still asking
    // goes back in front of it.
    UI* ui = m_ui;
    connect(m_shell, &ShellEnvironment::signInReady, m_ui, [ui] {
        if (ui->crashWindow()->dialog())
            ui->showCrashWindow();
    });
    connect(m_ui, &UI::uploadCrashReports, m_crashReports, &CrashReports::onUploadCrashReportsRequested);
    connect(m_ui, &UI::cancelCrashReportsUpload, m_crashReports, &CrashReports::onCancelCrashReportsUpload);
}

// At most one such question is waiting for an answer. The older box may stay on screen, but
// pressing its buttons then calls nothing. Disconnecting an empty or already used connection does
// no harm.
void DesktopApplication::askQuestion(const QString& text, const QString& informativeText, const QStringList& buttons,
                                     void (DesktopApplication::*answer)(int, bool))
{
    // A newer question replaces an unanswered one: its answer must not reach the older slot.
    disconnect(m_questionAnswer);
    showQuestionBox(
        text, informativeText, buttons, -1,
        [this, answer](int result, bool checked) { (this->*answer)(result, checked); }, &m_questionAnswer);
}

// Shows a box and calls answer once, with the index of the button. escapeButton is the index
// reported for Escape or closing, and -1 names no button. The result is the box's id, and carrier
// lets the caller drop the answer early.
int DesktopApplication::showQuestionBox(const QString& text, const QString& informativeText, const QStringList& buttons,
                                        int escapeButton, const std::function<void(int, bool)>& answer,
                                        QMetaObject::Connection* carrier)
{
    // No answer of any other box reaches this one.
    auto boxId = std::make_shared<int>(0);
    // Both values are shared with the lambda because they are filled in only after it has been
    // created: the connection when connect returns, the id when the box is shown.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(m_ui, &UI::messageBoxFinished, this, [boxId, connection, answer](int result, bool checked, int id) {
        if (id != *boxId)
            return;
        // Disconnected before the answer runs, since the answer may open another box at once. This
        // also releases the lambda, which otherwise keeps its own connection object alive.
        QObject::disconnect(*connection);
        answer(result, checked);
    });
    if (carrier)
        *carrier = *connection;
    *boxId = m_ui->showMessageBox(alertIcon, text, informativeText, buttons, QString(), false, escapeButton);
    return *boxId;
}

// v is the button index: 0 ("Now") completes the sign-in with true, while 1 ("Later") or -1
// completes it with false.
void DesktopApplication::startsLoadingTransfers(int v, bool isChecked)
{
    Q_UNUSED(isChecked)
    if (m_session)
        m_session->completeSignIn(v == 0);
}

// Only the exceeded allowance has an offer to make, so only it becomes a question. Any other error
// is shown as the engine worded it.
void DesktopApplication::creditReservationError(const QString& i_error)
{
    if (i_error == QLatin1String("user_quota_exceeded")) {
        askQuestion(QStringLiteral("Uh oh! This transfer exceeds your monthly allowance and cannot be completed."),
                    QStringLiteral("Upgrade your plan or add some credit to continue."),
                    {QStringLiteral("Upgrade / Add credit"), QStringLiteral("Cancel")},
                    &DesktopApplication::creditReservationErrorReply);
        return;
    }
    m_ui->showAlert(QStringLiteral("Credit reservation error : %0").replace(QStringLiteral("%0"), i_error));
}

// Only button 0, "Upgrade / Add credit", goes on. The environment may not be loaded at this point,
// and then nothing is opened.
void DesktopApplication::creditReservationErrorReply(int v, bool isChecked)
{
    Q_UNUSED(isChecked)
    if (v != 0)
        return;
    shipworks_env* environment = m_engine->env();
    if (!environment)
        return;
    // fromUserInput also accepts an address without a scheme and normally completes it with http,
    // so such a value still passes the check below.
    const QUrl url = QUrl::fromUserInput(environment->creditTopupURL());
    // Only a web page is opened in the browser, whatever the environment says.
    if (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))
        QDesktopServices::openUrl(url);
}

void DesktopApplication::handleEndOfDiskSpace(qlonglong required, qlonglong available)
{
    m_ui->showAlert(QStringLiteral("Lack of space: required %1, available %2")
                        .arg(formatFileSize(required), formatFileSize(available)));
}

// Questions wait in m_fileExistsQuestions, and the first one is the one on screen. With A on
// screen and B waiting, a new B replaces the old B, a new A is dropped, and C goes to the end.
void DesktopApplication::handleFileAlreadyExists(const QString& fileName, const QString& filePath, qlonglong fileSize)
{
    const QVariantMap question{{QStringLiteral("fileName"), fileName},
                               {QStringLiteral("filePath"), filePath},
                               {QStringLiteral("fileSize"), fileSize}};
    // The engine holds one question per path: a newer one takes the place of a waiting one, and
    // the one on screen answers for its path already.
    for (int i = 0; i < m_fileExistsQuestions.size(); ++i) {
        if (m_fileExistsQuestions.at(i).value(QStringLiteral("filePath")).toString() != filePath)
            continue;
        // The first entry may be replaced only while no box shows it. That happens when a question
        // arrives during the emit in fileAlreadyExistsReply, after the answered entry has been
        // removed.
        if (i > 0 || m_fileExistsBox == 0)
            m_fileExistsQuestions[i] = question;
        return;
    }
    m_fileExistsQuestions.append(question);
    // Does nothing while a box is open; the new entry is shown when those ahead of it have been
    // answered.
    showFileExistsQuestion();
}

void DesktopApplication::showFileExistsQuestion()
{
    // m_fileExistsBox is 0 when no question is open, so box ids have to differ from 0. It also
    // stays set while the folder chooser is open, which keeps a second box from appearing.
    if (m_fileExistsBox != 0 || m_fileExistsQuestions.isEmpty())
        return;
    const QVariantMap& question = m_fileExistsQuestions.first();
    const QString fileName = question.value(QStringLiteral("fileName")).toString();
    const qlonglong fileSize = question.value(QStringLiteral("fileSize")).toLongLong();
    // Not through askQuestion: another question shown meanwhile neither takes nor drops its answer.
    // Backing out of it (Escape, closing the box) answers as "Cancel": the user's file stays.
    m_fileExistsBox = showQuestionBox(
        QStringLiteral("File Already Exists"),
        QStringLiteral("A file named \"%1\" already exists in the download location.\nFile size: %2\n\n"
                       "What would you like to do?")
            .arg(fileName, formatFileSize(fileSize)),
        {QStringLiteral("Save in Different Location"), QStringLiteral("Overwrite"), QStringLiteral("Cancel")}, 2,
        [this](int result, bool checked) { fileAlreadyExistsReply(result, checked); });
}

// Turns the button into the text the engine expects: 0 gives "different_location:" followed by the
// folder, 1 gives "overwrite", and every other index gives "cancel".
void DesktopApplication::fileAlreadyExistsReply(int buttonIndex, bool isChecked)
{
    Q_UNUSED(isChecked)
    if (m_fileExistsQuestions.isEmpty())
        return;
    // Stays first while the folder chooser is open: questions that come meanwhile queue behind it.
    const QVariantMap question = m_fileExistsQuestions.first();
    const QString fileName = question.value(QStringLiteral("fileName")).toString();
    const QString filePath = question.value(QStringLiteral("filePath")).toString();
    QString choice = QStringLiteral("cancel");
    if (buttonIndex == 0) {
        const QString folder = m_ui->chooseFolderLocation(
            QStringLiteral("Choose a different location for \"%1\"").arg(fileName), QFileInfo(filePath).absolutePath());
        if (folder.isEmpty()) {
            // Nothing decided yet: the same question again, and no answer goes to the download.
            qInfo().noquote() << "User cancelled folder selection, asking again about:" << filePath;
            // Must be cleared first, or showFileExistsQuestion would take the answered box for an
            // open one and return. The entry is still first in the list, so the same question
            // appears.
            m_fileExistsBox = 0;
            showFileExistsQuestion();
            return;
        }
        qInfo().noquote() << "User chose different location:" << folder;
        choice = QStringLiteral("different_location:%1").arg(folder);
    } else if (buttonIndex == 1) {
        qInfo().noquote() << "User chose to overwrite existing file:" << filePath;
        choice = QStringLiteral("overwrite");
    } else {
        qInfo().noquote() << "User chose to cancel download for file:" << fileName;
    }
    // The entry is removed and the box id cleared before the emit. If the engine asks about the
    // same path again from within it, the new question must not be dropped as already on screen.
    m_fileExistsQuestions.removeFirst();
    m_fileExistsBox = 0;
    // The answer may raise a question at once (the other place is taken too): it comes next.
    emit fileExistsUserChoiceReady(filePath, choice);
    // If the emit has already led to an open box, this call returns without effect. Otherwise it
    // shows the next waiting question.
    showFileExistsQuestion();
}

// Only a failure needs handling here. The splash is taken away first, since it would otherwise
// stay up with no transfer to follow.
void DesktopApplication::onJwtStatus(bool status)
{
    if (status)
        return;
    m_ui->setSplashScreen(false, false, QString());
    m_ui->showMessageBox(alertIcon, QStringLiteral("Transfer creation failed"), QStringLiteral("Please retry your last action"),
                         {QStringLiteral("OK")}, QString(), false);
}

// The result is the process's exit code. Without a tray the program does not start its loop and
// returns 1, because a hidden main window could not be brought back from there.
int DesktopApplication::runEventLoop()
{
    qInfo() << "starting the application";
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        const int code = exec();
        qInfo() << "quitting the application";
        return code;
    }
    qCritical() << "I couldn't detect any tray bar on this system.";
    // An automated start gets only the log line, since critical blocks until someone presses its
    // button.
    if (canAskPerson())
        QMessageBox::critical(nullptr, QStringLiteral("Systray"),
                              QStringLiteral("I couldn't detect any tray bar on this system."));
    return 1;
}

// This and the following methods are the session's view of the settings. They read UserSettings at
// each call, so a change applies from the next call on without telling the session.
S3BucketSettings DesktopApplication::s3BucketSettings()
{
    S3BucketSettings settings;
    settings.autoS3BucketDiscover = UserSettings::instance()->autoS3BucketDiscover();
    settings.selectedS3BucketName = UserSettings::instance()->selectedS3BucketName();
    return settings;
}

QString DesktopApplication::jobsAutoAcceptLocation()
{
    return UserSettings::instance()->jobsAutoAcceptLocation();
}

bool DesktopApplication::removeFilesWhenTransferCanceled()
{
    return UserSettings::instance()->removeFilesWhenTransferCanceled();
}

bool DesktopApplication::autoAcceptTransfers()
{
    return UserSettings::instance()->autoAcceptTransfers();
}

int DesktopApplication::transferProtocol()
{
    return UserSettings::instance()->transferProtocol();
}

QString DesktopApplication::lastRunningUploadId()
{
    return UserSettings::instance()->lastRunningUploadId();
}

// Stored under the Jabber id of the session's user, so that users of one computer keep separate
// values. Without a session there is no user, and the id is dropped.
void DesktopApplication::setLastRunningUploadId(const QString& id)
{
    if (m_session)
        UserSettings::instance()->setLastRunningUploadId(userID2JabberID(m_session->loggedInUser()->username()), id);
}

QString DesktopApplication::lastRunningDownloadId()
{
    return UserSettings::instance()->lastRunningDownloadId();
}

void DesktopApplication::setLastRunningDownloadId(const QString& id)
{
    if (m_session)
        UserSettings::instance()->setLastRunningDownloadId(userID2JabberID(m_session->loggedInUser()->username()),
                                                           id);
}

QString DesktopApplication::selectedConfiguration()
{
    return UserSettings::instance()->configuration();
}

bool DesktopApplication::setSelectedConfiguration(const QString& name)
{
    return UserSettings::instance()->setSelectedConfiguration(name);
}

// Every event passes through here, and an exception must not travel on through Qt's event loop.
// After running out of memory the process ends, since even an alert would need more; for other
// standard exceptions it reports the event as unhandled and carries on.
bool DesktopApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::bad_alloc&) {
        qCritical() << "DesktopApplication::notify: exception thrown: run out of memory";
        std::terminate();
    } catch (const std::exception& exception) {
        qCritical() << "DesktopApplication::notify: exception thrown:" << exception.what();
        // m_ui is null until initSession has created it and again during destruction, while events
        // can already be delivered.
        if (m_ui)
            m_ui->showAlert(QStringLiteral("Trouble happend! Please restart Halvoren"));
        return false;
    }
}

// Runs after a load, whether it succeeded or not. The sign-in needs the environment and the page,
// which can arrive in either order: if the page was first, m_signInReady is set and the sign-in
// starts here, otherwise signInReady starts it.
void DesktopApplication::engineReadySlot()
{
    // The page's copies of the environment's values follow every load.
    m_shell->refreshEnvironment();
    if (m_engine->isEnvironmentLoaded()) {
        if (m_signInReady)
            signInLoaded();
        return;
    }
    m_ui->setSplashScreen(false, false, QString());
    showLoadingError();
}

// The counterpart of engineReadySlot. The flag stays set, so a later load of the environment comes
// to the sign-in decision again.
void DesktopApplication::signInReady()
{
    m_signInReady = true;
    if (m_engine->isEnvironmentLoaded())
        signInLoaded();
}

// Decides how to sign in: waiting tokens come first, then stored credentials, and with neither the
// splash goes and the sign-in view waits for the user. While quitting, no new sign-in may start.
void DesktopApplication::signInLoaded()
{
    if (!m_session || m_quitting)
        return;
    // Both sides have to ask for the test crash, the environment and the local configuration; the
    // environment alone only causes a warning.
    if (m_engine->env() && m_engine->env()->crashRequested()) {
        if (CrashReports::testCrashRequested(m_dataFolder))
            m_crashReports->simulateTestCrash();
        else
            qWarning() << "DesktopApplication::signInLoaded ignores a test crash that the local configuration does not ask for";
    }
    LoggedInUserInterface* user = m_session->loggedInUser();
    std::list<QString>& tokens = user->jwts();
    if (!tokens.empty()) {
        m_ui->setSplashScreen(true, false, QString());
        // The first token signs in and the others are passed to the services. With A, B and C
        // waiting, A goes to authenticate, then B and C go to processJwt, and the list ends up
        // empty so that none is used twice.
        const QString first = tokens.front();
        tokens.pop_front();
        m_session->authenticate(first);
        for (const QString& token : tokens)
            m_session->services()->processJwt(token);
        tokens.clear();
        return;
    }
    UserSettings* settings = UserSettings::instance();
    if (settings->signInAutomatically()) {
        m_ui->setSplashScreen(true, false, QString());
        const QPair<QString, QString> credentials = settings->credentials();
        qInfo().noquote() << "DesktopApplication::signInLoaded signing in automatically as" << credentials.first;
        // The user object must be complete before authenticate is called, because the empty
        // argument carries no token and the session has only these values to sign in with.
        user->setLogin(credentials.first);
        user->setUsername(userIdFromLogin(credentials.first));
        user->setPassword(credentials.second);
        // The stored earlier passwords go along because a password change may still be
        // unconfirmed. continueSignIn clears this list instead.
        user->setPreviousPasswords(settings->previousPasswords());
        user->setAuthSource(m_shell->selectedAuthSource());
        m_session->authenticate(QString());
        return;
    }
    m_ui->setSplashScreen(false, false, QString());
}

// Called when the user presses the sign-in button. If the environment did not load at start, for
// instance without a network, it is fetched again first.
void DesktopApplication::trySignIn(const QString& login, const QString& password, bool signInAutomatically)
{
    if (m_engine->isEnvironmentLoaded()) {
        continueSignIn(login, password, signInAutomatically);
        return;
    }
    m_ui->setSplashScreen(true, true, QString());
    m_engine->fetchEnvironment();
    m_engine->environmentLoadedCallbacks.append([this] { showLoadingError(); });
    // The login, password and choice are captured by value, since this method has returned long
    // before the load ends. continueSignIn checks the outcome itself, so it can be called after a
    // failed load too.
    m_engine->environmentLoadedCallbacks.append(
        [this, login, password, signInAutomatically] { continueSignIn(login, password, signInAutomatically); });
}

void DesktopApplication::continueSignIn(const QString& login, const QString& password, bool signInAutomatically)
{
    if (!m_engine->isEnvironmentLoaded() || !m_session) {
        reportSignInFailure(QStringLiteral("Connection problem, please try again later"));
        // Forced, so a failed sign-in does not lead to a question about unfinished transfers.
        logOut(true);
        return;
    }
    m_ui->setSplashScreen(true, false, QString());
    UserSettings* settings = UserSettings::instance();
    // Only the choice is recorded here. The credentials are saved in signInSuccessful, so a
    // mistyped password does not replace a stored one.
    if (signInAutomatically)
        settings->setSignInAutomatically();
    else
        settings->forgetPassword();
    LoggedInUserInterface* user = m_session->loggedInUser();
    user->setLogin(login);
    user->setUsername(userIdFromLogin(login));
    user->setPassword(password);
    // A password typed in is the one to try; nothing is guessed.
    user->setPreviousPasswords(QStringList());
    user->setAuthSource(m_shell->selectedAuthSource());
    m_session->authenticate(QString());
}

// Can be called after any load, as it returns at once when the environment is there. The message
// goes into the status text as well as the box, so it can still be read once the box is closed.
void DesktopApplication::showLoadingError()
{
    if (m_engine->isEnvironmentLoaded())
        return;
    m_ui->setSplashScreen(false, false, QString());
    m_ui->setStatusText(QStringLiteral("Error during loading occured.\n"
                                       "Please check your connection and proxy settings if applicable."));
    m_ui->showMessageBox(alertIcon, QStringLiteral("Error during loading occured."),
                         QStringLiteral("Please check your connection and proxy settings if applicable."),
                         {QStringLiteral("OK")}, QString(), false);
}

void DesktopApplication::onSessionOnline(bool online, shipworks_session::Error error)
{
    if (online) {
        // The session also reports online after reconnecting by itself. The user is still signed
        // in then, and the steps of a new sign-in must not run again.
        if (!m_ui->isLoggedIn())
            signInSuccessful();
        return;
    }
    // Read before anything changes, because the same error means different things: a lost
    // connection ends a sign-in attempt but leaves a signed-in user alone. Wrong credentials, a
    // sign-in elsewhere and a ping failure end both.
    const bool signedIn = m_ui->isLoggedIn();
    QString message;
    switch (error) {
    case shipworks_session::Error::Connection:
        if (signedIn)
            return; // the session reconnects by itself
        message = QStringLiteral("Please check your network connection and try again.");
        break;
    case shipworks_session::Error::Authentication:
        message = QStringLiteral("Incorrect login details. Please try again or activate SSO.");
        break;
    case shipworks_session::Error::LoggedInOtherPlace:
        message = QStringLiteral("You have been signed out because your account is logged in elsewhere.");
        break;
    case shipworks_session::Error::PingFailure:
        message = QStringLiteral("Please check your network connection and try again.");
        break;
    default:
        // An error without a case of its own is ignored while signed in. During a sign-in attempt
        // it ends the attempt with an empty message, and the log line names the error.
        if (signedIn)
            return;
        break;
    }
    qWarning().noquote() << "DesktopApplication::onSessionOnline sign-in failed:"
                         << shipworks_session::errorName(error);
    reportSignInFailure(message);
    logOut(true);
}

// Sends the message three ways: the status text of the UI, this object's own signal, and the
// shell's signal for the page.
void DesktopApplication::reportSignInFailure(const QString& message)
{
    m_ui->setStatusText(message);
    emit signInFailed(message);
    // The page hears of a failure through the "shell" object.
    if (m_shell)
        emit m_shell->signInFailed(message);
}

void DesktopApplication::signInSuccessful()
{
    LoggedInUserInterface* user = m_session->loggedInUser();
    m_crashReports->setUserName(user->username());
    UserSettings* settings = UserSettings::instance();
    // The user's settings are loaded under the Jabber id before anything below reads them.
    settings->load(user->jabberId());
    // The user's own choices, and what the sign-in brought: buckets, billing.
    m_shell->refreshEnvironment();
    // The password has just been accepted, so this is the point to store it. If the user did not
    // choose automatic sign-in, whatever was stored before is removed.
    if (settings->signInAutomatically())
        settings->saveCredentials(user->login(), user->password(), user->previousPasswords());
    else
        settings->forgetPassword();
    m_loggedInUserId = user->username();
    // The page's settings are saved under this id.
    m_shell->setLoggedInUserId(m_loggedInUserId);
    qInfo().noquote() << "DesktopApplication::signInSuccessful signed in as" << m_loggedInUserId;
    m_ui->setSourceId(user->authSource());
    m_ui->setStatusText(QStringLiteral("Signed in as %1").arg(m_loggedInUserId));
    // Comes after the ids, because the signal makes the page switch to its signed-in state, and
    // settings it then saves need the user id in the shell.
    m_ui->setLoggedIn(true);
    // Requests from URIs that had to wait for a user are handled only now that one is signed in.
    m_uris.replayAtSignIn();
    m_softwareUpdate->signedIn();
}

void DesktopApplication::logOut()
{
    logOut(false);
}

// forced skips the question about active transfers and is used after failures. The UI changes to
// the signed-out state only when the session reports logOutFinished, so until then the user still
// counts as signed in.
void DesktopApplication::logOut(bool forced)
{
    m_ui->showMainWindow();
    m_softwareUpdate->signedOut();
    if (!m_session)
        return;
    TransferContainerInterface* transfers = m_session->transfers();
    if (!forced && transfers && transfers->hasActiveTransfers() && !m_ui->confirmQuit(m_loggedInUserId))
        return;
    // A shared handle lets the slot remove its own connection, so it runs for this sign-out only.
    // The connection is made before the session's logOut is called, or a quick finish could be
    // missed.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(
        m_session, &shipworks_session::logOutFinished, this,
        [this, connection] {
            disconnect(*connection);
            m_loggedInUserId.clear();
            m_shell->setLoggedInUserId(QString());
            // Nothing of the old user stays on the sign-in view.
            m_ui->setSplashScreen(false, false, QString());
            m_ui->setStatusText(QString());
            m_ui->setLoggedIn(false);
        },
        Qt::QueuedConnection);
    // After a failed sign-in nobody was signed in, so there is no "Signing out..." to show.
    if (m_ui->isLoggedIn())
        m_ui->showSigningOut();
    // The false tells the session that the program goes on running; exit passes true.
    m_session->logOut(false);
}

// The way out for the user: it asks about active transfers and may stay. exit itself asks nothing.
void DesktopApplication::requestExit()
{
    TransferContainerInterface* transfers = m_session ? m_session->transfers() : nullptr;
    if (transfers && transfers->hasActiveTransfers() && !m_ui->confirmQuit(m_loggedInUserId))
        return;
    exit();
}

void DesktopApplication::exit()
{
    if (m_quitting)
        return;
    // Set before the first step, so a second request while the sign-out is running changes
    // nothing. signInLoaded also reads it and starts no new sign-in.
    m_quitting = true;
    // Nothing reaches the page any more: the sign-out for quitting would only push its
    // emptied lists into a page that is going away.
    m_bridge->blockSignals(true);
    m_ui->closeActiveWindow();
    if (!m_session) {
        // Queued, because quit has no effect when the event loop is not running yet.
        QMetaObject::invokeMethod(this, &QCoreApplication::quit, Qt::QueuedConnection);
        return;
    }
    // Whichever comes first ends the program, the finished sign-out or the deadline started next.
    // Both are set up before logOut is called.
    connect(m_session, &shipworks_session::logOutFinished, this, &QCoreApplication::quit, Qt::QueuedConnection);
    m_quitDeadline.start(quitDeadlineMs);
    m_session->logOut(true);
}

// The text another start of the program sent through the LocalPeer; it goes the same way as the
// URIs from this program's own command line.
void DesktopApplication::onAnotherInstanceMessage(const QString& i_msg)
{
    m_uris.onAnotherInstanceMessage(i_msg);
}

bool DesktopApplication::parseStringForUri(const QString& text)
{
    return m_uris.parseStringForUri(text);
}

void DesktopApplication::onUriForUploadReceived(const QVariantMap& request, bool startRightAway)
{
    m_uris.onUriForUploadReceived(request, startRightAway);
}

void DesktopApplication::onUriForDownloadRecieved(const QString& sourceId, const QString& jwt)
{
    m_uris.onUriForDownloadRecieved(sourceId, jwt);
}

// Runs one turn after the engine's callback, called by its name from registerXhrRoutes, as does
// downloadRequestEvent.
void DesktopApplication::chatMessageEvent(const QString& i_contactId, const QString& i_body)
{
    m_notifications->chatMessageEvent(i_contactId, i_body);
}

void DesktopApplication::downloadRequestEvent(const QString& name, const QString& sender, const QString& id)
{
    m_notifications->downloadRequestEvent(name, sender, id);
}

void DesktopApplication::onMinimiseMainWindow()
{
    m_notifications->onMinimiseMainWindow();
}

void DesktopApplication::onNotificationClicked(const QString& i_key)
{
    m_notifications->onNotificationClicked(i_key);
}

void DesktopApplication::aTransferJustFinished()
{
    // A "bounceDock" that was never set reads as false. If a window of the program is already in
    // front, the user needs no signal.
    if (UserSettings::instance()->property("bounceDock").toBool() && TrayNotifications::noWindowInFront())
        QApplication::alert(m_ui->mainWindow());
}

// Called for a URI once the environment has been fetched again. If that failed, the splash is
// removed and the error shown instead of trying to sign in.
void DesktopApplication::authenticateAfterReload()
{
    if (!m_engine->isEnvironmentLoaded()) {
        m_ui->setSplashScreen(false, false, QString());
        showLoadingError();
        return;
    }
    // The request's token waits first in the user's list: the sign-in decision takes it.
    signInLoaded();
}

// Both ways of signing in derive the username from the login here, so a typed and a stored login
// lead to the same user id.
QString DesktopApplication::userIdFromLogin(const QString& login)
{
    return unescapedUserPart(login);
}
