#include "AuthenticatedRequestFixture.h"

#include "Networking/MTServices/AddOrInviteUsersRequest.h"
#include "Networking/MTServices/ChangeUserPassword.h"
#include "Networking/MTServices/ResetUserPassword.h"
#include "Networking/MTServices/UserInfoRequest.h"
#include "Networking/MTServices/UserPlansRequest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QScopeGuard>

using namespace mtfixture;

namespace {

// Data rows carry these values as int, so the enum needs no metatype of its own; create() turns
// the number back into a request.
enum Kind { Info, Plans, Add, Invite, Change, Reset };

// The silence that ends an exchange in the cases that hold an answer back.
const int shortLimitMs = 300;

} // namespace

// Qt Test runs a slot once for each row of the slot with the same name plus "_data". QFETCH finds
// a column by its name and checks its type, so a column and the variable fetched from it have to
// be changed together.
class tst_AccountRequests : public QObject {
    Q_OBJECT
private:
    AuthenticatedRequestFixture m_fixture;

    MTServices* services() const { return m_fixture.services.get(); }
    ServiceStandIn& standIn() const { return *m_fixture.middleTier.standIn; }

    // The caller gets a bare pointer but must not delete it: the request deletes itself once
    // finished, so it has to be started and waited for. A kind without a case of its own becomes a
    // password reset.
    MTAuthenticatedServiceRequest* create(int kind)
    {
        switch (kind) {
        case Info: return new UserInfoRequest(services());
        case Plans: return new UserPlansRequest(services());
        case Add:
            // The second address has a non-ASCII letter, so the expected body also shows that the
            // text goes out as UTF-8.
            return new AddOrInviteUsersRequest(services(), {QStringLiteral("bob@example.com"), QStringLiteral("zoë@example.com")},
                                               AddOrInviteUsersRequest::Add);
        case Invite:
            return new AddOrInviteUsersRequest(services(), {QStringLiteral("carol@example.com")},
                                               AddOrInviteUsersRequest::Invite);
        case Change:
            // The request works on the fixture's own user through this pointer, so an accepted
            // change replaces the secret held there.
            return new ChangeUserPassword(services(), &m_fixture.user, AccountK7TransferRoutes::defaultPassword,
                                          QStringLiteral("n3w-Passwört"));
        default: return new ResetUserPassword(services(), QStringLiteral("alice@example.com"));
        }
    }

private slots:
    void initTestCase() { QVERIFY(m_fixture.start()); }
    void cleanupTestCase() { m_fixture.stop(); }
    // Runs before each data row, not once per function, so the count of recorded requests starts
    // from zero every time.
    void init() { m_fixture.reset(); }

    // What reaches the middle tier: method, target, the fixed headers and no agency, the body.
    void requestAsSent_data()
    {
        QTest::addColumn<int>("kind");
        // Method and target joined by one space, the form in which the test puts the recorded
        // request together.
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("user info") << int(Info) << QByteArray("GET /users/me") << QByteArray();
        QTest::newRow("user plans") << int(Plans) << QByteArray("GET /users/me/plans") << QByteArray();
        QTest::newRow("add to roster") << int(Add) << QByteArray("POST /users/me/roster")
                                       << QByteArray(R"({"items":[{"email":"bob@example.com"},{"email":"zoë@example.com"}]})");
        QTest::newRow("invite") << int(Invite) << QByteArray("POST /invites")
                                << QByteArray(R"({"items":[{"email":"carol@example.com"}]})");
        QTest::newRow("change password") << int(Change) << QByteArray("PUT /user/me")
                                         << QByteArray(R"({"currentPassword":"old-secret","newPassword":"n3w-Passwört"})");
        QTest::newRow("reset password") << int(Reset) << QByteArray("POST /resetpassword/mail")
                                        << QByteArray(R"({"userId":"alice@example.com"})");
    }
    void requestAsSent()
    {
        QFETCH(int, kind);
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, body);
        MTAuthenticatedServiceRequest* request = create(kind);
        // Taken before start(), while the object surely exists; it turns null when the request
        // deletes itself. The result signals of these classes differ, so deletion serves as the
        // common sign that a request is done.
        const QPointer<QObject> guard(request);
        request->start();
        QVERIFY(standIn().waitForRequests(1, waitMs));
        QVERIFY(AuthenticatedRequestFixture::waitDeleted(guard));
        // Also a check that the request went out once: with none or two recorded this is an empty
        // record, and the next comparison fails.
        const RecordedRequest got = m_fixture.onlyRequest();
        QCOMPARE(got.method + ' ' + got.target, line);
        QCOMPARE(got.header("Content-Type"), QByteArray("application/json;charset=UTF-8"));
        QVERIFY(!got.hasHeader("x-k7-agency"));
        if (body.isEmpty())
            QVERIFY(got.body.isEmpty());
        else
            QVERIFY2(sameJson(got.body, body), got.body.constData());
    }

    void profileAndPlans_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("status"); // 0: the route's own answer
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("key"); // a key of the map; empty for an empty map
        QTest::newRow("profile") << int(Info) << 0 << QByteArray() << QStringLiteral("user");
        QTest::newRow("plans") << int(Plans) << 0 << QByteArray() << QStringLiteral("plans");
        // A 200 whose body is not a JSON object is no network error: "<html>" and the array [1,2]
        // both have to give an empty map.
        QTest::newRow("profile not JSON") << int(Info) << 200 << QByteArray("<html>") << QString();
        QTest::newRow("plans array") << int(Plans) << 200 << QByteArray("[1,2]") << QString();
        // The body would parse as a good profile, so this row shows that the status decides and
        // the body of a failed answer is not handed on.
        QTest::newRow("profile 500") << int(Info) << 500 << QByteArray("{\"user\":{}}") << QStringLiteral("network error");
        QTest::newRow("plans 404") << int(Plans) << 404 << QByteArray() << QStringLiteral("network error");
    }
    void profileAndPlans()
    {
        QFETCH(int, kind);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, key);
        // Status 0 leaves the route to answer; otherwise the script must sit on the path that this
        // kind asks for.
        if (status)
            standIn().script("GET", kind == Info ? "/users/me" : "/users/me/plans", ScriptedAnswer(status, body));
        MTAuthenticatedServiceRequest* request = create(kind);
        // create() returns the common base type, so the signal is named by its text and looked up
        // at run time in the object's real class.
        QSignalSpy spy(request, SIGNAL(finished(QVariant)));
        QVERIFY(AuthenticatedRequestFixture::run(request, spy));
        QCOMPARE(spy.size(), 1);
        // The signal's argument is itself a QVariant; value<QVariant>() yields it whether the spy
        // stored it directly or wrapped in another one.
        const QVariant result = spy.first().at(0).value<QVariant>();
        if (key == QLatin1String("network error")) {
            // A failure arrives through the same signal as a success, but as this plain string
            // instead of a map.
            QCOMPARE(result, QVariant(key));
        } else {
            QCOMPARE(int(result.userType()), int(QMetaType::QVariantMap));
            QCOMPARE(result.toMap().isEmpty(), key.isEmpty());
            if (!key.isEmpty())
                QVERIFY(result.toMap().contains(key));
        }
    }

    void addOrInvite_data()
    {
        // 0 is add and 1 is invite. The test casts the number to OpType, so these rows depend on
        // the values of that enum.
        QTest::addColumn<int>("operation");
        QTest::addColumn<QVariantList>("users");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("scripted"); // 0: the route answers; -1: the connection drops
        // The status the signal must report, as opposed to the one scripted: a dropped connection
        // has no HTTP status and is reported as 0.
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("failed");
        const QVariantList two{QStringLiteral("bob@example.com"), QStringLiteral("carol@example.com")};
        QTest::newRow("add") << 0 << two << QByteArray("/users/me/roster") << 0 << 200 << false;
        QTest::newRow("invite") << 1 << two << QByteArray("/invites") << 0 << 200 << false;
        // An empty list is not a bad list: it is posted with an empty "items" array and accepted.
        QTest::newRow("add nobody") << 0 << QVariantList() << QByteArray("/users/me/roster") << 0 << 200 << false;
        QTest::newRow("invite refused") << 1 << two << QByteArray("/invites") << 403 << 403 << true;
        QTest::newRow("add, connection lost") << 0 << two << QByteArray("/users/me/roster") << -1 << 0 << true;
    }
    void addOrInvite()
    {
        QFETCH(int, operation);
        QFETCH(QVariantList, users);
        QFETCH(QByteArray, path);
        QFETCH(int, scripted);
        QFETCH(int, status);
        QFETCH(bool, failed);
        if (scripted > 0)
            standIn().script("POST", path, ScriptedAnswer(scripted, "{\"error\":{\"message\":\"no\"}}"));
        else if (scripted < 0)
            standIn().script("POST", path, ScriptedAnswer().drop());
        auto* request = new AddOrInviteUsersRequest(services(), users, AddOrInviteUsersRequest::OpType(operation));
        // Carries the HTTP status first and the error text second.
        QSignalSpy spy(request, &AddOrInviteUsersRequest::usersRequestResponse);
        QVERIFY(AuthenticatedRequestFixture::run(request, spy));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.first().at(0).toInt(), status);
        if (failed)
            QVERIFY(!spy.first().at(1).toString().isEmpty());
        // Qt resends on a closed connection: every copy is the same.
        const RecordedRequest got = standIn().requests().last();
        QCOMPARE(got.target, path);
        const QJsonArray items = QJsonDocument::fromJson(got.body).object().value("items").toArray();
        QCOMPARE(items.size(), users.size());
        for (int i = 0; i < users.size(); ++i)
            QCOMPARE(items.at(i).toObject().value("email").toString(), users.at(i).toString());
    }

    // A list with anything but e-mail addresses in it (the page once passed {email, name} maps,
    // which went out as {"email": ""}) is refused whole: nothing is posted, and the caller that
    // connects before start() hears why, with no HTTP status.
    void badListIsRefusedAndNeverSent_data()
    {
        QTest::addColumn<int>("operation");
        QTest::addColumn<QVariantList>("users");
        QTest::addColumn<QString>("named"); // a part of the error text
        // Holds a valid address, so it is refused for being a map and not for what is in it.
        const QVariantMap person{{"email", "bob@example.com"}, {"name", "Bob"}};
        // Both operations get the same five lists, ten rows in all; the prefix keeps the row names
        // distinct.
        for (const int operation : {0, 1}) {
            const char* kind = operation == 0 ? "add" : "invite";
            QTest::addRow("%s a map", kind) << operation << QVariantList{person} << QStringLiteral("a map");
            QTest::addRow("%s empty text", kind) << operation << QVariantList{QString()} << QStringLiteral("empty");
            // Two spaces count as empty, with the same wording in the error as for no text at all.
            QTest::addRow("%s blank text", kind) << operation << QVariantList{QStringLiteral("  ")} << QStringLiteral("empty");
            // The quotes are part of what is looked for: the error has to cite the refused text.
            QTest::addRow("%s not an address", kind)
                << operation << QVariantList{QStringLiteral("not-an-address")} << QStringLiteral("\"not-an-address\"");
            // Entries are counted from 1 in the error, so the map at index 1 is "entry 2". The
            // good address before it must not be sent on its own.
            QTest::addRow("%s address beside a map", kind)
                << operation << QVariantList{QStringLiteral("carol@example.com"), person} << QStringLiteral("entry 2");
        }
    }
    void badListIsRefusedAndNeverSent()
    {
        QFETCH(int, operation);
        QFETCH(QVariantList, users);
        QFETCH(QString, named);
        auto* request = new AddOrInviteUsersRequest(services(), users, AddOrInviteUsersRequest::OpType(operation));
        // Attached before run() calls start(), as a refusal may be signalled from within it; run()
        // looks at the spy before it begins to wait.
        QSignalSpy spy(request, &AddOrInviteUsersRequest::usersRequestResponse);
        QVERIFY(AuthenticatedRequestFixture::run(request, spy));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.first().at(0).toInt(), 0);
        const QString error = spy.first().at(1).toString();
        QVERIFY2(error.contains(QStringLiteral("e-mail address")) && error.contains(named), qPrintable(error));
        // A request sent by mistake would need a moment to arrive, so counting at once could pass
        // too early.
        QTest::qWait(200);
        QCOMPARE(standIn().requests().size(), 0);
    }

    // An operation that is neither add nor invite has no path: it is never sent and ends with an
    // error (no HTTP status).
    void unknownOperationIsNeverSent()
    {
        // The rows above use 0 and 1, so 2 is a value that stands for neither operation.
        auto* unknown = new AddOrInviteUsersRequest(services(), {QStringLiteral("bob@example.com")},
                                                    AddOrInviteUsersRequest::OpType(2));
        QSignalSpy unknownSpy(unknown, &AddOrInviteUsersRequest::usersRequestResponse);
        QVERIFY(AuthenticatedRequestFixture::run(unknown, unknownSpy));
        QCOMPARE(unknownSpy.size(), 1);
        QCOMPARE(unknownSpy.first().at(0).toInt(), 0);
        QVERIFY(!unknownSpy.first().at(1).toString().isEmpty());
        // A request sent after it is the only one that arrives.
        auto* next = new UserInfoRequest(services());
        QSignalSpy nextSpy(next, &UserInfoRequest::finished);
        QVERIFY(AuthenticatedRequestFixture::run(next, nextSpy));
        // If the unknown operation had been posted as well, two requests would be recorded and
        // onlyRequest() would return an empty record.
        QCOMPARE(m_fixture.onlyRequest().target, QByteArray("/users/me"));
    }

    // A refusal carries the service's reason. Without an answer, in time or at all (the
    // connection closed once the request went out), the change may have been made: the new
    // password is kept with the one before it, for a sign-in to settle, and the change went out once.
    void changePassword_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QByteArray>("script"); // "", "drop" or "silent"
        QTest::addColumn<int>("status");
        // Whether the new password must end up in the user object: true not only on success but
        // also when the outcome stays unknown.
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("text"); // empty: the reply's own error text
        QTest::newRow("accepted") << AccountK7TransferRoutes::defaultPassword << QByteArray() << 200 << true << QString();
        // A definite refusal leaves the user's secret as it was, unlike the two rows below, where
        // nobody can tell whether the change took effect.
        QTest::newRow("wrong current password") << QStringLiteral("not-it") << QByteArray() << 400 << false
                                                << QStringLiteral("The current password is wrong");
        QTest::newRow("connection lost") << AccountK7TransferRoutes::defaultPassword << QByteArray("drop") << 0 << true
                                         << MTAnswerWatch::noAnswerText();
        QTest::newRow("no answer") << AccountK7TransferRoutes::defaultPassword << QByteArray("silent") << 0 << true
                                   << MTAnswerWatch::noAnswerText();
    }
    void changePassword()
    {
        QFETCH(QString, current);
        QFETCH(QByteArray, script);
        QFETCH(int, status);
        QFETCH(bool, stored);
        QFETCH(QString, text);
        const QString next = QStringLiteral("n3w-Passwört");
        if (script == "drop")
            standIn().script("PUT", "/user/me", ScriptedAnswer().drop());
        // The answer is held back until the named release, so the request ends through the silence
        // limit and not through a status.
        if (script == "silent")
            standIn().script("PUT", "/user/me", ScriptedAnswer(200, "{}").holdUntilReleased("silent"));
        // Has to exist before the request starts, since the limit applies to exchanges begun while
        // it lives. The other rows pass 0, the value its destructor also sets.
        const AnswerLimit limit(script == "silent" ? shortLimitMs : 0);
        // Frees the held answer on each way out of the function, including the early return of a
        // failed check.
        const auto release = qScopeGuard([this] { standIn().release("silent"); });
        LogCapture log;
        auto* request = new ChangeUserPassword(services(), &m_fixture.user, current, next);
        QString passwordAtSignal;
        // Reads the secret at the moment of the signal; looking only after run() could not show
        // that it was stored first.
        connect(request, &ChangeUserPassword::finished, this, [&] { passwordAtSignal = m_fixture.user.secret; });
        // The shell keeps the keyring's copy through this list.
        QStringList announced;
        // Replaces whatever was registered, so the list collects nothing but this case's changes.
        m_fixture.user.passwordChangedCallbacks.clear();
        m_fixture.user.passwordChangedCallbacks.append([&] { announced << m_fixture.user.secret; });
        QSignalSpy spy(request, &ChangeUserPassword::finished);
        QVERIFY(AuthenticatedRequestFixture::run(request, spy));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.first().at(0).toInt(), status);
        QCOMPARE(spy.first().at(1).toString().isEmpty(), false); // the reply's text, also on success
        if (!text.isEmpty())
            QCOMPARE(spy.first().at(1).toString(), text);
        // Stored before the signal, and only when the middle tier took it or may have.
        QCOMPARE(passwordAtSignal, stored ? next : AccountK7TransferRoutes::defaultPassword);
        QCOMPARE(m_fixture.user.secret, passwordAtSignal);
        // Only an unanswered change keeps the older password. "accepted" ends with the new secret
        // and no previous one; "connection lost" ends with the new secret and the old one in this
        // list.
        QCOMPARE(m_fixture.user.previousSecrets, script.isEmpty() ? QStringList() : QStringList{current});
        // One call with the new value already in place, or none after a refusal; a second call
        // would show up as a second entry.
        QCOMPARE(announced, stored ? QStringList{next} : QStringList());
        // The callback refers to a local list, so it must not outlive this function.
        m_fixture.user.passwordChangedCallbacks.clear();
        // Only the unscripted rows are answered by the route itself, so only there can its
        // password be compared with the user's.
        if (script.isEmpty())
            QCOMPARE(m_fixture.routes.password(), stored ? next : AccountK7TransferRoutes::defaultPassword);
        // Counts this method and path alone. A second copy of a password change could be judged
        // against a password the first had already replaced.
        int changes = 0;
        for (const RecordedRequest& sent : standIn().requests())
            changes += sent.method == "PUT" && sent.path() == "/user/me" ? 1 : 0;
        QCOMPARE(changes, 1);
        // Shows that the request did write to the captured log; without it the two absence checks
        // below would also pass on an empty one.
        QVERIFY(!log.matching(QStringLiteral("ChangeUserPassword")).isEmpty());
        QVERIFY(log.matching(next).isEmpty());
        QVERIFY(log.matching(current).isEmpty());
    }

    // Passwords an answer echoes do not reach the log either.
    void passwordInAnswerIsNotLogged()
    {
        // Echoes both passwords in an error body, the part of an answer that might otherwise be
        // copied into the error line.
        standIn().script("PUT", "/user/me",
                         ScriptedAnswer(400, R"({"currentPassword":"old-secret","newPassword":"echoed-Secret"})"));
        LogCapture log;
        auto* request = new ChangeUserPassword(services(), &m_fixture.user, QStringLiteral("old-secret"),
                                               QStringLiteral("echoed-Secret"));
        QSignalSpy spy(request, &ChangeUserPassword::finished);
        QVERIFY(AuthenticatedRequestFixture::run(request, spy));
        QCOMPARE(spy.first().at(0).toInt(), 400);
        // The error line has to exist, with the passwords left out of it; dropping the line
        // altogether would fail here.
        QVERIFY(!log.matching(QStringLiteral("ChangeUserPassword error:")).isEmpty());
        QVERIFY(log.matching(QStringLiteral("echoed-Secret")).isEmpty());
        QVERIFY(log.matching(QStringLiteral("old-secret")).isEmpty());
    }

    // Answered 401, the change is reported only after the new sign-in: with the resent
    // request's answer, or with the failed sign-in's own error.
    void unauthorised_data()
    {
        // The status scripted for the sign-in; 0 holds its answer back until the limit ends it.
        QTest::addColumn<int>("signIn");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("stored");
        QTest::newRow("sign-in succeeds") << 200 << 200 << true;
        QTest::newRow("sign-in fails") << 500 << 500 << false;
        // The change was refused and never sent again: nothing is stored.
        QTest::newRow("sign-in gets no answer") << 0 << 0 << false;
    }
    void unauthorised()
    {
        QFETCH(int, signIn);
        QFETCH(int, status);
        QFETCH(bool, stored);
        const QString next = QStringLiteral("after-401");
        // Only the first change gets the 401; a resent one is answered by the route.
        standIn().script("PUT", "/user/me", ScriptedAnswer(401).once());
        // A held answer still needs a status, so 0 is replaced by 200 here; the limit ends the
        // exchange before it is released.
        ScriptedAnswer signInAnswer(signIn ? signIn : 200, R"({"userId":"alice@example.com"})");
        signInAnswer.header("x-auth-token", "token-1");
        if (!signIn)
            signInAnswer.holdUntilReleased("silent");
        standIn().script("POST", "/login", signInAnswer);
        const AnswerLimit limit(signIn ? 0 : shortLimitMs);
        const auto release = qScopeGuard([this] { standIn().release("silent"); });
        auto* request = new ChangeUserPassword(services(), &m_fixture.user, AccountK7TransferRoutes::defaultPassword, next);
        QSignalSpy spy(request, &ChangeUserPassword::finished);
        QVERIFY(AuthenticatedRequestFixture::run(request, spy));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.first().at(0).toInt(), status);
        // With the sign-in silent, the status is 0 as for a lost change, yet the old secret stays:
        // the change itself had a clear answer, the 401.
        QCOMPARE(m_fixture.user.secret, stored ? next : AccountK7TransferRoutes::defaultPassword);
        // Change, sign-in and resent change make 3; when the sign-in fails, the first two are all.
        QCOMPARE(standIn().requests().size(), stored ? 3 : 2);
    }

    void resetPassword_data()
    {
        QTest::addColumn<QString>("userId");
        QTest::addColumn<int>("status");
        // A key that must be in the map given as the signal's third argument.
        QTest::addColumn<QString>("key");
        QTest::newRow("mailed") << QStringLiteral("alice@example.com") << 200 << QStringLiteral("sent");
        // A missing user id is reported with status 400 and an "error" entry, not with status 0
        // like a refused list of users.
        QTest::newRow("no user id") << QString() << 400 << QStringLiteral("error");
    }
    void resetPassword()
    {
        QFETCH(QString, userId);
        QFETCH(int, status);
        QFETCH(QString, key);
        auto* request = new ResetUserPassword(services(), userId);
        QSignalSpy spy(request, &ResetUserPassword::finished);
        QVERIFY(AuthenticatedRequestFixture::run(request, spy));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.first().at(0).toInt(), status);
        QVERIFY(spy.first().at(2).toMap().contains(key));
        if (status == 200)
            QCOMPARE(spy.first().at(2).toMap().value("userId").toString(), userId);
        else
            QVERIFY(!spy.first().at(1).toString().isEmpty());
    }
};

// Sets up a QCoreApplication, which gives the event loop that replies and timers need without a
// display. The .moc file is included below because the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(tst_AccountRequests)
#include "tst_AccountRequests.moc"
