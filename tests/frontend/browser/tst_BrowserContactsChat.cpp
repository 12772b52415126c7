#include "AccountK7TransferRoutes.h"
#include "BrowserStand.h"
#include "NotificationServiceDouble.h"
#include "ProgramUser.h"
#include "SendViewSteps.h"
#include "ViewSteps.h"
#include "TestProcess.h"
#include "Networking/XMPP/JabberID.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <QtTest>

namespace {
const QString ann = QStringLiteral("ann@example.com");
const QString bob = QStringLiteral("bob@example.com");
// Known to the service and the directory, in nobody's list.
const QString cy = QStringLiteral("cy@example.com");
const QString annPassword = QStringLiteral("ann-people-password");
const QString bobPassword = QStringLiteral("bob-people-password");
const QString cyPassword = QStringLiteral("cy-people-password");
// Known to the service and the directory, added while the messaging server hangs.
const QString dee = QStringLiteral("dee@example.com");
const QString deePassword = QStringLiteral("dee-people-password");
// Known to the service and the directory, in nobody's list: looked up while the messaging server
// hangs, added once it goes on.
const QString eve = QStringLiteral("eve@example.com");
const QString evePassword = QStringLiteral("eve-people-password");
// Known to the service and the directory, in nobody's list: pasted together while the directory
// is slow to answer.
const QString fay = QStringLiteral("fay@example.com");
const QString fayPassword = QStringLiteral("fay-people-password");
const QString gus = QStringLiteral("gus@example.com");
const QString gusPassword = QStringLiteral("gus-people-password");
// Known to the service and the directory, in nobody's list: added through "Add contact and send",
// kept as a tag while another is removed, and pasted twice.
const QString hal = QStringLiteral("hal@example.com");
const QString halPassword = QStringLiteral("hal-people-password");
const QString ivy = QStringLiteral("ivy@example.com");
const QString ivyPassword = QStringLiteral("ivy-people-password");
const QString jon = QStringLiteral("jon@example.com");
const QString jonPassword = QStringLiteral("jon-people-password");
const QString kim = QStringLiteral("kim@example.com");
const QString kimPassword = QStringLiteral("kim-people-password");
// Nobody the service knows: invited by mail.
const QString dave = QStringLiteral("dave@example.com");
// Nobody the service knows: invited by a double-click while the look-up is pending.
const QString doubleClicker = QStringLiteral("dbl.x@example.org");
const QString wrong = QStringLiteral("wrong@example.com");
// Nobody the service knows: invited while the answer to the invitation is lost.
const QString unanswered = QStringLiteral("lost.answer@example.org");
// Nobody of the service has this address: invited by mail through "Add contact and send", with no
// messaging account yet.
const QString mary = QStringLiteral("Mary.O'Neil+home@sub.example.co.uk");
// A chat text that would run script if the page took it as markup; the marker stays unset.
const QString hostile = QStringLiteral("<img src=x onerror=\"window.hvPwned=1\"><script>window.hvPwned=2</script>");

// How many rows of the contact list show the account.
QString timesListed(const QString& jid)
{
    return QStringLiteral("Array.prototype.filter.call(document.querySelectorAll('.hv-contact-row'), "
                          "function (e) { return e.getAttribute('data-account') === '%1'; }).length").arg(js(jid));
}

} // namespace

// Two people with the real program each: finding and adding a contact through the directory, both
// seeing the other online, chatting with unread counts and history that outlives a restart, a
// hostile text that stays text, an avatar reaching the other's list, and removing a contact.
class tst_BrowserContactsChat : public QObject {
    Q_OBJECT
private:
    BrowserStand m_stand;
    AccountK7TransferRoutes m_account;
    std::unique_ptr<ProgramUser> m_ann;
    std::unique_ptr<ProgramUser> m_bob;
    QString m_annJid;
    QString m_bobJid;

    void startSignedIn(ProgramUser& user)
    {
        ProgramUser::Options options;
        options.signInAutomatically = true;
        QVERIFY2(user.start(options), qPrintable(user.errorString()));
        if (!user.waitForState(QStringLiteral("main.sendfile.views"), 30000)) {
            QVERIFY2(user.waitForState(QStringLiteral("login"), 60000), qPrintable(user.errorString()));
            QVERIFY2(user.signInByHand(), qPrintable(user.errorString()));
            QVERIFY2(user.waitForState(QStringLiteral("main.sendfile.views"), 60000), qPrintable(user.errorString()));
        }
        QVERIFY2(user.page().waitFor(QStringLiteral("document.querySelector('.hv-status-circle.status-online')"), 60000),
                 qPrintable(QString::fromUtf8(user.output().right(2000))));
    }

    // What the contact list shows, for failure messages.
    static QString rows(ProgramUser& user)
    {
        return user.state() + QLatin1Char(' ')
               + user.page().evaluate(QStringLiteral("Array.prototype.map.call(document.querySelectorAll('.hv-contact-row'), "
                                                     "function (e) { return e.outerHTML; }).join('\\n')")).toString();
    }

    // Marks the element the expression finds and clicks it as a mouse would.
    bool clickOn(ProgramUser& user, const QString& expression)
    {
        const QString mark = QStringLiteral(
            "(function () { var e = %1; if (!e) return false; "
            "Array.prototype.forEach.call(document.querySelectorAll('[data-hv-click]'), function (o) { o.removeAttribute('data-hv-click'); }); "
            "e.setAttribute('data-hv-click', '1'); return true; })()").arg(expression);
        return user.page().evaluate(mark).toBool() && user.page().click(QStringLiteral("[data-hv-click]"));
    }

    void openChat(ProgramUser& user, const QString& otherJid)
    {
        openContacts(user);
        QVERIFY(user.page().waitFor(row(otherJid), 60000));
        QVERIFY(clickOn(user, row(otherJid) + QStringLiteral(".querySelector('.hv-contact-name')")));
        QVERIFY2(user.waitForState(QStringLiteral("main.contacts.details")), qPrintable(user.errorString()));
        QVERIFY(user.page().click(QStringLiteral(".hv-contact-header .hv-chat-indicator")));
        QVERIFY2(user.waitForState(QStringLiteral("main.chats.contact")), qPrintable(user.errorString()));
    }

    // From now on the page keeps the method and address of every request it opens (window.hvAsked).
    static bool recordRequests(ProgramUser& user)
    {
        return user.page().evaluate(QStringLiteral(
            "(function (open) { if (window.hvAsked) return true; window.hvAsked = [];"
            " XMLHttpRequest.prototype.open = function (method, url) { hvAsked.push(method + ' ' + url);"
            " return open.apply(this, arguments); }; return true; })(XMLHttpRequest.prototype.open)")).toBool();
    }

    // Contacts, "Add contact", and a click into the tag box, which then has the keyboard. The form
    // keeps the tags an earlier test function left in it (one that was not added, say): they are
    // removed first, each with a click on its cross.
    void openAddForm(ProgramUser& user)
    {
        openContacts(user);
        DevToolsClient& page = user.page();
        QVERIFY(page.click(QStringLiteral(".hv-add-contact")));
        QVERIFY2(user.waitForState(QStringLiteral("main.contacts.addinvite")), qPrintable(user.errorString()));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-add-invite .select2-choices')")));
        const QString tagCount = QStringLiteral("document.querySelectorAll('.hv-add-invite .select2-search-choice').length");
        for (int left = page.evaluate(tagCount).toInt(); left > 0; --left) {
            QVERIFY(clickOn(user, QStringLiteral("document.querySelector('.hv-add-invite .select2-search-choice-close')")));
            QVERIFY2(page.waitFor(tagCount + QStringLiteral(" === %1").arg(left - 1)), qPrintable(addForm(user)));
        }
        QVERIFY(page.click(QStringLiteral(".hv-add-invite .select2-choices")));
        QVERIFY2(page.waitFor(QStringLiteral("document.activeElement && document.activeElement.classList.contains('select2-input')")),
                 qPrintable(page.evaluate(QStringLiteral("document.activeElement.className")).toString()));
    }

    // What the add form shows, for failure messages.
    static QString addForm(ProgramUser& user)
    {
        return user.state() + QStringLiteral(": tags [")
               + user.page().evaluate(QStringLiteral(
                     "Array.prototype.map.call(document.querySelectorAll('.hv-add-invite .select2-search-choice'), "
                     "function (e) { return e.textContent.trim(); }).join(', ')")).toString()
               + QStringLiteral("], typed \"")
               + user.page().evaluate(QStringLiteral("(document.querySelector('.hv-add-invite .select2-input') || {}).value")).toString()
               + QStringLiteral("\"");
    }

    // A key pressed on the user's keyboard: it goes to the window that has the focus.
    void pressKey(ProgramUser& user, const QString& key)
    {
        QProcess process;
        process.setProcessEnvironment(user.display().environment(QProcessEnvironment::systemEnvironment()));
        process.start(QStringLiteral("xdotool"), {QStringLiteral("key"), key});
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitCode(), 0);
    }

    // The own-address message is on the screen: the page asked for it, and the picture of the
    // display shows the box; Enter closes it.
    void seeAndCloseOwnAddressMessage(ProgramUser& user, int boxesBefore, const QString& shot)
    {
        seeAndCloseMessage(user, boxesBefore, user.login() + QStringLiteral(" is the email registered to your account"), shot,
                           5000);
    }

    // The message is on the screen within the time: the page asked for it, and the picture of the
    // display shows the box; Enter closes it.
    void seeAndCloseMessage(ProgramUser& user, int boxesBefore, const QString& message, const QString& shot, int timeoutMs)
    {
        QVERIFY2(user.page().waitFor(QStringLiteral("hvBoxes.length > %1").arg(boxesBefore), timeoutMs),
                 qPrintable(QStringLiteral("\"%1\" did not show within %2 ms").arg(message).arg(timeoutMs)));
        QCOMPARE(user.page().evaluate(QStringLiteral("hvBoxes[%1]").arg(boxesBefore)).toString(), message);
        const int closed = user.output().count("MessageBox result = 0");
        QTest::qWait(1000);
        QVERIFY(!user.displayScreenshot(shot).isEmpty());
        pressKey(user, QStringLiteral("Return"));
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(waitUntil([&] { return user.output().count("MessageBox result = 0") > closed; }, 10000),
                 "the message box was not there to close");
    }

    template <typename Predicate>
    static bool waitUntil(Predicate done, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < timeoutMs)
            QTest::qWait(50);
        return done();
    }

    // The bodies of the invitations by mail that reached the stand-in after the first requests.
    QStringList invitationsSince(int requestsBefore) { return postsSince(requestsBefore, "/invites"); }

    // ann online, her add form open, the boxes it shows recorded.
    void openAnnsAddFormOnline()
    {
        QVERIFY2(m_ann->page().waitFor(QStringLiteral("document.querySelector('.hv-status-circle.status-online')"), 60000),
                 "ann is not online");
        openAddForm(*m_ann);
        QVERIFY(recordBoxes(*m_ann));
    }

    // The bodies of the page's requests of this kind that reached the stand-in after the first
    // requests.
    QStringList postsSince(int requestsBefore, const QByteArray& pathEnd)
    {
        QStringList bodies;
        for (const RecordedRequest& request : m_stand.service().standIn.requests().mid(requestsBefore)) {
            if (request.method == "POST" && request.path().endsWith(pathEnd))
                bodies << QString::fromUtf8(request.body);
        }
        return bodies;
    }

    // The tags the add form shows, as their texts.
    static QStringList shownTags(ProgramUser& user)
    {
        return user.page().evaluate(QStringLiteral(
            "Array.prototype.map.call(document.querySelectorAll('.hv-add-invite .select2-search-choice'), "
            "function (e) { return e.textContent.trim(); })")).toStringList();
    }

    // ann's list shows each of these people, once (also a moment later, when a late push of the
    // roster could have added a row), and the picture of them is saved.
    void verifyListedOnce(const QStringList& emails, const QString& shot)
    {
        DevToolsClient& page = m_ann->page();
        for (const QString& email : emails)
            QVERIFY2(page.waitFor(row(userID2JabberID(email)), 60000), qPrintable(rows(*m_ann)));
        QTest::qWait(2000);
        for (const QString& email : emails)
            QCOMPARE(page.evaluate(timesListed(userID2JabberID(email))).toInt(), 1);
        // The picture shows the people, however far down the list they are.
        page.evaluate(row(userID2JabberID(emails.last())) + QStringLiteral(".scrollIntoView({block: 'center'})"));
        QVERIFY(!m_ann->screenshot(shot).isEmpty());
    }

    // Types the message and presses "Send" (keys as such cannot be sent to the page).
    void send(ProgramUser& user, const QString& text)
    {
        QVERIFY2(user.page().fill(QStringLiteral(".hv-chat-input"), text), qPrintable(user.page().errorString()));
        QVERIFY(user.page().click(QStringLiteral(".hv-chat-send")));
        QVERIFY(user.page().waitFor(QStringLiteral("document.querySelector('.hv-chat-input').value === ''")));
    }

    // The open chat's messages marked not delivered, each as its text, " / " and the reason shown.
    static QString notDelivered(ProgramUser& user)
    {
        return user.page().evaluate(QStringLiteral(
            "Array.prototype.map.call(document.querySelectorAll('.hv-chat-message.not-delivered'), function (e) { "
            "return e.querySelector('.hv-chat-text').textContent + ' / ' + "
            "((e.querySelector('.hv-chat-not-delivered') || {}).textContent || '').trim(); }).join(' | ')")).toString();
    }

    // ann's outgoing transfer of that title, its details, and their "Chat" link.
    void openChatFromTransferDetails(const QString& title)
    {
        DevToolsClient& page = m_ann->page();
        openList(*m_ann, QStringLiteral("outgoing"));
        const QString id = QStringLiteral(
            "(i.get('TransfersRepository').getOutgoingSync().filter(function (t) { return t.getName() === %1; })[0] || {}).id")
                               .arg(jsonText(title));
        QVERIFY2(page.waitFor(inPage(id), 60000), qPrintable(title + QStringLiteral(" is not among ann's outgoing transfers")));
        const QString rowSelector = QStringLiteral(".transfer-row[data-transfer-id='%1']").arg(page.evaluate(inPage(id)).toString());
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector(\"%1\")").arg(rowSelector)));
        QVERIFY(page.click(rowSelector + QStringLiteral(" .transfer-name")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.transfers.details")), qPrintable(m_ann->errorString()));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.details-section .hv-chat-indicator')")));
        QVERIFY(page.click(QStringLiteral(".details-section .hv-chat-indicator")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.chats.contact")), qPrintable(m_ann->errorString()));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelectorAll('.hv-chat-message').length > 0"), 30000));
    }

private slots:
    void initTestCase()
    {
        const QString missing = BrowserStand::missing();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));
        QVERIFY2(m_stand.start(), qPrintable(m_stand.errorString()));
        m_account.install(m_stand.service().standIn);
        for (const auto& user : {qMakePair(ann, annPassword), qMakePair(bob, bobPassword), qMakePair(cy, cyPassword),
                                 qMakePair(dee, deePassword), qMakePair(eve, evePassword), qMakePair(fay, fayPassword),
                                 qMakePair(gus, gusPassword), qMakePair(hal, halPassword), qMakePair(ivy, ivyPassword),
                                 qMakePair(jon, jonPassword), qMakePair(kim, kimPassword)})
            QVERIFY2(m_stand.addUser(user.first, user.second), qPrintable(m_stand.errorString()));
        // As after an invitation bob accepted.
        QVERIFY2(m_stand.makeContacts(ann, QStringLiteral("Ann Demo"), bob, QStringLiteral("Bob Demo")), qPrintable(m_stand.errorString()));
        m_annJid = userID2JabberID(ann);
        m_bobJid = userID2JabberID(bob);
        m_ann = std::make_unique<ProgramUser>(m_stand, ann, annPassword);
        m_bob = std::make_unique<ProgramUser>(m_stand, bob, bobPassword);
        startSignedIn(*m_ann);
        startSignedIn(*m_bob);
    }

    void cleanupTestCase()
    {
        for (auto* user : {m_ann.get(), m_bob.get()}) {
            if (user && user->isRunning())
                user->quit();
        }
        m_ann.reset();
        m_bob.reset();
        m_stand.stop();
    }

    void bothListsShowTheOtherOnline()
    {
        openContacts(*m_ann);
        QVERIFY2(m_ann->page().waitFor(row(m_bobJid) + QStringLiteral(" && ") + row(m_bobJid)
                                           + QStringLiteral(".querySelector('.hv-status-dot.online')"), 60000),
                 qPrintable(QStringLiteral("bob never showed online in ann's list: ") + rows(*m_ann)));
        openContacts(*m_bob);
        QVERIFY2(m_bob->page().waitFor(row(m_annJid) + QStringLiteral(" && ") + row(m_annJid)
                                           + QStringLiteral(".querySelector('.hv-status-dot.online')"), 60000),
                 qPrintable(QStringLiteral("ann never showed online in bob's list: ") + rows(*m_bob)));
        QVERIFY(!m_ann->screenshot(QStringLiteral("contacts-bob-online")).isEmpty());
        QVERIFY(!m_bob->screenshot(QStringLiteral("contacts-ann-online")).isEmpty());
    }

    // ann types cy's address into the tag box (a blank ends the entry); the directory knows him,
    // the tag shows it, and "Add/Invite" asks the middle tier to add him.
    void annFindsAPersonInTheDirectoryAndAddsHim()
    {
        openContacts(*m_ann);
        QVERIFY(m_ann->page().click(QStringLiteral(".hv-add-contact")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.contacts.addinvite")), qPrintable(m_ann->errorString()));
        DevToolsClient& page = m_ann->page();
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-add-invite .select2-choices')")));
        QVERIFY(page.click(QStringLiteral(".hv-add-invite .select2-choices")));
        QVERIFY2(page.waitFor(QStringLiteral("document.activeElement && document.activeElement.classList.contains('select2-input')")),
                 qPrintable(page.evaluate(QStringLiteral("document.activeElement.className")).toString()));
        page.type(cy + QLatin1Char(' '));
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelector('.hv-add-invite .select2-search-choice.contact-exists')"), 60000),
                 qPrintable(page.evaluate(QStringLiteral("document.querySelector('.hv-add-invite').innerText")).toString()
                            + QString::fromUtf8(m_ann->output().right(3000))));
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('.hv-add-invite .select2-search-choice').textContent.trim()"))
                     .toString(),
                 cy);
        QVERIFY(!m_ann->screenshot(QStringLiteral("add-invite")).isEmpty());
        QVERIFY(page.click(QStringLiteral(".hv-add-invite-button")));
        // The middle tier is asked to add him (the program's log shows the request and its body)
        // and nobody is invited by mail.
        QVERIFY2(m_ann->waitForOutput("/users/me/roster\n{\"items\":[{\"email\":\"" + cy.toUtf8() + "\"}]}", 30000),
                 qPrintable(QString::fromUtf8(m_ann->output().right(3000))));
        QVERIFY(!m_ann->output().contains("/invites"));
        // The messaging server's roster has him too: ann's list shows him.
        openContacts(*m_ann);
        QVERIFY2(m_ann->page().waitFor(row(userID2JabberID(cy)), 30000), qPrintable(rows(*m_ann)));
        QVERIFY(!m_ann->screenshot(QStringLiteral("contacts-with-cy")).isEmpty());
    }

    // ann types her own address into the add form's tag box (a blank ends the entry): its look-up
    // ends, and "Add/Invite" refuses it with its message at once. Then into "Send to", where Enter
    // (what "Add contact and send" does) refuses it the same way: nobody is added or chosen, and
    // "Adding contact..." never stays.
    void ownAddressIsRefusedAtOnce()
    {
        if (!TestProcess::exists(QStringLiteral("xdotool")))
            QSKIP("xdotool is not installed");
        DevToolsClient& page = m_ann->page();
        const int invitesBefore = m_ann->output().count("/invites");
        QVERIFY(recordBoxes(*m_ann));
        openContacts(*m_ann);
        QVERIFY(page.click(QStringLiteral(".hv-add-contact")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.contacts.addinvite")), qPrintable(m_ann->errorString()));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-add-invite .select2-choices')")));
        QVERIFY(page.click(QStringLiteral(".hv-add-invite .select2-choices")));
        QVERIFY(page.waitFor(QStringLiteral("document.activeElement && document.activeElement.classList.contains('select2-input')")));
        page.type(ann + QLatin1Char(' '));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-add-invite .select2-search-choice')")));
        QVERIFY(!m_ann->screenshot(QStringLiteral("own-address-tag")).isEmpty());
        // The tag's look-up (the directory, then her own profile) ends: no spinner, nothing pending.
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelector('.hv-add-invite-spinner').offsetParent === null && "
                                             "angular.element(document.querySelector('.hv-add-invite')).scope().pending === 0"),
                              30000),
                 "the look-up of the own address never ended");
        QVERIFY(page.click(QStringLiteral(".hv-add-invite-button")));
        seeAndCloseOwnAddressMessage(*m_ann, 0, QStringLiteral("own-address-refused-in-add-form"));
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(m_ann->state(), QStringLiteral("main.contacts.addinvite"));
        QVERIFY(!m_ann->screenshot(QStringLiteral("add-form-after-refusal")).isEmpty());
        // The form keeps the tag until she removes it, with a click on its cross.
        QVERIFY(clickOn(*m_ann, QStringLiteral("document.querySelector('.hv-add-invite .select2-search-choice-close')")));
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelectorAll('.hv-add-invite .select2-search-choice').length === 0")),
                 qPrintable(addForm(*m_ann)));

        QVERIFY(page.click(QStringLiteral(".hv-menu-send a")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.sendfile.views")), qPrintable(m_ann->errorString()));
        const QString recipients = QStringLiteral(
            "JSON.stringify(angular.element(document.body).injector().get('SendFileCacheService').loadForm().recipients)");
        const QString recipientsBefore = page.evaluate(recipients).toString();
        QVERIFY(page.click(QStringLiteral(".sf-info .select2-choice")));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.select2-drop-active .select2-input')")));
        page.type(ann);
        QVERIFY2(page.waitFor(QStringLiteral("!!document.querySelector('.select2-drop-active .sf-add-contact')")),
                 "the box does not offer to add the address");
        QVERIFY(!m_ann->screenshot(QStringLiteral("own-address-in-send-to")).isEmpty());
        pressKey(*m_ann, QStringLiteral("Return"));
        if (QTest::currentTestFailed())
            return;
        seeAndCloseOwnAddressMessage(*m_ann, 1, QStringLiteral("own-address-refused-in-send-to"));
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelector('.sf-adding').offsetParent === null"), 5000),
                 "\"Adding contact...\" stays");
        QCOMPARE(page.evaluate(recipients).toString(), recipientsBefore);
        QVERIFY(!page.evaluate(QStringLiteral("document.querySelector('.sf-info').innerText")).toString().contains(ann));
        QVERIFY(!m_ann->screenshot(QStringLiteral("send-to-after-refusal")).isEmpty());
        // Nobody asked the middle tier to add or invite her.
        QVERIFY(!m_ann->output().contains("{\"items\":[{\"email\":\"" + ann.toUtf8() + "\""));
        QCOMPARE(m_ann->output().count("/invites"), invitesBefore);
    }

    // ann types dave's address (nobody the directory knows) and clicks "Add/Invite" without a
    // blank or Enter: the click takes the typed address as Enter would, and dave is invited.
    void aClickTakesTheTypedAddress()
    {
        DevToolsClient& page = m_ann->page();
        const int invitesBefore = m_ann->output().count("/invites");
        openAddForm(*m_ann);
        page.type(dave);
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-add-invite .select2-input').value === '%1'").arg(dave)));
        QVERIFY(!m_ann->screenshot(QStringLiteral("address-typed")).isEmpty());
        QVERIFY(page.click(QStringLiteral(".hv-add-invite-button")));
        QTest::qWait(300);
        QVERIFY(!m_ann->screenshot(QStringLiteral("address-typed-after-click")).isEmpty());
        QVERIFY2(m_ann->waitForOutput("{\"items\":[{\"email\":\"" + dave.toUtf8() + "\"}]}", 30000),
                 qPrintable(QStringLiteral("nobody was invited; the form shows ") + addForm(*m_ann)));
        QVERIFY(m_ann->output().count("/invites") > invitesBefore);
        QVERIFY(!m_ann->output().contains("/users/me/roster\n{\"items\":[{\"email\":\"" + dave.toUtf8()));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.contacts.list")), qPrintable(addForm(*m_ann)));
        QVERIFY(!m_ann->screenshot(QStringLiteral("contacts-after-invite")).isEmpty());
    }

    // The messaging server hangs (its process is stopped) when ann adds dee, whom the directory
    // knows: the form shows that it is adding (the spinner, the button off) until the request
    // layer gives up on the answer, then shows the layer's message and stays. Once the server
    // goes on, dee is in ann's list, once.
    void addingWhileTheMessagingServerHangsShowsItUntilNoAnswerCame()
    {
        if (!TestProcess::exists(QStringLiteral("xdotool")))
            QSKIP("xdotool is not installed");
        DevToolsClient& page = m_ann->page();
        openAddForm(*m_ann);
        QVERIFY(recordBoxes(*m_ann));
        const int boxesBefore = page.evaluate(QStringLiteral("hvBoxes.length")).toInt();
        page.type(dee + QLatin1Char(' '));
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelector('.hv-add-invite .select2-search-choice.contact-exists')"), 60000),
                 qPrintable(addForm(*m_ann)));
        const QString adding = QStringLiteral("document.querySelector('.hv-add-invite-spinner').offsetParent !== null && "
                                              "document.querySelector('.hv-add-invite-button').disabled");
        const QString idle = addFormIdle();
        QVERIFY(page.waitFor(idle, 30000));

        QVERIFY2(m_stand.prosody().pause(), qPrintable(m_stand.prosody().errorString()));
        const auto goOn = qScopeGuard([this] { m_stand.prosody().resume(); });
        QVERIFY(page.click(QStringLiteral(".hv-add-invite-button")));
        QVERIFY2(m_ann->waitForOutput("/users/me/roster\n{\"items\":[{\"email\":\"" + dee.toUtf8() + "\"}]}", 30000),
                 qPrintable(QString::fromUtf8(m_ann->output().right(3000))));
        // Long after the middle tier's answer the messaging server's is still out: the form shows
        // that it is adding.
        QTest::qWait(5000);
        QVERIFY(!m_ann->screenshot(QStringLiteral("adding-while-the-server-hangs")).isEmpty());
        QVERIFY2(m_ann->state() == QStringLiteral("main.contacts.addinvite") && page.evaluate(adding).toBool(),
                 qPrintable(QStringLiteral("the form does not show that it is adding: ") + addForm(*m_ann)));
        // The request layer gives up a minute after the request: the form says that dee may or may
        // not have been added, and stays.
        seeAndCloseMessage(*m_ann, boxesBefore,
                           QStringLiteral("No answer came in time, so it is not known whether %1 was added.").arg(dee),
                           QStringLiteral("no-answer-came"), 70000);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(page.waitFor(idle, 5000), qPrintable(addForm(*m_ann)));
        QCOMPARE(m_ann->state(), QStringLiteral("main.contacts.addinvite"));
        QVERIFY(!m_ann->screenshot(QStringLiteral("add-form-after-no-answer")).isEmpty());

        QVERIFY(m_stand.prosody().resume());
        openContacts(*m_ann);
        verifyListedOnce({dee}, QStringLiteral("contacts-with-dee"));
    }

    // The messaging server hangs when ann types eve's address: the tag's look-up gets no answer,
    // and "Add/Invite", which waits for it, shows the request layer's message and sends nothing.
    // Once the server goes on, "Add/Invite" with the same tag looks her up again and adds her:
    // she is in ann's list once, and nobody was invited by mail.
    void addingAgainAfterALookUpGotNoAnswerLooksItUpAgain()
    {
        if (!TestProcess::exists(QStringLiteral("xdotool")))
            QSKIP("xdotool is not installed");
        DevToolsClient& page = m_ann->page();
        const QString online = QStringLiteral("document.querySelector('.hv-status-circle.status-online')");
        openAnnsAddFormOnline();
        if (QTest::currentTestFailed())
            return;
        const int boxesBefore = page.evaluate(QStringLiteral("hvBoxes.length")).toInt();
        const int requestsBefore = m_stand.service().standIn.requests().size();
        const QString lookingUp = QStringLiteral("document.querySelector('.hv-add-invite-spinner').offsetParent !== null && "
                                                 "angular.element(document.querySelector('.hv-add-invite')).scope().pending > 0");
        const QString idle = addFormIdle();
        const QString tags = QStringLiteral("JSON.stringify(angular.element(document.querySelector('.hv-add-invite')).scope().form.tags)");

        QVERIFY2(m_stand.prosody().pause(), qPrintable(m_stand.prosody().errorString()));
        const auto goOn = qScopeGuard([this] { m_stand.prosody().resume(); });
        page.type(eve + QLatin1Char(' '));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-add-invite .select2-search-choice')")));
        QVERIFY(page.click(QStringLiteral(".hv-add-invite-button")));
        QTest::qWait(3000);
        QVERIFY(!m_ann->screenshot(QStringLiteral("looking-up-while-the-server-hangs")).isEmpty());
        QVERIFY2(page.evaluate(lookingUp).toBool(), qPrintable(QStringLiteral("the form does not show the look-up: ") + addForm(*m_ann)));
        seeAndCloseMessage(*m_ann, boxesBefore,
                           eve + QStringLiteral(" could not be looked up, so it was neither added nor invited. "
                                                "No answer came in time. Please try again."),
                           QStringLiteral("look-up-got-no-answer"), 70000);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(page.waitFor(idle, 5000), qPrintable(addForm(*m_ann)));
        // One message, the tag kept, nothing asked of the middle tier.
        QTest::qWait(2000);
        QCOMPARE(page.evaluate(QStringLiteral("hvBoxes.length")).toInt(), boxesBefore + 1);
        QCOMPARE(m_ann->state(), QStringLiteral("main.contacts.addinvite"));
        QCOMPARE(page.evaluate(tags).toString(), QStringLiteral("[\"%1\"]").arg(eve));
        QVERIFY(!m_ann->output().contains("{\"items\":[{\"email\":\"" + eve.toUtf8() + "\""));
        QVERIFY(!m_ann->screenshot(QStringLiteral("add-form-after-look-up-got-no-answer")).isEmpty());

        QVERIFY(m_stand.prosody().resume());
        QVERIFY2(page.waitFor(online, 60000), "ann is not online again");
        QVERIFY(page.click(QStringLiteral(".hv-add-invite-button")));
        QVERIFY2(m_ann->waitForOutput("/users/me/roster\n{\"items\":[{\"email\":\"" + eve.toUtf8() + "\"}]}", 60000),
                 qPrintable(addForm(*m_ann) + QLatin1Char('\n') + QString::fromUtf8(m_ann->output().right(3000))));
        QVERIFY(!m_ann->screenshot(QStringLiteral("add-form-after-the-retry")).isEmpty());
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.contacts.list")), qPrintable(addForm(*m_ann)));
        verifyListedOnce({eve}, QStringLiteral("contacts-with-eve"));
        QVERIFY2(invitationsSince(requestsBefore).isEmpty(),
                 qPrintable(QStringLiteral("invited by mail: ") + invitationsSince(requestsBefore).join(QLatin1Char(' '))));
    }

    // The messaging server stops for five seconds as ann pastes dbl.x's address (nobody the
    // directory knows), so that its look-up is pending, and she double-clicks Add/Invite. From
    // the first click on the form is busy; once the server goes on, the address is invited once.
    void aDoubleClickWhileALookUpIsPendingInvitesOnce()
    {
        DevToolsClient& page = m_ann->page();
        openAnnsAddFormOnline();
        if (QTest::currentTestFailed())
            return;
        const int boxesBefore = page.evaluate(QStringLiteral("hvBoxes.length")).toInt();
        const int requestsBefore = m_stand.service().standIn.requests().size();
        const QString form = QStringLiteral("angular.element(document.querySelector('.hv-add-invite')).scope()");
        const QString button = QStringLiteral("document.querySelector('.hv-add-invite-button')");
        const auto invitations = [&] {
            return invitationsSince(requestsBefore).filter(QStringLiteral("\"") + doubleClicker + QStringLiteral("\""));
        };

        QVERIFY2(m_stand.prosody().pause(), qPrintable(m_stand.prosody().errorString()));
        const auto goOn = qScopeGuard([this] { m_stand.prosody().resume(); });
        QElapsedTimer paused;
        paused.start();
        page.paste(doubleClicker + QLatin1Char(' '));
        QVERIFY2(page.waitFor(form + QStringLiteral(".pending === 1 && !") + form + QStringLiteral(".busy && !") + button
                              + QStringLiteral(".disabled")),
                 qPrintable(addForm(*m_ann)));
        QVERIFY(!m_ann->screenshot(QStringLiteral("look-up-pending")).isEmpty());

        QVERIFY2(page.doubleClick(QStringLiteral(".hv-add-invite-button")), qPrintable(page.errorString()));
        QVERIFY2(page.waitFor(form + QStringLiteral(".busy && ") + button + QStringLiteral(".disabled"), 2000),
                 qPrintable(QStringLiteral("the form is not busy after the click: ") + addForm(*m_ann)));
        QVERIFY(!m_ann->screenshot(QStringLiteral("busy-after-the-double-click")).isEmpty());
        QTest::qWait(qMax<qint64>(0, 5000 - paused.elapsed()));
        QVERIFY(m_stand.prosody().resume());

        QVERIFY2(m_ann->waitForState(QStringLiteral("main.contacts.list"), 60000), qPrintable(addForm(*m_ann)));
        QVERIFY(!m_ann->screenshot(QStringLiteral("contacts-after-the-invitation")).isEmpty());
        // A second action would have gone with the first: a while later, still one.
        QTest::qWait(3000);
        QCOMPARE(invitations().size(), 1);
        QCOMPARE(postsSince(requestsBefore, "/users/me/roster").size(), 0);
        QCOMPARE(page.evaluate(QStringLiteral("hvBoxes.length")).toInt(), boxesBefore);
    }

    // The service carries out ann's invitation of an address nobody has and the answer is lost
    // with its connection. One click on Add/Invite reaches the service as one invitation, and the
    // form says that no answer came, so that it is not known whether the address was invited,
    // and does not offer it again.
    void anInvitationWhoseAnswerIsLostGoesOnce()
    {
        if (!TestProcess::exists(QStringLiteral("xdotool")))
            QSKIP("xdotool is not installed");
        DevToolsClient& page = m_ann->page();
        openAnnsAddFormOnline();
        if (QTest::currentTestFailed())
            return;
        const int boxesBefore = page.evaluate(QStringLiteral("hvBoxes.length")).toInt();
        const int requestsBefore = m_stand.service().standIn.requests().size();
        const QByteArray sent = "/invites\n{\"items\":[{\"email\":\"" + unanswered.toUtf8() + "\"}]}";
        const int sentBefore = m_ann->output().count(sent);

        page.type(unanswered + QLatin1Char(' '));
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelector('.hv-add-invite .select2-search-choice') && ")
                              + addFormIdle(), 30000),
                 qPrintable(addForm(*m_ann)));
        QVERIFY(!m_ann->screenshot(QStringLiteral("invitation-typed")).isEmpty());
        m_stand.service().standIn.answerLate("POST", "/invites", -1, 1);
        QVERIFY(page.click(QStringLiteral(".hv-add-invite-button")));
        // The form ends with a message, or, after an answer, with the contact list.
        QVERIFY2(waitUntil([&] {
                     return page.evaluate(QStringLiteral("hvBoxes.length")).toInt() > boxesBefore
                            || m_ann->state() == QStringLiteral("main.contacts.list");
                 }, 90000),
                 qPrintable(addForm(*m_ann)));
        // A copy sent by the network layer would have come before the end; a while later, none.
        QTest::qWait(2000);
        QVERIFY(!m_ann->screenshot(QStringLiteral("invitation-answer-lost")).isEmpty());
        QCOMPARE(invitationsSince(requestsBefore).filter(QStringLiteral("\"") + unanswered + QStringLiteral("\"")).size(), 1);
        QCOMPARE(m_ann->output().count(sent), sentBefore + 1);
        seeAndCloseMessage(*m_ann, boxesBefore,
                           QStringLiteral("No answer came in time, so it is not known whether %1 was invited.").arg(unanswered),
                           QStringLiteral("invitation-answer-lost-message"), 5000);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(page.waitFor(addFormIdle(), 5000), qPrintable(addForm(*m_ann)));
        QCOMPARE(m_ann->state(), QStringLiteral("main.contacts.addinvite"));
        QCOMPARE(shownTags(*m_ann), QStringList());
        QVERIFY(!m_ann->screenshot(QStringLiteral("add-form-after-the-lost-answer")).isEmpty());
    }

    // ann pastes two addresses of the service's users into the field at once while the messaging
    // server (its directory) answers late: each is looked up in turn and found, "Add/Invite"
    // adds both, each is listed once, and nobody is invited by mail.
    void pastedAddressesOfUsersAreAddedWhenTheDirectoryIsSlow()
    {
        DevToolsClient& page = m_ann->page();
        openAnnsAddFormOnline();
        if (QTest::currentTestFailed())
            return;
        const int boxesBefore = page.evaluate(QStringLiteral("hvBoxes.length")).toInt();
        const int requestsBefore = m_stand.service().standIn.requests().size();

        QVERIFY2(m_stand.prosody().pause(), qPrintable(m_stand.prosody().errorString()));
        const auto goOn = qScopeGuard([this] { m_stand.prosody().resume(); });
        page.paste(fay + QLatin1Char(' ') + gus + QLatin1Char(' '));
        QTest::qWait(300);
        QVERIFY(m_stand.prosody().resume());
        const QString found = QStringLiteral("document.querySelectorAll('.hv-add-invite .select2-search-choice.contact-exists').length === 2");
        const QString idle = QStringLiteral("document.querySelector('.hv-add-invite-spinner').offsetParent === null && "
                                            "angular.element(document.querySelector('.hv-add-invite')).scope().pending === 0");
        // Whether both were found is checked after the click, so that a failure also shows
        // what the click did with an address taken for nobody's.
        const bool bothFound = page.waitFor(found + QStringLiteral(" && ") + idle, 30000);
        const QString formAfterLookUps = addForm(*m_ann);
        QVERIFY(!m_ann->screenshot(QStringLiteral("pasted-users-found")).isEmpty());

        QVERIFY(page.click(QStringLiteral(".hv-add-invite-button")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.contacts.list")), qPrintable(addForm(*m_ann)));
        QVERIFY2(invitationsSince(requestsBefore).isEmpty(),
                 qPrintable(QStringLiteral("invited by mail: ") + invitationsSince(requestsBefore).join(QLatin1Char(' '))));
        QVERIFY2(bothFound, qPrintable(QStringLiteral("not both found in the directory: ") + formAfterLookUps));
        QVERIFY2(m_ann->waitForOutput("/users/me/roster\n{\"items\":[{\"email\":\"" + fay.toUtf8() + "\"},{\"email\":\""
                                          + gus.toUtf8() + "\"}]}",
                                      30000),
                 qPrintable(QString::fromUtf8(m_ann->output().right(3000))));
        verifyListedOnce({fay, gus}, QStringLiteral("contacts-with-fay-and-gus"));
        QCOMPARE(page.evaluate(QStringLiteral("hvBoxes.length")).toInt(), boxesBefore);
    }

    // In the send view ann types hal's address (a user of the service, not her contact) into
    // "Send to" and clicks "Add contact and send": the middle tier's roster gets his address, the
    // messaging server's roster gets him (ann's list shows him), nobody is invited by mail, and he
    // is the chosen recipient.
    void addContactAndSendAddsAUserOfTheService()
    {
        DevToolsClient& page = m_ann->page();
        QVERIFY(recordBoxes(*m_ann));
        const int boxesBefore = page.evaluate(QStringLiteral("hvBoxes.length")).toInt();
        const int requestsBefore = m_stand.service().standIn.requests().size();
        QVERIFY(page.click(QStringLiteral(".hv-menu-send a")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.sendfile.views")), qPrintable(m_ann->errorString()));
        QVERIFY(page.click(QStringLiteral(".sf-info .select2-choice")));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('#select2-drop .select2-input')")));
        page.type(hal);
        QVERIFY2(page.waitFor(QStringLiteral("!!document.querySelector('#select2-drop .sf-add-contact')")),
                 "the box does not offer to add the address");
        QVERIFY(!m_ann->screenshot(QStringLiteral("hal-typed-in-send-to")).isEmpty());
        QVERIFY2(page.click(QStringLiteral("#select2-drop .sf-add-contact")), qPrintable(page.errorString()));

        const QString halJid = userID2JabberID(hal);
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelector('.sf-info .select2-chosen').textContent.indexOf('%1') >= 0 && "
                                             "document.querySelector('.sf-adding').offsetParent === null").arg(hal), 30000),
                 qPrintable(QStringLiteral("not chosen: ") + page.evaluate(QStringLiteral("document.querySelector('.sf-info').innerText")).toString()));
        QVERIFY(page.waitFor(QStringLiteral("angular.element(document.body).injector().get('SendFileCacheService').loadForm()"
                                            ".recipients[0] === '%1'").arg(js(halJid))));
        QVERIFY(!m_ann->screenshot(QStringLiteral("send-view-after-add-contact-and-send")).isEmpty());
        QCOMPARE(postsSince(requestsBefore, "/users/me/roster"),
                 QStringList{QStringLiteral("{\"items\":[{\"email\":\"%1\"}]}").arg(hal)});
        QCOMPARE(invitationsSince(requestsBefore), QStringList());
        QCOMPARE(page.evaluate(QStringLiteral("hvBoxes.length")).toInt(), boxesBefore);

        openContacts(*m_ann);
        verifyListedOnce({hal}, QStringLiteral("contacts-with-hal"));
    }

    // ann pastes ivy's address and a wrong one, removes the wrong one with a click on its cross,
    // goes to her contacts and opens the form again: the wrong address stays removed, and
    // "Add/Invite" adds ivy and invites nobody.
    void aRemovedTagStaysRemovedWhenTheFormIsOpenedAgain()
    {
        DevToolsClient& page = m_ann->page();
        openAnnsAddFormOnline();
        if (QTest::currentTestFailed())
            return;
        const int requestsBefore = m_stand.service().standIn.requests().size();
        page.paste(ivy + QLatin1Char(' ') + wrong + QLatin1Char(' '));
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelectorAll('.hv-add-invite .select2-search-choice').length === 2 && ")
                                  + addFormIdle(), 30000),
                 qPrintable(addForm(*m_ann)));
        QVERIFY(clickOn(*m_ann, QStringLiteral(
            "Array.prototype.filter.call(document.querySelectorAll('.hv-add-invite .select2-search-choice'), "
            "function (e) { return e.textContent.trim() === '%1'; })[0].querySelector('.select2-search-choice-close')").arg(wrong)));
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelectorAll('.hv-add-invite .select2-search-choice').length === 1")),
                 qPrintable(addForm(*m_ann)));
        QCOMPARE(shownTags(*m_ann), QStringList{ivy});

        openContacts(*m_ann);
        QVERIFY(page.click(QStringLiteral(".hv-add-contact")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.contacts.addinvite")), qPrintable(m_ann->errorString()));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelectorAll('.hv-add-invite .select2-search-choice').length > 0 && ")
                             + addFormIdle()));
        QTest::qWait(500);
        QVERIFY(!m_ann->screenshot(QStringLiteral("add-form-opened-again")).isEmpty());
        QCOMPARE(shownTags(*m_ann), QStringList{ivy});
        QVERIFY(page.click(QStringLiteral(".hv-add-invite-button")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.contacts.list")), qPrintable(addForm(*m_ann)));
        QCOMPARE(postsSince(requestsBefore, "/users/me/roster"),
                 QStringList{QStringLiteral("{\"items\":[{\"email\":\"%1\"}]}").arg(ivy)});
        QCOMPARE(invitationsSince(requestsBefore), QStringList());
        QVERIFY2(page.waitFor(row(userID2JabberID(ivy)), 60000), qPrintable(rows(*m_ann)));
    }

    // ann pastes jon's and kim's addresses, then the same again: each shows once, "Add/Invite"
    // adds each once, and the form is done within seconds, without a message.
    void theSameAddressesPastedTwiceAreAddedOnce()
    {
        DevToolsClient& page = m_ann->page();
        openAnnsAddFormOnline();
        if (QTest::currentTestFailed())
            return;
        const int boxesBefore = page.evaluate(QStringLiteral("hvBoxes.length")).toInt();
        const int requestsBefore = m_stand.service().standIn.requests().size();
        page.paste(jon + QLatin1Char(' ') + kim + QLatin1Char(' '));
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelectorAll('.hv-add-invite .select2-search-choice.contact-exists').length === 2 && ")
                                  + addFormIdle(), 30000),
                 qPrintable(addForm(*m_ann)));
        page.paste(jon + QStringLiteral(", ") + kim.toUpper() + QStringLiteral(", "));
        QTest::qWait(500);
        QVERIFY(!m_ann->screenshot(QStringLiteral("pasted-twice")).isEmpty());
        QCOMPARE(shownTags(*m_ann), (QStringList{jon, kim}));
        QCOMPARE(page.evaluate(QStringLiteral("JSON.stringify(angular.element(document.querySelector('.hv-add-invite')).scope().form.tags)"))
                     .toString(),
                 QStringLiteral("[\"%1\",\"%2\"]").arg(jon, kim));

        QElapsedTimer sent;
        sent.start();
        QVERIFY(page.click(QStringLiteral(".hv-add-invite-button")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.contacts.list"), 10000), qPrintable(addForm(*m_ann)));
        QVERIFY2(sent.elapsed() < 10000, qPrintable(QString::number(sent.elapsed())));
        QCOMPARE(postsSince(requestsBefore, "/users/me/roster"),
                 QStringList{QStringLiteral("{\"items\":[{\"email\":\"%1\"},{\"email\":\"%2\"}]}").arg(jon, kim)});
        verifyListedOnce({jon, kim}, QStringLiteral("contacts-with-jon-and-kim"));
        QCOMPARE(page.evaluate(QStringLiteral("hvBoxes.length")).toInt(), boxesBefore);
    }


    void aMessageCountsUnreadUntilReadAndTheAnswerFollowsInOrder()
    {
        openChat(*m_ann, m_bobJid);
        send(*m_ann, QStringLiteral("Hello Bob, the rushes are ready"));
        // bob is elsewhere: the sidebar and his list count one unread message.
        QVERIFY(m_bob->page().waitFor(QStringLiteral("document.querySelector('.hv-menu-contacts .hv-badge') && "
                                                     "document.querySelector('.hv-menu-contacts .hv-badge').textContent.trim() === '1'"),
                                      60000));
        QVERIFY2(m_bob->page().waitFor(row(m_annJid) + QStringLiteral(".querySelector('.hv-unread-badge').textContent.trim() === '1'")),
                 qPrintable(rows(*m_bob)));
        QVERIFY(!m_bob->screenshot(QStringLiteral("unread-badge")).isEmpty());
        openChat(*m_bob, m_annJid);
        QVERIFY(m_bob->page().waitFor(QStringLiteral("document.querySelectorAll('.hv-chat-message').length === 1")));
        QVERIFY(m_bob->page().waitFor(QStringLiteral("document.querySelector('.hv-menu-contacts .hv-badge').offsetParent === null")));
        send(*m_bob, QStringLiteral("Thanks Ann, see https://example.com/notes"));
        QVERIFY(m_ann->page().waitFor(QStringLiteral("document.querySelectorAll('.hv-chat-message').length === 2"), 60000));
        QCOMPARE(m_ann->page().evaluate(chatTexts()).toStringList(),
                 QStringList({QStringLiteral("> Hello Bob, the rushes are ready"),
                              QStringLiteral("< Thanks Ann, see https://example.com/notes")}));
        // The address became a link; the rest stayed text.
        QCOMPARE(m_ann->page().evaluate(QStringLiteral("document.querySelectorAll('.hv-chat-message .hv-parsed-url').length")).toInt(), 1);
        QVERIFY(!m_ann->screenshot(QStringLiteral("chat")).isEmpty());
    }

    void markupInAMessageShowsAsTypedAndRunsNothing()
    {
        send(*m_ann, hostile);
        QVERIFY(m_bob->page().waitFor(QStringLiteral("document.querySelectorAll('.hv-chat-message').length === 3"), 60000));
        QTest::qWait(1000);
        QCOMPARE(m_bob->page().evaluate(chatTexts()).toStringList().value(2), QStringLiteral("< ") + hostile);
        QCOMPARE(m_bob->page().evaluate(QStringLiteral("String(window.hvPwned)")).toString(), QStringLiteral("undefined"));
        QCOMPARE(m_bob->page().evaluate(QStringLiteral("document.querySelectorAll('.hv-chat-messages img[src=\"x\"], .hv-chat-messages script').length")).toInt(), 0);
        QCOMPARE(m_ann->page().evaluate(QStringLiteral("String(window.hvPwned)")).toString(), QStringLiteral("undefined"));
        QVERIFY(!m_bob->screenshot(QStringLiteral("chat-markup-as-text")).isEmpty());
    }

    // Both start again: each finds the history, and opening the chat (which clears its unread
    // messages) logs no error and makes no request of the page fail.
    void historiesOutliveARestart()
    {
        for (ProgramUser* user : {m_ann.get(), m_bob.get()}) {
            QVERIFY2(user->quit(), qPrintable(user->errorString()));
            user->page().collectConsole();
            startSignedIn(*user);
            QVERIFY(recordFailedRequests(*user));
        }
        openChat(*m_ann, m_bobJid);
        QVERIFY(m_ann->page().waitFor(QStringLiteral("document.querySelectorAll('.hv-chat-message').length === 3"), 60000));
        QCOMPARE(m_ann->page().evaluate(chatTexts()).toStringList().mid(0, 2),
                 QStringList({QStringLiteral("> Hello Bob, the rushes are ready"),
                              QStringLiteral("< Thanks Ann, see https://example.com/notes")}));
        openChat(*m_bob, m_annJid);
        QVERIFY(m_bob->page().waitFor(QStringLiteral("document.querySelectorAll('.hv-chat-message').length === 3"), 60000));
        QCOMPARE(m_bob->page().evaluate(QStringLiteral("String(window.hvPwned)")).toString(), QStringLiteral("undefined"));
        QVERIFY(!m_ann->screenshot(QStringLiteral("chat-after-restart")).isEmpty());
        QVERIFY(!m_bob->screenshot(QStringLiteral("chat-after-restart")).isEmpty());
        QTest::qWait(2000);
        for (ProgramUser* user : {m_ann.get(), m_bob.get()})
            QVERIFY2(pageFaults(*user).isEmpty(), qPrintable(user->login() + QStringLiteral(": ") + pageFaults(*user).join(QLatin1Char('\n'))));
    }

    // bob's window is in the tray: ann's message comes as a balloon titled with the name his
    // list shows for her (she has no profile with names), never with her raw id.
    void balloonsNameTheContact()
    {
        NotificationServiceDouble balloons;
        QVERIFY2(balloons.attach(m_bob->busAddress()), qPrintable(balloons.errorString()));
        QVERIFY(m_bob->page().evaluate(QStringLiteral("ui.minimizeActiveWindow(); true")).toBool());
        QTest::qWait(500);
        send(*m_ann, QStringLiteral("Are the rushes in?"));
        QTRY_VERIFY_WITH_TIMEOUT(!balloons.received.isEmpty(), 60000);
        const NotificationServiceDouble::Notification chat = balloons.received.first();
        QCOMPARE(chat.summary, QStringLiteral("Ann Demo says:"));
        QCOMPARE(chat.body, QStringLiteral("Are the rushes in?"));

        // Without a notification service the tray draws the balloon itself: the picture shows it.
        balloons.unregisterService();
        send(*m_ann, QStringLiteral("Shall I send them?"));
        QVERIFY(m_bob->page().waitFor(QStringLiteral("document.querySelectorAll('.hv-chat-message').length === 5"), 60000));
        QTest::qWait(2000);
        QVERIFY(!m_bob->displayScreenshot(QStringLiteral("chat-balloon")).isEmpty());
        QCOMPARE(balloons.received.size(), 1);
        QVERIFY(m_bob->page().evaluate(QStringLiteral("ui.showMainWindow(); true")).toBool());
    }

    // A text too large for one message: the program refuses it, and the chat says why; the text
    // stays in the box, and nothing reads as sent.
    void aTextTheProgramRefusesShowsWhyInTheChat()
    {
        DevToolsClient& page = m_ann->page();
        openChat(*m_ann, m_bobJid);
        const int before = page.evaluate(QStringLiteral("document.querySelectorAll('.hv-chat-message').length")).toInt();
        // Pasted, as a text of that size comes.
        const QString huge = QStringLiteral("The whole script: ") + QString(300 * 1024, QLatin1Char('x'));
        QVERIFY(page.click(QStringLiteral(".hv-chat-input")));
        QVERIFY(page.waitFor(QStringLiteral("document.activeElement === document.querySelector('.hv-chat-input')")));
        page.paste(huge);
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-chat-input').value.length === %1").arg(huge.size())));
        QVERIFY(page.click(QStringLiteral(".hv-chat-send")));
        const QString reason = QStringLiteral("(document.querySelector('.hv-chat-refusal') || {}).offsetParent ? "
                                              "document.querySelector('.hv-chat-refusal').textContent.trim() : ''");
        const bool told = page.waitFor(reason + QStringLiteral(".indexOf('Message too large: ') >= 0"), 30000);
        QVERIFY(!m_ann->screenshot(QStringLiteral("chat-text-refused")).isEmpty());
        QVERIFY2(told, qPrintable(QStringLiteral("the chat says nothing; it shows: \"") + page.evaluate(reason).toString()
                                  + QStringLiteral("\"")));
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('.hv-chat-input').value.length")).toInt(), huge.size());
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelectorAll('.hv-chat-message').length")).toInt(), before);
        // The next text that goes takes the word away.
        send(*m_ann, QStringLiteral("The script follows as a file"));
        QVERIFY(page.waitFor(QStringLiteral("!document.querySelector('.hv-chat-refusal') || "
                                            "!document.querySelector('.hv-chat-refusal').offsetParent")));
    }

    // bob removes ann (without the question, which he switched off); ann's list follows.
    void removingAContactReachesTheOtherList()
    {
        QVERIFY(m_bob->page().click(QStringLiteral(".hv-menu-settings a")));
        QVERIFY2(m_bob->waitForState(QStringLiteral("main.settings.tabs.system")), qPrintable(m_bob->errorString()));
        QVERIFY(m_bob->page().waitFor(QStringLiteral("document.querySelectorAll('.hv-option [hv-checkbox]').length > 3")));
        QVERIFY(clickOn(*m_bob, QStringLiteral("Array.prototype.filter.call(document.querySelectorAll('.hv-option label'), "
                                              "function (l) { return l.textContent === \"Don't prompt when deleting contacts\"; })[0]")));
        QVERIFY(m_bob->page().waitFor(QStringLiteral("Array.prototype.filter.call(document.querySelectorAll('.hv-option'), "
                                                     "function (o) { return o.textContent.indexOf(\"deleting contacts\") >= 0; })[0]"
                                                     ".querySelector('.active')")));
        openContacts(*m_bob);
        QVERIFY(m_bob->page().waitFor(row(m_annJid)));
        QVERIFY(clickOn(*m_bob, row(m_annJid) + QStringLiteral(".querySelector('.hv-contact-name')")));
        QVERIFY2(m_bob->waitForState(QStringLiteral("main.contacts.details")), qPrintable(m_bob->errorString()));
        QVERIFY(!m_bob->screenshot(QStringLiteral("contact-details")).isEmpty());
        QVERIFY(m_bob->page().click(QStringLiteral(".hv-delete-contact")));
        QVERIFY2(m_bob->waitForState(QStringLiteral("main.contacts.list"), 60000), qPrintable(m_bob->errorString()));
        QVERIFY(m_bob->page().waitFor(QStringLiteral("!") + row(m_annJid), 60000));
        // ann's list no longer shows bob online (whether her roster keeps his entry is hers).
        openContacts(*m_ann);
        QVERIFY2(m_ann->page().waitFor(QStringLiteral("!") + row(m_bobJid) + QStringLiteral(" || ") + row(m_bobJid)
                                           + QStringLiteral(".querySelector('.hv-status-dot.offline')"), 60000),
                 qPrintable(rows(*m_ann)));
        QVERIFY(!m_ann->screenshot(QStringLiteral("contacts-after-removal")).isEmpty());
    }

    // ann sends a file to an address nobody of the service has: Mary is invited by mail. From the
    // transfer's details ann chats with her; the messaging server returns the text, since Mary has
    // no account yet, and the chat reads it as not delivered, with the reason. So it reads still
    // after ann restarts, though Mary is in nobody's list.
    void aChatToAnInvitedPersonReadsNotDeliveredAlsoAfterARestart()
    {
        DevToolsClient& page = m_ann->page();
        const QString title = QStringLiteral("Cut for Mary");
        const QString line = QStringLiteral("Mary, the cut is on its way: tell me when you have it");
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QFile cut(folder.filePath(QStringLiteral("cut.txt")));
        QVERIFY(cut.open(QIODevice::WriteOnly) && cut.write("0123456789abcdef") == 16);
        cut.close();
        const int requestsBefore = m_stand.service().standIn.requests().size();

        SendViewSteps sendView(*m_ann);
        QVERIFY2(sendView.open(), qPrintable(sendView.errorString()));
        QVERIFY(page.click(QStringLiteral(".sf-info .select2-choice")));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('#select2-drop .select2-input')")));
        page.type(mary);
        QVERIFY2(page.waitFor(QStringLiteral("!!document.querySelector('#select2-drop .sf-add-contact')")),
                 "the box does not offer to add the address");
        QVERIFY2(page.click(QStringLiteral("#select2-drop .sf-add-contact")), qPrintable(page.errorString()));
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelector('.sf-info .select2-chosen').textContent.toLowerCase().indexOf(%1) >= 0 && "
                                             "document.querySelector('.sf-adding').offsetParent === null")
                                  .arg(jsonText(mary.toLower())),
                              30000),
                 qPrintable(QStringLiteral("not chosen: ") + page.evaluate(QStringLiteral("document.querySelector('.sf-info').innerText")).toString()));
        QCOMPARE(invitationsSince(requestsBefore).size(), 1);
        QVERIFY2(sendView.drop(cut.fileName()) && sendView.giveTitle(title), qPrintable(sendView.errorString()));
        QVERIFY(!m_ann->screenshot(QStringLiteral("ready-to-send-to-mary")).isEmpty());
        QVERIFY2(sendView.send(), qPrintable(sendView.errorString()));

        openChatFromTransferDetails(title);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!m_ann->screenshot(QStringLiteral("chat-with-mary")).isEmpty());
        send(*m_ann, line);
        // Both checks come after the restart, so that a failure shows what each time read.
        const bool markedAtOnce = page.waitFor(QStringLiteral("document.querySelectorAll('.hv-chat-message.not-delivered').length === 1"), 30000);
        QTest::qWait(500);
        QVERIFY(!m_ann->screenshot(QStringLiteral("chat-with-mary-after-sending")).isEmpty());
        const QString shownAtOnce = QStringLiteral("texts [%1], not delivered [%2]")
                                        .arg(page.evaluate(chatTexts()).toStringList().join(QStringLiteral(" | ")), notDelivered(*m_ann));

        QVERIFY2(m_ann->quit(), qPrintable(m_ann->errorString()));
        startSignedIn(*m_ann);
        openChatFromTransferDetails(title);
        if (QTest::currentTestFailed())
            return;
        const bool markedAfterRestart = page.waitFor(QStringLiteral("document.querySelectorAll('.hv-chat-message.not-delivered').length === 1"), 30000);
        QTest::qWait(500);
        QVERIFY(!m_ann->screenshot(QStringLiteral("chat-with-mary-after-restart")).isEmpty());
        const QString shownAfterRestart = QStringLiteral("texts [%1], not delivered [%2]")
                                              .arg(page.evaluate(chatTexts()).toStringList().join(QStringLiteral(" | ")), notDelivered(*m_ann));

        QVERIFY2(markedAtOnce && markedAfterRestart, qPrintable(QStringLiteral("not marked not delivered; at once: ") + shownAtOnce
                                                                + QStringLiteral("; after the restart: ") + shownAfterRestart));
        for (const QString& shown : {shownAtOnce, shownAfterRestart}) {
            QVERIFY2(shown.contains(QStringLiteral("not delivered [") + line + QStringLiteral(" / Not delivered: "))
                         && shown.contains(QStringLiteral("has no account")),
                     qPrintable(shown));
        }
        QVERIFY2(page.evaluate(chatTexts()).toStringList().contains(QStringLiteral("> ") + line), qPrintable(shownAfterRestart));
    }

    // The messaging server is gone while ann is signed in: what needs it ends at once instead of
    // waiting for the request layer's minute. A person's details page leaves no profile request
    // waiting, and the add form's look-up of a typed address stops its spinner at once.
    void withoutTheMessagingServerLookUpsEndAtOnce()
    {
        DevToolsClient& page = m_ann->page();
        // The server is there again for the programs' sign-out.
        const auto back = qScopeGuard([this] { m_stand.prosody().start(); });
        m_stand.prosody().stop();
        QVERIFY2(page.waitFor(QStringLiteral("!document.querySelector('.hv-status-circle.status-online')"), 60000),
                 "ann's page never showed that the messaging server went");
        QVERIFY(recordRequests(*m_ann));
        openContacts(*m_ann);
        const QString person = QStringLiteral("Array.prototype.filter.call(document.querySelectorAll('.hv-contact-row'), "
                                              "function (e) { return /\\\\40example\\.com@/.test(e.getAttribute('data-account')); })[0]");
        QVERIFY2(page.waitFor(person, 30000), qPrintable(rows(*m_ann)));
        QVERIFY(clickOn(*m_ann, person + QStringLiteral(".querySelector('.hv-contact-name')")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.contacts.details")), qPrintable(m_ann->errorString()));
        QVERIFY2(page.waitFor(QStringLiteral("hvAsked.some(function (r) { return /^GET shell:\\/users\\//.test(r); })")),
                 "the details page asked for no profile");
        const QString waiting = QStringLiteral(
            "Object.keys(_usedIds).map(function (id) { return _usedIds[id]._url; })"
            ".filter(function (url) { return /^\\/users/.test(url); })");
        QVERIFY2(page.waitFor(waiting + QStringLiteral(".length === 0"), 5000),
                 qPrintable(QStringLiteral("still waiting: ") + page.evaluate(waiting + QStringLiteral(".join(', ')")).toString()));
        QVERIFY(!m_ann->screenshot(QStringLiteral("details-without-messaging")).isEmpty());

        openAddForm(*m_ann);
        page.type(cy + QLatin1Char(' '));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-add-invite .select2-search-choice')")));
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelector('.hv-add-invite-spinner').offsetParent === null && "
                                             "angular.element(document.querySelector('.hv-add-invite')).scope().pending === 0"),
                              5000),
                 qPrintable(QStringLiteral("the look-up still waits: ") + addForm(*m_ann) + QStringLiteral("; waiting: ")
                            + page.evaluate(waiting + QStringLiteral(".join(', ')")).toString()));
        QVERIFY(!m_ann->screenshot(QStringLiteral("add-form-without-messaging")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_BrowserContactsChat)
#include "tst_BrowserContactsChat.moc"
