#pragma once

#include "Networking/DataPath/TransferAction.h"
#include "utils/shipworks_global.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;
class QTimer;

// Base of the HTTP actions: request building, the first-response timer, the mapping of network
// errors to the data path's codes and the offer to switch to the UDT gateway.
class SHIPWORKS_AUTOTEST_EXPORT HTTPAction : public TransferAction {
    Q_OBJECT
public:
    // Request kinds of createRequest.
    enum RequestKind : int {
        PlainRequest = 0,   // no cache headers
        DownloadRequest = 1, // with "Pragma" and "Cache-Control" no-cache
        UploadRequest = 2,
    };

    struct ReplyError {
        int code = 0;
        QString text;
    };

    // Without any sign of life within this time a request fails the action.
    static constexpr int RequestTimeoutMs = 10000;

    HTTPAction(QNetworkAccessManager* manager, TransferProtocol mode, QObject* parent = nullptr);
    ~HTTPAction() override;

    bool isRunning() const override;
    void abort() override;
    QVariantMap statistics() override;
    TransferFileData::PerformanceData performanceData() override;

    // The protocol the action runs with now: a declined upgrade offer turns "udt" into "http".
    TransferProtocol mode() const;

    // The address the file's bytes travel to or from: the signed address stored by the
    // transfer client when there is one, else the file's own address.
    static QUrl targetUrl(const TransferFileData& file);
    static ReplyError replyError(QNetworkReply::NetworkError error, const QString& text);
    static ReplyError replyError(const QNetworkReply* reply);
    // The reply's error text with its address stripped of the query: Qt names the whole signed
    // address in it, and the text travels on to logs and to the transfer's error.
    static QString replyErrorText(const QNetworkReply* reply);
    // The error's enumerator name for logs, e.g. "ContentNotFoundError".
    static QString errorName(QNetworkReply::NetworkError error);

signals:
    // The server did not take the offer to switch to the UDT gateway: the file goes on over HTTP.
    void upgradeDeclined(TransferFileDataPtr i_file);

protected:
    // Read buffer of replies whose body is never read (the size probe, the upgrade offer).
    static constexpr qint64 HeaderOnlyReadBufferBytes = 64 * 1024;

    QNetworkRequest createRequest(int kind, const QUrl& url = QUrl()) const;
    // How long an answer may take once a request's body is sent: the request's own transfer
    // timeout, else the manager's; 0 for no limit.
    int answerTimeoutMs(const QNetworkRequest& request) const;
    void connectCommonSlots(QNetworkReply* reply, const std::shared_ptr<QTimer>& timer);
    bool addUpgradeQuery(QNetworkRequest& request) const;
    bool tryUDTUpgrade();

    // Sends the upgrade offer on _reply (mode "udt" only); its answer ends in one of: finished
    // when aborted, upgrade emitted, or continueOverHttp after switching to mode "http".
    void sendUpgradeOffer(const QByteArray& verb);
    virtual void continueOverHttp() = 0;

    // Ends the action with this error, unless it has ended already.
    void fail(int code, const QString& text);
    void fail(const ReplyError& error);

    // Aborts a reply without its handlers seeing it, and lets it go.
    static void dropReply(QNetworkReply* reply, QObject* receiver);
    // In a handler of _reply: the answered reply, taken from this action's handlers with the
    // request timer stopped, and let go (it stays readable until control returns to the event
    // loop). Null when the signal is not from _reply; _reply itself is left to the caller.
    QNetworkReply* takeReply();

    TransferProtocol _mode;
    QPointer<QNetworkReply> _reply;
    QNetworkAccessManager* _manager;
    std::shared_ptr<QTimer> _requestTimer;

private:
    void requestTimedOut();
    void upgradeOfferAnswered();
};
