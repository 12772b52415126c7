/*
 * Checks that XMPPThreadProxy carries calls from the test's thread into the thread its client
 * lives in, and carries the client's signals back out to lists of callbacks. A recording client
 * notes each call together with the name of the thread it ran in, so one comparison of strings
 * proves both order and thread. Each test gets a fresh client that already belongs to a thread not
 * yet started, and starts that thread itself at the point its scenario needs.
 */
#include "Networking/XMPP/XMPPThreadProxy.h"
#include "XmppWorkerDouble.h"

#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {
// A client that records its calls and the thread each ran in.
class RecordingClient : public XmppWorkerDouble {
    Q_OBJECT
public:
    QStringList calls() const
    {
        // Slots append in the client's thread while the test reads from its own. The returned copy
        // is made before the locker lets go.
        QMutexLocker locker(&m_mutex);
        return m_calls;
    }

public slots:
    void onThreadStarted() override { record(QStringLiteral("onThreadStarted")); }
    void authenticate(const QString& jid, const QString& password, const QString& source) override
    {
        record(QStringLiteral("authenticate %1 %2 %3").arg(jid, password, source));
    }
    void logOut() override { record(QStringLiteral("logOut")); }
    void stopXMPP() override
    {
        record(QStringLiteral("stopXMPP"));
        // Ends the event loop from inside, so a test can wait for the thread and know that the
        // calls queued before this one have run.
        QThread::currentThread()->quit();
    }
    void geoLocationChanged(double, double) override {}
    void emitAll()
    {
        emit setOnline(true, 0, QStringLiteral("ok"));
        emit notifyMessage(QStringLiteral("bob"), QStringLiteral("hi"));
        emit contactsChanged({QStringLiteral("bob"), QStringLiteral("carol")});
        emit avatarAvailable(QStringLiteral("bob"), QByteArray("png"));
    }

private:
    void record(const QString& call)
    {
        QMutexLocker locker(&m_mutex);
        // The entry ends in the thread's object name, as in "logOut@XMPP".
        m_calls << call + QLatin1Char('@') + QThread::currentThread()->objectName();
    }
    mutable QMutex m_mutex;
    QStringList m_calls;
};
} // namespace

class tst_XMPPThreadProxy : public QObject {
    Q_OBJECT
private:
    QThread* m_thread = nullptr;
    RecordingClient* m_client = nullptr;

    void makeClient()
    {
        m_thread = new QThread();
        m_thread->setObjectName(QStringLiteral("XMPP"));
        m_client = new RecordingClient();
        m_client->moveToThread(m_thread);
        // The started signal is emitted in the new thread itself, so the slot runs directly, ahead
        // of calls already queued for the event loop.
        connect(m_thread, &QThread::started, m_client, &RecordingClient::onThreadStarted);
    }

private slots:
    void init() { makeClient(); }

    void cleanup()
    {
        // The client may be deleted from here only once its thread has ended. For a thread that
        // has already finished, both calls return at once.
        m_thread->quit();
        QVERIFY(m_thread->wait(30000));
        delete m_client;
        delete m_thread;
    }

    // Calls made before the thread runs wait for it, and run after its start, in order.
    void operationsQueueIntoTheClientsThread()
    {
        XMPPThreadProxy proxy(m_client);
        XMPPInterface* xmpp = qobject_cast<XMPPInterface*>(&proxy);
        QVERIFY(xmpp);
        xmpp->authenticate(QStringLiteral("a@halvoren.com"), QStringLiteral("tok"), QStringLiteral("src"));
        xmpp->logOut();
        proxy.authenticate(QStringLiteral("b@halvoren.com"), QStringLiteral("tok2"));
        xmpp->stopXMPP();
        QVERIFY(m_client->calls().isEmpty());
        m_thread->start();
        QVERIFY(m_thread->wait(30000));
        // The two-argument call arrives with an empty source, hence the space before the @ in its
        // entry.
        QCOMPARE(m_client->calls(),
                 (QStringList{"onThreadStarted@XMPP", "authenticate a@halvoren.com tok src@XMPP", "logOut@XMPP",
                              "authenticate b@halvoren.com tok2 @XMPP", "stopXMPP@XMPP"}));
    }

    // Results fire the lists in the proxy's thread, in the order emitted.
    void resultsFireTheListsInTheProxysThread()
    {
        XMPPThreadProxy proxy(m_client);
        QStringList fired;
        QThread* const testThread = QThread::currentThread();
        auto where = [testThread] { return QThread::currentThread() == testThread ? "@test" : "@other"; };
        proxy.setOnlineCallbacks.append([&](bool online, int error, QString text) {
            fired << QStringLiteral("online %1 %2 %3").arg(online).arg(error).arg(text) + where();
        });
        proxy.notifyMessageCallbacks.append([&](QString id, QString body) { fired << "message " + id + " " + body + where(); });
        proxy.contactsChangedCallbacks.append([&](QStringList ids) { fired << "contacts " + ids.join(',') + where(); });
        proxy.avatarAvailableCallbacks.append(
            [&](QString id, QByteArray avatar) { fired << "avatar " + id + " " + QString::fromLatin1(avatar) + where(); });
        m_thread->start();
        QMetaObject::invokeMethod(m_client, "emitAll", Qt::QueuedConnection);
        // Spins the test thread's event loop, without which results handed over from the other
        // thread would not be delivered.
        QTRY_COMPARE_WITH_TIMEOUT(fired.size(), 4, 30000);
        QCOMPARE(fired, (QStringList{"online 1 0 ok@test", "message bob hi@test", "contacts bob,carol@test",
                                     "avatar bob png@test"}));
    }

    // Results after the proxy is gone are dropped with their connection.
    void resultsAfterTheProxyAreDropped()
    {
        auto proxy = std::make_unique<XMPPThreadProxy>(m_client);
        int fired = 0;
        proxy->setOnlineCallbacks.append([&](bool, int, QString) { ++fired; });
        m_thread->start();
        proxy.reset();
        // Blocks until all four signals have been emitted, so the wait that follows only has to
        // give a stray delivery its chance.
        QMetaObject::invokeMethod(m_client, "emitAll", Qt::BlockingQueuedConnection);
        QTest::qWait(100);
        QCOMPARE(fired, 0);
    }
};

QTEST_GUILESS_MAIN(tst_XMPPThreadProxy)
#include "tst_XMPPThreadProxy.moc"
