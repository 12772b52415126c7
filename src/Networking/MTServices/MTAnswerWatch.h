#pragma once

#include "utils/shipworks_global.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class QNetworkReply;
class MTLocalReply;

// Ends an exchange with the middle tier that hears nothing for too long: a service that keeps
// the connection open and never answers would otherwise hold the request (and whoever waits for
// it) for ever. Every byte of the body going out and every byte of the answer coming in restarts
// the clock, so a slow upload or a slow answer is not cut. A cut reply is aborted; its outcome()
// is then a local reply failed with the no-answer error, which the completion reports in place of
// the cancellation a caller's abort gives. A reply whose connection closed before the answer and
// that could not be sent again (its body refused the rewind, MTOneTimeBody) has the same outcome:
// the request went out, and the service may or may not have carried it out. It also tells whether
// the request went out, and whether it went out again. Lives as a child of the reply.
class SHIPWORKS_EXPORT MTAnswerWatch : public QObject {
    Q_OBJECT
public:
    // The page's request layer gives up after as long.
    static constexpr int defaultLimitMs = 60000;

    // Watches the reply from now on; once per reply: a second call gives the same watch.
    static MTAnswerWatch* watch(QNetworkReply* reply);
    // What the completion of the reply reports: the reply itself, or its no-answer stand-in once
    // the watch has cut it.
    static QNetworkReply* outcome(QNetworkReply* reply);
    // Whether an outcome is such a stand-in: the request went out and no answer came.
    static bool isNoAnswer(const QNetworkReply* outcome);
    // Whether the reply's body went out whole (a request without one: never).
    static bool wentOut(const QNetworkReply* reply);
    // Whether the reply's body went out whole and then once more: the network layer sends a
    // request again when its connection closes before the answer, so the service may have
    // carried out the first copy and what answers is its answer to the repeat.
    static bool wentOutAgain(const QNetworkReply* reply);

    // The silence that ends an exchange: set by setLimitMs, else by HV_MT_ANSWER_LIMIT_MS (read
    // once), else defaultLimitMs.
    static int limitMs();
    // For tests: 0 or less goes back to the usual limit. Applies to exchanges started later.
    static void setLimitMs(int ms);
    static QString noAnswerText();

signals:
    // The body went out whole for the first time.
    void wentOutWhole();

private:
    explicit MTAnswerWatch(QNetworkReply* reply);
    ~MTAnswerWatch() override;
    void cut();
    // Makes the outcome the no-answer stand-in.
    void giveUp();
    // The watched reply is the parent.
    QNetworkReply* reply() const;

    QTimer m_timer;
    bool m_wholeBodySent = false;
    bool m_wentOutAgain = false;
    // No child: a manager going away deletes every reply in its tree, grandchildren included.
    std::unique_ptr<MTLocalReply> m_noAnswer;
};
