#pragma once

#include "utils/shipworks_global.h"

#include <QByteArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

class QNetworkAccessManager;
class QNetworkReply;
class MTServices;

Q_DECLARE_LOGGING_CATEGORY(lcMiddleTier)

// One exchange with the middle tier: configured once by the concrete constructor, started once,
// completed by handleRequestFinished with the request's own result signal, then deleted. One that
// hears nothing for too long completes as a failure too (MTAnswerWatch).
class SHIPWORKS_EXPORT MTServiceRequestBase : public QObject {
    Q_OBJECT
public:
    enum Method { MethodPost = 0, MethodPut = 1, MethodGet = 2, MethodDelete = 3, MethodHead = 4 };

    ~MTServiceRequestBase() override;

    // Cancels a running exchange; it then completes with the cancellation error, never with the
    // no-answer one.
    void abort();
    void noLog(bool muted);
    bool isMuted() const;
    QByteArray getSentData() const;
    int getRequestType() const;

    // Log lines only ever show this form of a body: secrets masked and signed URLs without
    // their query.
    static QString bodyForLog(const QByteArray& body);
    // The completion line's body: the loggable form cut to 2048 characters.
    static QString cutForLog(const QByteArray& body);

signals:
    // The body went out whole, once per exchange: from now on the service may carry the request
    // out, whatever becomes of its answer.
    void bodySent();

protected:
    explicit MTServiceRequestBase(const char* name);

    void initPOST(const QString& path, const QByteArray& body, const QMap<QString, QVariant>& headers = {});
    void initPUT(const QString& path, const QByteArray& body);
    void initGET(const QString& path, const QMap<QString, QVariant>& headers = {});
    void initDELETE(const QString& path);
    void initHEAD(const QString& path);
    // GET and HEAD may reach the service more than once for one send (the network layer sends a
    // request again when its connection closes before the answer); the other methods reach it
    // once, and end without an answer when the connection is lost. For a request that the
    // service takes twice as once (a registration it refuses as held, a completion it answers
    // again), so that the network layer may send it again.
    void markSafeToRepeat() { m_safeToRepeat = true; }

    QNetworkReply* execute(QNetworkAccessManager* manager);
    QJsonObject jsonObjectFromByteArray(const QByteArray& body) const;
    void cleanFinished();
    QNetworkReply* currentReply() const { return m_reply; }
    bool hasPath() const { return !m_path.isEmpty(); }
    // The "finished:" or "error:" line of a completed exchange; failures are written also
    // when muted if logFailuresWhenMuted says so.
    void logCompletion(QNetworkReply* reply, const QByteArray& body, bool logFailuresWhenMuted) const;

    // Whether this request's own exchange went out and got no answer in time, so that the middle
    // tier may or may not have carried it out. A request that waited for a sign-in which got no
    // answer was never sent again: not so.
    bool answerLost(const QNetworkReply* outcome) const;
    // Whether a copy of this request went out whole and got no answer, so that the service may
    // hold what it asked for: this exchange's own answer was lost, the network layer sent the
    // request again after its connection closed (what answers then answers the repeat), or it
    // was cancelled or cut off after it went out.
    bool sentUnanswered(const QNetworkReply* outcome) const;
    // A refusal's reason in the service's words ({"error": {"message"}}), else its status in words
    // a user can read; the reply's error for a failure without an answer.
    static QString refusalText(const QNetworkReply* outcome, const QByteArray& body);

    virtual void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) = 0;
    virtual void error(QNetworkReply* reply);

private:
    friend class MTServices;

    int m_method = -1;
    QString m_path;
    QByteArray m_body;
    QMap<QString, QVariant> m_headers;
    QNetworkReply* m_reply = nullptr;
    bool m_muted = false;
    bool m_safeToRepeat = false;
};
