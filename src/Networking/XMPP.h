#pragma once

#include "QueryItems.h"
#include "QueuedMessage.h"
#include "shipworks_global.h"

#include <gloox/connectionlistener.h>
#include <gloox/eventhandler.h>
#include <gloox/loghandler.h>
#include <gloox/messagehandler.h>

#include <QDir>
#include <QNetworkProxy>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <deque>
#include <limits>
#include <memory>
#include <vector>

class QTimer;
class XMPPSearchHandler;
class shipworks_session_config;

namespace gloox {
class Client;
class DataForm;
class Error;
class JID;
class Search;
}

// The signed-in user's XMPP client. It lives in the thread "XMPP"; every call arrives there as
// a queued call (from the thread proxy, the session or the transfers container). It connects
// over TCP with STARTTLS, or over BOSH on HTTPS when TCP is refused, keeps the link alive with
// pings, logs out other instances of the same account, and carries the transfer signalling
// through a queue that waits for a good link.
class SHIPWORKS_EXPORT XMPP : public QObject,
                              public gloox::ConnectionListener,
                              public gloox::LogHandler,
                              public gloox::MessageHandler,
                              public gloox::EventHandler {
    Q_OBJECT
public:
    enum State { StateOffline = 0, StateLoggingOut = 1, StateConnectingTcp = 2, StateConnectingBosh = 3, StateConnected = 4 };
    enum Error { NoError = 0, kConnAuthenticationFailed = 1, kSignedInFromAnotherLocation = 2, kOther = 3 };

    // What prosody and most servers take as one stanza at most; a larger message is refused here
    // rather than by the server, which would end the stream.
    static const int maxStanzaBytes = 256 * 1024 - 1024;
    static const int connectTimeoutMs = 30000;
    static const int pingIntervalMs = 10000;

    explicit XMPP(shipworks_session_config* config);
    ~XMPP() override;

    // The resource of this program's connections: the application's prefix, the build suffix,
    // the version and the sign-in source.
    static QString resourceFor(const QString& applicationName, const QString& sourceId);

    // The bare Jabber ID of the signed-in user.
    QString ownJid() const;

    // gloox callbacks, made from inside the calls made into the client, in the thread "XMPP".
    void onConnect() override;
    void onDisconnect(gloox::ConnectionError error) override;
    void onResourceBind(const std::string& resource) override;
    void onResourceBindError(const gloox::Error* error) override;
    void onSessionCreateError(const gloox::Error* error) override;
    bool onTLSConnect(const gloox::CertInfo& info) override;
    void onStreamEvent(gloox::StreamEvent event) override;
    void handleLog(gloox::LogLevel level, gloox::LogArea area, const std::string& message) override;
    void handleMessage(const gloox::Message& message, gloox::MessageSession* session) override;
    void handleEvent(const gloox::Event& event) override;

    // The user directory: answers of the search service, each to the handler of its request.
    void handleSearchFields(const gloox::JID& directory, const gloox::DataForm* form);
    void handleSearchResult(XMPPSearchHandler* handler, const gloox::JID& directory, const gloox::DataForm* form);
    void handleSearchError(XMPPSearchHandler* handler, const gloox::JID& directory, const gloox::Error* error);
    // One result row of the directory (field name to text) as the page's user map.
    static QVariantMap searchFieldMap(const QMap<QString, QString>& row);

    static constexpr int noPendingSearch = std::numeric_limits<int>::max();

signals:
    // Every change of the connection's availability; error is one of Error.
    void setOnline(bool online, int error = 0, QString errorString = QString());
    void setNickName(QString nickName);
    void downloadRequestAvailable(QVariantMap jobInfo);
    void downloadConfirmationAvailable(QString uniqueId, QString sender, qlonglong uniqueIdNumber);
    void progressReportAvailable(QString sender, QVariantMap progressInfo);
    // A message the server would not take (too large); it is dropped, the link stays up.
    void messageRefused(QString to, QString subject, QString reason);
    void getUsersReady(int id, QVariantMap body, bool conflict);

public slots:
    void onThreadStarted();
    void authenticate(const QString& jabberId, const QString& password, const QString& sourceId);
    void logOut();
    void stopXMPP();

    void requestDownload(const QString& recipient, const QVariantMap& jobInfo);
    void reportProgress(const QString& otherSide, QVariantMap progressInfo);
    void confirmDownload(const QString& recipient, qlonglong uniqueId);
    void geoLocationChanged(double i_latitude, double i_longitude);

    // The page's /users resource; with a query, a search of the user directory.
    void getUsers(int id, QueryItems queryItems, QStringList parameters, QVariantMap body);
    void searchRequest(int id, const QueryItems& query);
    // Asks the search service for its form again.
    void fetchSearchFields();

public:
    // Sends now when the session is fully connected, the link answers pings and nothing waits
    // before it; otherwise appends to the queue. True when sent.
    bool send(const QString& to, const QByteArray& body, const QByteArray& subject);
    void flushQueue();

private:
    enum class SendResult { Sent, Waiting, Refused };

    void connectXMPP();
    void resetStream();
    void startTcp();
    void scheduleBosh();
    void startBosh();
    void startConnectionTimer();
    void startIncomingRead();
    void pollSocket();
    void pingTick();
    void sendPresences();
    void setHistoryLogsDirectory();
    void logOffFromOtherHalvorenInstances();
    void handleLogOff(const gloox::Message& message, const QVariantMap& body);
    void disconnectClient();
    void closeQuietly();
    void finishOffline(int error, const QString& text, gloox::ConnectionError cause);
    void stopTimers();
    void quitThreadWhenStopping();
    void resetContacts();
    bool gateOpen() const;
    SendResult sendNow(const QueuedMessage& message);
    QString streamErrorText() const;

    QString m_host;
    QString m_boshHost;
    int m_port = 5222;
    int m_boshPort = 443;
    QNetworkProxy m_proxy;
    QDir m_historyDir;
    std::unique_ptr<gloox::Client> m_client;
    qint64 m_lastPresenceAt = 0;
    qint64 m_lastStreamAckAt = 0;
    std::deque<QueuedMessage> m_queue;
    QTimer* m_pingTimer = nullptr;
    QTimer* m_connectionTimer = nullptr;
    QTimer* m_pollTimer = nullptr;
    bool m_pongReceived = true;
    bool m_pingUnanswered = false;
    int m_state = StateOffline;
    bool m_pollBusy = false;
    bool m_stopping = false;
    double m_latitude;
    double m_longitude;
    QString m_ownLogoffId;
    bool m_connectSettled = false;
    bool m_traceLog = false;
    // Rises with every sign-in and every connection attempt: a timer or a deferred step of an
    // earlier one finds it changed and does nothing.
    quint64 m_generation = 0;
    bool m_boshTried = false;
    bool m_boshScheduled = false;
    // Set while an old connection is closed for a newer sign-in; its disconnect reports nothing.
    bool m_closingQuietly = false;

    // The user directory (XMPPDirectory.cpp).
    void dropAnsweredSearchHandlers();
    std::unique_ptr<gloox::Search> m_search;
    // Handlers of requests sent; each stays until its answer has come, since the library calls it then.
    std::vector<std::unique_ptr<XMPPSearchHandler>> m_searchHandlers;
    XMPPSearchHandler* m_currentSearch = nullptr;
    QSet<QString> m_searchFields;
    int m_pendingSearchId = noPendingSearch;
};
