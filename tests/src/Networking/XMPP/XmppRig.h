#pragma once

// Shared by the messaging tests: a real prosody with certificates from a test CA trusted
// through this process's private view of the system store, an engine whose environment points
// the client at it, clients running in threads "XMPP" as the session runs them, and a peer
// written directly on gloox for stanzas the client itself never sends.

#include "../MTServices/MiddleTierFixture.h"
#include "Networking/XMPP/XMPP.h"
#include "PrivateTrustStore.h"
#include "ProsodyServer.h"
#include "TestCertificateAuthority.h"
#include "Networking/XMPP/JabberID.h"

#include <gloox/client.h>
#include <gloox/connectionlistener.h>
#include <gloox/connectiontcpclient.h>
#include <gloox/message.h>
#include <gloox/messagehandler.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QtTest>

#include <functional>
#include <memory>

namespace xmpprig {

const int waitMs = 30000;
const QString domain = QStringLiteral("halvoren.com");
const QString alice = QStringLiteral("alice@example.com");
const QString alicePassword = QStringLiteral("tok-alice-7f3a9c");
const QString bob = QStringLiteral("bob@example.com");
const QString bobPassword = QStringLiteral("tok-bob-51d0e2");

// Lets the test's thread run until done() holds; false on time-out.
template <typename Predicate>
bool waitUntil(Predicate done, int timeoutMs = waitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QTest::qWait(20);
    return done();
}

// A Jabber ID of the service's form for a user id such as "alice@example.com".
inline QString jidOf(const QString& userId)
{
    return escapedUserPart(userId) + QLatin1Char('@') + domain;
}

// One prosody with a certificate for the given names from the given (or a new) CA.
struct Server {
    TestCertificateAuthority ca;
    QTemporaryDir certificates;
    ProsodyServer prosody;
    // Whether the server runs the directory's search service.
    bool withDirectory = true;

    bool start(const QStringList& names = {domain, QStringLiteral("localhost")})
    {
        if (!ca.generate(certificates.path(), names)) {
            qWarning() << ca.errorString();
            return false;
        }
        ProsodyServer::Options options;
        options.certificatePath = ca.serverCertificatePath();
        options.keyPath = ca.serverKeyPath();
        if (withDirectory)
            options.searchComponent = XMPP_SEARCH_SERVER;
        if (!prosody.start(options)) {
            qWarning().noquote() << prosody.errorString();
            return false;
        }
        return true;
    }
};

// An engine whose environment sends the client to the given ports on loopback.
inline bool makeEngine(mtfixture::StandInEngine& engine, int tcpPort, int boshPort,
                       const QString& boshHost = QStringLiteral("localhost"))
{
    const QByteArray config = ", \"XMPP\": \"127.0.0.1\", \"XmppBosh\": \"" + boshHost.toUtf8()
        + "\", \"XmppDefaultPort\": " + QByteArray::number(tcpPort) + ", \"XmppFallbackPort\": "
        + QByteArray::number(boshPort) + ", \"traceXMPP\": true";
    return engine.create(QStringLiteral("https://127.0.0.1:9"), QStringLiteral("live"), config);
}

// One client in a thread "XMPP", and what it reported, received in the test's thread.
class Client : public QObject {
public:
    struct Online {
        bool online;
        int error;
        QString text;
    };

    XMPP* xmpp = nullptr;
    QThread thread;
    QList<Online> online;
    QList<QVariantMap> downloadRequests;
    QList<QVariantList> confirmations;
    QList<QVariantList> progressReports;
    QList<QVariantList> refused;
    // The offers written to the server: {to, transfer id}.
    QList<QVariantList> offersSent;
    // The progress reports the server took: {to, transfer id, status}.
    QList<QVariantList> reportsTaken;

    Client()
    {
        xmpp = new XMPP(nullptr);
        thread.setObjectName(QStringLiteral("XMPP"));
        xmpp->moveToThread(&thread);
        connect(&thread, &QThread::started, xmpp, &XMPP::onThreadStarted);
        connect(xmpp, &XMPP::setOnline, this, [this](bool on, int error, const QString& text) {
            online.append(Online{on, error, text});
        });
        connect(xmpp, &XMPP::downloadRequestAvailable, this, [this](const QVariantMap& map) { downloadRequests << map; });
        connect(xmpp, &XMPP::downloadConfirmationAvailable, this,
                [this](const QString& id, const QString& sender, qlonglong number) {
                    confirmations << QVariantList{id, sender, number};
                });
        connect(xmpp, &XMPP::progressReportAvailable, this, [this](const QString& sender, const QVariantMap& map) {
            progressReports << QVariantList{sender, map};
        });
        connect(xmpp, &XMPP::messageRefused, this,
                [this](const QString& to, const QString& subject, const QString& why, const QString& id) {
                    refused << QVariantList{to, subject, why, id};
                });
        connect(xmpp, &XMPP::offerSent, this,
                [this](const QString& to, const QString& id) { offersSent << QVariantList{to, id}; });
        connect(xmpp, &XMPP::reportTaken, this, [this](const QString& to, const QString& id, const QString& status) {
            reportsTaken << QVariantList{to, id, status};
        });
        thread.start();
    }

    ~Client() override
    {
        stop();
        delete xmpp;
    }

    // Runs the call in the client's thread, queued like every call the session makes.
    void call(std::function<void(XMPP*)> function)
    {
        XMPP* target = xmpp;
        QMetaObject::invokeMethod(target, [target, function] { function(target); }, Qt::QueuedConnection);
    }

    void signIn(const QString& userId, const QString& password, const QString& source = QStringLiteral("src-1"))
    {
        const QString jid = jidOf(userId);
        call([jid, password, source](XMPP* x) { x->authenticate(jid, password, source); });
    }

    // Waits for the next report after the given count; false on time-out.
    bool waitReport(int count, int timeoutMs = waitMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (online.size() <= count && timer.elapsed() < timeoutMs)
            QTest::qWait(20);
        return online.size() > count;
    }

    bool signInAndWait(const QString& userId, const QString& password, const QString& source = QStringLiteral("src-1"))
    {
        const int before = online.size();
        signIn(userId, password, source);
        return waitReport(before) && online.last().online;
    }

    // Ends the client's thread as the session does when the program quits.
    bool stop(int timeoutMs = 10000)
    {
        if (!thread.isRunning())
            return true;
        call([](XMPP* x) { x->stopXMPP(); });
        return thread.wait(timeoutMs);
    }
};

// A client written directly on gloox, pumped in the test's thread, for what the engine's
// client would never send (other message types, delay stamps, a log-off from elsewhere).
class Peer : public gloox::ConnectionListener, public gloox::MessageHandler {
public:
    Peer(const QString& userId, const QString& password, int port, const QString& resource = QStringLiteral("peer"))
        : m_client(gloox::JID(jidOf(userId).toStdString() + "/" + resource.toStdString()), password.toStdString())
    {
        m_client.registerConnectionListener(this);
        m_client.registerMessageHandler(this);
        m_client.setConnectionImpl(new gloox::ConnectionTCPClient(&m_client, m_client.logInstance(), "127.0.0.1", port));
    }

    bool connect(int timeoutMs = waitMs)
    {
        if (!m_client.connect(false))
            return false;
        return pumpUntil([this] { return m_connected; }, timeoutMs);
    }

    void send(const gloox::Message& message)
    {
        m_client.send(message);
        pumpUntil([] { return false; }, 300);
    }

    bool pumpUntil(const std::function<bool()>& done, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < timeoutMs && !m_disconnected) {
            m_client.recv(20);
            QCoreApplication::processEvents();
        }
        return done();
    }

    void disconnect() { m_client.disconnect(); }
    // For stanzas of other kinds (subscriptions, presence, forged iqs); pump afterwards.
    gloox::Client& client() { return m_client; }

    QList<QPair<QString, QString>> received; // subject, body

    void onConnect() override { m_connected = true; }
    void onDisconnect(gloox::ConnectionError) override { m_disconnected = true; }
    bool onTLSConnect(const gloox::CertInfo&) override { return true; }
    void handleMessage(const gloox::Message& message, gloox::MessageSession*) override
    {
        received.append({QString::fromStdString(message.subject()), QString::fromStdString(message.body())});
    }

private:
    gloox::Client m_client;
    bool m_connected = false;
    bool m_disconnected = false;
};

// The test CA of every server is trusted; that of an extra CA is not.
inline bool trust(const QList<Server*>& servers)
{
    QList<QByteArray> pems;
    for (Server* server : servers)
        pems << server->ca.caCertificatePem();
    QString error;
    if (!PrivateTrustStore::trust(pems, &error)) {
        qWarning().noquote() << error;
        return false;
    }
    return true;
}

// The test's start: the program's name, a running server whose CA is trusted (with those of
// more servers), and the accounts of alice and bob on it.
inline bool startWithAccounts(Server& server, const QList<Server*>& alsoTrusted = {})
{
    QCoreApplication::setApplicationName(QStringLiteral("Halvoren"));
    if (!server.start() || !trust(QList<Server*>{&server} + alsoTrusted))
        return false;
    return server.prosody.registerUser(escapedUserPart(alice), alicePassword)
        && server.prosody.registerUser(escapedUserPart(bob), bobPassword);
}

} // namespace xmpprig
