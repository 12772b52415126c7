/*
 * Runs the signed-in user's messaging session on gloox. One state takes it from offline through a
 * TCP attempt, and a BOSH attempt if TCP is refused or cannot start, to connected and back.
 * onThreadStarted registers the listeners and has to run before authenticate; a timer then polls
 * the socket. m_generation rises when an attempt starts or a session ends, and delayed callbacks
 * holding an older value do nothing. Outgoing messages pass a queue, and transfer messages wait in
 * a second list until the server acknowledges them. Incoming messages are sorted by handleMessage.
 */
#include "Networking/XMPP/XMPP.h"

#include "BuildInfo.h"
#include "Networking/XMPP/PeerDownloadRequest.h"
#include "Networking/XMPP/StanzaSize.h"
#include "Networking/XMPP/XMPPCertificateCheck.h"
#include "Networking/XMPP/XMPPCheckedTLSConnection.h"
#include "Networking/XMPP/XMPPClient.h"
#include "Networking/XMPP/XMPPGlooxLog.h"
#include "Networking/XMPP/XMPPLazyTLS.h"
#include "Networking/XMPP/XMPPProxyTunnel.h"
#include "Networking/XMPP/XMPPSearchHandler.h"
#include "Networking/XMPP/XMPPTcpConnection.h"
#include "Networking/XMPP/XMPPText.h"
#include "Xhr/People/ChatHistory.h"
#include "shipworks_env.h"
#include "Networking/XMPP/JabberID.h"
#include "utils/LogRedaction.h"
#include "utils/PathUtils.h"
#include "utils/QtJson.h"

#include <gloox/client.h>
#include <gloox/connectionbosh.h>
#include <gloox/delayeddelivery.h>
#include <gloox/error.h>
#include <gloox/message.h>
#include <gloox/presence.h>
#include <gloox/search.h>
#include <gloox/rostermanager.h>
#include <gloox/vcardmanager.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonParseError>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <iterator>
#include <limits>

#ifdef Q_OS_UNIX
#include <csignal>
#include <pthread.h>
#endif

namespace {

const QString subjectDownloadRequest = QStringLiteral("downloadRequest");
const QString subjectDownloadConfirmation = QStringLiteral("downloadConfirmation");
const QString subjectProgressReport = QStringLiteral("progressReport");
const QString subjectMySelf = QStringLiteral("mySelf");
const int pollIntervalMs = 20;
// The sign-in's dozen exchanges with the server (stream, TLS, SASL, bind) each wait for the next
// poll: polled often until connected, they no longer add a quarter of a second to every start.
const int connectingPollIntervalMs = 2;
// Caps the reads of one poll, so that a steady flow of data still lets the thread's other timers
// and slots run. At 20 ms between polls this allows about 800 reads a second.
const int receivesPerPoll = 16;
const int streamAckIntervalMs = 1000;
// One length for three waits: how long log-off requests are ignored after connecting, when the
// presence is repeated, and how long a log-out lets a recent presence travel.
const int settleMs = 1000;

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

using xmpptext::fromStd;
using xmpptext::std8;

// Infinity means that no position is known yet; reportProgress leaves the location out until
// geoLocationChanged replaces it. The failure counter is shared with the TCP connections made
// later, so that sendNow can read it whichever connection is in use.
XMPP::XMPP(shipworks_session_config* /*config*/)
    : m_writeFailures(std::make_shared<XMPPTcpConnection::WriteFailures>())
    , m_latitude(std::numeric_limits<double>::infinity())
    , m_longitude(std::numeric_limits<double>::infinity())
{
    readServerSettings();
    m_traceLog = shipworks_env::current().traceXMPP();
    // Built for the domain and never pointed at the host: TLS checks the certificate against
    // the name the client was built for. The host is reached through a connection of our own.
    m_client = std::make_unique<XMPPClient>(std8(XMPP_DOMAIN));
    // The client reports how many stanzas of a numbered stream the server has taken; messagesTaken
    // matches that against the list that sendNow fills.
    countingClient().setTakenHandler([this](unsigned stream, int taken) { messagesTaken(stream, taken); });
    m_search = std::make_unique<gloox::Search>(m_client.get());
    m_vcardManager = std::make_unique<gloox::VCardManager>(m_client.get());
    User::registerMetaTypes();
}

XMPP::~XMPP()
{
    qCDebug(lcXmpp) << "XMPP destroyed";
    if (m_vcardManager)
        m_vcardManager->cancelVCardOperations(this);
    // The listeners are taken off before the client goes, since a callback during its teardown
    // would enter an object that is itself being destroyed.
    if (m_client) {
        m_client->rosterManager()->removeRosterListener();
        m_client->removeConnectionListener(this);
        m_client->removeMessageHandler(this);
        m_client->logInstance().removeLogHandler(this);
    }
}

// Joins token, build suffix, version and source id. Token "HV", suffix "S", version "V" and source
// "7" give "HV_S V 7"; an empty suffix or source id drops its separator as well. An application
// name that matches neither case keeps "HV".
QString XMPP::resourceFor(const QString& applicationName, const QString& sourceId)
{
    QString prefix = QStringLiteral("HV");
    if (applicationName == QLatin1String("Halvoren"))
        prefix = QString::fromLatin1(BuildInfo::DesktopToken);
    else if (applicationName == QLatin1String("HalvorenService"))
        prefix = QString::fromLatin1(BuildInfo::ServiceToken);
    const QString suffix = QString::fromLatin1(BuildInfo::BuildSuffix);
    if (!suffix.isEmpty())
        prefix += QLatin1Char('_') + suffix;
    QString resource = prefix + QLatin1Char(' ') + QString::fromLatin1(BuildInfo::Version);
    if (!sourceId.isEmpty())
        resource += QLatin1Char(' ') + sourceId;
    return resource;
}

XMPPClient& XMPP::countingClient() const
{
    // The cast is unchecked and relies on the constructor having made m_client as an XMPPClient.
    return static_cast<XMPPClient&>(*m_client);
}

// The user part is the one authenticate set, already escaped, so it must not be escaped again.
QString XMPP::ownJid() const
{
    return fromStd(m_client->username()) + QLatin1Char('@') + XMPP_DOMAIN;
}

// Must run on the thread that later polls and sends, since the signal mask belongs to the calling
// thread. Without the connection listener registered here onConnect would not be called, and a
// sign-in would stay in its connecting state until the timeout.
void XMPP::onThreadStarted()
{
#ifdef Q_OS_UNIX
    // gloox writes with plain send(): a server that has gone away must give an error, not a
    // SIGPIPE that ends the program. Blocked for this thread only.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
#endif
    // Subscription requests are answered by an explicit call, not by the listener's return.
    m_client->rosterManager()->registerRosterListener(this, false);
    m_client->registerConnectionListener(this);
    m_client->registerMessageHandler(this);
    // Delay stamps must be parsed to tell offline-stored copies from live messages.
    m_client->registerStanzaExtension(new gloox::DelayedDelivery());
    m_client->setTls(gloox::TLSRequired);
    // Acknowledgements on, resumption off: the counts are what messagesTaken works from, and a new
    // stream takes over nothing from the old one.
    m_client->setStreamManagement(true, false);
    if (m_traceLog)
        m_client->logInstance().registerLogHandler(gloox::LogLevelDebug, gloox::LogAreaAll, this);
}

// A port of zero or less keeps the value the member has, while the host names are overwritten even
// when empty. An empty BOSH host then falls back to the XMPP host.
void XMPP::readServerSettings()
{
    const shipworks_env& env = shipworks_env::current();
    m_host = env.xmppHost();
    m_boshHost = env.xmppBoshHost();
    if (env.xmppDefaultPort() > 0)
        m_port = env.xmppDefaultPort();
    if (env.xmppFallbackPort() > 0)
        m_boshPort = env.xmppFallbackPort();
    if (m_boshHost.isEmpty())
        m_boshHost = m_host;
}

// What a second call does depends on the state. When connected it only repeats the online signal;
// during an attempt it returns and the new credentials are not used; a log-out still waiting is
// cut short so that this sign-in can start at once.
void XMPP::authenticate(const QString& jabberId, const QString& password, const QString& sourceId)
{
    qCDebug(lcXmpp).noquote() << "authenticate: invoked, with jabber id:" << jabberId;
    if (m_state == StateConnected) {
        qCDebug(lcXmpp) << "authenticate: already connected";
        emit setOnline(true, NoError, QString());
        return;
    }
    if (m_state == StateConnectingTcp || m_state == StateConnectingBosh) {
        qCDebug(lcXmpp) << "authenticate: authentication in progress";
        return;
    }
    // closeQuietly raises m_generation, so the delayed part of the log-out finds itself outdated
    // and cannot close the new session.
    if (m_state == StateLoggingOut)
        closeQuietly();

    const QString userId = jabberID2UserID(jabberId);
    m_client->setUsername(std8(escapedUserPart(userId)));
    m_client->setPassword(std8(password));
    m_client->setResource(std8(resourceFor(QCoreApplication::applicationName(), sourceId)));
    emit setNickName(userId);
    // Allows one BOSH attempt per sign-in; startBosh sets the flag again.
    m_boshTried = false;
    // The program makes its session before the environment has loaded: each sign-in takes the
    // server of the environment as it is now.
    readServerSettings();
    connectXMPP();
}

// Chooses the transport by the state. Called from authenticate it starts TCP; called from the
// timer in scheduleBosh it finds the TCP attempt still marked as running, which there means that
// it failed, and goes on to BOSH.
void XMPP::connectXMPP()
{
    if (m_state == StateConnected)
        return;
    if (m_state == StateConnectingTcp) {
        if (!m_boshTried)
            startBosh();
        return;
    }
    startTcp();
}

void XMPP::resetStream()
{
    // A fresh stream every time: no resumption of an earlier one (the roster and presence are
    // fetched and sent anew on every connect). gloox forgets its stream-management state only in
    // a disconnect of its own, which also switches stream management off.
    m_closingQuietly = true;
    // The flag makes onDisconnect return at once, so that closing the old stream is not reported
    // as a failure of the attempt about to start.
    m_client->disconnect();
    m_closingQuietly = false;
    m_client->setStreamManagement(true, false);
}

void XMPP::startTcp()
{
    resetStream();
    // Generation and state are set before connect, because gloox can report a failure from inside
    // that call, and onDisconnect decides by the state what to do with it.
    ++m_generation;
    m_state = StateConnectingTcp;
    m_client->setTls(gloox::TLSRequired);
    auto* tls = new XMPPLazyTLS(m_client.get(), std8(XMPP_DOMAIN));
    // The client owns the TLS object once it is set; one that fails to initialise is never handed
    // over and has to be deleted here.
    if (!tls->init()) {
        delete tls;
        tls = nullptr;
    }
    m_client->setEncryptionImpl(tls);

    // Resolved again for each attempt, because the TCP and BOSH attempts may go to different hosts
    // and ports.
    m_proxy = XMPPProxyTunnel::resolve(m_host, m_port);
    auto* tcp = new XMPPTcpConnection(m_client.get(), m_client->logInstance(),
                                      std8(XMPPProxyTunnel::connectHost(m_proxy, m_host)),
                                      XMPPProxyTunnel::connectPort(m_proxy, m_port), m_writeFailures);
    m_client->setConnectionImpl(
        XMPPProxyTunnel::wrap(tcp, m_proxy, m_host, m_port, m_client.get(), m_client->logInstance()));

    qCDebug(lcXmpp) << "XMPP::connectionTimer before timer starts :" << connectTimeoutMs;
    // Started before connect, so that a result reported inside that call finds the timer running
    // and can stop it.
    startConnectionTimer();
    const quint64 generation = m_generation;
    const bool started = m_client->connect(false);
    // A listener may have settled the attempt before connect returned. Whatever it set then
    // stands, and polling must not be started for it.
    if (generation != m_generation || m_state != StateConnectingTcp)
        return;
    if (started) {
        qCDebug(lcXmpp).noquote() << QStringLiteral("connectXMPP: %1:%2").arg(m_host).arg(m_port);
        startIncomingRead();
        return;
    }
    // A refusal reported inside connect has already scheduled BOSH; the second request is ignored
    // through m_boshScheduled.
    scheduleBosh();
}

void XMPP::scheduleBosh()
{
    // Never from inside gloox's call stack: the BOSH attempt replaces the connection that is
    // reporting.
    if (m_boshScheduled || m_boshTried)
        return;
    m_boshScheduled = true;
    const quint64 generation = m_generation;
    QTimer::singleShot(0, this, [this, generation] {
        // Cleared before the check below, or an outdated callback would leave the flag set and
        // block the fallback of later sign-ins.
        m_boshScheduled = false;
        if (generation == m_generation && m_state == StateConnectingTcp)
            connectXMPP();
    });
}

void XMPP::startBosh()
{
    m_boshTried = true;
    m_state = StateConnectingBosh;
    qCDebug(lcXmpp).noquote() << QStringLiteral("connectXMPP: trying BOSH %3:%4").arg(m_boshHost).arg(m_boshPort);

    // TLS comes from the HTTPS connection under BOSH; the stream itself carries none.
    resetStream();
    // Makes the TCP attempt's timeout outdated, so that it cannot end the BOSH attempt.
    ++m_generation;
    m_client->setTls(gloox::TLSDisabled);
    m_client->setEncryptionImpl(nullptr);
    m_client->setCompression(false);

    const gloox::LogSink& log = m_client->logInstance();
    m_proxy = XMPPProxyTunnel::resolve(m_boshHost, m_boshPort);
    // The connection is stacked from the bottom up: the socket, what the proxy wrapper makes of
    // it, HTTPS and then BOSH, each layer built on the one before.
    auto* tcp = new XMPPTcpConnection(log, std8(XMPPProxyTunnel::connectHost(m_proxy, m_boshHost)),
                                      XMPPProxyTunnel::connectPort(m_proxy, m_boshPort), m_writeFailures);
    gloox::ConnectionBase* below = XMPPProxyTunnel::wrap(tcp, m_proxy, m_boshHost, m_boshPort, nullptr, log);
    auto* https = new XMPPCheckedTLSConnection(nullptr, below, log, std8(m_boshHost));
    // The BOSH session is opened for the XMPP domain: that is the name the server serves.
    auto* bosh = new gloox::ConnectionBOSH(m_client.get(), https, log, std8(m_boshHost), std8(XMPP_DOMAIN), m_port);
    bosh->setPath("/http-bind");
    m_client->setConnectionImpl(bosh);

    startConnectionTimer();
    const quint64 generation = m_generation;
    const bool started = m_client->connect(false);
    if (generation != m_generation || m_state != StateConnectingBosh)
        return;
    // No transport is left to try, so the sign-in ends here, where startTcp would go on to BOSH.
    if (!started) {
        qCDebug(lcXmpp) << "connectXMPP: BOSH failed call";
        finishOffline(kOther, tr("Connection failed"), gloox::ConnNotConnected);
        return;
    }
    startIncomingRead();
}

// The timeout covers one attempt, and BOSH gets a full interval of its own. When it runs out the
// sign-in ends offline, even during the TCP attempt; BOSH is not tried after a timeout.
void XMPP::startConnectionTimer()
{
    if (!m_connectionTimer) {
        m_connectionTimer = new QTimer(this);
        m_connectionTimer->setSingleShot(true);
    }
    // The timer object is reused. Dropping its earlier connections leaves one callback, which
    // holds the present generation.
    m_connectionTimer->disconnect();
    m_connectionTimer->setInterval(connectTimeoutMs);
    const quint64 generation = m_generation;
    connect(m_connectionTimer, &QTimer::timeout, this, [this, generation] {
        if (generation != m_generation)
            return;
        qCDebug(lcXmpp) << "XMPP::connectionTimer timeout, aborting connection request";
        disconnectClient();
        // No report from gloox when its connection had not got as far as connecting.
        if (generation == m_generation && (m_state == StateConnectingTcp || m_state == StateConnectingBosh))
            finishOffline(kOther, tr("Client closed connection"), gloox::ConnUserDisconnected);
    });
    m_connectionTimer->start();
}

void XMPP::startIncomingRead()
{
    qCDebug(lcXmpp) << "startIncomingRead: polling the XMPP socket";
    if (m_pollTimer) {
        m_pollTimer->stop();
    } else {
        m_pollTimer = new QTimer(this);
        connect(m_pollTimer, &QTimer::timeout, this, &XMPP::pollSocket);
    }
    // Set before the direct poll at the end, because that poll can already reach onConnect, which
    // slows the timer to its connected interval.
    m_pollTimer->setInterval(connectingPollIntervalMs);
    m_pollTimer->start();
    pollSocket();
}

void XMPP::pollSocket()
{
    // recv runs the gloox callbacks, and a poll started from inside one of them must not begin a
    // nested read.
    if (m_pollBusy || m_state == StateOffline || m_state == StateLoggingOut)
        return;
    m_pollBusy = true;
    for (int i = 0; i < receivesPerPoll; ++i) {
        const gloox::ConnectionError result = m_client->recv(0);
        // The state is read again after each receive, since a callback inside recv may have ended
        // the session; reading on would then work on a closed stream.
        if (m_stopping || m_state == StateOffline || m_state == StateLoggingOut || result != gloox::ConnNoError)
            break;
    }
    // Acknowledges what was received about once a second, although the poll itself runs every 20
    // ms.
    if (m_state == StateConnected && now() - m_lastStreamAckAt >= streamAckIntervalMs) {
        m_client->ackStreamManagement();
        // Asking for the server's count lets gloox drop the stanzas the server has taken.
        m_client->reqStreamManagement();
        m_lastStreamAckAt = now();
    }
    m_pollBusy = false;
}

void XMPP::onConnect()
{
    if (m_connectionTimer)
        m_connectionTimer->stop();
    qCDebug(lcXmpp) << "onConnect: invoked";
    m_state = StateConnected;
    if (m_pollTimer)
        m_pollTimer->setInterval(pollIntervalMs);
    const quint64 generation = m_generation;

    setHistoryLogsDirectory();
    subscribeToServiceAccount();
    fetchUserVCard(ownJid());
    emit setOnline(true, NoError, QString());
    // Opens the gate for the new stream. A ping left unanswered in the earlier one would otherwise
    // hold back the flush below.
    m_pongReceived = true;
    m_pingUnanswered = false;
    // Comes before the flush, so that messages the earlier stream lost go out ahead of those
    // queued since. With true, messages already written in this stream, for example by a slot of
    // setOnline, stay listed and are not sent twice.
    requeueUntaken(true);
    flushQueue();
    // A callback in the calls above may have ended this session; the remaining steps would then
    // act for one that is gone.
    if (generation != m_generation)
        return;
    fetchSearchFields();

    // handleLogOff ignores requests during the first second, including one from an instance that
    // connects at nearly the same moment.
    m_connectSettled = false;
    QTimer::singleShot(settleMs, this, [this, generation] {
        if (generation == m_generation)
            m_connectSettled = true;
    });
    logOffFromOtherHalvorenInstances();
    if (!m_pingTimer) {
        m_pingTimer = new QTimer(this);
        m_pingTimer->setInterval(pingIntervalMs);
        connect(m_pingTimer, &QTimer::timeout, this, &XMPP::pingTick);
    }
    m_pingTimer->start();

    sendPresences();
    // logOut compares this time with the clock to decide whether the stream stays open a second
    // longer.
    m_lastPresenceAt = now();
    m_client->ackStreamManagement();
    QTimer::singleShot(settleMs, this, [this, generation] {
        if (generation != m_generation || m_state != StateConnected)
            return;
        sendPresences();
        m_client->ackStreamManagement();
        m_lastPresenceAt = now();
    });
}

// The first presence is the general one that the server passes on to subscribed contacts. The
// second is addressed to the service account itself, which reaches it without depending on a
// subscription.
void XMPP::sendPresences()
{
    m_client->setPresence(gloox::Presence::Available, 0, std::string());
    gloox::Presence directed(gloox::Presence::Available, gloox::JID(std8(shipworks_env::kelboxJabberId())),
                             std::string(), 0);
    m_client->send(directed);
}

void XMPP::setHistoryLogsDirectory()
{
    const QString base = shipworks_env::current().dataLocation();
    // Earlier versions named the folder by the id they wrote for the user: what it holds is hers.
    const QString earlier = oldFormJabberID(ownJid());
    m_historyDirOpen = !base.isEmpty() && openHistoryDir(m_historyDir, base, ownJid(), {earlier});
    if (!m_historyDirOpen)
        qCDebug(lcXmpp) << "setHistoryLogsDirectory error";
    else if (earlier != ownJid())
        takeInEarlierChats(historyDirPath(base, earlier));
    qCDebug(lcXmpp).noquote() << "setHistoryLogsDirectory, changed to " << m_historyDir.path();
}

void XMPP::takeInEarlierChats(const QString& earlierPath)
{
    // Left in the earlier folder: the chats that the user's folder holds a file of as well. The
    // transfer history there is the transfers' own to take in.
    const QDir earlier(earlierPath);
    // The last test covers an earlier folder that is the very one now open, whose files would
    // otherwise be adopted onto themselves.
    if (earlierPath.isEmpty() || !earlier.exists() || earlier.absolutePath() == m_historyDir.absolutePath())
        return;
    const QStringList files = earlier.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& file : files) {
        if (file.startsWith(QLatin1String("transfers")))
            continue;
        if (!ChatHistory::adopt(earlier.filePath(file), m_historyDir.absoluteFilePath(file)))
            qCWarning(lcXmpp).noquote() << "setHistoryLogsDirectory: cannot take in the chat file" << file << "of"
                                        << earlierPath;
    }
    // rmdir removes a folder only when it is empty, so one that still holds transfer files or
    // chats left behind stays.
    QDir().rmdir(earlierPath);
}

// A ping sent at one tick and still unanswered at the next sets m_pingUnanswered. That closes the
// gate, so messages collect in the queue while the session still counts as connected. Nothing is
// disconnected here; the next pong opens the gate again and flushes the queue.
void XMPP::pingTick()
{
    if (m_state != StateConnected || m_client->state() != gloox::StateConnected)
        return;
    if (!m_pongReceived)
        m_pingUnanswered = true;
    m_client->xmppPing(gloox::JID(std8(XMPP_DOMAIN)), this);
    m_pongReceived = false;
}

void XMPP::handleEvent(const gloox::Event& event)
{
    if (event.eventType() == gloox::Event::PingPong) {
        m_pongReceived = true;
        m_pingUnanswered = false;
        flushQueue();
    } else if (event.eventType() == gloox::Event::PingError) {
        // An error does not count as an answer: m_pongReceived stays false, and the next tick
        // closes the gate.
        qCDebug(lcXmpp) << "Incoming Error Pong";
    }
}

void XMPP::logOffFromOtherHalvorenInstances()
{
    qCDebug(lcXmpp) << "logOffFromOtherHalvorenInstances invoked";
    // The time in milliseconds serves as the id. It is kept so that handleLogOff can tell this
    // instance's own request when the server delivers it back here.
    m_ownLogoffId = QString::number(now());
    const QByteArray body = QtJson::serialize(
        QVariantMap{{QStringLiteral("action"), QStringLiteral("logoff")}, {QStringLiteral("id"), m_ownLogoffId}});
    const gloox::Message message(gloox::Message::Chat, gloox::JID(std8(ownJid())), body.toStdString(),
                                 std8(subjectMySelf));
    // Sent straight to the client and not through the queue, so it is not repeated in a later
    // stream.
    m_client->send(message);
}

void XMPP::handleLogOff(const gloox::Message& message, const QVariantMap& body)
{
    if (body.value(QStringLiteral("action")).toString() != QLatin1String("logoff"))
        return;
    // Only a live message of this account's own: anyone can send a "mySelf" message, and an
    // offline-stored copy is an instance that has long gone.
    if (message.from().bare() != gloox::JID(std8(ownJid())).bare()) {
        qCDebug(lcXmpp).noquote() << "handleMessage: log-off ignored, not from the own account:"
                                  << fromStd(message.from().bare());
        return;
    }
    if (message.when()) {
        qCDebug(lcXmpp) << "handleMessage: log-off ignored, delayed copy";
        return;
    }
    if (!m_connectSettled || body.value(QStringLiteral("id")).toString() == m_ownLogoffId)
        return;

    // The state is offline before the stream closes, so onDisconnect only logs the close and this
    // reason is not followed by a second offline report.
    m_state = StateOffline;
    ++m_generation;
    emit setOnline(false, kSignedInFromAnotherLocation, tr("Signed in from another location"));
    stopTimers();
    const quint64 generation = m_generation;
    // This runs inside gloox's message dispatch, so closing the connection waits for the event
    // loop. If a new sign-in has started by then, the generation differs and its connection is
    // left alone.
    QTimer::singleShot(0, this, [this, generation] {
        if (generation != m_generation)
            return;
        disconnectClient();
        resetContacts();
        quitThreadWhenStopping();
    });
}

void XMPP::onDisconnect(gloox::ConnectionError error)
{
    if (m_closingQuietly) {
        qCDebug(lcXmpp) << "onDisconnect: earlier connection closed for a new sign-in";
        return;
    }
    if (m_connectionTimer)
        m_connectionTimer->stop();
    qCDebug(lcXmpp) << "XMPP::onDisconnect invoked";
    // The end of this session has been reported already, as handleLogOff does before it closes the
    // stream.
    if (m_state == StateOffline) {
        qCDebug(lcXmpp).noquote() << "onDisconnect: error is" << int(error) << streamErrorText();
        return;
    }
    // A proxy that refuses the tunnel to the XMPP port refuses TCP as much as the server would.
    const bool refused = error == gloox::ConnConnectionRefused || error == gloox::ConnProxyAuthFailed;
    if (refused && m_state == StateConnectingTcp && !m_stopping && !m_boshTried) {
        qCDebug(lcXmpp).noquote() << "onDisconnect: will fallback to BOSH, error is" << int(error)
                                  << streamErrorText();
        scheduleBosh();
        return;
    }

    // Two causes get a code of their own: a conflict, where the server ends this stream in favour
    // of another sign-in, and a failed authentication. The others share kOther and differ in their
    // text.
    int code = kOther;
    QString text;
    switch (error) {
    case gloox::ConnStreamError:
        if (m_client->streamError() == gloox::StreamErrorConflict) {
            code = kSignedInFromAnotherLocation;
            text = tr("Signed in from another location");
        } else {
            text = streamErrorText();
        }
        break;
    case gloox::ConnStreamClosed: text = tr("Server closed connection"); break;
    case gloox::ConnConnectionRefused: text = tr("Connection refused"); break;
    case gloox::ConnDnsError: text = tr("Server is unavailable"); break;
    case gloox::ConnAuthenticationFailed:
        code = kConnAuthenticationFailed;
        text = tr("Authentication failed");
        break;
    case gloox::ConnUserDisconnected: text = tr("Client closed connection"); break;
    default: text = tr("Connection failed"); break;
    }
    finishOffline(code, text, error);
}

// Ends a failed or lost session. The state is offline before the signal goes out, so a message
// sent from a slot is queued rather than written. Unlike resetContacts this keeps the queue, so
// waiting messages go out after the next connect.
void XMPP::finishOffline(int error, const QString& text, gloox::ConnectionError cause)
{
    ++m_generation;
    m_state = StateOffline;
    qCDebug(lcXmpp).noquote() << "onDisconnect: error is" << int(cause) << text << streamErrorText();
    stopTimers();
    refuseWaitingLookUps();
    refuseContactPosts();
    // With false nothing is held back: the stream these messages were counted in is over, and no
    // acknowledgement for them can follow.
    requeueUntaken(false);
    emit setOnline(false, error, text);
    clearRoster();
    quitThreadWhenStopping();
}

QString XMPP::streamErrorText() const
{
    return fromStd(m_client->streamErrorText("default"));
}

void XMPP::onSessionCreateError(const gloox::Error* error)
{
    qCDebug(lcXmpp).noquote() << "Error:" << (error ? fromStd(error->text()) : QString());
}

// The return value decides: on false gloox closes the connection instead of going on to
// authenticate, so the password is not sent to a server whose certificate was refused.
bool XMPP::onTLSConnect(const gloox::CertInfo& info)
{
    if (XMPPCertificateCheck::accepts(info))
        return true;
    qCWarning(lcXmpp).noquote() << "onTLSConnect: server certificate refused," << XMPPCertificateCheck::describe(info);
    return false;
}

void XMPP::onResourceBind(const std::string& /*resource*/) {}

void XMPP::onResourceBindError(const gloox::Error* /*error*/) {}

void XMPP::onStreamEvent(gloox::StreamEvent /*event*/) {}

void XMPP::handleLog(gloox::LogLevel level, gloox::LogArea area, const std::string& message)
{
    qCDebug(lcXmpp).noquote() << XMPPGlooxLog::line(int(level), int(area), message);
}

void XMPP::logOut()
{
    qCDebug(lcXmpp) << "XMPP::logOut invoked";
    if (m_state == StateLoggingOut) {
        qCDebug(lcXmpp) << "logOut already in progress";
        return;
    }
    // Still answers with the offline signal, and still lets stopXMPP end the thread when there is
    // no session to close.
    if (m_state == StateOffline) {
        emit setOnline(false, kOther, QString());
        quitThreadWhenStopping();
        return;
    }
    m_state = StateLoggingOut;
    stopTimers();
    // The presence just sent gets a moment to reach the server before the stream closes.
    const int delay = now() - m_lastPresenceAt < settleMs ? settleMs : 0;
    const quint64 generation = m_generation;
    // A presence sent 300 ms ago gives the full second, not the remaining 700 ms. An older one
    // gives zero, which still leaves this call before the stream is closed.
    QTimer::singleShot(delay, this, [this, generation] {
        if (generation != m_generation)
            return;
        disconnectClient();
        // No report from gloox when its connection had not got as far as connecting.
        if (generation == m_generation)
            finishOffline(kOther, tr("Client closed connection"), gloox::ConnUserDisconnected);
        // Comes last, because finishOffline puts untaken messages back into the queue. Clearing it
        // afterwards keeps this user's messages from going out under the next sign-in.
        resetContacts();
    });
}

// The flag is set first because logOut may quit the thread at once when already offline. If a
// log-out is under way, logOut returns, and the pending one finds the flag when it ends.
void XMPP::stopXMPP()
{
    qCDebug(lcXmpp) << "XMPP::stopXMPP invoked";
    m_stopping = true;
    logOut();
}

// Ends a session within the call and without a setOnline report: the raised generation cancels
// delayed callbacks, and m_closingQuietly silences onDisconnect.
void XMPP::closeQuietly()
{
    ++m_generation;
    stopTimers();
    m_closingQuietly = true;
    disconnectClient();
    m_closingQuietly = false;
    resetContacts();
    m_state = StateOffline;
}

void XMPP::disconnectClient()
{
    // The server takes what it sent and we did not acknowledge as undelivered, and stores the
    // messages among them for the next sign-in: acknowledge before closing, or they come twice.
    if (m_client->state() == gloox::StateConnected)
        m_client->ackStreamManagement();
    m_client->disconnect();
}

void XMPP::stopTimers()
{
    // The timers are created on first use, so some may still be null.
    for (QTimer* timer : {m_pingTimer, m_pollTimer, m_connectionTimer}) {
        if (timer)
            timer->stop();
    }
}

void XMPP::quitThreadWhenStopping()
{
    if (m_stopping)
        thread()->quit();
}

// Forgets what belongs to the signed-in user, including messages that finishOffline would keep.
// The user maps are changed under their lock; the queue and the other containers are not locked,
// so this has to run on the session's own thread.
void XMPP::resetContacts()
{
    refuseWaitingLookUps();
    refuseContactPosts();
    {
        QMutexLocker locker(&m_usersLock);
        m_users.clear();
        m_contacts.clear();
        m_rosterNames.clear();
        m_usersDirty = true;
    }
    m_keptHistories.clear();
    m_sentTexts.clear();
    m_sentTextOrder.clear();
    m_contactsListing.clear();
    m_wentOffline.clear();
    m_queue.clear();
    // Owed offers stay stored with their sends, which offer them at the next sign-in.
    m_unacknowledged.clear();
    m_pendingContactRemovals.clear();
    m_pendingUserRequests.clear();
}

// m_state follows the listener calls while the client's state is gloox's own, and the two can
// differ for a moment around a disconnect; both must say connected.
bool XMPP::hasLink() const
{
    return m_state == StateConnected && m_client->state() == gloox::StateConnected;
}

// A write to a dead link can appear to succeed, so an unanswered ping holds messages back before
// gloox notices the loss.
bool XMPP::gateOpen() const
{
    return hasLink() && !m_pingUnanswered;
}

bool XMPP::send(const QString& to, const QByteArray& body, const QByteArray& subject)
{
    return send(QueuedMessage{to, body, subject});
}

// True means that the message was written during this call by the direct path. False covers a
// message that was queued, refused or lost, so it does not by itself mean failure.
bool XMPP::send(const QueuedMessage& message)
{
    // Behind whatever waits already, so that the order holds.
    if (!m_queue.empty() || !gateOpen()) {
        // When the gate is open and older messages are waiting, the flush sends them first and may
        // then send this one too; the result is false even so.
        m_queue.push_back(message);
        flushQueue();
        return false;
    }
    const SendResult result = sendNow(message);
    // Put first rather than last, so that it goes out ahead of messages queued after it.
    if (result == SendResult::Lost)
        m_queue.push_front(message);
    return result == SendResult::Sent;
}

void XMPP::flushQueue()
{
    // A refused message leaves the queue like a sent one: sendNow has already told its sender, and
    // keeping it would block everything behind it. The gate is tested again before each message,
    // since it can close between two.
    while (!m_queue.empty() && gateOpen()) {
        const QueuedMessage message = m_queue.front();
        // A message lost in a failed write stays first: it goes out after the next connect.
        if (sendNow(message) == SendResult::Lost)
            break;
        m_queue.pop_front();
    }
}

QString XMPP::tooLargeText(int bytes)
{
    return tr("Message too large: %1 bytes").arg(bytes);
}

QString XMPP::notAnAddressText(const QString& id)
{
    return tr("\"%1\" is not an address that messages can go to").arg(id);
}

// Offers and progress reports carry the transfer's id under this key; a body without the key gives
// an empty string.
QString XMPP::transferIdOf(const QByteArray& body)
{
    QJsonParseError parseError{};
    return QtJson::parse(QString::fromUtf8(body), parseError).toMap().value(QStringLiteral("uniqueID")).toString();
}

// Messages with these subjects are kept until the server acknowledges them and sent again if the
// stream ends first. A chat text is not among them.
bool XMPP::mustArrive(const QueuedMessage& message)
{
    return message.subject == subjectDownloadRequest.toUtf8() || message.subject == subjectProgressReport.toUtf8()
        || message.subject == subjectDownloadConfirmation.toUtf8();
}

// With entries 5, 9 and 12 of a stream and a count of 10 for it, 5 and 9 are removed and reported,
// while 12 and the entries of other streams stay.
void XMPP::messagesTaken(unsigned stream, int taken)
{
    for (auto it = m_unacknowledged.begin(); it != m_unacknowledged.end();) {
        if (it->stream != stream || it->number > taken) {
            ++it;
            continue;
        }
        const QueuedMessage message = it->message;
        it = m_unacknowledged.erase(it);
        // Until now only this process held it for certain: the sender stores that it need not
        // offer again.
        tellTaken(message);
    }
}

// Reached from messagesTaken once the server has acknowledged a message, or straight from sendNow
// when the message is not tracked. Only offers and progress reports have a signal here; other
// subjects pass without one.
void XMPP::tellTaken(const QueuedMessage& message)
{
    if (message.subject == subjectDownloadRequest.toUtf8()) {
        emit offerSent(message.to, transferIdOf(message.body));
    } else if (message.subject == subjectProgressReport.toUtf8()) {
        QJsonParseError parseError{};
        const QVariantMap report = QtJson::parse(QString::fromUtf8(message.body), parseError).toMap();
        emit reportTaken(message.to, report.value(QStringLiteral("uniqueID")).toString(),
                         report.value(QStringLiteral("remoteStatus")).toString());
    }
}

// Puts unacknowledged messages back in the queue in their old order, without outdated reports. Say
// a report, an offer and a second report on the same transfer to the same side are untaken: the
// offer and the second report return. If a third report already waits in the queue, only the offer
// returns.
void XMPP::requeueUntaken(bool keepCurrentStream)
{
    std::deque<QueuedMessage> again;
    // A report tells where a transfer stands: one that a later report to the same side replaces
    // is not sent again. Walked from the latest, which waits in the queue.
    const auto reportKey = [](const QueuedMessage& message) {
        return message.subject == subjectProgressReport.toUtf8()
            ? message.to + QLatin1Char('\n') + transferIdOf(message.body)
            : QString();
    };
    QSet<QString> reportedLater;
    for (const QueuedMessage& waiting : m_queue) {
        const QString key = reportKey(waiting);
        if (!key.isEmpty())
            reportedLater.insert(key);
    }
    const bool counted = countingClient().countsStanzas();
    const unsigned current = countingClient().streamNumber();
    int kept = 0;
    for (auto it = m_unacknowledged.rbegin(); it != m_unacknowledged.rend(); ++it) {
        if (keepCurrentStream && counted && it->stream == current) {
            ++kept;
            continue;
        }
        const QString key = reportKey(it->message);
        if (!key.isEmpty()) {
            if (reportedLater.contains(key))
                continue;
            reportedLater.insert(key);
        }
        again.push_front(it->message);
    }
    // Entries are appended as they are sent, so those of the current stream sit at the end, and
    // keeping the last ones keeps exactly these.
    if (kept == 0)
        m_unacknowledged.clear();
    else
        m_unacknowledged.erase(m_unacknowledged.begin(), m_unacknowledged.end() - kept);
    if (again.empty())
        return;
    qCDebug(lcXmpp).noquote() << "requeueUntaken:" << again.size()
                              << "messages the server had not taken go out again after the reconnect";
    // These were sent before anything now waiting was, so they go in front of it.
    m_queue.insert(m_queue.begin(), again.begin(), again.end());
}

// Both lists are searched, because an offer left among the unacknowledged would return to the
// queue at the next reconnect. Progress reports of the transfer stay, and an offer the server has
// acknowledged is in neither list.
void XMPP::withdrawOffers(const QString& transferId)
{
    const auto isOffer = [&transferId](const QueuedMessage& message) {
        return message.subject == subjectDownloadRequest.toUtf8() && transferIdOf(message.body) == transferId;
    };
    const auto queued = std::remove_if(m_queue.begin(), m_queue.end(), isOffer);
    // Counted before the erase, which invalidates the iterators.
    const auto waiting = std::distance(queued, m_queue.end());
    m_queue.erase(queued, m_queue.end());
    const auto written = std::remove_if(m_unacknowledged.begin(), m_unacknowledged.end(),
                                        [&isOffer](const Unacknowledged& entry) { return isOffer(entry.message); });
    const auto untaken = std::distance(written, m_unacknowledged.end());
    m_unacknowledged.erase(written, m_unacknowledged.end());
    if (waiting + untaken > 0)
        qCDebug(lcXmpp).noquote() << "withdrawOffers:" << transferId << "-" << waiting << "waiting," << untaken
                                  << "written and not taken by the server: none goes out again";
}

// Checks the address, then the size, and then writes. Refused means that messageRefused has told
// the sender and a retry is pointless; Lost means that the write failed and the caller has to keep
// the message; Sent means written, which is not yet taken by the server.
XMPP::SendResult XMPP::sendNow(const QueuedMessage& message)
{
    // The transfer a refused offer or report was about, so that its sender learns which one.
    const auto transferId = [&message] { return transferIdOf(message.body); };
    const auto refuse = [this, &message, &transferId](const QString& reason) {
        emit messageRefused(message.to, QString::fromUtf8(message.subject), reason, transferId());
        return SendResult::Refused;
    };
    // gloox sends a message to an id it cannot parse without a recipient, and the server hands
    // that to this account itself: an offer would come back as one to download. An id of the
    // form earlier versions wrote (a recipient of an upload of theirs) is the person it names.
    const QString to = personJabberID(message.to);
    if (to.isEmpty()) {
        if (message.subject != subjectProgressReport.toUtf8())
            qCWarning(lcXmpp).noquote() << QString::fromUtf8(message.subject) + QStringLiteral(": not sent to")
                                        << message.to << "(not a person's Jabber ID)";
        return refuse(notAnAddressText(message.to));
    }
    const int size = StanzaSize::of(message);
    if (size > StanzaSize::maxBytes) {
        const QString reason = tooLargeText(size);
        qCWarning(lcXmpp).noquote() << "send: refused" << QString::fromUtf8(message.subject) << "to" << message.to
                                    << reason;
        return refuse(reason);
    }
    gloox::Message stanza(gloox::Message::Chat, gloox::JID(std8(to)), message.body.toStdString(),
                          message.subject.toStdString());
    if (!message.id.isEmpty())
        stanza.setID(message.id.toStdString());
    // gloox's send returns nothing, so a failed write shows only in the shared counter: 3 before
    // and 4 after means that this message did not get out.
    const unsigned long long failuresBefore = m_writeFailures->count;
    m_client->send(stanza);
    if (m_writeFailures->count != failuresBefore) {
        // The link failed under this write; the next read reports the disconnect.
        qCDebug(lcXmpp).noquote() << QString::fromUtf8(message.subject) + QStringLiteral(": not sent to ") << message.to
                                  << "(the link failed), kept for the next connect";
        return SendResult::Lost;
    }
    if (message.subject != subjectProgressReport.toUtf8()) {
        // An offer names every file of its upload: the log keeps its start.
        qCDebug(lcXmpp).noquote() << QString::fromUtf8(message.subject) + QStringLiteral(": sent to ") << message.to
                                  << "message: " << LogRedaction::cut(LogRedaction::jsonBody(message.body));
    }
    // Written is not taken: a server that goes down now loses it, and nothing of this stream is
    // resumed. Kept until the server acknowledges it, or sent again in the next stream.
    if (mustArrive(message) && countingClient().countsStanzas()) {
        // The stream's count is read after the write and so includes this stanza. If it is the
        // seventh, its number is 7, and a server count of 7 or more takes it off the list.
        m_unacknowledged.push_back(
            Unacknowledged{countingClient().streamNumber(), countingClient().sentInStream(), message});
    } else {
        tellTaken(message);
    }
    return SendResult::Sent;
}

// Uses the builder that StanzaSize offers for measuring, so the message sent is the one whose size
// was judged. The result of send is not needed: offerSent or messageRefused tells the outcome.
void XMPP::requestDownload(const QString& recipient, const QVariantMap& jobInfo)
{
    const QueuedMessage offer = StanzaSize::downloadRequest(recipient, jobInfo);
    send(offer.to, offer.body, offer.subject);
}

// Testing the latitude is enough, because geoLocationChanged sets both values together. The map is
// taken by value, so adding the location does not touch the caller's report.
void XMPP::reportProgress(const QString& otherSide, QVariantMap progressInfo)
{
    if (m_latitude != std::numeric_limits<double>::infinity())
        progressInfo[QStringLiteral("location")] =
            QVariantMap{{QStringLiteral("latitude"), m_latitude}, {QStringLiteral("longitude"), m_longitude}};
    send(otherSide, QtJson::serialize(progressInfo), subjectProgressReport.toUtf8());
}

void XMPP::confirmDownload(const QString& recipient, qlonglong uniqueId)
{
    send(recipient, QtJson::serialize(QVariantMap{{QStringLiteral("uniqueId"), uniqueId}}),
         subjectDownloadConfirmation.toUtf8());
}

void XMPP::geoLocationChanged(double i_latitude, double i_longitude)
{
    m_latitude = i_latitude;
    m_longitude = i_longitude;
}

// Sorts a message by subject and then by type; what no branch takes is chat. The transfer subjects
// are acted on only when the body is JSON.
void XMPP::handleMessage(const gloox::Message& message, gloox::MessageSession* /*session*/)
{
    const QString subject = fromStd(message.subject("default"));
    const QString bodyText = fromStd(message.body("default"));
    // The bare id, without the resource: the signals below name an account, not one of its
    // sign-ins.
    const QString sender = fromStd(message.from().bare());
    QJsonParseError parseError{};
    const QVariant parsed = QtJson::parse(bodyText, parseError);
    const bool isJson = parseError.error == QJsonParseError::NoError;
    // JSON that is not an object, such as a plain number or a list, gives an empty map, so the
    // lookups below find nothing.
    const QVariantMap body = parsed.toMap();
    if (subject != subjectProgressReport)
        qCDebug(lcXmpp).noquote() << "handleMessage: invoked with subject" << subject
                                  << (isJson ? LogRedaction::jsonBody(bodyText.toUtf8()) : QStringLiteral("body is not JSON"));

    if (isJson && subject == subjectDownloadRequest) {
        QVariantMap accepted;
        QString refusal;
        if (!PeerDownloadRequest::accept(body, sender, ownJid(), accepted, refusal)) {
            qCWarning(lcXmpp).noquote() << "handleMessage: download request refused:" << refusal;
            return;
        }
        emit downloadRequestAvailable(accepted);
        return;
    }
    if (isJson && subject == subjectDownloadConfirmation) {
        // The id goes out as text and as a number. The way through double is exact for whole
        // numbers up to 2^53, and a value that is not a number becomes 0.
        const QVariant uniqueId = body.value(QStringLiteral("uniqueId"));
        emit downloadConfirmationAvailable(uniqueId.toString(), sender, qlonglong(uniqueId.toDouble()));
        return;
    }
    if (isJson && subject == subjectProgressReport) {
        emit progressReportAvailable(sender, body);
        return;
    }
    // Tested before the check on the type below, which would drop an error reply as an unhandled
    // type.
    if (message.subtype() == gloox::Message::Error) {
        handleReturnedMessage(message);
        return;
    }
    if (message.subtype() != gloox::Message::Chat && message.subtype() != gloox::Message::Normal) {
        qCDebug(lcXmpp) << "handleMessage: invalid message, unhandled type";
        return;
    }
    if (subject == subjectMySelf && isJson) {
        handleLogOff(message, body);
        return;
    }
    // Reached by a transfer subject whose body was not JSON. Dropping it here keeps it from
    // showing up as a chat text.
    if (subject == subjectDownloadRequest || subject == subjectDownloadConfirmation || subject == subjectProgressReport) {
        qCDebug(lcXmpp) << "handleMessage: invalid message";
        return;
    }
    // Anything else is user chat.
    handleChatMessage(message, bodyText);
}
