#include "AccountK7TransferRoutes.h"
#include "BrowserStand.h"
#include "PageExpressions.h"
#include "ProgramUser.h"
#include "TestProcess.h"
#include "ViewSteps.h"

#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <QJsonArray>
#include <QJsonObject>
#include <QScopeGuard>
#include <QtTest>

namespace {
const QString ann = QStringLiteral("ann@example.com");
const QString annPassword = QStringLiteral("ann-settings-password");

QString rowStatus(const QString& check)
{
    return QStringLiteral("(function () { var r = document.querySelector('.hv-network-row[data-check=\"%1\"]'); "
                          "return r ? r.querySelector('.hv-check-status').textContent.trim() : null; })()").arg(check);
}

// The element's text with its white space run together.
QString shownText(const QString& selector)
{
    return QStringLiteral("(function () { var e = document.querySelector('%1'); "
                          "return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null; })()").arg(selector);
}

const QString countrySelect = QStringLiteral("document.querySelector('.hv-account-form select[name=country]')");
// The name of the country the account tab shows as chosen; empty when none.
const QString shownCountry = QStringLiteral(
    "(function (s) { return s && s.selectedIndex > 0 ? s.options[s.selectedIndex].textContent.trim() : ''; })(%1)")
                                 .arg(countrySelect);

// The page's text of an amount of whole gibibytes and more.
QString gigabytes(double bytes)
{
    return QString::number(bytes / 1073741824.0, 'f', 1) + QStringLiteral("GB");
}

// The page's text of a date: "1st December", with the year "1st December 2026".
QString dayText(double msSinceEpoch, bool withYear)
{
    const QDate date = QDateTime::fromMSecsSinceEpoch(qint64(msSinceEpoch)).date();
    const int day = date.day();
    const char* suffix = (day % 100 >= 11 && day % 100 <= 13) ? "th"
                         : day % 10 == 1                    ? "st"
                         : day % 10 == 2                    ? "nd"
                         : day % 10 == 3                    ? "rd"
                                                            : "th";
    QString text = QString::number(day) + QLatin1String(suffix) + QLatin1Char(' ') + QLocale::c().monthName(date.month());
    if (withYear)
        text += QLatin1Char(' ') + QString::number(date.year());
    return text;
}

// The engine's limit on an answer of the middle tier, set short through this variable of the
// program's environment.
const QString noAnswerLimitVariable = QStringLiteral("HV_MT_ANSWER_LIMIT_MS");
const int noAnswerLimitMs = 4000;
// The gate on which the stand-in holds every request for the country list: the service is silent.
const QByteArray silentCountries = "countries-silent";

const QStringList signedOutRows = {QStringLiteral("LOCAL_NETWORK_CONNECTION"), QStringLiteral("DNS"),
                                   QStringLiteral("AUTHENTICATION_CONNECTION"), QStringLiteral("HALVOREN_NETWORK"),
                                   QStringLiteral("PROTOCOL_CONNECTION")};
} // namespace

// One user's preferences, account and connection check in the real program: the connection check
// from the sign-in screen (with the messaging server up and down), preferences that a restart reads
// back, the stand-in's plan on the subscriptions tab, the country of the account, the password
// change against the stand-in, the speed test of a signed-in user, and the account's country list
// while the middle tier gives no answer.
class tst_BrowserSettings : public QObject {
    Q_OBJECT
private:
    BrowserStand m_stand;
    AccountK7TransferRoutes m_account;
    std::unique_ptr<ProgramUser> m_user;
    QTemporaryDir m_folders;

    void runNetworkCheck()
    {
        DevToolsClient& page = m_user->page();
        QVERIFY(page.click(QStringLiteral(".hv-run-network")));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-run-network').textContent.trim() === 'Test in progress'")));
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelector('.hv-run-network').textContent.trim() === 'Check my network'"),
                              120000),
                 qPrintable(QString::fromUtf8(m_user->output().right(3000))));
    }

    // By hand, or by the program itself when it signs in automatically.
    void signIn(bool byHand = true)
    {
        if (byHand) {
            QVERIFY2(m_user->waitForState(QStringLiteral("login"), 60000), qPrintable(m_user->errorString()));
            QVERIFY2(m_user->signInByHand(), qPrintable(m_user->errorString()));
        }
        QVERIFY2(m_user->waitForState(QStringLiteral("main.sendfile.views"), 60000), qPrintable(m_user->errorString()));
        QVERIFY2(m_user->page().waitFor(QStringLiteral("document.querySelector('.hv-status-circle.status-online')"), 60000),
                 qPrintable(QString::fromUtf8(m_user->output().right(2000))));
    }

    void openPreferences()
    {
        QVERIFY(m_user->page().click(QStringLiteral(".hv-menu-settings a")));
        QVERIFY2(m_user->waitForState(QStringLiteral("main.settings.tabs.system")), qPrintable(m_user->errorString()));
        QVERIFY(m_user->page().waitFor(QStringLiteral("document.querySelector('.hv-download-location') && "
                                                      "document.querySelector('.hv-download-location').value !== ''")));
    }

    // The program started again with the settings it had, signed in (by itself when the user
    // chose so), on the preferences; from then on the page's failed requests are recorded.
    void startAgain()
    {
        ProgramUser::Options kept;
        kept.keepSettings = true;
        QVERIFY2(m_user->start(kept), qPrintable(m_user->errorString()));
        signIn(!m_user->waitForState(QStringLiteral("main.sendfile.views"), 30000));
        openPreferences();
        QVERIFY(recordFailedRequests(*m_user));
    }

    void openAccountTab()
    {
        DevToolsClient& page = m_user->page();
        QVERIFY(page.click(QStringLiteral(".hv-settings-tab-account a")));
        QVERIFY2(m_user->waitForState(QStringLiteral("main.settings.tabs.account")), qPrintable(m_user->errorString()));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-change-password')"), 30000));
    }

    // The country list as the account tab offers it, blank entry left out.
    QString offeredCountries()
    {
        return m_user->page().evaluate(QStringLiteral(
            "Array.prototype.slice.call(%1.options, 1).map(function (o) { return o.textContent.trim(); }).join('|')")
                                           .arg(countrySelect)).toString();
    }

    // The stored user's country and city, as the engine answers them.
    QString storedCountryAndCity()
    {
        return m_user->page().evaluate(inPage(QStringLiteral(
            "new Promise(function (done) { i.get('$http').get('loggedInUser').then(function (r) {"
            " done(r.data.loggedInUser.userCountry + ' ' + r.data.loggedInUser.userCity); },"
            " function (r) { done('failed ' + r.status); }); })"))).toString();
    }

    // Keys pressed on the user's keyboard: they go to the window that has the focus.
    void keyboard(const QStringList& arguments)
    {
        QProcess process;
        process.setProcessEnvironment(m_user->display().environment(QProcessEnvironment::systemEnvironment()));
        process.start(QStringLiteral("xdotool"), arguments);
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitCode(), 0);
    }
    void pressKey(const QString& key) { keyboard({QStringLiteral("key"), key}); }
    // Typed once, a key at a time at a person's pace.
    void typeOnKeyboard(const QString& text) { keyboard({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("150"), text}); }

    // The names as the engine holds the stored user.
    QString storedNames()
    {
        return m_user->page().evaluate(inPage(QStringLiteral(
            "new Promise(function (done) { i.get('$http').get('loggedInUser').then(function (r) {"
            " done(r.data.loggedInUser.firstName + ' ' + r.data.loggedInUser.lastName); },"
            " function (r) { done('failed ' + r.status); }); })"))).toString();
    }

    // The city typed into its field and the field left with Tab, as a person does: the profile is
    // saved with the city, the stored country unchanged.
    void editCity(const QString& city, const QString& country)
    {
        DevToolsClient& page = m_user->page();
        const QString version = inPage(QStringLiteral("JSON.stringify(i.get('LoggedInUserService').getUserSync()._)"));
        const QString versionBefore = page.evaluate(version).toString();
        QVERIFY2(page.fill(QStringLiteral(".hv-account-form input[name=city]"), city), qPrintable(page.errorString()));
        pressKey(QStringLiteral("Tab"));
        QVERIFY2(page.waitFor(version + QStringLiteral(" !== '%1'").arg(versionBefore), 30000),
                 qPrintable(QString::fromUtf8(m_user->output().right(2000))));
        QCOMPARE(storedCountryAndCity(), country + QLatin1Char(' ') + city);
    }

    // Answers the program's (Qt, non-native) file dialog as a user would: the path, then Enter.
    void answerFileDialog(const QString& path)
    {
        if (!TestProcess::exists(QStringLiteral("xdotool")))
            QSKIP("xdotool is not installed");
        QTest::qWait(2000);
        const QProcessEnvironment display = m_user->display().environment(QProcessEnvironment::systemEnvironment());
        for (const QStringList& arguments : {QStringList{QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), path},
                                             QStringList{QStringLiteral("key"), QStringLiteral("Return")}}) {
            QProcess process;
            process.setProcessEnvironment(display);
            process.start(QStringLiteral("xdotool"), arguments);
            QVERIFY(process.waitForFinished(20000));
        }
    }

private slots:
    void initTestCase()
    {
        const QString missing = BrowserStand::missing();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));
        QVERIFY2(m_stand.start(), qPrintable(m_stand.errorString()));
        m_account.install(m_stand.service().standIn);
        m_account.setPassword(annPassword);
        // A password change is made to ann's account, whose sign-in then takes the new password.
        m_account.followSignIns(&m_stand.signIns());
        QVERIFY2(m_stand.addUser(ann, annPassword), qPrintable(m_stand.errorString()));
        m_user = std::make_unique<ProgramUser>(m_stand, ann, annPassword);
        QVERIFY2(m_user->start(), qPrintable(m_user->errorString()));
        QVERIFY2(m_user->waitForState(QStringLiteral("login"), 60000), qPrintable(m_user->errorString()));
    }

    void cleanupTestCase()
    {
        if (m_user && m_user->isRunning())
            m_user->quit();
        m_user.reset();
        m_stand.stop();
    }

    void connectionCheckFromTheSignInScreen()
    {
        DevToolsClient& page = m_user->page();
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-login-links li:nth-child(1) a') && "
                                            "document.querySelector('.hv-login-links li:nth-child(1) a').offsetParent !== null"),
                             60000));
        QVERIFY(page.click(QStringLiteral(".hv-login-links li:nth-child(1) a")));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-diagnostics-panel .hv-run-network')")));
        // Signed out: no upload, download or speed rows.
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelectorAll('.hv-network-row').length")).toInt(), 5);
        QCOMPARE(page.evaluate(QStringLiteral("!!document.querySelector('.hv-speed')")).toBool(), false);
        runNetworkCheck();
        for (const QString& check : signedOutRows)
            QVERIFY2(QStringList({QStringLiteral("Passed"), QStringLiteral("Failed")})
                         .contains(page.evaluate(rowStatus(check)).toString()),
                     qPrintable(check));
        // The messaging server and the stand-in answer on loopback.
        QCOMPARE(page.evaluate(rowStatus(QStringLiteral("AUTHENTICATION_CONNECTION"))).toString(), QStringLiteral("Passed"));
        QCOMPARE(page.evaluate(rowStatus(QStringLiteral("HALVOREN_NETWORK"))).toString(), QStringLiteral("Passed"));
        QVERIFY(!m_user->screenshot(QStringLiteral("connection-check")).isEmpty());

        m_stand.prosody().stop();
        runNetworkCheck();
        QCOMPARE(page.evaluate(rowStatus(QStringLiteral("AUTHENTICATION_CONNECTION"))).toString(), QStringLiteral("Failed"));
        QVERIFY(page.evaluate(QStringLiteral("document.querySelector('.hv-network-row[data-check=\"AUTHENTICATION_CONNECTION\"] "
                                             ".hv-check-failure').textContent")).toString()
                    .contains(QStringLiteral("TCP port 5222")));
        QCOMPARE(page.evaluate(rowStatus(QStringLiteral("HALVOREN_NETWORK"))).toString(), QStringLiteral("Passed"));
        QVERIFY(!m_user->screenshot(QStringLiteral("connection-check-no-messaging")).isEmpty());
        QVERIFY2(m_stand.prosody().start(), qPrintable(m_stand.prosody().errorString()));
        QVERIFY(page.click(QStringLiteral(".hv-diagnostics-back")));
        QVERIFY(page.waitFor(QStringLiteral("!document.querySelector('.hv-diagnostics-panel')")));
    }

    void preferencesSurviveARestart()
    {
        signIn();
        openPreferences();
        DevToolsClient& page = m_user->page();
        const bool acceptedBefore = page.evaluate(QStringLiteral("document.querySelector('.hv-auto-accept').classList.contains('active')")).toBool();
        QVERIFY(page.click(QStringLiteral(".hv-auto-accept")));
        const QString folder = QDir(m_user->home()).filePath(QStringLiteral("Incoming"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY2(page.clickOpeningWindow(QStringLiteral(".hv-browse")), qPrintable(page.errorString()));
        answerFileDialog(folder);
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelector('.hv-download-location').value === '%1'").arg(folder), 30000),
                 qPrintable(page.evaluate(QStringLiteral("document.querySelector('.hv-download-location').value")).toString()));
        QVERIFY(!m_user->screenshot(QStringLiteral("preferences")).isEmpty());
        QTest::qWait(1000);

        QVERIFY2(m_user->quit(), qPrintable(m_user->errorString()));
        ProgramUser::Options kept;
        kept.keepSettings = true;
        QVERIFY2(m_user->start(kept), qPrintable(m_user->errorString()));
        signIn();
        openPreferences();
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('.hv-download-location').value")).toString(), folder);
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('.hv-auto-accept').classList.contains('active')")).toBool(),
                 !acceptedBefore);
        QVERIFY(!m_user->screenshot(QStringLiteral("preferences-after-restart")).isEmpty());
    }

    // A ticked option shows its tick; an unticked one an empty box.
    void preferencesTickShows()
    {
        openPreferences();
        DevToolsClient& page = m_user->page();
        const QString box = QStringLiteral(".hv-auto-accept");
        const QString isTicked = QStringLiteral("document.querySelector('.hv-auto-accept').classList.contains('active')");
        const bool tickedBefore = page.evaluate(isTicked).toBool();
        for (const bool ticked : {true, false}) {
            if (page.evaluate(isTicked).toBool() != ticked)
                QVERIFY(page.click(box));
            QVERIFY(page.waitFor(ticked ? isTicked : QStringLiteral("!") + isTicked));
            const QImage picture = m_user->elementPicture(box, ticked ? QStringLiteral("option-ticked")
                                                                      : QStringLiteral("option-unticked"));
            QVERIFY(!picture.isNull());
            if (ticked)
                QVERIFY2(ProgramUser::markedPixels(picture) >= 6, "the ticked option shows no tick");
            else
                QCOMPARE(ProgramUser::markedPixels(picture), 0);
        }
        if (tickedBefore)
            QVERIFY(page.click(box));
        QVERIFY(page.waitFor(tickedBefore ? isTicked : QStringLiteral("!") + isTicked));
    }

    // The stand-in's plan as the subscriptions tab shows it: its size, its period and its use.
    void subscriptionsTabShowsThePlan()
    {
        DevToolsClient& page = m_user->page();
        QVERIFY(page.click(QStringLiteral(".hv-settings-tab-subscriptions a")));
        QVERIFY2(m_user->waitForState(QStringLiteral("main.settings.tabs.subscriptions")), qPrintable(m_user->errorString()));
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelector('.hv-plan') || "
                                             "document.querySelector('.hv-plan-error').offsetParent !== null"), 30000),
                 qPrintable(QString::fromUtf8(m_user->output().right(2000))));
        QVERIFY(!m_user->screenshot(QStringLiteral("subscriptions")).isEmpty());
        QCOMPARE(page.evaluate(shownText(QStringLiteral(".hv-plan-error"))).toString(), QString());
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelectorAll('.hv-plan').length")).toInt(), 1);

        const QJsonObject plan = AccountK7TransferRoutes::defaultPlan();
        const double total = plan.value("currentBytes").toObject().value("total").toDouble();
        const double used = total - plan.value("currentBytes").toObject().value("available").toDouble();
        QVERIFY2(total > used && used > 0, "the stand-in's plan has no use to show");
        QVERIFY(plan.value("subscriptionPackage").toString() != QLatin1String("free"));
        QCOMPARE(page.evaluate(shownText(QStringLiteral(".hv-plan-title"))).toString(), gigabytes(total) + QStringLiteral(" Monthly"));
        QCOMPARE(page.evaluate(shownText(QStringLiteral(".hv-plan-usage"))).toString(),
                 QStringLiteral("Usage from %1 to %2")
                     .arg(dayText(plan.value("subscriptionLastRenewedAt").toDouble(), false),
                          dayText(plan.value("subscriptionRenewsAt").toDouble(), true)));
        QCOMPARE(page.evaluate(shownText(QStringLiteral(".hv-plan-used"))).toString(),
                 QStringLiteral("%1 of %2 used").arg(gigabytes(used), gigabytes(total)));
        QCOMPARE(page.evaluate(shownText(QStringLiteral(".hv-plan-bar .progress-bar"))).toString(),
                 QString::number(qRound(used / total * 100)) + QLatin1Char('%'));
    }

    // The account tab of a user whose profile has no names yet: after loading no spinner turns
    // and no field is marked; the names typed as a person types them are kept and saved; a field
    // is marked once edited, and a save's spinner stops.
    void accountTabIsQuietUntilEdited()
    {
        if (!TestProcess::exists(QStringLiteral("xdotool")))
            QSKIP("xdotool is not installed");
        DevToolsClient& page = m_user->page();
        QVERIFY(page.click(QStringLiteral(".hv-settings-tab-account a")));
        QVERIFY2(m_user->waitForState(QStringLiteral("main.settings.tabs.account")), qPrintable(m_user->errorString()));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-change-password')"), 30000));
        QTest::qWait(1500);
        const QString spinning = QStringLiteral(
            "Array.prototype.some.call(document.querySelectorAll('.hv-settings-account .spinner'), "
            "function (e) { return e.offsetParent !== null; })");
        // Marked: the group's error state, or a field drawn in anything but white.
        const QString marked = QStringLiteral(
            "document.querySelectorAll('.hv-settings-account .has-error').length + "
            "Array.prototype.filter.call(document.querySelectorAll('.hv-account-form input'), function (e) { "
            "return getComputedStyle(e).backgroundColor !== 'rgb(255, 255, 255)'; }).length");
        QVERIFY(!m_user->screenshot(QStringLiteral("account")).isEmpty());
        QCOMPARE(page.evaluate(spinning).toBool(), false);
        QCOMPARE(page.evaluate(marked).toInt(), 0);

        // First Name typed, then Last Name clicked as a person does: leaving First Name saves it
        // (the user's version moves on). Once that save is done, "Demo" typed once on the
        // keyboard goes into Last Name, which kept the focus; leaving it with Tab saves both.
        const QString version = QStringLiteral("JSON.stringify(angular.element(document.body).injector()"
                                               ".get('LoggedInUserService').getUserSync()._)");
        const QString firstName = QStringLiteral(".hv-account-form input[name=firstName]");
        const QString lastName = QStringLiteral(".hv-account-form input[name=lastName]");
        QVERIFY2(page.fill(firstName, QStringLiteral("Ann")), qPrintable(page.errorString()));
        const QString versionBefore = page.evaluate(version).toString();
        QVERIFY(page.click(lastName));
        QVERIFY2(page.waitFor(version + QStringLiteral(" !== '%1'").arg(versionBefore), 30000),
                 qPrintable(QString::fromUtf8(m_user->output().right(2000))));
        QVERIFY(!m_user->screenshot(QStringLiteral("account-first-name-saved")).isEmpty());
        const QString firstSaved = page.evaluate(version).toString();
        typeOnKeyboard(QStringLiteral("Demo"));
        const QString typed = QStringLiteral("document.querySelector('%1').value").arg(lastName);
        page.waitFor(typed + QStringLiteral(" === 'Demo'"), 5000);
        QVERIFY(!m_user->screenshot(QStringLiteral("account-last-name-typed")).isEmpty());
        QCOMPARE(page.evaluate(typed).toString(), QStringLiteral("Demo"));
        QCOMPARE(page.evaluate(QStringLiteral("document.activeElement.name || document.activeElement.tagName")).toString(),
                 QStringLiteral("lastName"));
        pressKey(QStringLiteral("Tab"));
        QVERIFY2(page.waitFor(version + QStringLiteral(" !== '%1'").arg(firstSaved), 30000),
                 qPrintable(QString::fromUtf8(m_user->output().right(2000))));
        QCOMPARE(storedNames(), QStringLiteral("Ann Demo"));
        QVERIFY(page.waitFor(QStringLiteral("!") + spinning, 30000));
        QCOMPARE(page.evaluate(marked).toInt(), 0);
        QVERIFY(!m_user->screenshot(QStringLiteral("account-saved")).isEmpty());

        // First Name emptied by the user: that field, and only that one, is marked.
        page.evaluate(QStringLiteral("(function () { var e = document.querySelector('.hv-account-form input[name=firstName]'); "
                                     "e.value = ''; e.dispatchEvent(new Event('input')); })()"));
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelectorAll('.hv-settings-account .has-error').length === 1")),
                 qPrintable(page.evaluate(marked).toString()));
        QVERIFY(page.evaluate(QStringLiteral("!!document.querySelector('.has-error input[name=firstName]')")).toBool());
        QVERIFY(!m_user->screenshot(QStringLiteral("account-first-name-emptied")).isEmpty());
    }

    // The country list offers the middle tier's countries by name; the one chosen is saved as its
    // code, also while First Name is left empty, and shown again when the tab is opened anew.
    void accountTabKeepsTheChosenCountry()
    {
        DevToolsClient& page = m_user->page();
        QVERIFY(page.evaluate(QStringLiteral("!!document.querySelector('.has-error input[name=firstName]')")).toBool());

        QStringList names;
        for (const QJsonValue& country : MiddleTierRoutes::defaultCountries())
            names.append(country.toObject().value("description").toString());
        QVERIFY(names.contains(QStringLiteral("France")));
        QVERIFY(page.waitFor(countrySelect + QStringLiteral(".options.length > 1")));
        // The list drawn open for its picture.
        page.evaluate(QStringLiteral("(function (s) { s.size = s.options.length; s.style.height = 'auto'; })(%1)").arg(countrySelect));
        QVERIFY(!m_user->screenshot(QStringLiteral("account-country-list")).isEmpty());
        page.evaluate(QStringLiteral("(function (s) { s.removeAttribute('size'); s.style.height = ''; })(%1)").arg(countrySelect));
        const QString offered = QStringLiteral(
            "Array.prototype.slice.call(%1.options, 1).map(function (o) { return o.textContent.trim(); }).join('|')")
                                    .arg(countrySelect);
        QCOMPARE(page.evaluate(offered).toString(), names.join('|'));

        const QString version = inPage(QStringLiteral("JSON.stringify(i.get('LoggedInUserService').getUserSync()._)"));
        const QString versionBefore = page.evaluate(version).toString();
        QVERIFY(page.evaluate(QStringLiteral(
                    "(function (s) { for (var i = 0; i < s.options.length; ++i) if (s.options[i].textContent.trim() === 'France') {"
                    " s.selectedIndex = i; s.dispatchEvent(new Event('change')); return true; } return false; })(%1)")
                                  .arg(countrySelect)).toBool());
        QVERIFY2(page.waitFor(version + QStringLiteral(" !== '%1'").arg(versionBefore), 30000),
                 qPrintable(QString::fromUtf8(m_user->output().right(2000))));
        const QString stored = inPage(QStringLiteral(
            "new Promise(function (done) { i.get('$http').get('loggedInUser').then(function (r) {"
            " done(r.data.loggedInUser.userCountry); }, function (r) { done('failed ' + r.status); }); })"));
        QCOMPARE(page.evaluate(stored).toString(), QStringLiteral("FR"));
        QVERIFY(!m_user->screenshot(QStringLiteral("account-country-chosen")).isEmpty());
        // First Name kept as stored, and on the form as the user left it, still marked.
        QCOMPARE(page.evaluate(inPage(QStringLiteral(
                     "new Promise(function (done) { i.get('$http').get('loggedInUser').then(function (r) {"
                     " done(r.data.loggedInUser.firstName); }, function (r) { done('failed ' + r.status); }); })"))).toString(),
                 QStringLiteral("Ann"));
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('.hv-account-form input[name=firstName]').value")).toString(),
                 QString());
        QVERIFY(page.evaluate(QStringLiteral("!!document.querySelector('.has-error input[name=firstName]')")).toBool());
        QVERIFY2(page.fill(QStringLiteral(".hv-account-form input[name=firstName]"), QStringLiteral("Ann")), qPrintable(page.errorString()));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelectorAll('.hv-settings-account .has-error').length === 0")));

        QVERIFY(page.click(QStringLiteral(".hv-settings-tab-system a")));
        QVERIFY2(m_user->waitForState(QStringLiteral("main.settings.tabs.system")), qPrintable(m_user->errorString()));
        QVERIFY(page.click(QStringLiteral(".hv-settings-tab-account a")));
        QVERIFY2(m_user->waitForState(QStringLiteral("main.settings.tabs.account")), qPrintable(m_user->errorString()));
        QVERIFY2(page.waitFor(shownCountry + QStringLiteral(" === 'France'")), qPrintable(page.evaluate(shownCountry).toString()));
        QVERIFY(!m_user->screenshot(QStringLiteral("account-reopened")).isEmpty());
    }

    void passwordChangeChecksTheCurrentPassword()
    {
        // Back as a user who chose automatic sign-in (the password in the keyring).
        QVERIFY2(m_user->quit(), qPrintable(m_user->errorString()));
        ProgramUser::Options automatic;
        automatic.signInAutomatically = true;
        QVERIFY2(m_user->start(automatic), qPrintable(m_user->errorString()));
        signIn(false);
        openPreferences();
        DevToolsClient& page = m_user->page();
        QVERIFY(page.click(QStringLiteral(".hv-settings-tab-account a")));
        QVERIFY2(m_user->waitForState(QStringLiteral("main.settings.tabs.account")), qPrintable(m_user->errorString()));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-change-password')"), 30000));
        // The country chosen before the restart came back with the profile, and so did the names.
        QVERIFY2(page.waitFor(shownCountry + QStringLiteral(" === 'France'")), qPrintable(page.evaluate(shownCountry).toString()));
        const QString shownNames = QStringLiteral("document.querySelector('.hv-account-form input[name=firstName]').value + ' ' + "
                                                  "document.querySelector('.hv-account-form input[name=lastName]').value");
        page.waitFor(shownNames + QStringLiteral(" === 'Ann Demo'"));
        QCOMPARE(page.evaluate(shownNames).toString(), QStringLiteral("Ann Demo"));
        QCOMPARE(storedNames(), QStringLiteral("Ann Demo"));
        QVERIFY(!m_user->screenshot(QStringLiteral("account-after-restart")).isEmpty());
        QVERIFY(page.click(QStringLiteral(".hv-change-password")));
        const int requestsBefore = m_stand.service().standIn.requests().size();
        QVERIFY(page.fill(QStringLiteral(".hv-current-password"), QStringLiteral("not-my-password")));
        QVERIFY(page.fill(QStringLiteral(".hv-new-password"), QStringLiteral("next-secret-1")));
        QVERIFY(page.fill(QStringLiteral(".hv-confirm-password"), QStringLiteral("next-secret-1")));
        QVERIFY(page.click(QStringLiteral(".hv-save-password")));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-password-incorrect').offsetParent !== null")));
        QVERIFY(!m_user->screenshot(QStringLiteral("password-incorrect")).isEmpty());
        bool sent = false;
        const QList<RecordedRequest> requests = m_stand.service().standIn.requests();
        for (int i = requestsBefore; i < requests.size(); ++i)
            sent = sent || requests.at(i).target.startsWith("/user/me");
        QVERIFY2(!sent, "a wrong current password reached the middle tier");
        QCOMPARE(m_account.password(), annPassword);

        QVERIFY(page.fill(QStringLiteral(".hv-current-password"), annPassword));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-password-incorrect').offsetParent === null")));
        QVERIFY(page.click(QStringLiteral(".hv-save-password")));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-password-form').offsetParent === null"), 30000));
        QCOMPARE(m_account.password(), QStringLiteral("next-secret-1"));
        // The page never held the password: neither the user's map nor the page's text has it.
        QVERIFY(!page.evaluate(QStringLiteral("JSON.stringify(angular.element(document.body).injector().get('LoggedInUserService').getUserSync())"))
                     .toString().contains(annPassword));
        QVERIFY(!m_user->screenshot(QStringLiteral("password-changed")).isEmpty());
    }

    // The keyring holds the new password, so the next automatic sign-in succeeds at once.
    void theNextAutomaticSignInUsesTheNewPassword()
    {
        QCOMPARE(m_user->storedPassword(), QStringLiteral("next-secret-1"));
        QVERIFY2(m_user->quit(), qPrintable(m_user->errorString()));
        ProgramUser::Options kept;
        kept.keepSettings = true;
        QVERIFY2(m_user->start(kept), qPrintable(m_user->errorString()));
        QVERIFY2(m_user->waitForOutput("signInSuccessful signed in as " + ann.toUtf8()),
                 qPrintable(QString::fromUtf8(m_user->output().right(3000))));
        QVERIFY(!m_user->output().contains("sign-in failed"));
        QVERIFY2(m_user->waitForState(QStringLiteral("main.sendfile.views"), 60000), qPrintable(m_user->errorString()));
        QVERIFY(!m_user->screenshot(QStringLiteral("signed-in-again")).isEmpty());
    }

    void speedTestShowsLiveFiguresAndEnds()
    {
        openPreferences();
        DevToolsClient& page = m_user->page();
        QVERIFY(page.click(QStringLiteral(".hv-check-connection")));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-diagnostics-panel .hv-start-speed')")));
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelectorAll('.hv-network-row').length")).toInt(), 7);
        QVERIFY(page.click(QStringLiteral(".hv-start-speed")));
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelector('.hv-upload-now b').textContent.trim() !== '-/-' && "
                                             "document.querySelector('.hv-upload-now b').textContent.trim() !== ''"), 60000),
                 qPrintable(QString::fromUtf8(m_user->output().right(3000))));
        QVERIFY(!m_user->screenshot(QStringLiteral("speed-test-running")).isEmpty());
        QVERIFY(page.click(QStringLiteral(".hv-stop-speed")));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-start-speed').textContent.trim() === 'Start speed test'"), 30000));
        QVERIFY(!m_user->screenshot(QStringLiteral("speed-test-stopped")).isEmpty());
    }

    // The middle tier gives no answer for the country list. Loaded before, the account tab keeps
    // the list; never loaded, it says that the list could not be loaded. Either way it shows the
    // stored country, and a city edited and left with Tab is saved with that country; nothing is
    // logged at error level and no request of the page fails meanwhile.
    void countryListWithTheServiceSilent()
    {
        if (!TestProcess::exists(QStringLiteral("xdotool")))
            QSKIP("xdotool is not installed");
        ServiceStandIn& standIn = m_stand.service().standIn;
        const auto answerAgain = qScopeGuard([&] {
            standIn.release(silentCountries);
            standIn.clearScripts();
        });
        QVERIFY2(m_user->quit(), qPrintable(m_user->errorString()));
        m_user->setEnvironment(noAnswerLimitVariable, QString::number(noAnswerLimitMs));
        m_user->page().collectConsole();
        startAgain();
        DevToolsClient& page = m_user->page();
        openAccountTab();
        QStringList names;
        for (const QJsonValue& country : MiddleTierRoutes::defaultCountries())
            names.append(country.toObject().value("description").toString());
        QVERIFY2(page.waitFor(countrySelect + QStringLiteral(".options.length === %1").arg(names.size() + 1)), qPrintable(offeredCountries()));
        // The stored country is France (the form saves nothing while a name is missing).
        for (const auto& name : {qMakePair(QStringLiteral("firstName"), QStringLiteral("Ann")),
                                 qMakePair(QStringLiteral("lastName"), QStringLiteral("Demo"))}) {
            const QString field = QStringLiteral(".hv-account-form input[name=%1]").arg(name.first);
            if (page.evaluate(QStringLiteral("document.querySelector('%1').value").arg(field)).toString().isEmpty())
                QVERIFY2(page.fill(field, name.second), qPrintable(page.errorString()));
        }
        if (page.evaluate(shownCountry).toString() != QLatin1String("France")) {
            QVERIFY(page.evaluate(QStringLiteral(
                        "(function (s) { for (var i = 0; i < s.options.length; ++i) if (s.options[i].textContent.trim() === 'France') {"
                        " s.selectedIndex = i; s.dispatchEvent(new Event('change')); return true; } return false; })(%1)")
                                      .arg(countrySelect)).toBool());
            QVERIFY2(page.waitFor(inPage(QStringLiteral("i.get('LoggedInUserService').getUserSync().userCountry === 'FR'")), 30000),
                     qPrintable(storedCountryAndCity()));
        }

        editCity(QStringLiteral("Paris"), QStringLiteral("FR"));
        QVERIFY(!m_user->screenshot(QStringLiteral("account-city-saved")).isEmpty());
        QVERIFY2(pageFaults(*m_user).isEmpty(), qPrintable(pageFaults(*m_user).join(QLatin1Char('\n'))));

        // Loaded before: the tab opened anew asks again and hears nothing.
        standIn.script("GET", "/options/countries", ScriptedAnswer(200).holdUntilReleased(silentCountries));
        const int asked = standIn.requests().size();
        QVERIFY(page.click(QStringLiteral(".hv-settings-tab-system a")));
        QVERIFY2(m_user->waitForState(QStringLiteral("main.settings.tabs.system")), qPrintable(m_user->errorString()));
        openAccountTab();
        QVERIFY(standIn.waitForRequests(asked + 1, 10000));
        QTest::qWait(noAnswerLimitMs + 3000);
        QVERIFY(!m_user->screenshot(QStringLiteral("account-countries-no-answer")).isEmpty());
        QCOMPARE(offeredCountries(), names.join('|'));
        QCOMPARE(page.evaluate(shownCountry).toString(), QStringLiteral("France"));
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('.hv-countries-failed').offsetParent === null")).toBool(), true);
        editCity(QStringLiteral("Lyon"), QStringLiteral("FR"));
        QVERIFY(!m_user->screenshot(QStringLiteral("account-city-saved-no-answer")).isEmpty());
        QVERIFY2(pageFaults(*m_user).isEmpty(), qPrintable(pageFaults(*m_user).join(QLatin1Char('\n'))));

        // Never loaded: the service is silent from the program's start on.
        QVERIFY2(m_user->quit(), qPrintable(m_user->errorString()));
        startAgain();
        openAccountTab();
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelector('.hv-countries-failed').offsetParent !== null"),
                              2 * noAnswerLimitMs + 10000),
                 qPrintable(QStringLiteral("nothing said; offered: ") + offeredCountries()));
        QVERIFY(!m_user->screenshot(QStringLiteral("account-countries-never-loaded")).isEmpty());
        QCOMPARE(page.evaluate(shownText(QStringLiteral(".hv-countries-failed"))).toString(),
                 QStringLiteral("The list of countries could not be loaded."));
        QCOMPARE(page.evaluate(shownCountry).toString(), QStringLiteral("FR"));
        editCity(QStringLiteral("Nice"), QStringLiteral("FR"));
        QVERIFY(!m_user->screenshot(QStringLiteral("account-city-saved-never-loaded")).isEmpty());
        QVERIFY2(pageFaults(*m_user).isEmpty(), qPrintable(pageFaults(*m_user).join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(tst_BrowserSettings)
#include "tst_BrowserSettings.moc"
