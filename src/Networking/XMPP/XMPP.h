#pragma once

#include "Networking/XMPP/QueuedMessage.h"
#include "Networking/XMPP/XMPPWorker.h"
#include "Networking/XMPP/XMPPTcpConnection.h"
#include "Xhr/People/Contact.h"
#include "Xhr/People/User.h"
#include "utils/QueryItems.h"
#include "utils/shipworks_global.h"

#include <gloox/connectionlistener.h>
#include <gloox/eventhandler.h>
#include <gloox/loghandler.h>
#include <gloox/messagehandler.h>
#include <gloox/rosterlistener.h>
#include <gloox/vcardhandler.h>

#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QMutex>
#include <QNetworkProxy>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QTimer;
class XMPPClient;
class XMPPSearchHandler;
class shipworks_session_config;

namespace gloox {
class Client;
class DataForm;
class Error;
class JID;
class Search;
class VCardManager;
}

// The signed-in user's XMPP client. It lives in the thread "XMPP"; every call arrives there as
// a queued call (from the thread proxy, the session or the transfers container). It connects
// over TCP with STARTTLS, or over BOSH on HTTPS when TCP is refused, keeps the link alive with
// pings, logs out other instances of the same account, and carries the transfer signalling
// through a queue that waits for a good link.
class SHIPWORKS_AUTOTEST_EXPORT XMPP : public XMPPWorker,
                              public gloox::ConnectionListener,
                              public gloox::LogHandler,
                              public gloox::MessageHandler,
                              public gloox::EventHandler,
                              public gloox::RosterListener,
                              public gloox::VCardHandler {
    Q_OBJECT
public:
    enum State { StateOffline = 0, StateLoggingOut = 1, StateConnectingTcp = 2, StateConnectingBosh = 3, StateConnected = 4 };
    enum Error { NoError = 0, kConnAuthenticationFailed = 1, kSignedInFromAnotherLocation = 2, kOther = 3 };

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
    void handleSearchFields(XMPPSearchHandler* handler, const gloox::JID& directory, const gloox::DataForm* form);
    void handleSearchResult(XMPPSearchHandler* handler, const gloox::JID& directory, const gloox::DataForm* form);
    void handleSearchError(XMPPSearchHandler* handler, const gloox::JID& directory, const gloox::Error* error);
    // One result row of the directory (field name to text) as the page's user map.
    static QVariantMap searchFieldMap(const QMap<QString, QString>& row);

    static constexpr int noPendingSearch = std::numeric_limits<int>::max();

    // {"users": every profile asked for, by Jabber ID}; rebuilt only after a change.
    QVariantMap usersResponse();
    // The names of a user for the shell's notifications; called in the shell's thread, under
    // the users lock. The nick name is the id itself when the user is unknown.
    void userNames(const QString& jid, QString& nickName, QString& firstName, QString& lastName) override;

    // All chat histories, {"messages": {contact: history}}, both partial.
    QVariantMap messagesResponse() const;
    // The time of a delay stamp in UTC (ISO 8601, or the legacy form); invalid when it is none.
    static QDateTime delayStampTime(const QString& stamp);
    // Roster and presence (gloox::RosterListener).
    void handleItemAdded(const gloox::JID& jid) override;
    void handleItemSubscribed(const gloox::JID& jid) override;
    void handleItemRemoved(const gloox::JID& jid) override;
    void handleItemUpdated(const gloox::JID& jid) override;
    void handleItemUnsubscribed(const gloox::JID& jid) override;
    void handleRoster(const gloox::Roster& roster) override;
    void handleRosterPresence(const gloox::RosterItem& item, const std::string& resource,
                              gloox::Presence::PresenceType presence, const std::string& msg) override;
    void handleSelfPresence(const gloox::RosterItem& item, const std::string& resource,
                            gloox::Presence::PresenceType presence, const std::string& msg) override;
    bool handleSubscriptionRequest(const gloox::JID& jid, const std::string& msg) override;
    bool handleUnsubscriptionRequest(const gloox::JID& jid, const std::string& msg) override;
    void handleNonrosterPresence(const gloox::Presence& presence) override;
    void handleRosterError(const gloox::IQ& iq) override;

    // Profiles (gloox::VCardHandler).
    void handleVCard(const gloox::JID& jid, const gloox::VCard* vcard) override;
    void handleVCardResult(gloox::VCardHandler::VCardContext context, const gloox::JID& jid,
                           gloox::StanzaError error) override;

    static QString presenceName(gloox::Presence::PresenceType presence);
    // The page's contacts answer; with a substring only the contacts whose user id holds it.
    QVariantMap contactsResponse(const QString& substring = QString());
    // {"users/" + jid: that user's map}, read under the users lock.
    QVariantMap getUserResponse(const QString& jid);

signals:
    // The signals the proxy and the session take are declared by XMPPWorker.
    void setNickName(QString nickName);
    void downloadConfirmationAvailable(QString uniqueId, QString sender, qlonglong uniqueIdNumber);
    void progressReportAvailable(QString sender, QVariantMap progressInfo);
    // A message that is not sent: the server would not take it (too large), or its recipient is
    // no person's address. It is dropped, the link stays up. transferId is the "uniqueID" of a
    // transfer map, so that its sender learns which one.
    void messageRefused(QString to, QString subject, QString reason, QString transferId);
    // The server took an offer ("downloadRequest"): it acknowledged the stream up to it, or it
    // was written into a stream the server does not count. to as the caller gave it.
    void offerSent(QString to, QString transferId);
    // The server took a progress report ("progressReport"), as for offerSent; status is the
    // "remoteStatus" it carried.
    void reportTaken(QString to, QString transferId, QString status);
    // Each contact's presence, for the transfers.
    void userOnlineStatus(QString userId, bool online);

    // Profiles: the own vCard for the signed-in user and the end of its store.
    void loggedInUserVCardReady(VCardPtr vCard);
    void loggedInUserVCardStoreSuccesful();
    void loggedInUserVCardStoreFailed();

public slots:
    void onThreadStarted() override;
    void authenticate(const QString& jabberId, const QString& password, const QString& sourceId) override;
    void logOut() override;
    void stopXMPP() override;

    void requestDownload(const QString& recipient, const QVariantMap& jobInfo);
    void reportProgress(const QString& otherSide, QVariantMap progressInfo);
    void confirmDownload(const QString& recipient, qlonglong uniqueId);
    // The transfer's offers that the server has not taken are dropped, wherever they wait: its
    // send ended (cancelled, deleted, failed) and nobody is to be asked about it.
    void withdrawOffers(const QString& transferId);
    void geoLocationChanged(double i_latitude, double i_longitude) override;

    // The page's /users resource; with a query, a search of the user directory.
    void getUsers(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) override;
    void searchRequest(int id, const QueryItems& query);
    // One profile; answered when its vCard arrives.
    void getUser(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) override;
    // The page's /messages resource: all histories, and a text sent to a contact.
    void getMessages(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) override;
    void postMessages(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) override;
    // Asks the search service for its form again.
    void fetchSearchFields();
    void getContacts(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) override;
    void postContact(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) override;
    void deleteContact(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) override;
    // Takes ownership of the vCard.
    void storeLoggedInUserVCard(VCard* vCard);
    void fetchUserVCard(const QString& jid);

public:
    // Sends now when the session is fully connected, the link answers pings and nothing waits
    // before it; otherwise appends to the queue. True when sent.
    bool send(const QString& to, const QByteArray& body, const QByteArray& subject);
    bool send(const QueuedMessage& message);
    void flushQueue();

private:
    // Lost: the link failed under the write; the message was not sent.
    enum class SendResult { Sent, Waiting, Refused, Lost };

    // Host, BOSH host and ports from the engine's environment.
    void readServerSettings();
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
    // Takes the chat files left in the user's folder of an earlier name into the current one.
    void takeInEarlierChats(const QString& earlierPath);
    void logOffFromOtherHalvorenInstances();
    void handleLogOff(const gloox::Message& message, const QVariantMap& body);
    void disconnectClient();
    void closeQuietly();
    void finishOffline(int error, const QString& text, gloox::ConnectionError cause);
    void stopTimers();
    void quitThreadWhenStopping();
    void resetContacts();
    // Signed in with the stream up: a request sent now can be answered.
    bool hasLink() const;
    bool gateOpen() const;
    SendResult sendNow(const QueuedMessage& message);
    // The server acknowledged the stream's stanzas up to taken: what it took of the messages
    // that must arrive is done with.
    void messagesTaken(unsigned stream, int taken);
    // What the server had not taken when its stream ended goes out again first in the next,
    // but for a report that a later report about the same transfer to the same side replaces.
    // With keepCurrentStream, those of the stream the server counts now stay.
    void requeueUntaken(bool keepCurrentStream);
    // An offer, a report or a confirmation: its loss would leave a send's state wrong on one side.
    static bool mustArrive(const QueuedMessage& message);
    // The server holds the message: its sender learns so (offerSent, reportTaken).
    void tellTaken(const QueuedMessage& message);
    // The client as built here, with its count of what the server took.
    XMPPClient& countingClient() const;
    // The "uniqueID" of a transfer map's body, empty when it has none.
    static QString transferIdOf(const QByteArray& body);
    static QString tooLargeText(int bytes);
    static QString notAnAddressText(const QString& id);
    QString streamErrorText() const;

    enum class HistoryPush { None, All, Empty };
    QString historyPathFor(const QString& bareJid) const;
    void storeContact(const QString& bareJid, const ContactPtr& contact);
    void refreshContactEntry(const QString& bareJid);
    void announceContacts(bool listChanged, HistoryPush histories);
    void scheduleContactsPush();
    void pushHistories(HistoryPush histories);
    void addUnknownContact(const QString& bareJid);
    void subscribeToServiceAccount();
    void broadcastSelfPresence(const gloox::JID& from);
    void clearRoster();
    // Whether the server's roster has the person; a stranger who wrote is known only here.
    bool isOnRoster(const QString& bareJid);
    // Gives the contact the roster item's groups, subscription and name (the profile's name
    // first); true when anything changed, and the contact's version then rises.
    bool takeRosterItem(Contact& contact, const QString& bareJid, const gloox::RosterItem& item);
    // Whether a subscription sent for the person waits for the server's roster item.
    bool isBeingAdded(const QString& bareJid) const;
    // Answers the posts that waited for the person: each once nobody else is left to add.
    void answerContactPosts(const QString& bareJid, const Contact& contact);
    // The posts still waiting are refused: the link that would bring their people is gone.
    void refuseContactPosts();
    void dropContact(const QString& bareJid);
    bool isOwnJid(const QString& bareJid) const;
    // The display name a user's profile gives its contact (first and last name; the nick name
    // of the service account); empty when the profile has none or is unknown.
    QString profileName(const QString& bareJid);
    static QString profileName(const QString& bareJid, const User& user);
    static QString serviceAccountJid();

    QString m_host;
    QString m_boshHost;
    int m_port = 5222;
    int m_boshPort = 443;
    QNetworkProxy m_proxy;
    QDir m_historyDir;
    std::unique_ptr<gloox::Client> m_client;
    // Failed writes of every connection of the client (XMPPTcpConnection).
    std::shared_ptr<XMPPTcpConnection::WriteFailures> m_writeFailures;
    qint64 m_lastPresenceAt = 0;
    qint64 m_lastStreamAckAt = 0;
    std::deque<QueuedMessage> m_queue;
    // Messages that must arrive, written into a counted stream and not acknowledged yet, in the
    // order written: the stream and the stanza's number in it.
    struct Unacknowledged {
        unsigned stream;
        int number;
        QueuedMessage message;
    };
    std::deque<Unacknowledged> m_unacknowledged;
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
    // Profiles and a search that wait for the server are refused (conflict, with noLinkText):
    // the link that would bring their answers is gone.
    void refuseWaitingLookUps();
    static QString noLinkText();
    // The page's answer with the reason why nothing was done.
    static QVariantMap refusal(QVariantMap answer, const QString& text);
    // The search of a request, sent to the service whose form is known.
    void sendSearch(int id, const QueryItems& query);
    // The search held for the service's form is refused: the form did not come.
    void refuseHeldSearch(XMPPSearchHandler* fieldsRequest);
    // A user chat message that the dispatch handed over (XMPPChat.cpp).
    void handleChatMessage(const gloox::Message& message, const QString& body);
    // A message the server or the recipient's side returned as an error: a chat text sent from
    // here is marked not delivered.
    void handleReturnedMessage(const gloox::Message& message);
    // Why a returned text did not reach the person, in words.
    static QString notDeliveredText(const gloox::Error* error, const QString& bareJid);
    // The chat text sent under the stanza id, kept until it is returned or forgotten.
    void rememberSentText(const QByteArray& stanzaId, const QString& bareJid, const QString& itemId);
    // Marks the item in the person's history, wherever it is held; its new map, or empty.
    QVariantMap markNotDelivered(const QString& bareJid, const QString& itemId, const QString& reason);
    // The histories kept in the history folder of people who are not contacts now.
    void loadKeptHistories();
    QVariantMap m_usersCache;
    std::unique_ptr<gloox::Search> m_search;
    // Handlers of requests sent; each stays until its answer has come, since the library calls it then.
    std::vector<std::unique_ptr<XMPPSearchHandler>> m_searchHandlers;
    XMPPSearchHandler* m_currentSearch = nullptr;
    // The latest request for the service's form, while it is out.
    XMPPSearchHandler* m_fieldsRequest = nullptr;
    QSet<QString> m_searchFields;
    int m_pendingSearchId = noPendingSearch;
    // The query of a search asked before the service's form was known, which waits for the form
    // (m_pendingSearchId is its id).
    std::optional<QueryItems> m_heldQuery;
    bool m_historyDirOpen = false;

    // Profiles of other users, also read by the shell's thread (userNames): guarded by the lock.
    std::unique_ptr<gloox::VCardManager> m_vcardManager;
    QMutex m_usersLock;
    std::map<QString, std::shared_ptr<User>> m_users;
    // The roster's names of the contacts, for the same lookup: a contact without a profile is
    // still known by the name the list shows.
    QHash<QString, QString> m_rosterNames;
    bool m_usersDirty = true;
    // Single-user requests waiting for a vCard: id of a person to request id.
    QHash<QString, int> m_pendingUserRequests;

    // The roster, keyed by normalised bare Jabber ID; only the thread "XMPP" touches it.
    std::map<QString, ContactPtr> m_contacts;
    // The chats kept of people who are no contact now (someone written to or who wrote, and not
    // added), by bare Jabber ID: listed with the others, so that a chat outlives a new sign-in.
    // A person who becomes a contact takes hers along.
    std::map<QString, std::unique_ptr<ChatHistory>> m_keptHistories;
    // Chat texts sent, by stanza id: the person's bare Jabber ID and the history item. A text the
    // server returns comes back within moments of going out; the oldest are forgotten.
    QHash<QByteArray, QPair<QString, QString>> m_sentTexts;
    std::deque<QByteArray> m_sentTextOrder;
    // The unfiltered listing, kept entry by entry as contacts change.
    QVariantMap m_contactsListing;
    bool m_contactsPushScheduled = false;
    // A POST of contacts that waits for people being added; answered once, when the last of
    // them is there, or refused when the link goes first.
    struct ContactPost {
        int requestId;
        // The people still being added, each with the page key it answers (without the prefix).
        QMap<QString, QString> waiting;
        // The contacts of the request that are there already.
        QVariantMap answer;
    };
    std::vector<ContactPost> m_contactPosts;
    QHash<QString, int> m_pendingContactRemovals;
    // Contacts seen going offline in this connection: their profile is fetched again when they
    // come back.
    QSet<QString> m_wentOffline;
};
