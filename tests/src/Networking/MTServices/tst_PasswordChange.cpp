#include "MiddleTierFixture.h"

#include "AccountK7TransferRoutes.h"
#include "FakeLoggedInUser.h"
#include "Networking/MTServices/ChangeUserPassword.h"
#include "Networking/MTServices/MTServices.h"
#include "SignInRoutes.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace mtfixture;

// Which password the signed-in user keeps for the next sign-in after a change, and how that
// sign-in settles a change whose outcome is not known. The stand-in's sign-in takes what its
// password change accepted, as the service does.

namespace {

const QString login = QStringLiteral("alice@example.com");
const QString before = QStringLiteral("b3fore-Secret");
const QString next = QStringLiteral("n3w-Passwört");
const QString later = QStringLiteral("la7er-Secret");
// The silence that ends a change held back, and the delay of an answer that comes too late.
const int shortLimitMs = 300;
const int lateMs = 1500;

// The pair the user held, as the shell was told of it (password, then the previous one).
using Announced = QList<QStringList>;

} // namespace

class tst_PasswordChange : public QObject {
    Q_OBJECT
private:
    MiddleTierFixture m_fixture;
    SignInRoutes m_signIn;
    AccountK7TransferRoutes m_account;
    StandInEngine m_engine;
    FakeLoggedInUser m_user;
    std::unique_ptr<MTServices> m_services;
    Announced m_announced;
    // A released gate stays open: each hold has a gate of its own.
    int m_gates = 0;

    ServiceStandIn& standIn() { return *m_fixture.standIn; }

    MTServices::Error signIn()
    {
        QSignalSpy done(m_services.get(), &MTServices::authFinishedSignal);
        m_services->launchAuth(false);
        if (!done.wait(waitMs) || done.count() != 1)
            return MTServices::Jwt;
        return done.first().at(0).value<MTServices::Error>();
    }

    // Sign-ins that reached the stand-in, answered or not.
    int signInsSent()
    {
        int sent = 0;
        for (const RecordedRequest& request : standIn().requests())
            sent += request.method == "POST" && request.path() == "/login";
        return sent;
    }

    // "answered", "refused", "held back, made" (the service changed it, its answer came too
    // late) or "held back, not made" (the answer held back before the service saw it).
    QPair<int, QString> change(const QString& current, const QString& wanted, const QByteArray& outcome)
    {
        if (outcome == "held back, made")
            standIn().answerLate("PUT", "/user/me", lateMs);
        const QByteArray gate = "held-" + QByteArray::number(++m_gates);
        if (outcome == "held back, not made")
            standIn().script("PUT", "/user/me", ScriptedAnswer(200, "{}").holdUntilReleased(gate).once());
        const bool held = outcome.startsWith("held back");
        const AnswerLimit limit(held ? shortLimitMs : 0);
        const auto release = qScopeGuard([this, gate] { standIn().release(gate); });
        auto* request = new ChangeUserPassword(m_services.get(), &m_user, current, wanted);
        QSignalSpy spy(request, &ChangeUserPassword::finished);
        if (!RequestWaits::run(request, spy) || spy.size() != 1)
            return {-1, QString()};
        return {spy.first().at(0).toInt(), spy.first().at(1).toString()};
    }

    QStringList held() const { return {m_user.secret, m_user.previousSecret}; }

private slots:
    void initTestCase()
    {
        QVERIFY(m_fixture.start());
        m_signIn.install(standIn());
        m_account.install(standIn());
        m_account.followSignIns(&m_signIn);
        QVERIFY(m_engine.create(m_fixture.baseUrl("https")) && m_engine);
        m_user.passwordChangedCallbacks.append([this] { m_announced << held(); });
    }

    void cleanupTestCase()
    {
        m_services.reset();
        m_engine.reset();
        m_signIn.shutdown();
        m_fixture.stop();
    }

    // Signed in with the password the service holds.
    void init()
    {
        m_fixture.reset();
        m_account.reset();
        m_signIn.reset();
        m_signIn.addAccount(login, before, login);
        m_user.loginName = login;
        m_user.userName = login;
        m_user.source = QStringLiteral("src-1");
        m_user.secret = before;
        m_user.previousSecret.clear();
        m_services = std::make_unique<MTServices>(*m_engine.manager(), &m_user);
        QCOMPARE(signIn(), MTServices::NoError);
        m_announced.clear();
    }

    void cleanup() { m_services.reset(); }

    // After the change the user holds what the service accepted; without an answer, the new
    // password with the one before it. The next sign-in tries them in that order, keeps the one
    // that worked and tells the shell.
    void keptAfterAChangeAndTheNextSignIn_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QByteArray>("outcome");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("afterChange");
        QTest::addColumn<QString>("serviceHolds");
        QTest::addColumn<int>("signIns");
        QTest::newRow("answered") << before << QByteArray("answered") << 200 << QStringList{next, QString()} << next
                                  << 1;
        QTest::newRow("refused") << QStringLiteral("not-it") << QByteArray("refused") << 400
                                 << QStringList{before, QString()} << before << 1;
        QTest::newRow("no answer, made") << before << QByteArray("held back, made") << 0 << QStringList{next, before}
                                         << next << 1;
        QTest::newRow("no answer, not made") << before << QByteArray("held back, not made") << 0
                                             << QStringList{next, before} << before << 2;
    }
    void keptAfterAChangeAndTheNextSignIn()
    {
        QFETCH(QString, current);
        QFETCH(QByteArray, outcome);
        QFETCH(int, status);
        QFETCH(QStringList, afterChange);
        QFETCH(QString, serviceHolds);
        QFETCH(int, signIns);
        QCOMPARE(change(current, next, outcome).first, status);
        QCOMPARE(held(), afterChange);
        const bool kept = afterChange == QStringList{before, QString()};
        QCOMPARE(m_announced, kept ? Announced() : Announced{afterChange});
        m_announced.clear();

        const int start = signInsSent();
        QCOMPARE(signIn(), MTServices::NoError);
        QCOMPARE(signInsSent() - start, signIns);
        QCOMPARE(held(), QStringList({serviceHolds, QString()}));
        // Told only when the pair was settled.
        const Announced settled{QStringList{serviceHolds, QString()}};
        QCOMPARE(m_announced, afterChange.at(1).isEmpty() ? Announced() : settled);
    }

    // While the pair is unsettled a sign-in never gives up on the program's guess alone: the
    // previous password is tried once after a refusal, and nothing else.
    void signInWithAnUnsettledPair_data()
    {
        QTest::addColumn<QString>("serviceHolds");
        QTest::addColumn<int>("refusal"); // a status the sign-in answers instead, or 0
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("signIns");
        QTest::addColumn<QStringList>("kept");
        QTest::newRow("the new one holds") << next << 0 << int(MTServices::NoError) << 1
                                           << QStringList{next, QString()};
        QTest::newRow("the previous one holds") << before << 0 << int(MTServices::NoError) << 2
                                                << QStringList{before, QString()};
        QTest::newRow("neither holds") << later << 0 << int(MTServices::Authentication) << 2
                                       << QStringList{next, before};
        QTest::newRow("service unavailable") << before << 503 << int(MTServices::Connection) << 1
                                       << QStringList{next, before};
    }
    void signInWithAnUnsettledPair()
    {
        QFETCH(QString, serviceHolds);
        QFETCH(int, refusal);
        QFETCH(int, error);
        QFETCH(int, signIns);
        QFETCH(QStringList, kept);
        m_signIn.reset();
        m_signIn.addAccount(login, serviceHolds, login);
        if (refusal)
            standIn().script("POST", "/login", ScriptedAnswer(refusal, "{}"));
        m_user.secret = next;
        m_user.previousSecret = before;
        const int start = signInsSent();
        QCOMPARE(int(signIn()), error);
        QCOMPARE(signInsSent() - start, signIns);
        QCOMPARE(held(), kept);
        QCOMPARE(m_announced, kept.at(1).isEmpty() ? Announced{kept} : Announced());
    }

    // A second change while still signed in, made with whichever of the two the service holds,
    // settles the pair on its answer; without one, the pair is the new password and the one given.
    void secondChangeWhileSignedIn_data()
    {
        QTest::addColumn<QByteArray>("firstOutcome");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QByteArray>("secondOutcome");
        QTest::addColumn<QStringList>("kept");
        QTest::newRow("first made, second answered") << QByteArray("held back, made") << next
                                                     << QByteArray("answered") << QStringList{later, QString()};
        QTest::newRow("first not made, second answered") << QByteArray("held back, not made") << before
                                                         << QByteArray("answered") << QStringList{later, QString()};
        QTest::newRow("first not made, second refused") << QByteArray("held back, not made") << next
                                                        << QByteArray("refused") << QStringList{next, before};
        QTest::newRow("first not made, second without answer") << QByteArray("held back, not made") << before
                                                               << QByteArray("held back, not made")
                                                               << QStringList{later, before};
    }
    void secondChangeWhileSignedIn()
    {
        QFETCH(QByteArray, firstOutcome);
        QFETCH(QString, current);
        QFETCH(QByteArray, secondOutcome);
        QFETCH(QStringList, kept);
        QCOMPARE(change(before, next, firstOutcome).first, 0);
        const int status = change(current, later, secondOutcome).first;
        QCOMPARE(status, secondOutcome == "answered" ? 200 : secondOutcome == "refused" ? 400 : 0);
        QCOMPARE(held(), kept);
        // Whatever is kept signs in.
        QCOMPARE(signIn(), MTServices::NoError);
        QCOMPARE(m_user.previousSecret, QString());
    }
};

QTEST_GUILESS_MAIN(tst_PasswordChange)
#include "tst_PasswordChange.moc"
