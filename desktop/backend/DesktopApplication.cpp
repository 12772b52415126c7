/*
 * Ties the engine, one session and the main window together, and drives sign-in, sign-out and
 * quitting. The constructor builds them in that order and starts loading the environment; sign-in
 * goes on once both the environment and the window are ready, whichever comes last. An attempt
 * begins with the session's authenticate() and is answered by its online signal, which leads to
 * signInSuccessful() or to a message and a forced sign-out. Quitting signs out first and has a
 * deadline. The session can be null for the whole run, so code that uses it checks first.
 */
#include "DesktopApplication.h"

#include "BuildInfo.h"
#include "JabberID.h"
#include "LocalPeer.h"
#include "LogRedaction.h"
#include "LoggedInUserInterface.h"
#include "MTServices.h"
#include "StandardFolders.h"
#include "TransferContainerInterface.h"
#include "UI.h"
#include "UserSettings.h"
#include "shipworks.h"

#include <QDebug>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>

#include <exception>
#include <new>

namespace {
const QString alertIcon = QStringLiteral(":/images/frontend/hv-dialog-icon-alert.png");

// A box that nobody can answer would hold an automated start for ever.
bool canAskPerson()
{
    // Both platform plugins draw nothing on a screen: started with "offscreen" this returns false,
    // with "xcb" true.
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}
} // namespace

// QApplication keeps the reference to argc and the argv pointer, so both must outlive this object.
// The window is already shown when the constructor returns, but queued calls wait until an event
// loop runs.
DesktopApplication::DesktopApplication(LocalPeer* peer, int& argc, char** argv, SessionMaker sessionMaker)
    : QApplication(argc, argv)
    , m_peer(peer)
    , m_sessionMaker(std::move(sessionMaker))
{
    // An empty maker is replaced here, so initSession() can call m_sessionMaker without a check;
    // calling an empty std::function would throw.
    if (!m_sessionMaker)
        m_sessionMaker = [](shipworks* engine, shipworks_session_config* config) {
            return engine->createSession(config);
        };
    // The timers are members with a parent. That is no double delete: members are destroyed before
    // the QObject base, and each takes itself off the parent's list of children.
    m_updateTimer.setParent(this);
    m_quitDeadline.setParent(this);
    m_quitDeadline.setSingleShot(true);
    // Armed only by exit(). Without it, a sign-out that never reports its end would keep the
    // process running.
    connect(&m_quitDeadline, &QTimer::timeout, this, [] {
        qWarning() << "DesktopApplication::exit: sign-out did not finish in time; quitting anyway";
        QCoreApplication::quit();
    });

    if (m_peer) {
        m_peer->listen();
        connect(m_peer, &LocalPeer::messageReceived, this, &DesktopApplication::onAnotherInstanceMessage);
    }

    // The application name is read once, here, so it must be set before this object is
    // constructed.
    const QString dataFolder = FindSpecialFolder(AppDataFolder) + QLatin1Char('/') + applicationName();
    m_engine.reset(shipworks::create(QString::fromUtf8(BuildInfo::EnvironmentName), dataFolder));
    initSession();
}

// The session goes before the engine it was made from. The window goes last, so notify() can still
// show an alert while the other two are torn down; once m_ui is null, notify() only logs.
DesktopApplication::~DesktopApplication()
{
    delete m_session;
    m_session = nullptr;
    m_engine.reset();
    delete m_ui;
    m_ui = nullptr;
}

void DesktopApplication::initSession()
{
    // This object is also the session's configuration, so it has to outlive the session; the
    // destructor sees to that.
    m_session = m_sessionMaker(m_engine.get(), this);
    if (!m_session)
        qWarning() << "DesktopApplication::initSession: the engine made no session; signing in is not possible";
    m_ui = new UI(this);

    // Registered before the fetch starts, so that a fetch that ends at once is not missed.
    m_engine->environmentLoadedCallbacks.append([this] { engineReadySlot(); });
    m_engine->fetchEnvironment();

    if (m_session) {
        LoggedInUserInterface* user = m_session->loggedInUser();
        for (const QString& token : qAsConst(m_pendingTokens))
            user->addJwt(token);
        m_pendingTokens.clear();
        if (m_pendingRequest.contains(QStringLiteral("sourceId")))
            user->setAuthSource(m_pendingRequest.value(QStringLiteral("sourceId")).toString());
        connect(m_session, &shipworks_session::online, this, &DesktopApplication::onSessionOnline);
    }

    // Closing the last window must not end the program, since that would bypass exit() and its
    // sign-out.
    setQuitOnLastWindowClosed(false);
    // A filter on the application object sees the events of every object in the main thread before
    // their receivers do.
    installEventFilter(m_ui);
    // Queued, so that the window's own code has returned before a handler asks a question or
    // starts to quit. logOut has two overloads; QOverload<> picks the one without arguments.
    connect(m_ui, &UI::exit, this, &DesktopApplication::requestExit, Qt::QueuedConnection);
    connect(m_ui, &UI::logOut, this, QOverload<>::of(&DesktopApplication::logOut), Qt::QueuedConnection);

    m_updateTimer.setSingleShot(true);
    m_ui->showMainWindow();
    // The bare window has no page that could still be loading: its sign-in view is ready now.
    QMetaObject::invokeMethod(this, &DesktopApplication::signInReady, Qt::QueuedConnection);
}

// Returns the event loop's exit code, or 1 when there is no system tray; in that case the main
// loop is never entered, and the box appears only where somebody can answer it.
int DesktopApplication::runEventLoop()
{
    qInfo() << "starting the application";
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        const int code = exec();
        qInfo() << "quitting the application";
        return code;
    }
    qCritical() << "I couldn't detect any tray bar on this system.";
    if (canAskPerson())
        QMessageBox::critical(nullptr, QStringLiteral("Systray"),
                              QStringLiteral("I couldn't detect any tray bar on this system."));
    return 1;
}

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

// The id is stored under the JabberID derived from the session's user name. Without a session
// there is no such user, and the id is dropped.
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

// Every event Qt delivers passes through here, so an exception from a handler is caught before it
// unwinds through the event loop. The bad_alloc case must stand first, as it derives from
// std::exception: out of memory ends the process, while a std::runtime_error is logged, shown and
// the event reported as not handled. Exceptions of other types pass through.
bool DesktopApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::bad_alloc&) {
        qCritical() << "DesktopApplication::notify: exception thrown: run out of memory";
        std::terminate();
    } catch (const std::exception& exception) {
        qCritical() << "DesktopApplication::notify: exception thrown:" << exception.what();
        if (m_ui)
            m_ui->showAlert(QStringLiteral("Trouble happend! Please restart Halvoren"));
        return false;
    }
}

// Runs when a fetch ends, whether it worked or not. Loaded but with the window not ready, it does
// nothing: signInReady() finds the environment loaded and goes on from there.
void DesktopApplication::engineReadySlot()
{
    if (m_engine->isEnvironmentLoaded()) {
        if (m_signInReady)
            signInLoaded();
        return;
    }
    m_ui->setSplashScreen(false, false, QString());
    showLoadingError();
}

void DesktopApplication::signInReady()
{
    // Set before the check, so that if the environment is still loading, engineReadySlot() later
    // sees the flag and continues.
    m_signInReady = true;
    if (m_engine->isEnvironmentLoaded())
        signInLoaded();
}

// Tries the ways to sign in by rank: waiting tokens, then stored credentials, and otherwise it
// takes the splash screen down and leaves it to the person.
void DesktopApplication::signInLoaded()
{
    // May arrive after exit() has begun; a new sign-in would then run against the sign-out.
    if (!m_session || m_quitting)
        return;
    LoggedInUserInterface* user = m_session->loggedInUser();
    std::list<QString>& tokens = user->jwts();
    if (!tokens.empty()) {
        m_ui->setSplashScreen(true, false, QString());
        // Copied, because pop_front() destroys the element. With tokens A, B and C, A
        // authenticates the session, B and C go to processJwt() in that order, and the list ends
        // empty, so a later call does not use them again.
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
        // The user's fields are filled in before authenticate(), which gets no token on this path.
        user->setLogin(credentials.first);
        user->setUsername(userIdFromLogin(credentials.first));
        user->setPassword(credentials.second);
        user->setAuthSource(settings->authSource());
        m_session->authenticate(QString());
        return;
    }
    m_ui->setSplashScreen(false, false, QString());
}

void DesktopApplication::trySignIn(const QString& login, const QString& password, bool signInAutomatically)
{
    if (m_engine->isEnvironmentLoaded()) {
        continueSignIn(login, password, signInAutomatically);
        return;
    }
    m_ui->setSplashScreen(true, true, QString());
    m_engine->fetchEnvironment();
    m_engine->environmentLoadedCallbacks.append([this] { showLoadingError(); });
    // Login and password are captured by value, since the caller's strings may be gone when the
    // fetch ends. Both callbacks run on success and failure alike and look at
    // isEnvironmentLoaded() themselves.
    m_engine->environmentLoadedCallbacks.append(
        [this, login, password, signInAutomatically] { continueSignIn(login, password, signInAutomatically); });
}

void DesktopApplication::continueSignIn(const QString& login, const QString& password, bool signInAutomatically)
{
    if (!m_engine->isEnvironmentLoaded() || !m_session) {
        reportSignInFailure(QStringLiteral("Connection problem, please try again later"));
        logOut(true);
        return;
    }
    m_ui->setSplashScreen(true, false, QString());
    UserSettings* settings = UserSettings::instance();
    // Only the choice is recorded here. The credentials are saved in signInSuccessful(), so a
    // password that is refused is not stored by this path.
    if (signInAutomatically)
        settings->setSignInAutomatically();
    else
        settings->forgetPassword();
    LoggedInUserInterface* user = m_session->loggedInUser();
    user->setLogin(login);
    user->setUsername(userIdFromLogin(login));
    user->setPassword(password);
    user->setAuthSource(settings->authSource());
    m_session->authenticate(QString());
}

void DesktopApplication::showLoadingError()
{
    // Lets this serve as a callback for either outcome of a fetch: after a good one it does
    // nothing.
    if (m_engine->isEnvironmentLoaded())
        return;
    m_ui->setSplashScreen(false, false, QString());
    m_ui->setStatusText(QStringLiteral("Error during loading occured.\n"
                                       "Please check your connection and proxy settings if applicable."));
    m_ui->showMessageBox(alertIcon, QStringLiteral("Error during loading occured."),
                         QStringLiteral("Please check your connection and proxy settings if applicable."),
                         {QStringLiteral("OK")}, QString(), false);
}

// Going online while signed in is a reconnection and needs no work. Going offline depends on the
// error: Connection and unlisted errors are ignored once signed in, while Authentication,
// LoggedInOtherPlace and PingFailure end a running session too. An unlisted error before sign-in
// leaves the message empty.
void DesktopApplication::onSessionOnline(bool online, shipworks_session::Error error)
{
    if (online) {
        if (!m_ui->isLoggedIn())
            signInSuccessful();
        return;
    }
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
        if (signedIn)
            return;
        break;
    }
    qWarning().noquote() << "DesktopApplication::onSessionOnline sign-in failed:"
                         << shipworks_session::errorName(error);
    reportSignInFailure(message);
    // Forced, so that active transfers raise no question: the session is already lost.
    logOut(true);
}

void DesktopApplication::reportSignInFailure(const QString& message)
{
    m_ui->setStatusText(message);
    emit signInFailed(message);
}

void DesktopApplication::signInSuccessful()
{
    LoggedInUserInterface* user = m_session->loggedInUser();
    UserSettings* settings = UserSettings::instance();
    // Loaded for this user first, as the reads and writes below go to the same settings object.
    settings->load(user->jabberId());
    if (settings->signInAutomatically())
        settings->saveCredentials(user->login(), user->password());
    else
        settings->forgetPassword();
    m_loggedInUserId = user->username();
    qInfo().noquote() << "DesktopApplication::signInSuccessful signed in as" << m_loggedInUserId;
    m_ui->setSourceId(user->authSource());
    m_ui->setStatusText(QStringLiteral("Signed in as %1").arg(m_loggedInUserId));
    m_ui->setLoggedIn(true);
    // The default of true stands for a missing key: with no pending request nothing is added, and
    // only an explicit false is turned into true.
    if (m_pendingRequest.value(QStringLiteral("alreadyProcessed"), true).toBool() == false)
        m_pendingRequest[QStringLiteral("alreadyProcessed")] = true;
    // Fires once, after a second, unless logOut() stops it sooner.
    m_updateTimer.start(1000);
}

void DesktopApplication::logOut()
{
    logOut(false);
}

void DesktopApplication::logOut(bool forced)
{
    m_ui->showMainWindow();
    m_updateTimer.stop();
    if (!m_session)
        return;
    TransferContainerInterface* transfers = m_session->transfers();
    // A forced sign-out skips the question; otherwise it is asked only while transfers are active,
    // and a refusal leaves the session signed in.
    if (!forced && transfers && transfers->hasActiveTransfers() && !m_ui->confirmQuit(m_loggedInUserId))
        return;
    // The handler must cut its own connection, which is known only after connect() returns, so
    // both share it through a pointer. Without the disconnect each sign-out would leave one more
    // handler behind.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(
        m_session, &shipworks_session::logOutFinished, this,
        [this, connection] {
            disconnect(*connection);
            m_loggedInUserId.clear();
            m_ui->setLoggedIn(false);
        },
        Qt::QueuedConnection);
    // Also reached after a failed sign-in, when there is nobody to show as signing out.
    if (m_ui->isLoggedIn())
        m_ui->showSigningOut();
    m_session->logOut(false);
}

// The way out that asks first; exit() itself does not ask. Without a session there are no
// transfers and so no question.
void DesktopApplication::requestExit()
{
    TransferContainerInterface* transfers = m_session ? m_session->transfers() : nullptr;
    if (transfers && transfers->hasActiveTransfers() && !m_ui->confirmQuit(m_loggedInUserId))
        return;
    exit();
}

void DesktopApplication::exit()
{
    // A second call would connect quit() again and restart the deadline, pushing the end further
    // away.
    if (m_quitting)
        return;
    m_quitting = true;
    m_ui->closeActiveWindow();
    if (!m_session) {
        // Queued, because a quit() made before the event loop runs has no effect.
        QMetaObject::invokeMethod(this, &QCoreApplication::quit, Qt::QueuedConnection);
        return;
    }
    // The connection and the deadline come before logOut(), so that even a sign-out that finishes
    // at once is noticed.
    connect(m_session, &shipworks_session::logOutFinished, this, &QCoreApplication::quit, Qt::QueuedConnection);
    m_quitDeadline.start(quitDeadlineMs);
    m_session->logOut(true);
}

// Whatever the message says, it only brings the window up; its content is not acted on here.
void DesktopApplication::onAnotherInstanceMessage(const QString& i_msg)
{
    // A message may be a URI with a sign-in token: only what cannot be secret is logged.
    qInfo().noquote() << "DesktopApplication::onAnotherInstanceMessage" << LogRedaction::url(i_msg);
    m_ui->showMainWindow();
}

// Turns each escaped at sign, a backslash followed by 40, back into "@": "user\40host" becomes
// "user@host", and a login without it is returned unchanged. The copy is needed because replace()
// edits in place.
QString DesktopApplication::userIdFromLogin(const QString& login)
{
    QString userId = login;
    return userId.replace(QStringLiteral("\\40"), QStringLiteral("@"));
}
