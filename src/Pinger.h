#pragma once

#include "utils/shipworks_global.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QNetworkAccessManager;
class QNetworkCookieJar;
class QTimer;
class PingRequest;

// The session's keep-alive: from a thread of its own, sends HEAD /info to the middle tier every
// ping period and reports each verdict with pingStatus. Replies slower than 80% of the request
// timeout are swallowed up to notifyLimit times in a row; the next slow one is reported.
// Every slot runs in the pinger's thread.
class SHIPWORKS_AUTOTEST_EXPORT Pinger : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<qint64()>;

    static const int defaultPingPeriod = 90000;
    static const int notifyLimit = 9;

    explicit Pinger(QObject* parent = nullptr);
    ~Pinger() override;

    // For tests only, before the pinger's thread starts: a shorter period and a clock of their
    // own (milliseconds since the epoch), so that the slow-reply rule needs no real waiting.
    void setPingPeriod(int ms);
    void setClock(Clock clock);

signals:
    // i_error is the QNetworkReply::NetworkError of the keep-alive request, 0 on success.
    void pingStatus(int i_error, QString i_errorString);

public slots:
    void init();
    // The session's jar (one that is safe to use from two threads), so that pings carry the
    // session cookie; it keeps its parent.
    void start(QNetworkCookieJar* sharedCookieJar);
    void stop();

private slots:
    void ping();
    void requestTimedOut();
    void handleReply(int i_error, const QString& i_errorString);

private:
    qint64 now() const;
    // The engine's "mtPingInterval", read at every ping so that a later /config answer counts.
    static int currentRequestTimeout();
    void abortRequest();

    // Read by init().
    int m_requestTimeout = 0;
    int m_pingPeriod = defaultPingPeriod;
    qint64 m_requestStartTime = 0;
    int m_notifiedCount = 0;
    QTimer* m_pingTimer = nullptr;
    QTimer* m_requestTimer = nullptr;
    QPointer<PingRequest> m_request;
    QNetworkAccessManager* m_manager = nullptr;
    Clock m_clock;
};
