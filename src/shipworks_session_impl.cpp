/*
 * Runs one user's sign-in as a state machine: authenticate() enters ConnectMT, a middle-tier token
 * leads to ConnectXMPP, and the messaging client's answer leads to Online. A connection lost after
 * that goes through Queuing, while transfers stop, to Offline, from where a good ping or a
 * restored network enters ConnectMT again. A token or messaging answer that arrives in an
 * unexpected state is dropped. Sign-out stops the transfers, clears them, and then resets cookies
 * and user state. Construction and destruction depend on order, because the messaging client and
 * the pinger live in threads of their own.
 */
#include "shipworks_session_impl.h"

#include "GeoLocation.h"
#include "LoggedInUserInterface.h"
#include "Networking/DataPath/UDTSocket.h"
#include "Networking/MTServices/MTServices.h"
#include "Networking/MTServices/SharedCookieJar.h"
#include "Networking/XMPP/XMPPWorker.h"
#include "Pinger.h"
#include "TransferContainerInterface.h"
#include "XMPPInterface.h"
#include "shipworks.h"
#include "shipworks_env.h"
#include "shipworks_session_config.h"
#include "Networking/XMPP/JabberID.h"
#include "utils/LogRedaction.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QSslError>
#include <QThread>
#include <QTimer>

const QString shipworks_session_impl::s3VirtualHostSuffix = QStringLiteral(".s3.amazonaws.com");

namespace {

// Log text for the number that XMPPWorker::setOnline carries. 0 gives a null string, so a change
// without an error adds no name to the line.
QString xmppErrorName(int error)
{
    switch (error) {
    case 0: return QString();
    case 1: return QStringLiteral("kConnAuthenticationFailed");
    case 2: return QStringLiteral("kSignedInFromAnotherLocation");
    case 3: return QStringLiteral("kOther");
    default: return QStringLiteral("*not valid error number*");
    }
}

} // namespace

// Builds the session from the makers in parts. Makers other than the user's may be empty, and
// later code checks for what they would have made. The order counts: the reconciler is given the
// middle-tier client and the transfers, so both exist first, and the threads start only after
// everything is connected. The config and the manager are borrowed and not deleted by the session.
shipworks_session_impl::shipworks_session_impl(shipworks_session_config* config, QNetworkAccessManager* manager,
                                               SessionParts parts)
    : m_config(config)
    , m_manager(manager)
    , m_parts(std::move(parts))
{
    // pingerStart() hands a cookie jar pointer to the pinger in another thread, and such a queued
    // call needs the type registered.
    qRegisterMetaType<QNetworkCookieJar*>("QNetworkCookieJar*");

    // 1. The signed-in user, the pinger's thread and the caches.
    if (m_parts.makeUser)
        m_user = m_parts.makeUser();
    // A precondition of the whole class: signing in and going online use the user without a null
    // check.
    Q_ASSERT(m_user.user);
    m_pingerThread = new QThread();
    m_pingerThread->setObjectName(QStringLiteral("Pinger"));
    m_bucketList = shipworks_env::current().s3BucketList();
    // Kept as it is now for the session's whole life, unlike the bucket list, which s3BucketList()
    // reads anew.
    m_configurations = shipworks_env::current().configurationList();

    // 2. The UDT library, once per session.
    if (!UDTSocket::startup())
        qWarning() << "shipworks_session_impl::shipworks_session_impl: UDT start-up failed";

    // 3.
    connect(m_manager, &QNetworkAccessManager::sslErrors, this, &shipworks_session_impl::handleSslErrors);

    // 4. TLS 1.2 at least, for every exchange that takes the default configuration.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Changes a copy of the current default and puts it back, so settings made earlier, such as
    // added certificate authorities, are kept.
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    QSslConfiguration::setDefaultConfiguration(tls);

    // 5.
    m_services = new MTServices(*m_manager, m_user.user.get());

    // 6, 7.
    if (m_parts.makeTransfers) {
        m_transfersObject = m_parts.makeTransfers(this, m_manager, this);
        // A second view of the same object, null when there is no container or it lacks the
        // interface. Ownership stays with m_transfersObject.
        m_transfers = qobject_cast<TransferContainerInterface*>(m_transfersObject);
        if (m_transfersObject && !m_transfers)
            qWarning() << "shipworks_session_impl::shipworks_session_impl: the container lacks its interface";
    }
    if (m_parts.makeReconciler) {
        m_reconciler = m_parts.makeReconciler(m_services, m_transfersObject, this);
        // The parent does not lead to a double deletion: the destructor deletes the reconciler
        // itself, which also takes it off the child list.
        if (m_reconciler.object && m_reconciler.object->parent() != this)
            m_reconciler.object->setParent(this);
    }

    // 8. The messaging client in the thread "XMPP".
    if (m_parts.makeXmpp)
        m_xmppObject = m_parts.makeXmpp(m_config);
    if (m_xmppObject) {
        if (m_parts.makeXmppProxy)
            m_xmppProxyObject = m_parts.makeXmppProxy(m_xmppObject);
        // Calls go through the proxy, which stays in this thread, while the client behind it is
        // moved to its own.
        m_xmpp = qobject_cast<XMPPInterface*>(m_xmppProxyObject);
        if (m_xmppProxyObject && !m_xmpp)
            qWarning() << "shipworks_session_impl::shipworks_session_impl: the messaging proxy lacks its interface";
        m_xmppThread = new QThread(this);
        m_xmppThread->setObjectName(QStringLiteral("XMPP"));
        // Qt does not move an object that has a parent, so the maker must deliver the client
        // without one.
        m_xmppObject->moveToThread(m_xmppThread);
        // QThread emits started from the new thread, where the client now lives, so
        // onThreadStarted() runs there.
        connect(m_xmppThread, &QThread::started, m_xmppObject, &XMPPWorker::onThreadStarted);
    }

    // 9. The geolocation waits for the first sign-in, when the middle tier's /config answer
    // has named the service.

    // 10.
    wireParts();

    // 11. The pinger itself is made at the first sign-in that has the keep-alive switched on.
    m_pingerThread->start();

    // 12.
    if (m_xmppThread)
        m_xmppThread->start();
}

// Connects the parts after all are made and before the threads run, so that no early signal is
// missed.
void shipworks_session_impl::wireParts()
{
    if (m_xmppObject)
        connect(m_xmppObject, &XMPPWorker::downloadRequestAvailable, this,
                &shipworks_session_impl::forwardDownloadRequest, Qt::QueuedConnection);
    // The parts with one another, by their makers, who know their types.
    if (m_parts.wire)
        m_parts.wire(m_xmppObject, m_transfersObject, m_user.object);

    // Direct, so handleSignInResult() runs inside the client's emit, possibly before launchAuth()
    // or processJwt() has returned.
    connect(m_services, &MTServices::authFinishedSignal, this,
            [this](MTServices::Error error, const QByteArray& token, const QString& userId) {
                handleSignInResult(int(error), token, userId);
            },
            Qt::DirectConnection);
    // The client emits from its own thread, so the handler runs here later, when m_status may have
    // moved on; handleXmppOnline() checks for that.
    if (m_xmppObject)
        connect(m_xmppObject, &XMPPWorker::setOnline, this, &shipworks_session_impl::handleXmppOnline);
    if (m_transfers) {
        // The callbacks hold a bare this. The destructor deletes the container while the session
        // still exists.
        m_transfers->allTransfersStoppedCallbacks.append([this] {
            handleAllTransfersStopped();
            // Queued: the container may report within the calls of logOut().
            if (m_logOutStopped)
                QMetaObject::invokeMethod(this, &shipworks_session_impl::handleStoppedForLogOut, Qt::QueuedConnection);
        });
        m_transfers->clearFinishedCallbacks.append([this] {
            if (m_logOutCleared)
                QMetaObject::invokeMethod(this, &shipworks_session_impl::handleClearedForLogOut, Qt::QueuedConnection);
        });
    }
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    connect(m_manager, &QNetworkAccessManager::networkAccessibleChanged, this,
            [this](QNetworkAccessManager::NetworkAccessibility accessible) {
                // Only NotAccessible counts as unreachable; an unknown state passes as reachable,
                // as in networkAccessible().
                handleNetworkAccessible(accessible != QNetworkAccessManager::NotAccessible);
            });
    QT_WARNING_POP
}

// Cuts off the manager and the middle-tier client first, so that neither can call a handler during
// the teardown. Then the threads are ended, and only after that are the parts deleted. The caller
// blocks meanwhile: up to threadWaitMs for the pinger and up to twice that for messaging.
shipworks_session_impl::~shipworks_session_impl()
{
    qDebug() << "shipworks_session_impl::~shipworks_session_impl status:" << statusName(m_status);
    disconnect(m_manager, nullptr, this, nullptr);
    if (m_services)
        m_services->disconnect(this);
    // A look-up still out is given up: its reply may never finish (the manager can go first), and
    // then nothing would ever free it.
    delete m_geoLocation;
    // Not deleted at once: the page may still hold it. Once this session is gone it restarts nothing.
    if (m_performanceTestSession)
        m_performanceTestSession->deleteLater();

    // Neither thread is ever terminated: one that does not end in time is left to end on its
    // own and then to delete itself and its worker.
    bool pingerEnded = true;
    m_pingerThread->quit();
    if (!m_pingerThread->wait(threadWaitMs)) {
        qWarning() << "shipworks_session_impl::~shipworks_session_impl: Pinger thread did not end in time";
        // No worker is passed, because ensurePinger() has already tied the pinger's deletion to
        // the end of the thread.
        releaseThread(m_pingerThread, nullptr, pingerEnded);
    } else {
        delete m_pingerThread;
    }
    m_pingerThread = nullptr;

    bool xmppEnded = true;
    if (m_xmppThread) {
        // The first wait comes without quit(), since after a sign-out for quitting the thread may
        // already be ending through stopXMPP().
        if (!m_xmppThread->wait(threadWaitMs)) {
            qDebug() << "XMPP thread fail to quit. Crash may occcur";
            // Not stopped by a sign-out for quitting: end its event loop instead.
            m_xmppThread->quit();
            if (!m_xmppThread->wait(threadWaitMs))
                releaseThread(m_xmppThread, m_xmppObject, xmppEnded);
        }
    }
    // Deleting the client from this thread is allowed only once its own thread has ended.
    // Otherwise releaseThread() has left the deletion to the thread's finish.
    if (xmppEnded)
        delete m_xmppObject;
    m_xmppObject = nullptr;
    delete m_xmppProxyObject;
    m_xmppProxyObject = nullptr;
    m_xmpp = nullptr;

    // The reconciler was given the middle-tier client and the container, so it goes before both.
    delete m_reconciler.object;
    m_reconciler = SessionParts::Reconciler();
    // This client was given the user's raw pointer; m_user is a member and outlives the
    // destructor's body.
    delete m_services;
    m_services = nullptr;
    delete m_transfersObject;
    m_transfersObject = nullptr;
    m_transfers = nullptr;

    // The counterpart of startup() in the constructor, left until the transfers container is gone.
    UDTSocket::cleanup();
}

// Gives up waiting for a running thread and lets it clean up when it finishes. Setting ended to
// false tells the caller not to delete the worker itself.
void shipworks_session_impl::releaseThread(QThread* thread, QObject* worker, bool& ended)
{
    ended = false;
    // As a child the thread would be deleted with the session, and Qt aborts the program when a
    // running QThread is destroyed.
    thread->setParent(nullptr);
    if (worker)
        connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    // The thread object lives in this thread, whose event loop outlives the session.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
}

QString shipworks_session_impl::statusName(Status status)
{
    switch (status) {
    case Disconnected: return QStringLiteral("Disconnected");
    case Offline: return QStringLiteral("Offline");
    case Online: return QStringLiteral("Online");
    case Queuing: return QStringLiteral("Queuing");
    case ConnectMT: return QStringLiteral("ConnectMT");
    case ConnectXMPP: return QStringLiteral("ConnectXMPP");
    }
    return QString();
}

// Does not check whether a transition is allowed; the handlers do that before they call. Setting
// the current status again is harmless and logs nothing.
void shipworks_session_impl::setStatus(Status status)
{
    if (status != m_status)
        qDebug().noquote() << "shipworks_session_impl::setStatus status:" << statusName(m_status) << "->"
                           << statusName(status);
    m_status = status;
}

XMPPInterface* shipworks_session_impl::xmpp()
{
    return m_xmpp;
}

TransferContainerInterface* shipworks_session_impl::transfers()
{
    return m_transfers;
}

MTServices* shipworks_session_impl::services()
{
    return m_services;
}

LoggedInUserInterface* shipworks_session_impl::loggedInUser()
{
    return m_user.user.get();
}

shipworks_session_config* shipworks_session_impl::config()
{
    return m_config;
}

// The reference is to a member that each call overwrites, so a later call also changes what an
// earlier caller still holds.
const S3BucketList& shipworks_session_impl::s3BucketList()
{
    // Followed, not kept: a later /config answer may bring other buckets.
    m_bucketList = shipworks_env::current().s3BucketList();
    return m_bucketList;
}

std::map<QString, QString> shipworks_session_impl::configurationList()
{
    return m_configurations;
}

void shipworks_session_impl::setFileMetadataProvider(std::function<QJsonObject(const QString&)> provider)
{
    m_fileMetadataProvider = std::move(provider);
}

QJsonObject shipworks_session_impl::fileMetadata(const QString& path)
{
    return m_fileMetadataProvider ? m_fileMetadataProvider(path) : QJsonObject();
}

QObject* shipworks_session_impl::createPerformanceTestSession()
{
    // One test session at a time per session; the page may still be talking to the previous one.
    if (m_performanceTestSession)
        m_performanceTestSession->deleteLater();
    m_performanceTestSession =
        m_parts.makePerformanceTestSession ? m_parts.makePerformanceTestSession(this, m_transfersObject) : nullptr;
    return m_performanceTestSession;
}

// The choice is made once and kept until resetS3BucketSelection(), so a changed preference has no
// effect before that. An empty id does not count as a choice: the next call looks again, for
// instance after the bucket list has been filled. Without a config the default settings apply,
// with no automatic discovery and an empty name.
QString shipworks_session_impl::selectedS3BucketId()
{
    if (!m_selectedBucketId.isEmpty())
        return m_selectedBucketId;
    const S3BucketSettings settings = m_config ? m_config->s3BucketSettings() : S3BucketSettings();
    const S3BucketList& buckets = s3BucketList();
    if (settings.autoS3BucketDiscover) {
        m_selectedBucketName = QStringLiteral("Automatic");
        m_selectedBucketId = buckets.getAutoBucketId();
    } else {
        m_selectedBucketName = settings.selectedS3BucketName;
        m_selectedBucketId = buckets.getId(settings.selectedS3BucketName);
    }
    return m_selectedBucketId;
}

// A selected id of "media" gives "media.s3.amazonaws.com".
QString shipworks_session_impl::s3BucketHost()
{
    return selectedS3BucketId() + s3VirtualHostSuffix;
}

void shipworks_session_impl::resetS3BucketSelection()
{
    // The empty id is what makes selectedS3BucketId() read the preferences again.
    m_selectedBucketId.clear();
    m_selectedBucketName.clear();
}

void shipworks_session_impl::setUserOnline(bool online)
{
    if (m_user.setOnline)
        m_user.setOnline(online);
}

// Only tells the listeners; setting m_status is up to the caller. A ping failure is not logged
// here because handlePingStatus() writes its own line.
void shipworks_session_impl::emitOffline(Error reason)
{
    emit this->online(false, reason);
    if (reason != Error::PingFailure)
        qDebug().noquote() << "shipworks_session_impl: online signal: false with error:" << errorName(reason);
}

// Shared by the first sign-in, a reconnection and completeSignIn(), each with m_status already
// Online. The signal comes last, so listeners find the transfers and the reconciler started.
void shipworks_session_impl::goOnline()
{
    if (m_transfers)
        m_transfers->startQueuedTransfers();
    if (m_reconciler.start)
        m_reconciler.start(m_user.user->jabberId());
    setUserOnline(true);
    emit online(true, Error::NoError);
    qDebug() << "shipworks_session_impl: online signal: true";
}

// Makes the pinger once per session. With an interval of -1 none is made, m_pinger stays null, and
// the next sign-in looks at the setting again.
void shipworks_session_impl::ensurePinger()
{
    if (m_pinger)
        return;
    if (shipworks_env::current().mtPingInterval() == -1)
        return;
    auto* pinger = new Pinger();
    if (m_pingPeriod > 0)
        pinger->setPingPeriod(m_pingPeriod);
    // The period is set before the move, while the pinger still belongs to this thread and can be
    // called directly.
    pinger->moveToThread(m_pingerThread);
    m_pinger = pinger;
    // Deletes the pinger when its thread ends, which the destructor relies on.
    connect(m_pingerThread, &QThread::finished, pinger, &QObject::deleteLater);
    connect(pinger, &Pinger::pingStatus, this, &shipworks_session_impl::handlePingStatus);
    connect(this, &shipworks_session_impl::pingerStart, pinger, &Pinger::start);
    connect(this, &shipworks_session_impl::pingerStop, pinger, &Pinger::stop);
    // The thread runs already: its start is long past.
    QMetaObject::invokeMethod(pinger, &Pinger::init, Qt::QueuedConnection);
}

void shipworks_session_impl::startGeoLocation()
{
    if (m_geoLocationStarted)
        return;
    // No engine, no service to ask.
    if (!shipworks::instance())
        return;
    // Set only once an engine is there, so a sign-in without one leaves the look-up to a later
    // sign-in. After that it is not repeated in this session.
    m_geoLocationStarted = true;
    // The position can arrive after the client has been deleted; the guarded pointer is then null
    // and the position is dropped.
    QPointer<XMPPWorker> xmpp = m_xmppObject;
    const QString url = shipworks_env::current().geoLocationServiceUrl();
    m_geoLocation = new GeoLocation(m_manager, url, [xmpp](double latitude, double longitude) {
        if (XMPPWorker* client = xmpp.data())
            // Queued: the client lives in its own thread and reads the position there.
            QMetaObject::invokeMethod(
                client, [client, latitude, longitude] { client->geoLocationChanged(latitude, longitude); },
                Qt::QueuedConnection);
    });
}

bool shipworks_session_impl::networkAccessible() const
{
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    return m_manager->networkAccessible() != QNetworkAccessManager::NotAccessible;
    QT_WARNING_POP
}

// Starts a sign-in and returns; the outcome comes through handleSignInResult() and
// handleXmppOnline(). A user without an authentication source is refused at once, with m_status
// left as it was.
void shipworks_session_impl::authenticate(const QString& jwt)
{
    // The token itself is never logged.
    qDebug().noquote() << "shipworks_session_impl::authenticate status:" << statusName(m_status)
                       << (jwt.isEmpty() ? "by password" : "by token");
    if (m_user.user->authSource().isEmpty()) {
        setUserOnline(false);
        emitOffline(Error::Authentication);
        return;
    }
    startGeoLocation();
    ensurePinger();
    // Reaches the pinger after init(), which ensurePinger() posted to the same object earlier.
    // Without a pinger the signal has no receiver.
    emit pingerStart(m_manager->cookieJar());
    // Must come before the calls below: their result may be handled within them, and
    // handleSignInResult() drops a token in any state but ConnectMT.
    setStatus(ConnectMT);
    if (!jwt.isEmpty())
        m_services->processJwt(jwt);
    else
        m_services->launchAuth(false);
}

// Decides whether a failed sign-in is retried. Refused credentials end in Disconnected with the
// pinger stopped, so nothing tries again by itself. Another error does the same on a first
// sign-in, but after the session has been online it ends in Offline with the pinger running, and
// the next good ping signs in again.
void shipworks_session_impl::handleSignInResult(int error, const QByteArray& token, const QString& userId)
{
    qDebug().noquote() << "shipworks_session_impl::handleSignInResult status:" << statusName(m_status)
                       << "error:" << error;
    if (error == MTServices::Authentication) {
        setStatus(Disconnected);
        emit pingerStop();
        setUserOnline(false);
        emitOffline(Error::Authentication);
        return;
    }
    if (error != MTServices::NoError) {
        if (m_hasBeenOnline) {
            setStatus(Offline);
        } else {
            setStatus(Disconnected);
            emit pingerStop();
        }
        setUserOnline(false);
        emitOffline(Error::Connection);
        return;
    }
    // For instance, logOut() has set Disconnected while the token was on its way.
    if (m_status != ConnectMT)
        return;
    // Set before the client is asked, because handleXmppOnline() ignores answers in other states.
    setStatus(ConnectXMPP);
    if (m_xmpp)
        m_xmpp->authenticate(userID2JabberID(userId), QString::fromUtf8(token), m_user.user->authSource());
}

void shipworks_session_impl::handleXmppOnline(bool online, int error, const QString& errorString)
{
    qDebug().noquote() << "shipworks_session_impl::handleXmppOnline status:" << statusName(m_status)
                       << "online:" << online << xmppErrorName(error) << errorString;
    // After logOut() the status is Disconnected, so the client's closing report changes nothing
    // here.
    if (m_status != ConnectXMPP && m_status != Online)
        return;

    if (online) {
        if (m_status == Online)
            return;
        setStatus(Online);
        // A reconnection: the history is loaded already or waits for completeSignIn(), so only the
        // going online is left.
        if (m_hasBeenOnline) {
            // Still waiting for the user's choice about a large history.
            if (!m_awaitingCompleteSignIn)
                goOnline();
            return;
        }
        m_hasBeenOnline = true;
        if (m_user.successfulSignIn)
            m_user.successfulSignIn();
        // True means that the user must first decide about the history. The status is then Online,
        // but online(true) is not sent until completeSignIn().
        if (m_transfers && m_transfers->openHistory()) {
            m_awaitingCompleteSignIn = true;
            return;
        }
        if (m_transfers)
            m_transfers->loadTransfers(false);
        goOnline();
        return;
    }

    Error reason = Error::Connection;
    // Error 2, a sign-in elsewhere, is not retried even after the session has been online. Error 1
    // on a first sign-in gives Disconnected and Authentication; the same error after having been
    // online gives Queuing and Connection.
    if (error != 2 && m_hasBeenOnline) {
        setStatus(Queuing);
    } else {
        setStatus(Disconnected);
        emit pingerStop();
        reason = error == 1 ? Error::Authentication : error == 2 ? Error::LoggedInOtherPlace : Error::Connection;
    }
    if (m_reconciler.stop)
        m_reconciler.stop();
    // Called after the status is set, since the container may report within the call and
    // handleAllTransfersStopped() acts only on Queuing.
    if (m_transfers)
        m_transfers->stopAllTransfers();
    setUserOnline(false);
    emitOffline(reason);
}

void shipworks_session_impl::completeSignIn(bool trimHistory)
{
    qDebug().noquote() << "shipworks_session_impl::completeSignIn status:" << statusName(m_status)
                       << "trim:" << trimHistory;
    // Also makes a second call harmless, so the history is not loaded twice.
    if (!m_awaitingCompleteSignIn)
        return;
    m_awaitingCompleteSignIn = false;
    if (m_transfers)
        m_transfers->loadTransfers(trimHistory);
    // A connection lost meanwhile: the transfers start when it is back.
    if (m_status == Online)
        goOnline();
}

// Moves Queuing on to Offline, the state from which a reconnection may start. Until then pings do
// not sign in again, so a new connection cannot overtake transfers that are still stopping.
void shipworks_session_impl::handleAllTransfersStopped()
{
    qDebug().noquote() << "shipworks_session_impl::handleAllTransfersStopped status:" << statusName(m_status);
    if (m_status == Queuing)
        setStatus(Offline);
}

void shipworks_session_impl::handlePingStatus(int error, const QString& errorString)
{
    qDebug().noquote() << "shipworks_session_impl::handlePingStatus status:" << statusName(m_status)
                       << "error:" << error << errorString;
    // A ping answer may already have been on its way when the pinger was told to stop.
    if (m_status == Disconnected)
        return;
    // An internal server error still proves that the server can be reached, so it is handled with
    // the good pings.
    if (error != QNetworkReply::NoError && error != QNetworkReply::InternalServerError) {
        if (m_status == Online || m_status == ConnectXMPP) {
            qDebug() << "shipworks_session_impl: xmpp logout after ping error:" << error;
            setUserOnline(false);
            emitOffline(Error::PingFailure);
        } else if (m_status == ConnectMT) {
            qDebug() << "shipworks_session_impl: MT auth abort after ping error:" << error;
            m_services->abortAuth();
        }
        return;
    }
    if (m_status == Offline) {
        // Set before the manager is marked accessible below: that change can call
        // handleNetworkAccessible(), which would launch a second sign-in if it still found
        // Offline.
        setStatus(ConnectMT);
        // A clean ping passes true, as a restored network does; an HTTP 500 passes false, as a
        // sign-in by password does.
        m_services->launchAuth(error != QNetworkReply::InternalServerError);
        if (!networkAccessible()) {
            QT_WARNING_PUSH
            QT_WARNING_DISABLE_DEPRECATED
            m_manager->setNetworkAccessible(QNetworkAccessManager::Accessible);
            QT_WARNING_POP
        }
    }
}

// Losing the network ends whichever exchange is under way and leaves m_status to the handlers of
// its outcome. When the network returns, only Offline signs in again: Disconnected waits for
// authenticate(), and Queuing for the transfers to stop.
void shipworks_session_impl::handleNetworkAccessible(bool reachable)
{
    qWarning().noquote() << "shipworks_session_impl: QNetworkAccessManager: network state changed to"
                         << (reachable ? "accessible" : "not accessible") << "status:" << statusName(m_status);
    if (!reachable) {
        if (m_status == Online || m_status == ConnectXMPP) {
            if (m_xmpp)
                m_xmpp->logOut();
        } else if (m_status == ConnectMT) {
            m_services->abortAuth();
        }
        return;
    }
    if (m_status == Offline) {
        setStatus(ConnectMT);
        m_services->launchAuth(true);
    }
}

// Only logs. Qt fails the exchange unless ignoreSslErrors() is called on the reply, and this
// handler does not call it.
void shipworks_session_impl::handleSslErrors(QNetworkReply* reply, const QList<QSslError>& errors)
{
    QString text;
    for (const QSslError& error : errors)
        text += error.errorString() + QStringLiteral(". ");
    qWarning().noquote() << "ignored SSL error:" << text << "for" << LogRedaction::url(reply->url());
}

void shipworks_session_impl::forwardDownloadRequest(const QVariantMap& request)
{
    if (m_transfers)
        m_transfers->downloadRequestAvailable(request);
}

// Starts the sign-out, which goes on through handleStoppedForLogOut() and handleClearedForLogOut()
// to finishLogOut(). A call during a pending sign-out joins it instead of starting another.
void shipworks_session_impl::logOut(bool quitting)
{
    qDebug().noquote() << "shipworks_session_impl::logOut status:" << statusName(m_status) << "quitting:" << quitting;
    // Quitting sticks: logOut(false) followed by logOut(true) before the end finishes as a
    // sign-out for quitting.
    m_logOutQuitting = m_logOutQuitting || quitting;
    const bool pending = m_logOutStopped || m_logOutCleared;
    if (m_transfers && !pending) {
        // The container's ends reach handleStoppedForLogOut and handleClearedForLogOut.
        m_logOutStopped = true;
        m_logOutCleared = true;
    }

    // Set before the transfers stop, so that their report cannot lead to Offline and a new sign-in
    // by the next ping.
    setStatus(Disconnected);
    m_awaitingCompleteSignIn = false;
    if (m_reconciler.stop)
        m_reconciler.stop();
    emit pingerStop();
    // While the container is clearing, neither branch runs and the pending sign-out finishes by
    // itself. Without a container the zero timer keeps logOutFinished() from being emitted inside
    // this call.
    if (m_transfers && m_logOutStopped)
        m_transfers->stopAllTransfers();
    else if (!pending)
        QTimer::singleShot(0, this, &shipworks_session_impl::finishLogOut);
}

void shipworks_session_impl::handleStoppedForLogOut()
{
    // Reset first, so that a later stop, such as one after a lost connection, is not taken for
    // part of a sign-out.
    m_logOutStopped = false;
    if (m_transfers)
        m_transfers->clear();
}

void shipworks_session_impl::handleClearedForLogOut()
{
    m_logOutCleared = false;
    finishLogOut();
}

void shipworks_session_impl::finishLogOut()
{
    qDebug().noquote() << "shipworks_session_impl::finishLogOut status:" << statusName(m_status);
    // The cookies go with a new jar. The old one stays alive with the session: the keep-alive's
    // manager may still hold it.
    QNetworkCookieJar* old = m_manager->cookieJar();
    // setCookieJar() deletes the old jar if the manager is its parent, so it is moved under the
    // session first.
    if (old && old->parent() == m_manager)
        old->setParent(this);
    m_manager->setCookieJar(new SharedCookieJar());
    m_services->clear();
    if (m_user.clear)
        m_user.clear();
    // The next sign-in counts as a first one again: it opens the history, and a failure ends in
    // Disconnected.
    m_hasBeenOnline = false;
    const bool quitting = m_logOutQuitting;
    // Reset for the next sign-out, since the session can be used again; the copy above still
    // decides this one.
    m_logOutQuitting = false;
    if (m_xmpp) {
        if (quitting)
            m_xmpp->stopXMPP();
        else
            m_xmpp->logOut();
    }
    // Comes last, so a listener that signs in again at once finds the state already reset.
    emit logOutFinished();
}
