#pragma once

// Doubles of the session's parts that other subsystems build: the messaging client (living in
// the thread "XMPP") with its GUI-thread proxy, the transfers container and the reconciler.

#include "TransferContainerInterface.h"
#include "XMPPInterface.h"
#include "XmppWorkerDouble.h"

#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QVariantMap>

#include <atomic>

// The messaging client. Answers a log-in as the test set it: online, an error, or nothing.
class FakeXmpp : public XmppWorkerDouble {
    Q_OBJECT
public:
    // The numbers are the error codes sent with setOnline, and authenticate goes by their sign:
    // zero is online, above zero is a refusal with that code, below zero sends nothing.
    enum Answer { Silent = -1, Online = 0, Rejected = 1, OtherPlace = 2, Other = 3 };
    // Atomic because authenticate reads it in the client's thread while the test may set it from
    // its own.
    std::atomic<int> answer{Online};
    // When set, stopXMPP does not let the thread end until released.
    std::atomic<bool> stuck{false};
    std::atomic<bool> released{false};

    // Returns a copy taken under the lock, so a test can look at the log while the client's thread
    // appends to it.
    QStringList calls() const
    {
        QMutexLocker locker(&m_mutex);
        return m_calls;
    }

public slots:
    void onThreadStarted() override
    {
        // The thread's name becomes part of the entry, so a test can tell where the slot ran.
        record(QStringLiteral("onThreadStarted ") + QThread::currentThread()->objectName());
    }
    void authenticate(const QString& jid, const QString& password, const QString& sourceId) override
    {
        // The three-argument arg() fills all places in one pass, so a "%1" inside the password is
        // not taken for a placeholder.
        record(QStringLiteral("authenticate %1 %2 %3").arg(jid, password, sourceId));
        // Read once, so both branches judge the same value even if the test changes it meanwhile.
        const int a = answer;
        if (a == Online)
            emit setOnline(true, 0, QString());
        else if (a > 0)
            emit setOnline(false, a, QStringLiteral("refused"));
    }
    void logOut() override
    {
        record(QStringLiteral("logOut"));
        emit setOnline(false, Other, QString());
    }
    void stopXMPP() override
    {
        record(QStringLiteral("stopXMPP"));
        emit setOnline(false, Other, QString());
        // The offline signal is already out at this point. The loop blocks the thread's event
        // loop, so later queued calls wait too until released is set or stuck is cleared, noticed
        // within about 20 ms.
        while (stuck && !released)
            QThread::msleep(20);
        // Quits whichever thread runs the slot, so it must arrive through the queued proxy; called
        // directly, it would quit the caller's thread.
        QThread::currentThread()->quit();
    }
    void geoLocationChanged(double latitude, double longitude) override
    {
        record(QStringLiteral("geoLocationChanged %1 %2").arg(latitude).arg(longitude));
    }
    // Takes the same parameters as the signal FakeTransfers::requestDownload, so the two can be
    // connected.
    void requestDownload(QString recipient, QVariantMap info)
    {
        record(QStringLiteral("requestDownload ") + recipient + QLatin1Char(' ') + info.value("id").toString());
    }

private:
    void record(const QString& call)
    {
        QMutexLocker locker(&m_mutex);
        m_calls.append(call);
    }
    mutable QMutex m_mutex;
    QStringList m_calls;
};

// The proxy: each operation is queued into the client's thread.
class FakeXmppProxy : public QObject, public XMPPInterface {
    Q_OBJECT
    Q_INTERFACES(XMPPInterface)
public:
    // The client is not owned and has to outlive the proxy's calls. It is addressed by slot name
    // only, so renaming a slot breaks the call at run time, not at compile time.
    explicit FakeXmppProxy(QObject* xmpp) : m_xmpp(xmpp) {}
    void logOut() override { QMetaObject::invokeMethod(m_xmpp, "logOut", Qt::QueuedConnection); }
    void authenticate(QString username, QString password, QString sourceId) override
    {
        // Q_ARG values are copied into the queued event, so the parameters may go away before the
        // slot runs.
        QMetaObject::invokeMethod(m_xmpp, "authenticate", Qt::QueuedConnection, Q_ARG(QString, username),
                                  Q_ARG(QString, password), Q_ARG(QString, sourceId));
    }
    void stopXMPP() override { QMetaObject::invokeMethod(m_xmpp, "stopXMPP", Qt::QueuedConnection); }
    // The page's routes are not the session's business.
    void getContacts(int, QueryItems, QStringList, QVariantMap) override {}
    void postContact(int, QueryItems, QStringList, QVariantMap) override {}
    void getUsers(int, QueryItems, QStringList, QVariantMap) override {}
    void getUser(int, QueryItems, QStringList, QVariantMap) override {}
    void deleteContact(int, QueryItems, QStringList, QVariantMap) override {}
    void getMessages(int, QueryItems, QStringList, QVariantMap) override {}
    void postMessages(int, QueryItems, QStringList, QVariantMap) override {}
    void userNames(QString jid, QString& nickName, QString&, QString&) override { nickName = jid; }

private:
    QObject* m_xmpp;
};

// The container: records the session's calls in a shared list. While busy, stopping all
// transfers ends only when the test calls finishStopping().
class FakeTransfers : public QObject, public TransferContainerInterface {
    Q_OBJECT
    Q_INTERFACES(TransferContainerInterface)
public:
    // The list is held by reference and must outlive this object.
    FakeTransfers(QStringList& events, QObject* parent) : QObject(parent), m_events(events) {}

    bool largeHistory = false;
    bool busy = false;
    QVariantList downloadRequests;

    void downloadRequestAvailable(QVariantMap request) override { downloadRequests.append(request); }
    void clear() override
    {
        m_events << QStringLiteral("clear");
        // Fires from the event loop, after clear() has returned, so the caller needs a running
        // loop to see the end. With this as context, nothing fires once the object is destroyed.
        QTimer::singleShot(0, this, [this] { clearFinishedCallbacks.fire(); });
    }
    void loadTransfers(bool trimHistory) override
    {
        m_events << QStringLiteral("loadTransfers ") + (trimHistory ? "true" : "false");
    }
    bool openHistory() override
    {
        m_events << QStringLiteral("openHistory");
        // The callbacks run inside the call, before the caller has the return value.
        if (largeHistory)
            largeHistoryCallbacks.fire();
        return largeHistory;
    }
    bool hasActiveTransfers() override { return busy; }
    void stopAllTransfers() override
    {
        m_events << QStringLiteral("stopAllTransfers");
        // When idle, the callbacks fire before this method returns; when busy, they wait for
        // finishStopping().
        if (!busy)
            allTransfersStoppedCallbacks.fire();
    }
    void startQueuedTransfers() override { m_events << QStringLiteral("startQueuedTransfers"); }
    QVariantMap getDownloadsResponse() override { return QVariantMap(); }
    QVariantMap getUploadsResponse() override { return QVariantMap(); }
    // The page's routes are not the session's business.
    void getDownloads(int, QueryItems, QStringList, QVariantMap) override {}
    void putDownload(int, QueryItems, QStringList, QVariantMap) override {}
    void deleteDownload(int, QueryItems, QStringList, QVariantMap) override {}
    void getUploads(int, QueryItems, QStringList, QVariantMap) override {}
    void putUpload(int, QueryItems, QStringList, QVariantMap) override {}
    QVariantMap postUploads(int, QueryItems, QStringList, QVariantMap) override { return QVariantMap(); }
    void deleteUpload(int, QueryItems, QStringList, QVariantMap) override {}

    void finishStopping()
    {
        // Cleared first, so a callback that asks hasActiveTransfers() already gets false.
        busy = false;
        allTransfersStoppedCallbacks.fire();
    }

signals:
    void requestDownload(QString recipient, QVariantMap info);

private:
    QStringList& m_events;
};
