#include "MiddleTierFixture.h"

#include "FakeLoggedInUser.h"
#include "Networking/MTServices/MTServiceRequest.h"
#include "Networking/MTServices/MTServices.h"
#include "StandInConnection.h"

#include <QElapsedTimer>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <chrono>
#include <memory>
#include <thread>

using namespace mtfixture;

namespace {

const int shortLimitMs = 300;
// Compared word for word with reported errors and searched for in the log, so a new wording in the
// requests has to be repeated here.
const QString noAnswer = QStringLiteral("No answer came in time. Please try again.");

// Passed through the test tables as int. SignIn has no case of its own in start() and outcomeOf();
// it is what their default branches handle.
enum Kind { AddContact, CountryList, K7Destinations, SignIn, Invitation, MailNotice, PasswordChange, UploadCancel };

// A plain request of the test, reporting what its completion saw.
class Probe : public MTServiceRequest {
    Q_OBJECT
public:
    // Construction leaves room for a spy: the tests attach it before they call start() or run().
    Probe(QNetworkAccessManager* manager, const QString& path)
        : MTServiceRequest(manager, "Probe")
    {
        initGET(path);
    }
    Probe(QNetworkAccessManager* manager, const QString& path, const QByteArray& body)
        : MTServiceRequest(manager, "Probe")
    {
        initPUT(path, body);
    }

signals:
    // The spies read the arguments by position: 0 is the error number, 2 the body.
    void finished(int error, QString text, QByteArray body);

protected:
    // Emits directly, with no queued step between. abortIsNoTimeout() counts on this when it looks
    // at the spy right after abort().
    void handleRequestFinished(QNetworkReply* reply, const QByteArray& body) override
    {
        emit finished(reply->error(), reply->errorString(), body);
    }
};

// Sleeps on the stand-in's thread.
void pause(int ms)
{
    // Blocks the calling thread, so it belongs in route handlers only. On the test's own thread it
    // would stop the event loop that the network access runs in.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

// The services are declared after the engine and the user they are built on, so they are destroyed
// before them even if cleanup() did not run.
class tst_MTNoAnswer : public QObject {
    Q_OBJECT
private:
    MiddleTierFixture m_fixture;
    StandInEngine m_engine;
    // Filled once in initTestCase() and not per row: the password change row leaves the secret at
    // "pw-2" for whatever runs after it.
    FakeLoggedInUser m_user;
    std::unique_ptr<MTServices> m_services;

    ServiceStandIn& standIn() const { return *m_fixture.standIn; }
    QNetworkAccessManager* manager() const { return m_engine.manager(); }

    // Starts a request of the kind; the spy is on the signal that carries its result.
    std::unique_ptr<QSignalSpy> start(int kind)
    {
        // Each case creates its spy before the request is started, so that no emission can slip
        // past it. The request pointer is not handed out; the caller works with the spy alone.
        std::unique_ptr<QSignalSpy> spy;
        switch (kind) {
        case AddContact: {
            AddOrInviteUsersRequest* request = m_services->createAddUsersRequest({QStringLiteral("bob@example.com")});
            spy = std::make_unique<QSignalSpy>(request, &AddOrInviteUsersRequest::usersRequestResponse);
            request->start();
            break;
        }
        case CountryList: {
            CountryListRequest* request = m_services->createCountryListRequest();
            spy = std::make_unique<QSignalSpy>(request, &CountryListRequest::finished);
            request->start();
            break;
        }
        case K7Destinations: {
            K7GetDestinationsRequest* request = m_services->createK7GetDestinationsRequest();
            spy = std::make_unique<QSignalSpy>(request, &K7GetDestinationsRequest::finished);
            request->start();
            break;
        }
        case Invitation: {
            AddOrInviteUsersRequest* request = m_services->createInviteUsersRequest({QStringLiteral("dave@example.com")});
            spy = std::make_unique<QSignalSpy>(request, &AddOrInviteUsersRequest::usersRequestResponse);
            request->start();
            break;
        }
        case MailNotice: {
            // Reports nothing: its end is its deletion, what it saw is in the log.
            NewTransferRequest* request = m_services->createNewTransferRequest(
                QStringLiteral("t-1"), QStringLiteral("Alice"), QStringLiteral("Demo"), m_user.userName,
                {QStringLiteral("bob@example.com")}, {{QStringLiteral("a.bin"), 10}});
            // The signal carries only the dying object, so outcomeOf() must not read anything from
            // this spy.
            spy = std::make_unique<QSignalSpy>(request, &QObject::destroyed);
            request->start();
            break;
        }
        case PasswordChange: {
            ChangeUserPassword* request = m_services->createChangeUserPasswordRequest(m_user.secret, QStringLiteral("pw-2"));
            spy = std::make_unique<QSignalSpy>(request, &ChangeUserPassword::finished);
            request->start();
            break;
        }
        case UploadCancel: {
            // Created directly and not through a create method of the services. The id ends up as
            // the last path segment, which the data row spells out as "upload/up-1".
            auto* request = new CancelRegisteredFileUpload(m_services.get(), false, QStringLiteral("up-1"));
            spy = std::make_unique<QSignalSpy>(request, &CancelRegisteredFileUpload::finished);
            request->start();
            break;
        }
        default:
            // SignIn arrives here. No request object is returned for it, so the spy sits on the
            // services themselves.
            spy = std::make_unique<QSignalSpy>(m_services.get(), &MTServices::authFinishedSignal);
            m_services->launchAuth(false);
            break;
        }
        return spy;
    }

    // The result as its receiver reads it.
    static QString outcomeOf(int kind, const QList<QVariant>& result)
    {
        // Reads arguments by position, so each case must fit the signal that start() spies on for
        // the same kind. Error 0 with the no-answer text, for example, becomes "0: No answer came
        // in time. Please try again."
        switch (kind) {
        case AddContact:
        case Invitation:
        case PasswordChange:
        case UploadCancel: return QString::number(result.at(0).toInt()) + QStringLiteral(": ") + result.at(1).toString();
        case MailNotice: return QString();
        case CountryList:
            // The same argument holds a list on success and a text on failure, so its type
            // decides: a list of three gives "3 countries", a text is returned as it is.
            return result.at(0).type() == QVariant::List ? QStringLiteral("%1 countries").arg(result.at(0).toList().size())
                                                          : result.at(0).toString();
        case K7Destinations: {
            // This signal delivers one map; a failure is read from its two error keys.
            const QVariantMap failure = result.at(0).toMap();
            return failure.value(QStringLiteral("error")).toString() + QStringLiteral(": ")
                + failure.value(QStringLiteral("errorString")).toString();
        }
        default:
            // The enum value is turned into its name so that the table can hold plain text. A
            // value outside the enum has no name, gives a null string and fails the comparison.
            return QString::fromLatin1(
                QMetaEnum::fromType<MTServices::Error>().valueToKey(result.at(0).value<MTServices::Error>()));
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_fixture.start());
        // An answer of 8 pieces, 80 ms apart: slower in all than the short limit, each gap shorter.
        standIn().addRoute("GET", "/probe/trickle", [](const httplib::Request&, httplib::Response&) {
            // Writes to the connection itself and leaves the response parameter alone, since the
            // test needs control over when each piece goes out.
            StandInConnection* connection = StandInConnection::current();
            // One pause before the header and one before each of the eight pieces: 9 x 80 = 720 ms
            // in all, against a limit of 300 ms.
            pause(80);
            // The length must match the joined pieces exactly: {"a":[1,2,3,4]} is 15 bytes. With a
            // larger number the client would wait for bytes that do not come.
            connection->answerRaw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n");
            for (const char* piece : {"{\"a", "\":", "[1", ",2", ",3", ",4", "]", "}"}) {
                pause(80);
                if (!connection->answerRaw(piece))
                    return;
            }
        });
        // Takes a body slower in all than the short limit, then answers.
        standIn().addStreamingPutRoute(
            "/probe/upload", [](const httplib::Request&, httplib::Response& response, const ServiceStandIn::PathParts&,
                                const ServiceStandIn::BodyReader& readBody) {
                // 24 MiB at 16 MiB per second take 1.5 seconds, five times the short limit.
                const qint64 slowBytes = 24 << 20;
                const qint64 bytesPerSecond = 16 << 20;
                qint64 received = 0;
                QElapsedTimer reading;
                reading.start();
                const bool complete = readBody(
                    [&](const char*, size_t size) {
                        received += static_cast<qint64>(size);
                        // The rest goes at full speed: what the client handed to its socket
                        // last is not left waiting in the buffers.
                        if (received < slowBytes) {
                            // Time the bytes so far should have taken, less the time they did
                            // take. After 8 MiB the target is 500 ms; if 200 ms have passed, the
                            // handler sleeps 300. A zero or negative result means the client is
                            // already slow enough.
                            const qint64 due = received * 1000 / bytesPerSecond - reading.elapsed();
                            if (due > 0)
                                pause(static_cast<int>(due));
                        }
                        return true;
                    },
                    false);
                if (!complete)
                    return;
                response.status = 200;
                // Returning the count lets the test prove that the whole body arrived, not only
                // that the request ended without error.
                response.set_content("{\"stored\":" + std::to_string(received) + "}", "application/json");
            });
        m_user.userName = QStringLiteral("alice@example.com");
        m_user.secret = QStringLiteral("pw");
        m_user.source = QStringLiteral("src-1");
    }

    void cleanupTestCase()
    {
        m_services.reset();
        m_engine.reset();
        m_fixture.stop();
    }

    void init()
    {
        m_fixture.reset();
        QVERIFY(m_engine.create(m_fixture.baseUrl("https")));
        // Comes after the engine, whose manager it receives by reference.
        m_services = std::make_unique<MTServices>(*manager(), &m_user);
    }

    void cleanup()
    {
        standIn().release("silent");
        m_services.reset();
        m_engine.reset();
    }

    // The service takes the request and never answers: the request ends with the no-answer error
    // through the signal that carries its result, on a new connection as on one already open.
    void silentServiceEndsTheRequest_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("keptAlive");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QString>("outcome");

        // TimeoutError is 4 in Qt, so this reads "4: " and the text.
        const QString timedOut = QString::number(QNetworkReply::TimeoutError) + QStringLiteral(": ") + noAnswer;
        for (const bool keptAlive : {false, true}) {
            const char* const connection = keptAlive ? ", kept-alive connection" : ", new connection";
            // The number stays 0 here, so the text alone tells the receiver that the request
            // failed.
            QTest::addRow("add contact%s", connection) << int(AddContact) << keptAlive << QByteArray("POST")
                                                       << QByteArray("/users/me/roster") << QStringLiteral("0: ") + noAnswer;
            // This request reports one fixed text for the failure; that it was the missing answer
            // shows only in the log.
            QTest::addRow("country list%s", connection) << int(CountryList) << keptAlive << QByteArray("GET")
                                                        << QByteArray("/options/countries")
                                                        << QStringLiteral("network error");
            QTest::addRow("K7 destinations%s", connection) << int(K7Destinations) << keptAlive << QByteArray("GET")
                                                           << QByteArray("/destinations/list") << timedOut;
            QTest::addRow("sign-in%s", connection) << int(SignIn) << keptAlive << QByteArray("POST")
                                                   << QByteArray("/login") << QStringLiteral("Connection");
        }
    }
    void silentServiceEndsTheRequest()
    {
        QFETCH(int, kind);
        QFETCH(bool, keptAlive);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QString, outcome);

        int openConnection = 0;
        // A first, answered request leaves a connection open. Its client port is kept, and finding
        // the same port on the second request shows that the connection was used again.
        if (keptAlive) {
            CountryListRequest* first = m_services->createCountryListRequest();
            QSignalSpy answered(first, &CountryListRequest::finished);
            QVERIFY(MiddleTierFixture::run(first, answered));
            // An error text converts to an empty list, so this also rules out that the first
            // request failed.
            QVERIFY(answered.first().at(0).toList().size() > 0);
            openConnection = m_fixture.onlyRequest().clientPort;
            QVERIFY(openConnection > 0);
            // Otherwise the first request would be counted with the one under test.
            standIn().clearRequests();
        } else {
            // Drops connections the manager may still hold, so that the request has to open its
            // own.
            manager()->clearConnectionCache();
        }

        // Must follow the first request: in the country list row both use the same path, and the
        // first would be held too.
        standIn().script(method, path, ScriptedAnswer(200, "{}").holdUntilReleased("silent"));
        AnswerLimit limit(shortLimitMs);
        LogCapture log;
        QElapsedTimer clock;
        clock.start();
        const std::unique_ptr<QSignalSpy> result = start(kind);
        QVERIFY(result->wait(waitMs));
        // The lower bound, 270 ms, shows that the limit ended the request and not some quick
        // failure. The missing tenth leaves room for coarse timers.
        QVERIFY2(clock.elapsed() >= shortLimitMs * 9 / 10, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(result->size(), 1);
        QCOMPARE(outcomeOf(kind, result->first()), outcome);
        // Country list and sign-in do not carry the text in their result, so the log is what tells
        // this error from other network failures.
        QVERIFY2(!log.matching(noAnswer).isEmpty(), qPrintable(log.all().join('\n')));

        const RecordedRequest sent = m_fixture.onlyRequest();
        QCOMPARE(sent.method + ' ' + sent.path(), method + ' ' + path);
        if (keptAlive)
            QCOMPARE(sent.clientPort, openConnection);
    }

    // The service carries the request out and its answer is lost with the connection. A request
    // that is not safe to repeat reaches the service once, as the engine sent it once, and ends
    // as one without an answer, which the service may have carried out; a read may be asked again.
    void answerLostAfterTheRequestWasCarriedOut_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        // How often the service must see the request, the repeats made by the network layer
        // included.
        QTest::addColumn<int>("received");
        QTest::addColumn<QString>("outcome");

        const QString unanswered = QStringLiteral("0: ") + noAnswer;
        QTest::newRow("invitation") << int(Invitation) << QByteArray("POST") << QByteArray("/invites") << 1 << unanswered;
        QTest::newRow("add contact") << int(AddContact) << QByteArray("POST") << QByteArray("/users/me/roster") << 1
                                     << unanswered;
        QTest::newRow("mail notice") << int(MailNotice) << QByteArray("POST") << QByteArray("/mail/newtransfer") << 1
                                     << QString();
        QTest::newRow("password change") << int(PasswordChange) << QByteArray("PUT") << QByteArray("/user/me") << 1
                                         << unanswered;
        QTest::newRow("delete of an upload") << int(UploadCancel) << QByteArray("DELETE")
                                             << QByteArray("/v2/transfers/s3/files/upload/up-1") << 1
                                             << QString::number(QNetworkReply::TimeoutError) + QStringLiteral(": ") + noAnswer;
        // Two arrivals: the answer to the first is lost, the second gets the full default list, so
        // the caller sees a success.
        QTest::newRow("country list, a read") << int(CountryList) << QByteArray("GET") << QByteArray("/options/countries")
                                              << 2 << QStringLiteral("%1 countries").arg(MiddleTierRoutes::defaultCountries().size());
    }
    void answerLostAfterTheRequestWasCarriedOut()
    {
        QFETCH(int, kind);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(int, received);
        QFETCH(QString, outcome);

        // The country list keeps its default route, because its second attempt needs a real list
        // to answer with.
        if (kind != CountryList)
            standIn().script(method, path, ScriptedAnswer(200, "{}"));
        standIn().answerLate(method, path.toStdString(), -1, 1);
        LogCapture log;
        // No AnswerLimit is set in this test, so the short limit is not what ends these requests.
        const std::unique_ptr<QSignalSpy> result = start(kind);
        QVERIFY(result->wait(waitMs));
        QCOMPARE(result->size(), 1);
        // A copy sent by the network layer would have come before the completion; a while later, none.
        QTest::qWait(500);

        // Counts by method and path instead of asking for the only request, since the read is
        // expected twice.
        int seen = 0;
        for (const RecordedRequest& request : standIn().requests())
            seen += request.method == method && request.path() == path ? 1 : 0;
        QCOMPARE(seen, received);
        QCOMPARE(outcomeOf(kind, result->first()), outcome);
        // The read recovers on its second attempt and so has no error to look for in the log.
        if (received == 1) {
            QVERIFY2(!log.matching(QStringLiteral("error: ") + noAnswer).isEmpty(), qPrintable(log.all().join('\n')));
            // Without an answer the change may have been made: the new password is kept.
            if (kind == PasswordChange)
                QCOMPARE(m_user.secret, QStringLiteral("pw-2"));
        }
    }

    // Each piece of the answer restarts the clock: an answer that keeps coming is not cut.
    void tricklingAnswerIsNotCut()
    {
        AnswerLimit limit(shortLimitMs);
        auto* request = new Probe(manager(), QStringLiteral("/probe/trickle"));
        QSignalSpy done(request, &Probe::finished);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(MiddleTierFixture::run(request, done));
        QCOMPARE(done.first().at(0).toInt(), int(QNetworkReply::NoError));
        QCOMPARE(done.first().at(2).toByteArray(), QByteArray("{\"a\":[1,2,3,4]}"));
        QVERIFY2(clock.elapsed() > shortLimitMs, "the answer came faster than the limit: it proves nothing");
    }

    // A body that goes out slowly is progress too: the upload is not cut while it moves.
    void slowBodyIsNotCut()
    {
        AnswerLimit limit(shortLimitMs);
        // 8 MiB more than the part the route reads slowly, so the tail is taken at full speed.
        const QByteArray body(32 << 20, 'x');
        auto* request = new Probe(manager(), QStringLiteral("/probe/upload"), body);
        QSignalSpy done(request, &Probe::finished);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(MiddleTierFixture::run(request, done));
        QCOMPARE(done.first().at(0).toInt(), int(QNetworkReply::NoError));
        QCOMPARE(done.first().at(2).toByteArray(), "{\"stored\":" + QByteArray::number(body.size()) + '}');
        QVERIFY2(clock.elapsed() > shortLimitMs, "the body went faster than the limit: it proves nothing");
    }

    // A caller's abort is still a cancellation, and the limit does not report the request again.
    void abortIsNoTimeout()
    {
        AnswerLimit limit(shortLimitMs);
        standIn().script("GET", "/probe/silent", ScriptedAnswer(200, "{}").holdUntilReleased("silent"));
        auto* request = new Probe(manager(), QStringLiteral("/probe/silent"));
        // Becomes null when the request is deleted; the raw pointer could not show that.
        const QPointer<QObject> guard(request);
        QSignalSpy done(request, &Probe::finished);
        request->start();
        QVERIFY(standIn().waitForRequests(1, waitMs));
        request->abort();
        // No event loop runs between the abort and this check: the completion must happen inside
        // abort().
        QCOMPARE(done.size(), 1);
        QCOMPARE(done.first().at(0).toInt(), int(QNetworkReply::OperationCanceledError));
        QVERIFY(MiddleTierFixture::waitDeleted(guard));
        // 600 ms, twice the limit: a timer left running would fire within it. The spy keeps its
        // entries after the request is gone, so a second report would show in the count.
        QTest::qWait(shortLimitMs * 2);
        QCOMPARE(done.size(), 1);
    }
};

// Runs on QCoreApplication, without a GUI but with the event loop the requests need. The include
// below it is required because classes with Q_OBJECT are defined in this source file itself.
QTEST_GUILESS_MAIN(tst_MTNoAnswer)
#include "tst_MTNoAnswer.moc"
