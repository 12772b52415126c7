#include "Pinger.h"

#include "Networking/MTServices/PingRequest.h"
#include "shipworks_env.h"

#include <QDateTime>
#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QTimer>
#include <QUrl>

Pinger::Pinger(QObject* parent)
    : QObject(parent)
{
    // start() is reached as a queued call.
    qRegisterMetaType<QNetworkCookieJar*>("QNetworkCookieJar*");
}

Pinger::~Pinger()
{
    if (m_requestTimer)
        m_requestTimer->stop();
    if (m_pingTimer)
        m_pingTimer->stop();
    // Deleted, not aborted: an abort would finish the request at once, hand a verdict to this
    // half-gone pinger and leave the request to a deferred deletion that this thread, its loop
    // ended, never runs.
    delete m_request.data();
    delete m_manager;
    delete m_requestTimer;
    delete m_pingTimer;
}

void Pinger::setPingPeriod(int ms)
{
    m_pingPeriod = ms;
}

void Pinger::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

qint64 Pinger::now() const
{
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

int Pinger::currentRequestTimeout()
{
    return shipworks_env::current().mtPingInterval();
}

void Pinger::init()
{
    delete m_requestTimer;
    delete m_pingTimer;
    m_requestTimeout = currentRequestTimeout();

    m_requestTimer = new QTimer();
    m_requestTimer->setSingleShot(true);
    m_requestTimer->setInterval(qMax(m_requestTimeout, 0));
    connect(m_requestTimer, &QTimer::timeout, this, &Pinger::requestTimedOut);

    m_pingTimer = new QTimer();
    m_pingTimer->setSingleShot(true);
    m_pingTimer->setInterval(m_pingPeriod);
    connect(m_pingTimer, &QTimer::timeout, this, &Pinger::ping);
}

void Pinger::start(QNetworkCookieJar* sharedCookieJar)
{
    if (!m_pingTimer)
        init();
    // A running request goes with its manager's replies, so it goes first.
    delete m_request.data();
    delete m_manager;
    m_manager = new QNetworkAccessManager();
    if (sharedCookieJar) {
        QObject* owner = sharedCookieJar->parent();
        m_manager->setCookieJar(sharedCookieJar);
        // The manager adopts a jar of its own thread: give it back.
        if (sharedCookieJar->parent() != owner)
            sharedCookieJar->setParent(owner);
    }
    if (currentRequestTimeout() == -1) {
        qDebug() << "Pinger::start: keep-alive switched off";
        return;
    }
    m_pingTimer->start(m_pingPeriod);
}

void Pinger::stop()
{
    if (m_requestTimer)
        m_requestTimer->stop();
    if (m_pingTimer)
        m_pingTimer->stop();
    abortRequest();
}

void Pinger::abortRequest()
{
    if (m_request)
        m_request->abort();
}

void Pinger::ping()
{
    qDebug() << " _pingTimer(90sec) timeout";
    if (!m_manager)
        return;
    m_requestTimeout = currentRequestTimeout();
    if (m_requestTimeout == -1) {
        qDebug() << "Pinger::ping: keep-alive switched off";
        return;
    }

    if (m_request) {
        // Deleting a running request drops its reply without a verdict.
        delete m_request.data();
    }
    auto* request = new PingRequest(m_manager);
    request->noLog(true);
    m_request = request;

    m_requestTimer->setInterval(m_requestTimeout);
    m_requestTimer->start();
    const qint64 startTime = now();
    qDebug() << " Ping requested to middleTier at time = " << startTime;

    connect(request, &PingRequest::finished, this, &Pinger::handleReply);
    // The start time is taken before the request goes out, so no answer can precede it.
    m_requestStartTime = startTime;
    request->start();
    m_pingTimer->start(m_pingPeriod);
}

void Pinger::requestTimedOut()
{
    qDebug() << " _pingRequestTimer(30sec) timeout at time = " << now();
    if (m_request) {
        qDebug() << " _pingRequestTimer(30sec) timeout _pingRequest still active now aborted ";
        m_request->abort();
    }
}

void Pinger::handleReply(int i_error, const QString& i_errorString)
{
    if (sender() != m_request.data())
        return; // a replaced request
    const qint64 time = now();
    qDebug() << " _pingRequest response received at time = " << time << " with message i_error = " << i_error
             << " i_errorString = " << i_errorString;

    m_request.clear();
    m_requestTimer->stop();
    const qint64 elapsed = time - m_requestStartTime;

    // More than 80% of the timeout, in integers: elapsed / timeout > 4 / 5.
    if (elapsed * 5 > qint64(m_requestTimeout) * 4) {
        qDebug() << " _pingRequest response time is more than expected";
        if (m_notifiedCount < notifyLimit) {
            ++m_notifiedCount;
            qDebug() << "_notifiedTimes counter increased by 1 current _notifiedTimes = " << m_notifiedCount;
            qDebug() << "Pinger: ping took more then 80% of ping timeout (" << m_requestTimeout
                     << "), elapsed msec = " << elapsed << ", _notifiedTimes : " << m_notifiedCount;
            return;
        }
        qDebug() << " _pingRequest limit reached now logging out , _notifiedTimes : " << m_notifiedCount;
    } else {
        qDebug() << " _pingRequest response without timeout ";
    }
    m_notifiedCount = 0;
    emit pingStatus(i_error, i_errorString);
}
