/*
 * Drives the real program's sign-in screen through its page and checks both what is drawn and what
 * the page's services hold. One stand and one program user are shared by the whole class: the
 * stand has to be up and know the account before the program starts, and it is stopped last. Each
 * test first brings the program to a known state, then clicks or fills fields, waits for the page
 * to follow, and only then reads text, pixels or service state. Clicks take effect in the page
 * some time later, so nearly every step is followed by a wait on a condition rather than by an
 * immediate check.
 */
#include "BrowserStand.h"
#include "ProgramUser.h"
#include "TestProcess.h"
#include "PageExpressions.h"

#include <QtTest>

namespace {
// The same address and password are registered with the stand and handed to the program user, so
// both sides agree on them. The sign-out test looks for "ann@" in the page, so a new address here
// needs that check changed too.
const QString ann = QStringLiteral("ann@example.com");
const QString annPassword = QStringLiteral("ann-browser-password");

// Chooses an option of a select by its value. The protocol's key events never reach QtWebEngine's
// pages and a select's list is a native popup, so the choice is made as a form filler makes it.
void chooseOption(DevToolsClient& page, const QString& selector, const QString& value)
{
    // An option matches when its value contains the wanted text, or when its value is a key into
    // the scope's types whose id equals it. The loop does not stop at a match, so the last one
    // wins; with no match the selection stays as it was. Setting selectedIndex from script fires
    // no event, so the change event is sent by hand for Angular to update its model. Both
    // arguments go inside single-quoted JavaScript strings and must hold no single quote.
    page.evaluate(QStringLiteral("(function () { var s = document.querySelector('%1'); s.focus();"
                                 " for (var i = 0; i < s.options.length; ++i) if (s.options[i].value.indexOf('%2') >= 0 ||"
                                 " angular.element(s).scope().types[s.options[i].value] && "
                                 " angular.element(s).scope().types[s.options[i].value].id === '%2') s.selectedIndex = i;"
                                 " s.dispatchEvent(new Event('change')); })()").arg(selector, value));
}
} // namespace

// The sign-in screen of the real program, driven as a user drives it: the sign-in view, a refused
// and an accepted sign-in, sign-out from the tray, the proxy panel and SSO activation.
class tst_BrowserSignIn : public QObject {
    Q_OBJECT
private:
    BrowserStand m_stand;
    // Null until the stand is up and the account added, and still null in cleanupTestCase() when
    // initTestCase() skipped or failed early.
    std::unique_ptr<ProgramUser> m_user;

    // Reaches the sign-in view from any state: a program already there is kept running, one in
    // another view is quit and started again, a stopped one is started. A test that needs a fresh
    // process must therefore quit the program itself first.
    void startSignedOut()
    {
        if (m_user->isRunning() && m_user->state() != QLatin1String("login"))
            QVERIFY2(m_user->quit(), qPrintable(m_user->errorString()));
        if (!m_user->isRunning())
            QVERIFY2(m_user->start(), qPrintable(m_user->errorString()));
        QVERIFY2(m_user->waitForState(QStringLiteral("login")), qPrintable(m_user->errorString()));
        // The login state can be current before its form is laid out. offsetParent is null while
        // an element or an ancestor has display: none, so this waits for the form to be really
        // shown.
        QVERIFY2(m_user->page().waitFor(QStringLiteral("document.querySelector('.hv-login-forms').offsetParent !== null"),
                                        60000),
                 "the sign-in form never showed");
    }

    // Gives the trimmed text of the first match, or an empty string when the element is absent or
    // not displayed. Comparing the result with a non-empty text thus checks visibility as well.
    QString visibleText(const QString& selector)
    {
        return m_user->page().evaluate(QStringLiteral(
            "(function () { var e = document.querySelector('%1'); return e && e.offsetParent !== null ? e.textContent.trim() : null; })()")
            .arg(selector)).toString();
    }

private slots:
    void initTestCase()
    {
        // A skip here makes Qt Test pass over all the test functions, while cleanupTestCase()
        // still runs.
        const QString missing = BrowserStand::missing();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));
        QVERIFY2(m_stand.start(), qPrintable(m_stand.errorString()));
        QVERIFY2(m_stand.addUser(ann, annPassword), qPrintable(m_stand.errorString()));
        m_user = std::make_unique<ProgramUser>(m_stand, ann, annPassword);
    }

    void cleanupTestCase()
    {
        // The program goes first, while the stand it was built on still answers; the stand stops
        // after that.
        if (m_user && m_user->isRunning())
            m_user->quit();
        m_user.reset();
        m_stand.stop();
    }

    void signedOutShowsTheSignInView()
    {
        startSignedOut();
        const QVariantList size = m_user->page().evaluate(QStringLiteral("[window.innerWidth, window.innerHeight]")).toList();
        // The page's inner size, in CSS pixels, must be exactly 580 by 623 on the sign-in view.
        QCOMPARE(size, QVariantList({580, 623}));
        QCOMPARE(visibleText(QStringLiteral(".hv-sign-in .hv-login-header")), QStringLiteral("Sign In"));
        QVERIFY(!m_user->screenshot(QStringLiteral("sign-in")).isEmpty());

        // "Log me automatically on startup" ticked shows a tick in its box, not a plain square.
        const QString box = QStringLiteral(".hv-auto-login [hv-checkbox]");
        QVERIFY(m_user->page().click(box));
        // The picture is taken only once the class has changed, or it could show the box before
        // the click took effect.
        QVERIFY(m_user->page().waitFor(QStringLiteral("document.querySelector('%1').classList.contains('active')").arg(box)));
        const QImage ticked = m_user->elementPicture(box, QStringLiteral("sign-in-ticked"));
        QVERIFY(!ticked.isNull());
        QVERIFY2(ProgramUser::markedPixels(ticked) >= 6, "the ticked box shows no tick");
        // The second click gives the pair to compare with, at least 6 marked pixels ticked and
        // none unticked, and leaves automatic sign-in off for the tests that follow.
        QVERIFY(m_user->page().click(box));
        QVERIFY(m_user->page().waitFor(QStringLiteral("!document.querySelector('%1').classList.contains('active')").arg(box)));
        QCOMPARE(ProgramUser::markedPixels(m_user->elementPicture(box, QStringLiteral("sign-in-unticked"))), 0);
    }

    void wrongPasswordShowsTheServicesMessageAndStays()
    {
        startSignedOut();
        QVERIFY2(m_user->signInByHand(QStringLiteral("not-the-password")), qPrintable(m_user->errorString()));
        // The form may be drawn again while the refusal settles: wait for the text itself.
        QVERIFY2(m_user->page().waitFor(QStringLiteral("document.querySelector('.hv-login-error').offsetParent !== null && "
                                                        "document.querySelector('.hv-login-error').textContent === "
                                                        "'Incorrect login details. Please try again or activate SSO.'"), 60000),
                 qPrintable(visibleText(QStringLiteral(".hv-login-error")) + "\n" + QString::fromUtf8(m_user->output().right(2000))));
        QCOMPARE(m_user->state(), QStringLiteral("login"));
        // The refused password must not turn up in the program's output. The literal has to stay
        // the same as the one typed above, or this check proves nothing.
        QVERIFY(!m_user->output().contains("not-the-password"));
        QVERIFY(!m_user->screenshot(QStringLiteral("refused")).isEmpty());
    }

    void rightPasswordReachesTheSendView()
    {
        startSignedOut();
        QVERIFY2(m_user->signInByHand(), qPrintable(m_user->errorString()));
        QVERIFY2(m_user->waitForState(QStringLiteral("main.sendfile.views"), 60000), qPrintable(m_user->errorString()));
        QCOMPARE(m_user->path(), QStringLiteral("/sendfile/"));
        QVERIFY(m_user->page().waitFor(QStringLiteral("document.querySelector('.hv-sidebar').offsetParent !== null")));
        QVERIFY(m_user->page().waitFor(QStringLiteral("document.querySelector('.hv-menu-send').classList.contains('active')")));
        // Online once the messaging server took the middle tier's token.
        QVERIFY2(m_user->page().waitFor(QStringLiteral("document.querySelector('.hv-status-circle.status-online')"), 60000),
                 qPrintable(QString::fromUtf8(m_user->output().right(2000))));
        QVERIFY(!m_user->screenshot(QStringLiteral("signed-in")).isEmpty());
        // The main screen may grow: no maximum any more.
        QCOMPARE(m_user->page().evaluate(QStringLiteral("document.getElementById('screen').style.maxWidth")).toString(),
                 QStringLiteral("none"));
    }

    // The tray's "Sign Out" (Ctrl+O in its menu) returns to the sign-in view with nothing of the
    // user left in the page.
    void signOutFromTheTrayEmptiesThePage()
    {
        // Qt Test runs the slots in the order they are declared, so the test before this one
        // normally leaves ann signed in. Run alone, this test signs her in itself.
        if (m_user->state() != QLatin1String("main.sendfile.views")) {
            startSignedOut();
            QVERIFY2(m_user->signInByHand(), qPrintable(m_user->errorString()));
            QVERIFY2(m_user->waitForState(QStringLiteral("main.sendfile.views"), 60000), qPrintable(m_user->errorString()));
        }
        // The user has to be loaded before the sign-out, or finding no user afterwards would say
        // nothing about the sign-out.
        QVERIFY(m_user->page().waitFor(inPage(QStringLiteral("i.get('LoggedInUserService').getUserSync() !== null")), 30000));
        if (!TestProcess::exists(QStringLiteral("xdotool")))
            QSKIP("xdotool is not installed");
        QVERIFY2(m_user->signOutFromTray(), qPrintable(m_user->errorString()));
        QVERIFY2(m_user->waitForState(QStringLiteral("login"), 30000), qPrintable(m_user->errorString()));
        QVERIFY(m_user->page().waitFor(QStringLiteral("document.querySelector('.hv-login-forms').offsetParent !== null"),
                                       60000));
        QVERIFY(!m_user->screenshot(QStringLiteral("signed-out")).isEmpty());
        // Neither "Signing out..." nor the old user's name stays on the sign-in view.
        const QString shown = m_user->page().evaluate(QStringLiteral("document.body.innerText")).toString();
        // innerText leaves out text that is not displayed, so this covers what a person could read
        // on the view.
        QVERIFY2(!shown.contains(QStringLiteral("Signing out")) && !shown.contains(QStringLiteral("ann@")), qPrintable(shown));
        // Read once, without a wait: the user and the lists must already be cleared when the
        // sign-in form is shown.
        QVERIFY(m_user->page().evaluate(inPage(QStringLiteral("i.get('LoggedInUserService').getUserSync() === null"))).toBool());
        // Whatever lists the views keep are empty again.
        QVERIFY(m_user->page().evaluate(inPage(QStringLiteral(
            "!i.has('ContactsRepository') || (i.get('ContactsRepository').getAllSync() || []).length === 0"))).toBool());
        QVERIFY(m_user->page().evaluate(inPage(QStringLiteral(
            "angular.equals(i.get('SelectedDestinationService').getAvailableAgencies(), {projects: [], library: []})"))).toBool());
    }

    void proxyPanelSavesWhatARestartReadsBack()
    {
        startSignedOut();
        // This reference is used on both sides of the restart below, so it relies on the program
        // user keeping the same page client.
        DevToolsClient& page = m_user->page();
        QVERIFY(page.click(QStringLiteral(".hv-login-links li:nth-child(3) a")));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-proxy-panel select')")));
        chooseOption(page, QStringLiteral("#hv-proxy-type"), QStringLiteral("socks5"));
        // The host field is disabled until a proxy type is chosen, so the type comes first and the
        // fields are filled once this one opens.
        QVERIFY(page.waitFor(QStringLiteral("!document.getElementById('hv-proxy-host').disabled")));
        QVERIFY2(page.fill(QStringLiteral("#hv-proxy-host"), QStringLiteral("proxy.example.net")), qPrintable(page.errorString()));
        QVERIFY2(page.fill(QStringLiteral("#hv-proxy-port"), QStringLiteral("1080")), qPrintable(page.errorString()));
        QVERIFY2(page.fill(QStringLiteral("#hv-proxy-login"), QStringLiteral("pat")), qPrintable(page.errorString()));
        QVERIFY(!m_user->screenshot(QStringLiteral("proxy-panel")).isEmpty());
        QVERIFY(page.click(QStringLiteral(".hv-proxy-panel .hv-back-link")));
        QVERIFY(page.waitFor(QStringLiteral("!document.querySelector('.hv-proxy-panel')")));

        // The explicit quit is what makes this a test of stored settings: startSignedOut() would
        // keep a program that is already on the sign-in view, and the values could then come from
        // its memory.
        QVERIFY2(m_user->quit(), qPrintable(m_user->errorString()));
        startSignedOut();
        QVERIFY(page.click(QStringLiteral(".hv-login-links li:nth-child(3) a")));
        QVERIFY(page.waitFor(QStringLiteral("document.getElementById('hv-proxy-host')")));
        // The field can exist before the saved settings reach it, so the value is waited for; the
        // other fields are then read directly.
        QVERIFY(page.waitFor(QStringLiteral("document.getElementById('hv-proxy-host').value === 'proxy.example.net'"), 10000));
        QCOMPARE(page.evaluate(QStringLiteral("document.getElementById('hv-proxy-port').value")).toString(),
                 QStringLiteral("1080"));
        QCOMPARE(page.evaluate(QStringLiteral("document.getElementById('hv-proxy-login').value")).toString(),
                 QStringLiteral("pat"));
        QVERIFY(page.evaluate(QStringLiteral("document.getElementById('hv-proxy-type').selectedOptions[0].text")).toString()
                == QLatin1String("SOCKS5"));
        QVERIFY(!m_user->screenshot(QStringLiteral("proxy-panel-after-restart")).isEmpty());
        // Back to no proxy for the tests that follow.
        chooseOption(page, QStringLiteral("#hv-proxy-type"), QStringLiteral("noproxy"));
        QVERIFY(page.waitFor(QStringLiteral("document.getElementById('hv-proxy-host').disabled")));
        QVERIFY(page.click(QStringLiteral(".hv-proxy-panel .hv-back-link")));
        QVERIFY(page.waitFor(QStringLiteral("!document.querySelector('.hv-proxy-panel')")));
    }

    void ssoActivationSelectsTheSourceOfItsCode()
    {
        // The program is stopped before the answer changes, so the run that follows starts with
        // both sources in place.
        if (m_user->isRunning())
            QVERIFY2(m_user->quit(), qPrintable(m_user->errorString()));
        m_stand.routes().setAnswer("GET", "/login/sources", 200,
            R"([{"_id": "src-1", "shortId": "halvoren", "name": "halvoren", "title": "Halvoren", "allowLogin": true, "disabled": []},
                {"_id": "src-7", "shortId": "acme-sso", "name": "acme", "title": "ACME Studios", "allowLogin": true, "disabled": []}])");
        startSignedOut();
        DevToolsClient& page = m_user->page();
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-login-links li:nth-child(2)').offsetParent !== null")));
        QVERIFY(page.click(QStringLiteral(".hv-login-links li:nth-child(2) a")));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('#hv-sso-code')")));
        // "nobody" is the shortId of neither source, so activation has to be refused.
        QVERIFY2(page.fill(QStringLiteral("#hv-sso-code"), QStringLiteral("nobody")), qPrintable(page.errorString()));
        QVERIFY(page.click(QStringLiteral(".hv-sso-activate")));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-sso-error').textContent === 'Code is not valid'")));
        // The code that is accepted is the shortId "acme-sso", not the name "acme", while the
        // panel and the sign-in heading show the title "ACME Studios".
        QVERIFY2(page.fill(QStringLiteral("#hv-sso-code"), QStringLiteral("acme-sso")), qPrintable(page.errorString()));
        QVERIFY(page.click(QStringLiteral(".hv-sso-activate")));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-sso-panel h2').textContent.indexOf('connected to ACME Studios') >= 0")));
        QVERIFY(!m_user->screenshot(QStringLiteral("sso-activated")).isEmpty());
        QVERIFY(page.click(QStringLiteral(".hv-sso-panel .hv-back-link")));
        QVERIFY(page.waitFor(QStringLiteral("!document.querySelector('.hv-sso-panel')")));
        QCOMPARE(visibleText(QStringLiteral(".hv-sign-in .hv-login-header")), QStringLiteral("Sign In with ACME Studios"));
        QVERIFY(!m_user->screenshot(QStringLiteral("sign-in-with-sso")).isEmpty());

        QVERIFY(page.click(QStringLiteral(".hv-login-links li:nth-child(2) a")));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-sso-restore')")));
        // Restoring drops the chosen source, so the heading goes from "Sign In with ACME Studios"
        // back to plain "Sign In".
        QVERIFY(page.click(QStringLiteral(".hv-sso-restore")));
        QVERIFY(page.click(QStringLiteral(".hv-sso-panel .hv-back-link")));
        QVERIFY(page.waitFor(QStringLiteral("!document.querySelector('.hv-sso-panel')")));
        QCOMPARE(visibleText(QStringLiteral(".hv-sign-in .hv-login-header")), QStringLiteral("Sign In"));
        // The answer belongs to the shared stand and outlives this test, so the second source is
        // taken out again.
        m_stand.routes().setAnswer("GET", "/login/sources", 200,
            R"([{"_id": "src-1", "shortId": "halvoren", "name": "halvoren", "title": "Halvoren", "allowLogin": true, "disabled": []}])");
    }
};

// The test opens no window of its own and drives a separate program, so an application object
// without a GUI is enough.
QTEST_GUILESS_MAIN(tst_BrowserSignIn)
#include "tst_BrowserSignIn.moc"
