#include "MiddleTierFixture.h"

#include "FakeLoggedInUser.h"
#include "LogFileRoutes.h"
#include "Networking/MTServices/MTServices.h"

#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSignalSpy>
#include <QWebChannel>
#include <QWebChannelAbstractTransport>
#include <QtTest>

#include <functional>
#include <memory>

using namespace mtfixture;

namespace {

// One end of an in-process web channel: what it sends arrives at its peer at the next turn of
// the event loop, as a page's messages would.
class LoopTransport : public QWebChannelAbstractTransport {
    Q_OBJECT
public:
    // Links one direction only, so both ends have to be connected to each other.
    void connectTo(LoopTransport* peer) { m_peer = peer; }
    void sendMessage(const QJsonObject& message) override
    {
        // The message is delivered in a later turn, by which time the peer may have been
        // destroyed; the guard then drops it. With this object as the context, the queued call is
        // also dropped if the sender goes first.
        QPointer<LoopTransport> peer(m_peer);
        QMetaObject::invokeMethod(
            this,
            [peer, message]() {
                if (peer)
                    emit peer->messageReceived(message, peer);
            },
            Qt::QueuedConnection);
    }

private:
    QPointer<LoopTransport> m_peer;
};

// The page's side of the channel protocol, as far as the test needs it.
enum MessageType { Signal = 1, Init = 3, InvokeMethod = 6, ConnectToSignal = 7, Response = 10 };

// The channel describes an object with lists of [name, index] pairs under "methods" and "signals".
// An entry ["start", 5] gives 5; the first match is taken, and -1 stands for a missing name.
int indexOf(const QJsonObject& objectInfo, const QString& kind, const QString& name)
{
    for (const QJsonValue& entry : objectInfo.value(kind).toArray()) {
        const QJsonArray pair = entry.toArray();
        if (pair.at(0).toString() == name)
            return pair.at(1).toInt();
    }
    return -1;
}

// The page's end of a web channel that publishes the services as "services".
class PageChannel {
public:
    // Wires both ends before anything is sent. What the page receives is only collected in
    // m_received, and the other methods search that list.
    explicit PageChannel(MTServices* services)
    {
        m_channel.registerObject(QStringLiteral("services"), services);
        m_serverSide.connectTo(&m_pageSide);
        m_pageSide.connectTo(&m_serverSide);
        m_channel.connectTo(&m_serverSide);
        QObject::connect(&m_pageSide, &QWebChannelAbstractTransport::messageReceived,
                         [this](const QJsonObject& message) { m_received.append(message); });
    }

    // Sends the first message of the protocol under id 0 and keeps the description of the services
    // found in the answer. The method numbers are known only after this, so it has to succeed
    // before servicesMethod() is of use.
    bool open()
    {
        m_services = call(QStringLiteral("services"), -1, 0);
        return !m_services.isEmpty();
    }
    int servicesMethod(const QString& name) const { return indexOf(m_services, "methods", name); }
    // Returns at once. The message and its consequences arrive only while the event loop runs,
    // which call() and the QTRY macros see to.
    void send(const QJsonObject& message) { m_pageSide.sendMessage(message); }
    void invoke(const QString& object, int method, int id)
    {
        // The argument list is empty, so only methods that can be called without arguments are
        // within reach.
        send({{"type", InvokeMethod}, {"object", object}, {"method", method}, {"args", QJsonArray()}, {"id", id}});
    }

    // Invokes a method (method -1: the channel's first message) and waits for the answer's data.
    QJsonObject call(const QString& object, int method, int id)
    {
        // The id must be new for the channel, because responseTo() returns the first answer with
        // that id and would find an old one. Id 0 is used up by open().
        if (method < 0)
            send({{"type", Init}, {"id", id}});
        else
            invoke(object, method, id);
        QElapsedTimer timer;
        timer.start();
        // qWait() runs the event loop, without which neither the call nor its answer would be
        // delivered. After waitMs the loop gives up and the result is an empty object.
        while (responseTo(id).isEmpty() && timer.elapsed() < waitMs)
            QTest::qWait(10);
        const QJsonObject data = responseTo(id).value("data").toObject();
        // The first answer maps the names of all published objects to their descriptions, so the
        // wanted one is picked out; for an ordinary call the data is the return value. A method
        // without an object to return also gives an empty result.
        return method < 0 ? data.value(object).toObject() : data;
    }

    QJsonObject responseTo(int id) const
    {
        for (const QJsonObject& message : m_received) {
            if (message.value("type").toInt() == Response && message.value("id").toInt() == id)
                return message;
        }
        return QJsonObject();
    }
    // Finds the first emission of a signal by its number, or gives an empty object if there was
    // none yet. The page has to subscribe to a signal such as finished first; destroyed is
    // reported without that.
    QJsonObject signalMessage(const QString& object, int signal) const
    {
        for (const QJsonObject& message : m_received) {
            if (message.value("type").toInt() == Signal && message.value("object").toString() == object
                && message.value("signal").toInt() == signal)
                return message;
        }
        return QJsonObject();
    }

private:
    QWebChannel m_channel;
    LoopTransport m_serverSide;
    LoopTransport m_pageSide;
    // Nothing is removed from the list, so a message that came in before a test looked for it is
    // still found.
    QList<QJsonObject> m_received;
    QJsonObject m_services;
};

} // namespace

class tst_MTServicesFactories : public QObject {
    Q_OBJECT
private:
    MiddleTierFixture m_fixture;
    std::unique_ptr<LogFileRoutes> m_logFiles;
    StandInEngine m_engine;
    FakeLoggedInUser m_user;
    std::unique_ptr<MTServices> m_services;

    ServiceStandIn& standIn() { return *m_fixture.standIn; }
    QNetworkAccessManager* manager() const { return m_engine.manager(); }

    // Starts the request, waits for the signal and gives back the stand-in's record of it.
    template <typename Signal>
    bool startAndWait(MTServiceRequest* request, Signal signal, QSignalSpy** spyOut = nullptr)
    {
        // The cast goes to the class that declares the signal, because the spy needs that type
        // while the parameter is the base class. It is not checked at run time, so the request has
        // to be of that class. The spy exists before start(), and its records outlive a request
        // that deletes itself.
        auto* spy = new QSignalSpy(static_cast<typename QtPrivate::FunctionPointer<Signal>::Object*>(request), signal);
        request->start();
        const bool ok = spy->wait(waitMs);
        // A caller that passes spyOut becomes the owner of the spy, also when the wait ran out of
        // time.
        if (spyOut)
            *spyOut = spy;
        else
            delete spy;
        return ok;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_fixture.start());
        m_logFiles = std::make_unique<LogFileRoutes>(standIn().httpUrl());
        m_logFiles->install(standIn());
    }

    void cleanupTestCase() { m_fixture.stop(); }

    void init()
    {
        m_fixture.routes.reset();
        standIn().clearScripts();
        QVERIFY(m_engine.create(standIn().httpUrl()));
        m_services = std::make_unique<MTServices>(*manager(), &m_user);
        // Drops what was recorded so far, so that a test may take the first request as its own.
        standIn().clearRequests();
    }

    void cleanup()
    {
        m_services.reset();
        m_engine.reset();
        m_engine.data.reset();
    }

    void factoriesReturnUnstartedRequests_data()
    {
        QTest::addColumn<int>("factory");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path"); // empty: sent elsewhere than the selected middle tier
        QTest::addColumn<bool>("muted");

        QTest::newRow("createDACheckUpdateRequest") << 0 << "CheckUpdateRequest" << QByteArray("GET") << QByteArray()
                                                    << false;
        QTest::newRow("createCountryListRequest") << 1 << "CountryListRequest" << QByteArray("GET")
                                                  << QByteArray("/options/countries") << false;
        QTest::newRow("createPingRequest") << 2 << "PingRequest" << QByteArray("HEAD") << QByteArray("/info") << true;
        QTest::newRow("createRegisterCrashReportRequest") << 3 << "RegisterCrashReport" << QByteArray("POST")
                                                          << QByteArray("/v2/crashReports") << false;
        QTest::newRow("createCompleteRegisterCrashReportRequest") << 4 << "CompleteRegisterCrashReport"
                                                                  << QByteArray("PUT")
                                                                  << QByteArray("/v2/crashReports/u-1") << false;
        QTest::newRow("createRegisterLogFileRequest") << 5 << "RegisterLogFile" << QByteArray("POST")
                                                      << QByteArray("/v2/logFiles") << false;
        QTest::newRow("createCompleteRegisterLogFileRequest") << 6 << "CompleteRegisterLogFile" << QByteArray("PUT")
                                                              << QByteArray("/v2/logFiles/u-1") << false;
    }
    // Calls the factory selected by the row's number and looks at the request twice: before the
    // start, for its class, owner and method, and after it, for what was sent.
    void factoriesReturnUnstartedRequests()
    {
        QFETCH(int, factory);
        QFETCH(QString, className);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(bool, muted);

        MTServiceRequest* request = nullptr;
        switch (factory) {
        case 0: request = m_services->createDACheckUpdateRequest(); break;
        case 1: request = m_services->createCountryListRequest(); break;
        case 2: request = m_services->createPingRequest(); break;
        case 3: request = m_services->createRegisterCrashReportRequest("u-1", "1.0", "text", "alice"); break;
        case 4: request = m_services->createCompleteRegisterCrashReportRequest("u-1"); break;
        case 5:
            request = m_services->createRegisterLogFileRequest("user", "u-1", "1.0", "alice", {{"log", {"a.log"}}});
            break;
        default: request = m_services->createCompleteRegisterLogFileRequest("u-1", "log"); break;
        }
        QVERIFY(request);
        // The meta-object gives the class of the object itself, although it is held through a base
        // pointer.
        QCOMPARE(QString::fromLatin1(request->metaObject()->className()), className);
        // Without a parent the request belongs to the native caller.
        QCOMPARE(request->parent(), nullptr);
        QCOMPARE(request->isMuted(), muted);
        // Indexed by the request's type, so the order must match its values: type 0 has to be POST
        // and type 4 HEAD.
        static const QByteArray methods[] = {"POST", "PUT", "GET", "DELETE", "HEAD"};
        QCOMPARE(methods[request->getRequestType()], method);

        if (path.isEmpty()) {
            delete request;
            return;
        }
        // Nothing went out yet: the one exchange is the caller's start.
        QPointer<MTServiceRequest> alive(request);
        // Waits for the end of the object because destroyed exists in every QObject, whereas
        // finished is declared by the individual request classes. It also shows that a started
        // request deletes itself.
        QSignalSpy destroyed(request, &QObject::destroyed);
        request->start();
        QVERIFY(destroyed.wait(waitMs));
        const QList<RecordedRequest> requests = standIn().requests();
        // A factory that had already sent something would make this 2.
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().method, method);
        QCOMPARE(requests.first().path(), path);
    }

    // An empty user name must leave the key out of the body altogether, not send it as an empty
    // string.
    void registerLogFileBody_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QJsonObject>("expected");
        const QJsonObject base{{"type", "crash"},
                               {"uuid", "u-1"},
                               {"version", "2.0"},
                               {"logTypes", QJsonArray{"log", "perf"}}};
        QJsonObject withUser = base;
        withUser.insert("username", "alice@example.com");
        QTest::newRow("with user name") << "alice@example.com" << withUser;
        QTest::newRow("without user name") << "" << base;
    }
    void registerLogFileBody()
    {
        QFETCH(QString, username);
        QFETCH(QJsonObject, expected);
        // Log types in key order, whatever order they were added in.
        std::map<QString, std::vector<QString>> logs;
        // "perf" is added first, but std::map sorts its keys, so the body lists "log" before
        // "perf". The names of the files are not part of the body.
        logs["perf"] = {"p.log"};
        logs["log"] = {"old.log", "new.log"};
        RegisterLogFile* request = m_services->createRegisterLogFileRequest("crash", "u-1", "2.0", username, logs);
        QSignalSpy* done = nullptr;
        QVERIFY(startAndWait(request, &RegisterLogFile::finished, &done));
        std::unique_ptr<QSignalSpy> owned(done);

        const RecordedRequest sent = standIn().requests().first();
        QCOMPARE(QJsonDocument::fromJson(sent.body).object(), expected);
        QVERIFY(sent.body.contains('\n')); // the indented form
        // The arguments of finished are the answer as a map, the network error and the error text;
        // on success the last two are 0 and empty.
        QCOMPARE(done->first().at(1).toInt(), 0);
        QCOMPARE(done->first().at(2).toString(), QString());
        const QVariantList urls = done->first().at(0).toMap().value("urlList").toList();
        // One upload address comes back for each log type, in the order in which the types were
        // sent.
        QCOMPARE(urls.size(), 2);
        QCOMPARE(urls.at(0).toMap().value("log").toString(), standIn().httpUrl() + "/logUploads/u-1/log");
    }

    // Both requests have to pass an HTTP failure on as a network error: 500 becomes
    // InternalServerError and 404 becomes ContentNotFoundError. For the registration the answer is
    // then an invalid QVariant, so a caller can tell it from an empty map.
    void logFileRequestErrors()
    {
        standIn().script("POST", "/v2/logFiles", ScriptedAnswer(500, "{}"));
        standIn().script("PUT", "/v2/logFiles/u-1", ScriptedAnswer(404, "{}"));
        QSignalSpy* registered = nullptr;
        QVERIFY(startAndWait(m_services->createRegisterLogFileRequest("user", "u-1", "2.0", "", {{"log", {"a"}}}),
                             &RegisterLogFile::finished, &registered));
        std::unique_ptr<QSignalSpy> ownedRegistered(registered);
        QVERIFY(!registered->first().at(0).isValid());
        QCOMPARE(registered->first().at(1).toInt(), int(QNetworkReply::InternalServerError));
        QVERIFY(!registered->first().at(2).toString().isEmpty());

        QSignalSpy* completed = nullptr;
        QVERIFY(startAndWait(m_services->createCompleteRegisterLogFileRequest("u-1", "log"),
                             &CompleteRegisterLogFile::finished, &completed));
        std::unique_ptr<QSignalSpy> ownedCompleted(completed);
        QCOMPARE(completed->first().at(0).toInt(), int(QNetworkReply::ContentNotFoundError));
    }

    void completeLogFileKeepsTheIdOneSegment_data()
    {
        QTest::addColumn<QString>("uuid");
        QTest::addColumn<QByteArray>("path"); // empty: never sent
        QTest::newRow("plain") << "u-1" << QByteArray("/v2/logFiles/u-1");
        QTest::newRow("slash and query") << "a/b?c" << QByteArray("/v2/logFiles/a%2Fb%3Fc");
        QTest::newRow("dot dot") << ".." << QByteArray();
        QTest::newRow("empty") << "" << QByteArray();
    }
    // The id becomes part of the path, so it must not be able to change which resource is
    // addressed. Separators are escaped, but escaping does not help with "..", which would still
    // mean the parent path, nor with an empty id.
    void completeLogFileKeepsTheIdOneSegment()
    {
        QFETCH(QString, uuid);
        QFETCH(QByteArray, path);
        CompleteRegisterLogFile* request = m_services->createCompleteRegisterLogFileRequest(uuid, "log");
        if (path.isEmpty()) {
            // Type -1 means that no HTTP method was set, so the request was not prepared for
            // sending.
            QCOMPARE(request->getRequestType(), -1);
            delete request;
            return;
        }
        QVERIFY(startAndWait(request, &CompleteRegisterLogFile::finished));
        const RecordedRequest sent = standIn().requests().first();
        // Compares the target as it was sent; "a/b?c" has to arrive as "a%2Fb%3Fc", with no query
        // part.
        QCOMPARE(sent.target, path);
        QCOMPARE(QJsonDocument::fromJson(sent.body).object(), (QJsonObject{{"logType", "log"}}));
    }

    void pageCreatesAndStartsARequestOverTheChannel()
    {
        PageChannel page(m_services.get());
        QVERIFY(page.open());
        const QJsonObject wrapped = page.call("services", page.servicesMethod("createCountryListRequest"), 1);
        // The channel publishes a returned QObject under a generated id. The answer carries this
        // marker, the id for later calls, and a description of the object's signals and methods.
        QVERIFY(wrapped.value("__QObject*__").toBool());
        const QString requestId = wrapped.value("id").toString();
        const QJsonObject requestInfo = wrapped.value("data").toObject();
        const int finished = indexOf(requestInfo, "signals", "finished");
        const int destroyed = indexOf(requestInfo, "signals", "destroyed");
        const int start = indexOf(requestInfo, "methods", "start");
        QVERIFY(finished >= 0 && destroyed >= 0 && start >= 0);
        // Creating the request must not send it; the page still has to connect to its signals.
        QVERIFY(standIn().requests().isEmpty());

        // Subscribes before the start. Messages are delivered in the order they were sent, so the
        // result cannot come before the subscription.
        page.send({{"type", ConnectToSignal}, {"object", requestId}, {"signal", finished}});
        page.invoke(requestId, start, 2);
        QTRY_VERIFY_WITH_TIMEOUT(!page.signalMessage(requestId, finished).isEmpty(), waitMs);
        const QJsonArray countries = page.signalMessage(requestId, finished).value("args").toArray().at(0).toArray();
        QCOMPARE(countries, MiddleTierRoutes::defaultCountries());

        // The request deletes itself; the page is told the object is gone.
        QTRY_VERIFY_WITH_TIMEOUT(!page.signalMessage(requestId, destroyed).isEmpty(), waitMs);
        QCOMPARE(standIn().requests().size(), 1);
        QCOMPARE(standIn().requests().first().path(), QByteArray("/options/countries"));
    }

    // A program that quits while the page still waits for an answer: the services delete the
    // page's request, while one the page answered and deleted, or one made natively, is not
    // touched again.
    void unansweredPageRequestsGoWithTheServices()
    {
        // Applies to a single GET, so the first request started is the one held back, and a later
        // one gets the normal answer.
        standIn().script("GET", "/options/countries",
                         ScriptedAnswer(200, "{\"options\": []}").holdUntilReleased("countries").once());
        PageChannel page(m_services.get());
        QVERIFY(page.open());
        const int factory = page.servicesMethod("createCountryListRequest");
        // Creates three requests to cover three states: waiting for an answer, answered and
        // deleted, and not started.
        const QJsonObject waitingInfo = page.call("services", factory, 1);
        const QString waiting = waitingInfo.value("id").toString();
        const QString answered = page.call("services", factory, 2).value("id").toString();
        const QString unstarted = page.call("services", factory, 3).value("id").toString();
        QVERIFY(!waiting.isEmpty() && !answered.isEmpty() && !unstarted.isEmpty());
        // The three requests are of one class, so the numbers read from the first description are
        // valid for the others too.
        const QJsonObject requestInfo = waitingInfo.value("data").toObject();
        const int start = indexOf(requestInfo, "methods", "start");
        const int finished = indexOf(requestInfo, "signals", "finished");
        const int destroyed = indexOf(requestInfo, "signals", "destroyed");
        const int deleteLater = indexOf(requestInfo, "methods", "deleteLater");
        QVERIFY(start >= 0 && finished >= 0 && destroyed >= 0 && deleteLater >= 0);

        page.call(waiting, start, 4);
        QVERIFY(standIn().waitForRequests(1, waitMs));
        page.send({{"type", ConnectToSignal}, {"object", answered}, {"signal", finished}});
        page.call(answered, start, 5);
        QTRY_VERIFY_WITH_TIMEOUT(!page.signalMessage(answered, finished).isEmpty(), waitMs);
        // As the page's start script does once a request has answered (it may be gone already).
        page.invoke(answered, deleteLater, 6);
        QTRY_VERIFY_WITH_TIMEOUT(!page.signalMessage(answered, destroyed).isEmpty(), waitMs);
        // Shows that the request is still there just before the services are deleted.
        QVERIFY(page.signalMessage(waiting, destroyed).isEmpty());

        // Made by a direct call and not through the channel, so deleting the services must leave
        // it alone.
        QPointer<PingRequest> native(m_services->createPingRequest());
        // The page stays connected while the services go away, so it can still be told which of
        // its objects were destroyed.
        m_services.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!page.signalMessage(waiting, destroyed).isEmpty(), waitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!page.signalMessage(unstarted, destroyed).isEmpty(), waitMs);
        // A native caller owns its request.
        QVERIFY(native);
        // It has no parent and was not started, so nothing else would delete it.
        delete native.data();
        standIn().release("countries");
    }
};


// A QCoreApplication is enough here, since the web channel is used without a browser or a window.
QTEST_GUILESS_MAIN(tst_MTServicesFactories)
#include "tst_MTServicesFactories.moc"
