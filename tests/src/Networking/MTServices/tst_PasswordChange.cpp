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
const QString last = QStringLiteral("l4st-Secret");
// The silence that ends a change held back, and the delay of an answer that comes too late.
const int shortLimitMs = 300;
const int lateMs = 1500;

// What the user held, as the shell was told of it: the password, then the earlier ones that may
// still be the service's, newest first.
using Announced = QList<QStringList>;

// One password change of a sequence and how it ends (see tst_PasswordChange::change).
struct Step {
    QString current;
    QString wanted;
    QByteArray outcome;
};
using Steps = QVector<Step>;

} // namespace

Q_DECLARE_METATYPE(Steps)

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

    // "answered" or "refused" (as the service decides by the current password), "refused
    // anyway" (a refusal whatever the current password), "lost after" (the service carried it
    // out, making or refusing it, and its answer came too late) or "lost before" (held back
    // before the service saw it).
    QPair<int, QString> change(const QString& current, const QString& wanted, const QByteArray& outcome)
    {
        if (outcome == "lost after")
            standIn().answerLate("PUT", "/user/me", lateMs);
        if (outcome == "refused anyway")
            standIn().script("PUT", "/user/me", ScriptedAnswer(400, "{}").once());
        const QByteArray gate = "held-" + QByteArray::number(++m_gates);
        if (outcome == "lost before")
            standIn().script("PUT", "/user/me", ScriptedAnswer(200, "{}").holdUntilReleased(gate).once());
        const bool held = outcome.startsWith("lost");
        const AnswerLimit limit(held ? shortLimitMs : 0);
        const auto release = qScopeGuard([this, gate] { standIn().release(gate); });
        auto* request = new ChangeUserPassword(m_services.get(), &m_user, current, wanted);
        QSignalSpy spy(request, &ChangeUserPassword::finished);
        if (!RequestWaits::run(request, spy) || spy.size() != 1)
            return {-1, QString()};
        return {spy.first().at(0).toInt(), spy.first().at(1).toString()};
    }

    QStringList held() const { return QStringList{m_user.secret} + m_user.previousSecrets; }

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
        m_user.previousSecrets.clear();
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
        QTest::newRow("answered") << before << QByteArray("answered") << 200 << QStringList{next} << next
                                  << 1;
        QTest::newRow("refused") << QStringLiteral("not-it") << QByteArray("refused") << 400
                                 << QStringList{before} << before << 1;
        QTest::newRow("no answer, made") << before << QByteArray("lost after") << 0 << QStringList{next, before}
                                         << next << 1;
        QTest::newRow("no answer, not made") << before << QByteArray("lost before") << 0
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
        const bool kept = afterChange == QStringList{before};
        QCOMPARE(m_announced, kept ? Announced() : Announced{afterChange});
        m_announced.clear();

        const int start = signInsSent();
        QCOMPARE(signIn(), MTServices::NoError);
        QCOMPARE(signInsSent() - start, signIns);
        QCOMPARE(held(), QStringList{serviceHolds});
        // Told only when the pair was settled.
        const Announced settled{QStringList{serviceHolds}};
        QCOMPARE(m_announced, afterChange.size() == 1 ? Announced() : settled);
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
                                           << QStringList{next};
        QTest::newRow("the previous one holds") << before << 0 << int(MTServices::NoError) << 2
                                                << QStringList{before};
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
        m_user.previousSecrets = QStringList{before};
        const int start = signInsSent();
        QCOMPARE(int(signIn()), error);
        QCOMPARE(signInsSent() - start, signIns);
        QCOMPARE(held(), kept);
        QCOMPARE(m_announced, kept.size() == 1 ? Announced{kept} : Announced());
    }

    // A second change while still signed in, made with whichever password the service holds,
    // settles what is kept on its answer; without one, its new password joins the ones kept.
    void secondChangeWhileSignedIn_data()
    {
        QTest::addColumn<QByteArray>("firstOutcome");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QByteArray>("secondOutcome");
        QTest::addColumn<QStringList>("kept");
        QTest::newRow("first made, second answered") << QByteArray("lost after") << next
                                                     << QByteArray("answered") << QStringList{later};
        QTest::newRow("first not made, second answered") << QByteArray("lost before") << before
                                                         << QByteArray("answered") << QStringList{later};
        QTest::newRow("first not made, second refused") << QByteArray("lost before") << next
                                                        << QByteArray("refused") << QStringList{next, before};
        QTest::newRow("first not made, second without answer") << QByteArray("lost before") << before
                                                               << QByteArray("lost before")
                                                               << QStringList{later, next, before};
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
        QCOMPARE(m_user.previousSecrets, QStringList());
    }

    // Changes in a row, each with a current password that the page accepts (one of those kept),
    // before any of them is settled. Every password that may be the service's is kept, newest
    // first, and the shell was told of all of them; the next sign-in tries them in that order,
    // once each, and keeps the one that signs in.
    void changesInARowKeepThePasswordThatWorks_data()
    {
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<QStringList>("kept");
        QTest::addColumn<QString>("serviceHolds");
        const QByteArray answered("answered");
        const QByteArray refused("refused");
        const QByteArray refusedAnyway("refused anyway");
        const QByteArray lostAfter("lost after");
        const QByteArray lostBefore("lost before");

        QTest::newRow("made and lost, then refused and lost")
            << Steps{{before, next, lostAfter}, {before, later, lostAfter}} << QStringList{later, next, before} << next;
        QTest::newRow("not made, then not made from the new one")
            << Steps{{before, next, lostBefore}, {next, later, lostBefore}} << QStringList{later, next, before}
            << before;
        QTest::newRow("not made, then made and lost")
            << Steps{{before, next, lostBefore}, {before, later, lostAfter}} << QStringList{later, next, before}
            << later;
        QTest::newRow("made and lost, then answered")
            << Steps{{before, next, lostAfter}, {next, later, answered}} << QStringList{later} << later;
        QTest::newRow("made and lost, then refused")
            << Steps{{before, next, lostAfter}, {before, later, refused}} << QStringList{next, before} << next;
        QTest::newRow("not made, then refused whatever the current one")
            << Steps{{before, next, lostBefore}, {before, later, refusedAnyway}} << QStringList{next, before}
            << before;
        QTest::newRow("answered, then not made")
            << Steps{{before, next, answered}, {next, later, lostBefore}} << QStringList{later, next} << next;
        QTest::newRow("refused, then made and lost")
            << Steps{{QStringLiteral("not-it"), next, refused}, {before, later, lostAfter}}
            << QStringList{later, before} << later;
        QTest::newRow("three: made, refused, not made, all lost")
            << Steps{{before, next, lostAfter}, {before, later, lostAfter}, {next, last, lostBefore}}
            << QStringList{last, later, next, before} << next;
        QTest::newRow("three not made")
            << Steps{{before, next, lostBefore}, {next, later, lostBefore}, {later, last, lostBefore}}
            << QStringList{last, later, next, before} << before;
        QTest::newRow("three: made, made, both lost, then refused")
            << Steps{{before, next, lostAfter}, {next, later, lostAfter}, {before, last, refused}}
            << QStringList{later, next, before} << later;
        QTest::newRow("three: not made, answered, made and lost")
            << Steps{{before, next, lostBefore}, {before, later, answered}, {later, last, lostAfter}}
            << QStringList{last, later} << last;
        QTest::newRow("three: lost twice, a change back to the first")
            << Steps{{before, next, lostBefore}, {next, later, lostAfter}, {later, before, lostBefore}}
            << QStringList{before, later, next} << before;
    }
    void changesInARowKeepThePasswordThatWorks()
    {
        QFETCH(Steps, steps);
        QFETCH(QStringList, kept);
        QFETCH(QString, serviceHolds);
        for (const Step& step : steps)
            QVERIFY(change(step.current, step.wanted, step.outcome).first >= 0);
        QCOMPARE(held(), kept);
        // The keyring holds what the shell was told last.
        QCOMPARE(m_announced.isEmpty() ? QStringList{before} : m_announced.last(), kept);
        m_announced.clear();

        const int start = signInsSent();
        QCOMPARE(signIn(), MTServices::NoError);
        QCOMPARE(signInsSent() - start, kept.indexOf(serviceHolds) + 1);
        QCOMPARE(held(), QStringList{serviceHolds});
        QCOMPARE(m_announced, kept.size() == 1 ? Announced() : Announced{QStringList{serviceHolds}});
    }
};

QTEST_GUILESS_MAIN(tst_PasswordChange)
#include "tst_PasswordChange.moc"
