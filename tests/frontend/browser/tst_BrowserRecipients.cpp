#include "AccountK7TransferRoutes.h"
#include "BrowserStand.h"
#include "DemoServices.h"
#include "PrivateTrustStore.h"
#include "ProgramUser.h"
#include "ViewSteps.h"
#include "SendViewSteps.h"
#include "SlixmppPeer.h"
#include "TestProcess.h"
#include "Networking/XMPP/JabberID.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {
const QString ann = QStringLiteral("ann@example.com");
const QString annPassword = QStringLiteral("ann-recipients-password");
// Nobody of the service has this address: she is invited by mail, and what ann sends her waits
// for her there.
const QString mary = QStringLiteral("Mary.O'Neil+home@sub.example.co.uk");
// A user of the service whose address holds an apostrophe. Her messaging account is named as
// Jabber IDs escape a user part: "'" as \27, "@" as \40 (the messaging server refuses the name
// with a bare apostrophe).
const QString ohara = QStringLiteral("o'hara@example.com");
const QString oharaPassword = QStringLiteral("o-hara-recipients-password");
const QString oharaAccount = QStringLiteral("o\\27hara\\40example.com");
// A user of the service, not ann's contact, who writes to ann before ann adds her.
const QString gail = QStringLiteral("gail@example.com");
const QString gailPassword = QStringLiteral("gail-recipients-password");
const QString gailsChat = QStringLiteral("Hello Ann, Gail here: the grading notes are ready");
// Another such user, whom ann chooses in "Send to" after she wrote.
const QString yara = QStringLiteral("yara@example.com");
const QString yaraPassword = QStringLiteral("yara-recipients-password");
const QString yarasChat = QStringLiteral("Hi Ann, Yara here: could you send me the cut?");
// ann's contact since before the tests, the recipient "Send to" shows when she enters another.
const QString bob = QStringLiteral("bob@example.com");
const QString bobPassword = QStringLiteral("bob-recipients-password");
// A user of the demo's service, in its directory and in nobody's list.
const QString cleo = QStringLiteral("cleo@example.com");
const QString cleoAccount = QStringLiteral("cleo\\40example.com");

// The engine's limit on an answer of the middle tier, set short for the test through this
// variable of the program's environment; the test waits a bounded while beyond it.
const QString noAnswerLimitVariable = QStringLiteral("HV_MT_ANSWER_LIMIT_MS");
const int noAnswerLimitMs = 4000;
const int noAnswerMessageBoundMs = noAnswerLimitMs + 16000;

// ann's transfer of that kind ("Incoming", "Outgoing") and name matches the condition over t.
QString annHas(const QString& kind, const QString& name, const QString& condition)
{
    return inPage(QStringLiteral("i.get('TransfersRepository').get%1Sync().some(function (t) {"
                                 " return t.getName() === %2 && (%3); })")
                      .arg(kind, jsonText(name), condition));
}

} // namespace

// People whose addresses or ways in are out of the ordinary, with the real program: ann sends to
// an address with an apostrophe that nobody of the service has, and her offer must not come back
// to her; a user whose address holds an apostrophe is found in the directory and added; a person
// who wrote first is added from the add form and stays after signing in again, and one taken in
// "Send to" is added and stays after a restart; "Add contact and send" tells in words when the
// hosted service gives no answer, and adds once on a retry; and a sign-out while it runs leaves the
// sign-in view to the user.
class tst_BrowserRecipients : public QObject {
    Q_OBJECT
private:
    BrowserStand m_stand;
    AccountK7TransferRoutes m_account;
    QTemporaryDir m_run;
    std::unique_ptr<ProgramUser> m_ann;
    QString m_annJid;

    QList<RecordedRequest> requests() { return m_stand.service().standIn.requests(); }

    // The addresses of the items of the page's posts of this kind that reached the stand-in
    // after the first requests, in order.
    QStringList emailsPosted(int requestsBefore, const QByteArray& pathEnd)
    {
        QStringList emails;
        for (const RecordedRequest& request : requests().mid(requestsBefore)) {
            if (request.method != "POST" || !request.path().endsWith(pathEnd))
                continue;
            const QJsonArray items = QJsonDocument::fromJson(request.body).object().value(QStringLiteral("items")).toArray();
            for (const QJsonValue& item : items)
                emails << item.toObject().value(QStringLiteral("email")).toString();
        }
        return emails;
    }

    template <typename Predicate>
    static bool waitUntil(Predicate done, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!done() && !deadline.hasExpired())
            QTest::qWait(100);
        return done();
    }

    void shot(ProgramUser& user, const QString& name) { QVERIFY(!user.screenshot(name).isEmpty()); }

    // A user of the service who is not ann's contact signs in with her own client and writes ann
    // first.
    void writeToAnnFirst(SlixmppPeer& client, const QString& userId, const QString& text)
    {
        QVERIFY2(client.start(userID2JabberID(userId), QString::fromUtf8(BrowserStand::tokenOf(userId)),
                              m_stand.prosody().clientPort(), m_stand.caCertificatePath()),
                 qPrintable(client.errors()));
        client.sendChat(m_annJid, text);
    }

    static int boxCount(ProgramUser& user) { return user.page().evaluate(QStringLiteral("hvBoxes.length")).toInt(); }
    static QString boxesSince(ProgramUser& user, int before)
    {
        return user.page().evaluate(QStringLiteral("hvBoxes.slice(%1).join(' | ')").arg(before)).toString();
    }

    // A key pressed on the user's keyboard: it goes to the window that has the focus.
    static bool pressKey(ProgramUser& user, const QString& key)
    {
        QProcess process;
        process.setProcessEnvironment(user.display().environment(QProcessEnvironment::systemEnvironment()));
        process.start(QStringLiteral("xdotool"), {QStringLiteral("key"), key});
        return process.waitForFinished(20000) && process.exitCode() == 0;
    }

    // Text typed on the user's keyboard, once: it goes to the window that has the focus, and what
    // that window drops is lost, as it would be for a person.
    static bool typeOnKeyboard(ProgramUser& user, const QString& text)
    {
        QProcess process;
        process.setProcessEnvironment(user.display().environment(QProcessEnvironment::systemEnvironment()));
        process.start(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), text});
        return process.waitForFinished(30000) && process.exitCode() == 0;
    }

    // The message box on the screen is pictured and closed with Enter, as a person reads and
    // closes it.
    void seeAndCloseBox(ProgramUser& user, const QString& shotName)
    {
        const int closed = user.output().count("MessageBox result = 0");
        QTest::qWait(1000);
        QVERIFY(!user.displayScreenshot(shotName).isEmpty());
        QVERIFY(pressKey(user, QStringLiteral("Return")));
        QVERIFY2(waitUntil([&] { return user.output().count("MessageBox result = 0") > closed; }, 10000),
                 "the message box was not there to close");
    }

    static QString addForm(ProgramUser& user)
    {
        return user.state() + QStringLiteral(": tags [")
               + user.page().evaluate(QStringLiteral(
                     "Array.prototype.map.call(document.querySelectorAll('.hv-add-invite .select2-search-choice'), "
                     "function (e) { return e.textContent.trim() + (e.classList.contains('contact-exists') ? ' (found)' : ''); }).join(', ')"))
                     .toString()
               + QStringLiteral("]");
    }

    static QString rows(ProgramUser& user)
    {
        return user.state() + QLatin1Char(' ')
               + user.page().evaluate(QStringLiteral("Array.prototype.map.call(document.querySelectorAll('.hv-contact-row'), "
                                                     "function (e) { return e.getAttribute('data-account') + ' ' + "
                                                     "e.innerText.replace(/\\s+/g, ' '); }).join(' | ')")).toString();
    }

    static void waitOnline(ProgramUser& user)
    {
        QVERIFY2(user.page().waitFor(QStringLiteral("!!document.querySelector('.hv-status-circle.status-online')"), 60000),
                 qPrintable(user.login() + QStringLiteral(" is not online")));
    }

    // Contacts, "Add contact", and a click into the tag box, which then has the keyboard; tags an
    // earlier test function left in the form are removed first with a click on their cross.
    void openAddForm(ProgramUser& user)
    {
        openContacts(user);
        DevToolsClient& page = user.page();
        QVERIFY(page.click(QStringLiteral(".hv-add-contact")));
        QVERIFY2(user.waitForState(QStringLiteral("main.contacts.addinvite")), qPrintable(user.errorString()));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-add-invite .select2-choices')")));
        const QString tagCount = QStringLiteral("document.querySelectorAll('.hv-add-invite .select2-search-choice').length");
        for (int left = page.evaluate(tagCount).toInt(); left > 0; --left) {
            QVERIFY(page.click(QStringLiteral(".hv-add-invite .select2-search-choice-close")));
            QVERIFY2(page.waitFor(tagCount + QStringLiteral(" === %1").arg(left - 1)), qPrintable(addForm(user)));
        }
        QVERIFY(page.click(QStringLiteral(".hv-add-invite .select2-choices")));
        QVERIFY(page.waitFor(QStringLiteral("document.activeElement && document.activeElement.classList.contains('select2-input')")));
    }

    // The address entered into the open add form has been looked up; a picture of the form.
    void enterIntoAddForm(ProgramUser& user, const QString& address, const QString& shotName)
    {
        user.page().type(address + QLatin1Char(' '));
        QVERIFY2(user.page().waitFor(QStringLiteral("document.querySelectorAll('.hv-add-invite .select2-search-choice').length === 1 && ")
                                         + addFormIdle(), 30000),
                 qPrintable(addForm(user)));
        shot(user, shotName);
    }

    // "Add/Invite" is clicked; returns once something was asked of the middle tier or a message
    // box came (a picture of the form then).
    void clickAddInvite(ProgramUser& user, int requestsBefore, int boxesBefore, const QString& shotName)
    {
        QVERIFY(user.page().click(QStringLiteral(".hv-add-invite-button")));
        waitUntil([&] {
            return !emailsPosted(requestsBefore, "/users/me/roster").isEmpty() || !emailsPosted(requestsBefore, "/invites").isEmpty()
                   || boxCount(user) > boxesBefore;
        }, 30000);
        shot(user, shotName);
    }

    // Opens "Send to" and types the address, until the box offers to add it.
    static bool typeInSendTo(ProgramUser& user, const QString& address)
    {
        DevToolsClient& page = user.page();
        if (!page.click(QStringLiteral(".sf-info .select2-choice"))
            || !page.waitFor(QStringLiteral("!!document.querySelector('#select2-drop .select2-input')")))
            return false;
        page.type(address);
        return page.waitFor(QStringLiteral("!!document.querySelector('#select2-drop .sf-add-contact')"));
    }
    static QString chosenIs(const QString& address)
    {
        return QStringLiteral("document.querySelector('.sf-info .select2-chosen').textContent.toLowerCase().indexOf(%1) >= 0 && "
                              "document.querySelector('.sf-adding').offsetParent === null")
            .arg(jsonText(address.toLower()));
    }
    static QString sendToText(ProgramUser& user)
    {
        return user.page().evaluate(QStringLiteral("document.querySelector('.sf-info').innerText.replace(/\\s+/g, ' ')")).toString();
    }

    // The open list of "Send to": what was typed, then what it offers.
    static QString sendToBox(ProgramUser& user)
    {
        return user.page().evaluate(QStringLiteral(
            "(function (d) { return d ? d.querySelector('.select2-input').value + ' -> ' + d.innerText.replace(/\\s+/g, ' ') : 'closed'; })"
            "(document.querySelector('#select2-drop'))")).toString();
    }

    QString transfers(const QString& kind)
    {
        return m_ann->page().evaluate(inPage(QStringLiteral(
            "JSON.stringify(i.get('TransfersRepository').get%1Sync().map(function (t) {"
            " return [t.id, t.getName(), t.status, t.getFirstRemoteAccount()]; }))").arg(kind))).toString();
    }
    QStringList downloaded() const
    {
        return QDir(m_ann->home() + QStringLiteral("/Downloads")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }

    // The receivers of the transfers whose registration reached the stand-in after the first
    // requests, in order.
    QStringList receiversRegistered(int requestsBefore)
    {
        QStringList receivers;
        for (const RecordedRequest& request : requests().mid(requestsBefore)) {
            if (request.method == "POST" && request.path() == "/v2/transfers/")
                receivers << QJsonDocument::fromJson(request.body).object().value(QStringLiteral("receiver")).toString();
        }
        return receivers;
    }

    // The posts to that path that reached the demo's stand-in so far, as its log tells them.
    static int requestsLogged(const DemoServices& services, const QByteArray& path)
    {
        QFile log(services.runFolder() + QStringLiteral("/services/service.log"));
        if (!log.open(QIODevice::ReadOnly))
            return -1;
        int count = 0;
        for (const QByteArray& line : log.readAll().split('\n'))
            count += line.contains("ServiceStandIn::record") && line.contains("\"POST\"") && line.contains("\"" + path + "\"");
        return count;
    }

private slots:
    void initTestCase()
    {
        const QString missing = BrowserStand::missing();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));
        QVERIFY(m_run.isValid());
        QVERIFY2(m_stand.start(), qPrintable(m_stand.errorString()));
        m_account.install(m_stand.service().standIn);
        QVERIFY2(m_stand.addUser(ann, annPassword), qPrintable(m_stand.errorString()));
        QVERIFY2(m_stand.addUser(gail, gailPassword), qPrintable(m_stand.errorString()));
        QVERIFY2(m_stand.addUser(yara, yaraPassword), qPrintable(m_stand.errorString()));
        QVERIFY2(m_stand.addUser(ohara, oharaPassword, oharaAccount), qPrintable(m_stand.errorString()));
        QVERIFY2(m_stand.addUser(bob, bobPassword), qPrintable(m_stand.errorString()));
        QVERIFY2(m_stand.makeContacts(ann, QStringLiteral("Ann Demo"), bob, QStringLiteral("Bob Demo")),
                 qPrintable(m_stand.errorString()));
        m_annJid = userID2JabberID(ann);
        QVERIFY2(ProgramUser::startDemoUser(m_ann, m_stand, m_stand.engineConfig(), ann, annPassword),
                 qPrintable(m_ann ? m_ann->errorString() + QString::fromUtf8(m_ann->output().right(3000)) : QString()));
        waitOnline(*m_ann);
        QVERIFY(recordBoxes(*m_ann));
    }

    void cleanupTestCase()
    {
        ProgramUser::quitAll({&m_ann});
        m_stand.stop();
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            ProgramUser::showOutputs({m_ann.get()});
    }

    // ann sends a small file to an address with an apostrophe that nobody of the service has:
    // she is invited by mail and chosen, the file goes up, and nothing of it comes back to ann (no
    // download, no incoming row, nothing "Sent from"); her outgoing row is her sending.
    void aSendToAnAddressWithAnApostropheDoesNotComeBack()
    {
        DevToolsClient& page = m_ann->page();
        const QString title = QStringLiteral("Notes for Mary");
        const QString file = m_run.filePath(QStringLiteral("send/notes.txt"));
        QVERIFY(QDir().mkpath(m_run.filePath(QStringLiteral("send"))));
        QFile notes(file);
        QVERIFY(notes.open(QIODevice::WriteOnly) && notes.write("0123456789abcdef") == 16);
        notes.close();
        const int requestsBefore = requests().size();

        SendViewSteps send(*m_ann);
        QVERIFY2(send.open(), qPrintable(send.errorString()));
        QVERIFY2(typeInSendTo(*m_ann, mary), "the box does not offer to add the address");
        shot(*m_ann, QStringLiteral("mary-typed"));
        QVERIFY2(page.click(QStringLiteral("#select2-drop .sf-add-contact")), qPrintable(page.errorString()));
        QVERIFY2(page.waitFor(chosenIs(mary), 30000),
                 qPrintable(QStringLiteral("not chosen: ") + sendToText(*m_ann) + QStringLiteral("; boxes: ") + boxesSince(*m_ann, 0)));
        QCOMPARE(emailsPosted(requestsBefore, "/invites"), QStringList{mary.toLower()});
        QCOMPARE(emailsPosted(requestsBefore, "/users/me/roster"), QStringList());
        QVERIFY2(send.drop(file) && send.giveTitle(title), qPrintable(send.errorString()));
        shot(*m_ann, QStringLiteral("ready-to-send-to-mary"));
        QVERIFY2(send.send(), qPrintable(send.errorString()));

        // The file goes up (or the send ends); meanwhile and a while after, nothing comes back.
        const QString settled = QStringLiteral(
            "t.getUploadedPercent() === 100 || ['complete', 'failed', 'canceled', 'rejected'].indexOf(t.status) >= 0");
        const auto cameBack = [&] {
            return !downloaded().isEmpty() || page.evaluate(inPage(QStringLiteral("i.get('TransfersRepository').getIncomingSync().length")))
                                                      .toInt() > 0;
        };
        bool back = false;
        QDeadlineTimer upload(60000);
        while (!back && !upload.hasExpired() && !page.evaluate(annHas(QStringLiteral("Outgoing"), title, settled)).toBool()) {
            back = cameBack();
            QTest::qWait(250);
        }
        for (QDeadlineTimer watch(10000); !back && !watch.hasExpired(); QTest::qWait(250))
            back = cameBack();
        shot(*m_ann, QStringLiteral("outgoing-to-mary"));
        const QString seen = QStringLiteral("outgoing %1; incoming %2; Downloads [%3]")
                                 .arg(transfers(QStringLiteral("Outgoing")), transfers(QStringLiteral("Incoming")),
                                      downloaded().join(QStringLiteral(", ")));
        QVERIFY2(page.evaluate(annHas(QStringLiteral("Outgoing"), title, settled)).toBool(),
                 qPrintable(QStringLiteral("the send to mary never went up: ") + seen));

        // The views are visited (and pictured) before any check, so that a failure shows them all.
        openList(*m_ann, QStringLiteral("incoming"));
        QTest::qWait(500);
        shot(*m_ann, QStringLiteral("incoming-after-the-send"));
        const QString incomingText = page.evaluate(QStringLiteral("document.querySelector('.transfers-list').innerText")).toString();
        const bool incomingEmpty = page.evaluate(QStringLiteral("document.querySelectorAll('.transfer-row').length === 0 && "
                                                                "document.querySelector('.transfers-empty').offsetParent !== null")).toBool();
        // Her outgoing row and its details.
        openList(*m_ann, QStringLiteral("outgoing"));
        const QString id = page.evaluate(inPage(QStringLiteral(
            "i.get('TransfersRepository').getOutgoingSync().filter(function (t) { return t.getName() === %1; })[0].id")
                                                    .arg(jsonText(title)))).toString();
        const QString rowSelector = QStringLiteral(".transfer-row[data-transfer-id='%1']").arg(id);
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector(\"%1\")").arg(rowSelector)));
        const QString rowText = page.evaluate(QStringLiteral("document.querySelector(\"%1\").innerText").arg(rowSelector)).toString();
        QVERIFY(page.click(rowSelector + QStringLiteral(" .transfer-name")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.transfers.details")), qPrintable(m_ann->errorString()));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.details-others')")));
        shot(*m_ann, QStringLiteral("details-of-the-send-to-mary"));
        const QString details = page.evaluate(QStringLiteral("document.body.innerText")).toString();

        QVERIFY2(!back, qPrintable(QStringLiteral("ann's send came back to her: ") + seen));
        QVERIFY2(incomingEmpty && !incomingText.contains(QStringLiteral("Sent from")),
                 qPrintable(QStringLiteral("ann's incoming list shows: ") + incomingText));
        QVERIFY2(rowText.contains(QStringLiteral("Sent to")) && !rowText.contains(QStringLiteral("Sent from")), qPrintable(rowText));
        QVERIFY2(details.contains(QStringLiteral("Sending to 1 person")) && !details.contains(QStringLiteral("Sent from")),
                 qPrintable(details));
        QVERIFY2(downloaded().isEmpty(), qPrintable(downloaded().join(QStringLiteral(", "))));
    }

    // ann types o'hara's address into the add form: the directory has her, "Add/Invite" asks the
    // middle tier to add her and invites nobody, the messaging server's roster of ann has her and
    // ann's list shows her.
    void aUserWithAnApostropheInHerAddressIsFoundAndAdded()
    {
        DevToolsClient& page = m_ann->page();
        waitOnline(*m_ann);
        openAddForm(*m_ann);
        if (QTest::currentTestFailed())
            return;
        const int requestsBefore = requests().size();
        const int boxesBefore = boxCount(*m_ann);
        enterIntoAddForm(*m_ann, ohara, QStringLiteral("o-hara-looked-up"));
        if (QTest::currentTestFailed())
            return;
        const QString formAfterLookUp = addForm(*m_ann);
        clickAddInvite(*m_ann, requestsBefore, boxesBefore, QStringLiteral("o-hara-add-invite"));
        QVERIFY2(boxCount(*m_ann) == boxesBefore, qPrintable(QStringLiteral("the form said: ") + boxesSince(*m_ann, boxesBefore)));
        QVERIFY2(emailsPosted(requestsBefore, "/invites").isEmpty(),
                 qPrintable(QStringLiteral("invited by mail: %1 (the form after the look-up: %2)")
                                .arg(emailsPosted(requestsBefore, "/invites").join(QStringLiteral(", ")), formAfterLookUp)));
        QCOMPARE(emailsPosted(requestsBefore, "/users/me/roster"), QStringList{ohara});
        const QString oharaJid = oharaAccount + QLatin1Char('@') + XMPP_DOMAIN;
        QVERIFY2(waitUntil([&] { return m_stand.rosterOf(ann).contains(oharaJid); }, 30000),
                 qPrintable(QStringLiteral("ann's roster: ") + m_stand.rosterOf(ann).join(QStringLiteral(", "))));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.contacts.list")), qPrintable(addForm(*m_ann)));
        QVERIFY2(page.waitFor(row(oharaJid), 30000), qPrintable(rows(*m_ann)));
        page.evaluate(row(oharaJid) + QStringLiteral(".scrollIntoView({block: 'center'})"));
        shot(*m_ann, QStringLiteral("contacts-with-o-hara"));
    }

    // gail writes to ann, who has not added her; ann pastes gail's address into the add form and
    // clicks "Add/Invite": gail is added (the middle tier's roster and the messaging server's), and
    // after ann signs out and in again gail is listed, online, with the chat she wrote.
    void aPersonWhoWroteFirstIsAddedAndStaysAfterSigningInAgain()
    {
        if (!TestProcess::exists(QStringLiteral("xdotool")))
            QSKIP("xdotool is not installed");
        if (!SlixmppPeer::available())
            QSKIP("python3-slixmpp is not installed");
        DevToolsClient& page = m_ann->page();
        waitOnline(*m_ann);
        const QString gailJid = userID2JabberID(gail);
        SlixmppPeer gailsClient;
        writeToAnnFirst(gailsClient, gail, gailsChat);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelector('.hv-menu-contacts .hv-badge') && "
                                             "document.querySelector('.hv-menu-contacts .hv-badge').textContent.trim() === '1'"),
                              60000),
                 "ann's sidebar does not count gail's message");
        shot(*m_ann, QStringLiteral("gail-wrote"));

        openAddForm(*m_ann);
        if (QTest::currentTestFailed())
            return;
        const int requestsBefore = requests().size();
        const int boxesBefore = boxCount(*m_ann);
        page.paste(gail + QLatin1Char(' '));
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelectorAll('.hv-add-invite .select2-search-choice').length === 1 && ")
                                  + addFormIdle(), 30000),
                 qPrintable(addForm(*m_ann)));
        shot(*m_ann, QStringLiteral("gail-pasted"));
        clickAddInvite(*m_ann, requestsBefore, boxesBefore, QStringLiteral("gail-add-invite"));
        const QString said = boxesSince(*m_ann, boxesBefore);
        if (!said.isEmpty())
            seeAndCloseBox(*m_ann, QStringLiteral("gail-add-invite-message"));
        QVERIFY2(said.isEmpty(), qPrintable(QStringLiteral("the form said: ") + said));
        QCOMPARE(emailsPosted(requestsBefore, "/users/me/roster"), QStringList{gail});
        QCOMPARE(emailsPosted(requestsBefore, "/invites"), QStringList());
        QVERIFY2(waitUntil([&] { return m_stand.rosterOf(ann).contains(gailJid); }, 30000),
                 qPrintable(QStringLiteral("ann's roster: ") + m_stand.rosterOf(ann).join(QStringLiteral(", "))));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.contacts.list")), qPrintable(addForm(*m_ann)));
        QVERIFY2(page.waitFor(row(gailJid), 30000), qPrintable(rows(*m_ann)));
        shot(*m_ann, QStringLiteral("contacts-with-gail"));

        QVERIFY2(m_ann->signOutFromTray(), qPrintable(m_ann->errorString()));
        QVERIFY2(m_ann->waitForState(QStringLiteral("login"), 30000), qPrintable(m_ann->errorString()));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-login-forms').offsetParent !== null"), 60000));
        shot(*m_ann, QStringLiteral("signed-out"));
        QVERIFY2(m_ann->signInByHand(), qPrintable(m_ann->errorString()));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.sendfile.views"), 60000), qPrintable(m_ann->errorString()));
        waitOnline(*m_ann);
        QVERIFY(recordBoxes(*m_ann));
        openContacts(*m_ann);
        QVERIFY2(page.waitFor(row(gailJid) + QStringLiteral(" && ") + row(gailJid) + QStringLiteral(".querySelector('.hv-status-dot.online')"),
                              60000),
                 qPrintable(QStringLiteral("gail is not listed online: ") + rows(*m_ann)));
        shot(*m_ann, QStringLiteral("contacts-after-signing-in-again"));
        QVERIFY(page.evaluate(QStringLiteral("(function (e) { e.setAttribute('data-hv-click', '1'); return true; })(%1"
                                             ".querySelector('.hv-contact-name'))").arg(row(gailJid))).toBool());
        QVERIFY(page.click(QStringLiteral("[data-hv-click]")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.contacts.details")), qPrintable(m_ann->errorString()));
        QVERIFY(page.click(QStringLiteral(".hv-contact-header .hv-chat-indicator")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.chats.contact")), qPrintable(m_ann->errorString()));
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelectorAll('.hv-chat-message').length > 0"), 30000), "the chat is empty");
        shot(*m_ann, QStringLiteral("chat-with-gail-after-signing-in-again"));
        QVERIFY2(page.evaluate(chatTexts()).toStringList().contains(QStringLiteral("< ") + gailsChat),
                 qPrintable(page.evaluate(chatTexts()).toStringList().join(QStringLiteral(" | "))));
    }

    // yara writes to ann, who has not added her; ann types yara's address into "Send to", where
    // the box lists her as a match, and takes her with Enter: yara is added once (the middle tier's
    // roster and the messaging server's, no invite) and only then chosen. After ann's program is
    // started again, yara is listed and her chat holds what she wrote.
    void aPersonWhoWroteFirstChosenInSendToIsAddedAndListedAfterARestart()
    {
        if (!TestProcess::exists(QStringLiteral("xdotool")))
            QSKIP("xdotool is not installed");
        if (!SlixmppPeer::available())
            QSKIP("python3-slixmpp is not installed");
        DevToolsClient& page = m_ann->page();
        waitOnline(*m_ann);
        const QString yaraJid = userID2JabberID(yara);
        SlixmppPeer yarasClient;
        writeToAnnFirst(yarasClient, yara, yarasChat);
        if (QTest::currentTestFailed())
            return;
        openContacts(*m_ann);
        QVERIFY2(page.waitFor(row(yaraJid), 60000), qPrintable(QStringLiteral("yara's message did not list her: ") + rows(*m_ann)));
        shot(*m_ann, QStringLiteral("yara-wrote"));

        const int requestsBefore = requests().size();
        const int boxesBefore = boxCount(*m_ann);
        SendViewSteps send(*m_ann);
        QVERIFY2(send.open(), qPrintable(send.errorString()));
        QVERIFY2(send.typeRecipient(yara), qPrintable(send.errorString() + QStringLiteral("; the box: ") + sendToBox(*m_ann)));
        QVERIFY2(!page.evaluate(QStringLiteral("!!document.querySelector('#select2-drop .sf-add-contact')")).toBool(),
                 "the box offers to add her instead of listing her");
        shot(*m_ann, QStringLiteral("yara-typed-in-send-to"));
        QVERIFY(pressKey(*m_ann, QStringLiteral("Return")));
        QVERIFY2(page.waitFor(chosenIs(yara), 30000),
                 qPrintable(QStringLiteral("not chosen: ") + sendToText(*m_ann) + QStringLiteral("; boxes: ")
                            + boxesSince(*m_ann, boxesBefore)));
        shot(*m_ann, QStringLiteral("yara-chosen"));
        QVERIFY2(waitUntil([&] { return m_stand.rosterOf(ann).contains(yaraJid); }, 30000),
                 qPrintable(QStringLiteral("ann's roster: ") + m_stand.rosterOf(ann).join(QStringLiteral(", "))));
        QTest::qWait(2000);
        QCOMPARE(emailsPosted(requestsBefore, "/users/me/roster"), QStringList{yara});
        QCOMPARE(emailsPosted(requestsBefore, "/invites"), QStringList());
        QCOMPARE(boxesSince(*m_ann, boxesBefore), QString());

        QVERIFY2(m_ann->quit(), qPrintable(m_ann->errorString()));
        QVERIFY2(ProgramUser::startDemoUser(m_ann, m_stand, m_stand.engineConfig(), ann, annPassword),
                 qPrintable(m_ann->errorString() + QString::fromUtf8(m_ann->output().right(3000))));
        waitOnline(*m_ann);
        QVERIFY(recordBoxes(*m_ann));
        openContacts(*m_ann);
        QVERIFY2(page.waitFor(row(yaraJid), 60000), qPrintable(QStringLiteral("yara is not listed after the restart: ") + rows(*m_ann)));
        shot(*m_ann, QStringLiteral("contacts-with-yara-after-the-restart"));
        QVERIFY(page.evaluate(QStringLiteral("(function (e) { e.setAttribute('data-hv-click', '1'); return true; })(%1"
                                             ".querySelector('.hv-contact-name'))").arg(row(yaraJid))).toBool());
        QVERIFY(page.click(QStringLiteral("[data-hv-click]")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.contacts.details")), qPrintable(m_ann->errorString()));
        QVERIFY(page.click(QStringLiteral(".hv-contact-header .hv-chat-indicator")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.chats.contact")), qPrintable(m_ann->errorString()));
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelectorAll('.hv-chat-message').length > 0"), 30000),
                 "the chat with yara is empty after the restart");
        shot(*m_ann, QStringLiteral("chat-with-yara-after-the-restart"));
        QVERIFY2(page.evaluate(chatTexts()).toStringList().contains(QStringLiteral("< ") + yarasChat),
                 qPrintable(page.evaluate(chatTexts()).toStringList().join(QStringLiteral(" | "))));
        QVERIFY2(send.open(), qPrintable(send.errorString()));
        QVERIFY2(send.typeRecipient(yara), qPrintable(QStringLiteral("Send to does not list yara after the restart: ")
                                                           + send.errorString()));
        shot(*m_ann, QStringLiteral("send-to-lists-yara-after-the-restart"));
        QVERIFY(pressKey(*m_ann, QStringLiteral("Escape")));
    }

    // While the service answers an invitation late, ann types an address nobody has into "Send
    // to" and Enter, then another and Enter: both are invited, and the one she entered last is
    // the recipient once the first invitation has ended, with nothing said.
    void theAddressEnteredLastIsTheRecipientWhileAnEarlierAddRuns()
    {
        if (!TestProcess::exists(QStringLiteral("xdotool")))
            QSKIP("xdotool is not installed");
        const QString quinn = QStringLiteral("quinn.x@example.org");
        const QString rita = QStringLiteral("rita.x@example.org");
        const int lateMs = 8000;
        DevToolsClient& page = m_ann->page();
        waitOnline(*m_ann);
        SendViewSteps send(*m_ann);
        QVERIFY2(send.open(), qPrintable(send.errorString()));
        const int requestsBefore = requests().size();
        const int boxesBefore = boxCount(*m_ann);
        m_stand.service().standIn.answerLate("POST", "/invites", lateMs, 1);

        QVERIFY2(typeInSendTo(*m_ann, quinn), qPrintable(QStringLiteral("the box does not offer to add quinn: ") + sendToBox(*m_ann)));
        QVERIFY(pressKey(*m_ann, QStringLiteral("Return")));
        QVERIFY2(waitUntil([&] { return !emailsPosted(requestsBefore, "/invites").isEmpty(); }, 30000),
                 qPrintable(QStringLiteral("quinn was not invited; Send to: ") + sendToText(*m_ann)));
        QElapsedTimer invited;
        invited.start();
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelector('.sf-adding').offsetParent !== null"), 2000),
                 qPrintable(sendToText(*m_ann)));
        shot(*m_ann, QStringLiteral("adding-quinn"));

        QVERIFY2(typeInSendTo(*m_ann, rita), qPrintable(QStringLiteral("the box does not offer to add rita: ") + sendToBox(*m_ann)));
        shot(*m_ann, QStringLiteral("rita-typed-while-adding-quinn"));
        QVERIFY(pressKey(*m_ann, QStringLiteral("Return")));
        const qint64 ritaEntered = invited.elapsed();
        QVERIFY2(ritaEntered < lateMs, qPrintable(QStringLiteral("rita was entered %1 ms after quinn's invitation went out, "
                                                                 "when its answer may have come").arg(ritaEntered)));
        const bool ritaChosen = page.waitFor(chosenIs(rita), lateMs + 30000);
        // The late answer has come: nothing takes the recipient a while later.
        QTest::qWait(2000);
        shot(*m_ann, QStringLiteral("rita-chosen-after-quinn-was-invited"));
        QVERIFY2(ritaChosen && page.evaluate(chosenIs(rita)).toBool(),
                 qPrintable(QStringLiteral("rita is not the recipient: ") + sendToText(*m_ann) + QStringLiteral("; boxes: ")
                            + boxesSince(*m_ann, boxesBefore)));
        QCOMPARE(emailsPosted(requestsBefore, "/invites"), QStringList({quinn, rita}));
        QCOMPARE(emailsPosted(requestsBefore, "/users/me/roster"), QStringList());
        QCOMPARE(boxesSince(*m_ann, boxesBefore), QString());
        QVERIFY(invited.elapsed() >= lateMs);

        // quinn, invited all the same, is offered in the box now.
        QVERIFY(page.click(QStringLiteral(".sf-info .select2-choice")));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('#select2-drop .select2-input')")));
        page.type(QStringLiteral("quinn"));
        const bool quinnOffered = page.waitFor(QStringLiteral("document.querySelector('#select2-drop').innerText.indexOf(%1) >= 0")
                                                   .arg(jsonText(quinn)), 5000);
        shot(*m_ann, QStringLiteral("quinn-offered-after-the-invitation"));
        QVERIFY(pressKey(*m_ann, QStringLiteral("Escape")));
        QVERIFY2(quinnOffered, qPrintable(sendToBox(*m_ann)));
    }

    // While the service answers an invitation late, ann types an address nobody has into "Send
    // to" and Enter, and signs out from the tray while "Adding contact..." shows. The sign-in view
    // comes with no message over it (the invitation, which the service carries out all the same,
    // is not said to have failed), her name and password typed on the keyboard are in the form,
    // and she signs in with them.
    void signingOutWhileAnAddRunsLeavesTheSignInViewFree()
    {
        if (!TestProcess::exists(QStringLiteral("xdotool")))
            QSKIP("xdotool is not installed");
        const QString stranger = QStringLiteral("quinn.so@example.org");
        const int lateMs = 8000;
        DevToolsClient& page = m_ann->page();
        waitOnline(*m_ann);
        SendViewSteps send(*m_ann);
        QVERIFY2(send.open(), qPrintable(send.errorString()));
        const int requestsBefore = requests().size();
        const int boxesBefore = boxCount(*m_ann);
        // A failure leaves ann signed in for the test functions that follow.
        const auto signedInAgain = qScopeGuard([&] {
            if (!QTest::currentTestFailed() || m_ann->state() != QStringLiteral("login"))
                return;
            if (boxCount(*m_ann) > boxesBefore)
                pressKey(*m_ann, QStringLiteral("Return"));
            if (m_ann->signInByHand() && m_ann->waitForState(QStringLiteral("main.sendfile.views"), 60000))
                recordBoxes(*m_ann);
        });
        m_stand.service().standIn.answerLate("POST", "/invites", lateMs, 1);

        QVERIFY2(typeInSendTo(*m_ann, stranger), qPrintable(QStringLiteral("the box does not offer to add the address: ") + sendToBox(*m_ann)));
        QVERIFY(pressKey(*m_ann, QStringLiteral("Return")));
        QVERIFY2(waitUntil([&] { return !emailsPosted(requestsBefore, "/invites").isEmpty(); }, 30000),
                 qPrintable(QStringLiteral("the address was not invited; Send to: ") + sendToText(*m_ann)));
        QElapsedTimer invited;
        invited.start();
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelector('.sf-adding').offsetParent !== null"), 2000),
                 qPrintable(sendToText(*m_ann)));
        shot(*m_ann, QStringLiteral("adding"));

        QVERIFY2(m_ann->signOutFromTray(), qPrintable(m_ann->errorString()));
        QVERIFY2(invited.elapsed() < lateMs, "the sign-out came after the invitation's answer");
        QVERIFY2(m_ann->waitForState(QStringLiteral("login"), 30000), qPrintable(m_ann->errorString()));
        const QString field = QStringLiteral("document.querySelector('.hv-sign-in input[name=%1]')");
        QVERIFY(page.waitFor(field.arg(QStringLiteral("login")) + QStringLiteral(".offsetParent !== null"), 60000));
        // The invitation would have been answered by now: whatever the add still had to say has come.
        QVERIFY(waitUntil([&] { return invited.elapsed() > lateMs + 1000; }, lateMs + 2000));
        QVERIFY(!m_ann->displayScreenshot(QStringLiteral("signed-out")).isEmpty());

        // Her name and password, typed once on the keyboard into the form.
        QVERIFY(page.click(QStringLiteral(".hv-sign-in input[name=login]")));
        QVERIFY(typeOnKeyboard(*m_ann, m_ann->login()));
        QVERIFY(page.click(QStringLiteral(".hv-sign-in input[name=password]")));
        QVERIFY(typeOnKeyboard(*m_ann, m_ann->password()));
        QTest::qWait(500);
        QVERIFY(!m_ann->displayScreenshot(QStringLiteral("credentials-typed")).isEmpty());
        const QString typed = page.evaluate(QStringLiteral("JSON.stringify({login: %1.value, passwordLength: %2.value.length, "
                                                           "pageHasTheWindowsFocus: document.hasFocus()})")
                                                .arg(field.arg(QStringLiteral("login")), field.arg(QStringLiteral("password"))))
                                  .toString();
        const bool kept = page.evaluate(field.arg(QStringLiteral("login")) + QStringLiteral(".value === ") + jsonText(m_ann->login())
                                        + QStringLiteral(" && ") + field.arg(QStringLiteral("password"))
                                        + QStringLiteral(".value === ") + jsonText(m_ann->password()))
                              .toBool();
        const QString said = boxesSince(*m_ann, boxesBefore);
        QVERIFY2(kept && said.isEmpty(), qPrintable(QStringLiteral("the sign-in form holds %1; over it: [%2]").arg(typed, said)));
        QVERIFY(page.click(QStringLiteral(".hv-sign-in button[type=submit]")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.sendfile.views"), 60000), qPrintable(m_ann->errorString()));
        waitOnline(*m_ann);
        QVERIFY(recordBoxes(*m_ann));
        shot(*m_ann, QStringLiteral("signed-in-again"));
        // The service carried out the invitation, once.
        QCOMPARE(emailsPosted(requestsBefore, "/invites"), QStringList{stranger});
    }

    // "Send to" shows bob; ann types an address nobody has and Enter, and the service answers the
    // invitation late. She double-clicks Send while "Adding contact..." shows: nothing goes to bob,
    // nor to anybody, until the invitation has ended. Then, invited, the person is the recipient
    // and Send goes to her; refused, nothing was sent and the message says why, Send held until
    // it is closed. Taken again in the box meanwhile, bob is what she chose last, and Send goes to
    // him at once.
    void sendWhileAnAddRunsGoesToWhomTheUserChoseLast_data()
    {
        QTest::addColumn<QString>("stranger");
        QTest::addColumn<int>("inviteStatus");
        QTest::addColumn<bool>("bobAgain");
        QTest::addColumn<QString>("receiver");
        QTest::addColumn<QString>("said");
        QTest::newRow("invited") << QStringLiteral("q.stranger@example.org") << 200 << false
                                 << QStringLiteral("q.stranger@example.org") << QString();
        QTest::newRow("refused") << QStringLiteral("r.stranger@example.org") << 500 << false << QString()
                                 << QStringLiteral("r.stranger@example.org could not be invited. "
                                                   "The service refused the request (500). Please try again later.");
        QTest::newRow("bob-again") << QStringLiteral("s.stranger@example.org") << 200 << true << bob << QString();
    }

    void sendWhileAnAddRunsGoesToWhomTheUserChoseLast()
    {
        QFETCH(QString, stranger);
        QFETCH(int, inviteStatus);
        QFETCH(bool, bobAgain);
        QFETCH(QString, receiver);
        QFETCH(QString, said);
        if (!TestProcess::exists(QStringLiteral("xdotool")))
            QSKIP("xdotool is not installed");
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        const int lateMs = 4500;
        DevToolsClient& page = m_ann->page();
        waitOnline(*m_ann);
        const QString file = m_run.filePath(QStringLiteral("send/cut.txt"));
        QVERIFY(QDir().mkpath(m_run.filePath(QStringLiteral("send"))));
        QFile cut(file);
        QVERIFY(cut.open(QIODevice::WriteOnly) && cut.write("0123456789abcdef") == 16);
        cut.close();

        SendViewSteps send(*m_ann);
        QVERIFY2(send.open(), qPrintable(send.errorString()));
        QVERIFY2(send.drop(file), qPrintable(send.errorString()));
        QVERIFY2(send.typeRecipient(QStringLiteral("Bob")), qPrintable(send.errorString() + QStringLiteral("; the box: ") + sendToBox(*m_ann)));
        QVERIFY(pressKey(*m_ann, QStringLiteral("Return")));
        QVERIFY2(page.waitFor(chosenIs(QStringLiteral("Bob Demo"))), qPrintable(sendToText(*m_ann)));
        shot(*m_ann, tag + QStringLiteral("-bob-chosen"));

        const int requestsBefore = requests().size();
        const int boxesBefore = boxCount(*m_ann);
        if (inviteStatus == 200)
            m_stand.service().standIn.answerLate("POST", "/invites", lateMs, 1);
        else
            m_stand.service().standIn.script("POST", "/invites", ScriptedAnswer(inviteStatus).delay(lateMs).once());
        QVERIFY2(typeInSendTo(*m_ann, stranger), qPrintable(QStringLiteral("the box does not offer to add the address: ") + sendToBox(*m_ann)));
        QVERIFY(pressKey(*m_ann, QStringLiteral("Return")));
        QVERIFY2(waitUntil([&] { return !emailsPosted(requestsBefore, "/invites").isEmpty(); }, 30000),
                 qPrintable(QStringLiteral("the address was not invited; Send to: ") + sendToText(*m_ann)));
        QElapsedTimer invited;
        invited.start();
        const QString adding = QStringLiteral("document.querySelector('.sf-adding').offsetParent !== null");
        QVERIFY2(page.waitFor(adding, 2000), qPrintable(sendToText(*m_ann)));
        shot(*m_ann, tag + QStringLiteral("-adding"));
        if (bobAgain) {
            QVERIFY2(send.typeRecipient(QStringLiteral("Bob")), qPrintable(send.errorString()));
            QVERIFY(pressKey(*m_ann, QStringLiteral("Return")));
            QVERIFY2(page.waitFor(QStringLiteral("!document.querySelector('#select2-drop.select2-drop-active')"), 5000),
                     qPrintable(sendToBox(*m_ann)));
            shot(*m_ann, tag + QStringLiteral("-bob-taken-again"));
        }

        QVERIFY2(m_ann->mouseDoubleClick(QStringLiteral(".sf-send")), qPrintable(m_ann->errorString()));
        const qint64 pressed = invited.elapsed();
        shot(*m_ann, tag + QStringLiteral("-send-pressed-while-adding"));
        QVERIFY2(pressed < lateMs,
                 qPrintable(QStringLiteral("Send was pressed %1 ms after the invitation went out, when its answer may have come")
                                .arg(pressed)));
        if (bobAgain) {
            QVERIFY2(m_ann->waitForState(QStringLiteral("main.transfers.list.outgoing"), 30000),
                     qPrintable(m_ann->errorString() + QStringLiteral("; Send to: ") + sendToText(*m_ann)));
            QVERIFY2(invited.elapsed() < lateMs, "the send waited for the invitation that bob replaced");
            shot(*m_ann, tag + QStringLiteral("-outgoing"));
        }

        // The invitation's answer comes; what the page then does has a while to reach the stand-in.
        if (!said.isEmpty()) {
            QVERIFY2(page.waitFor(QStringLiteral("hvBoxes.length > %1").arg(boxesBefore), lateMs + 30000),
                     qPrintable(QStringLiteral("no message; Send to: ") + sendToText(*m_ann)));
            QCOMPARE(boxesSince(*m_ann, boxesBefore), said);
            // A click that reaches the page before the message is up (the protocol's goes past the
            // message's hold on the window) sends nothing either.
            QVERIFY(page.click(QStringLiteral(".sf-send")));
            seeAndCloseBox(*m_ann, tag + QStringLiteral("-message"));
            const bool free = page.waitFor(QStringLiteral("(function (b) { return !!b && !b.disabled; })(document.querySelector('.sf-send'))"), 5000);
            QVERIFY2(free, qPrintable(QStringLiteral("Send is not free once the message was closed; the page is in %1, "
                                                     "transfers registered for [%2]")
                                          .arg(m_ann->state(), receiversRegistered(requestsBefore).join(QStringLiteral(", ")))));
        }
        QVERIFY(waitUntil([&] { return invited.elapsed() > lateMs; }, lateMs + 1000));
        QTest::qWait(3000);
        if (!bobAgain) {
            shot(*m_ann, tag + QStringLiteral("-after-the-invitation"));
            QVERIFY2(!page.evaluate(adding).toBool(), qPrintable(sendToText(*m_ann)));
        }
        QCOMPARE(emailsPosted(requestsBefore, "/invites"), QStringList{stranger});
        QCOMPARE(receiversRegistered(requestsBefore).join(QLatin1Char(' ')), bobAgain ? bob : QString());
        if (bobAgain)
            return;
        if (receiver.isEmpty()) {
            QVERIFY2(page.evaluate(chosenIs(QStringLiteral("Bob Demo"))).toBool(), qPrintable(sendToText(*m_ann)));
            QCOMPARE(boxesSince(*m_ann, boxesBefore), said);
            return;
        }
        // Invited: she is the recipient, and Send (a double-click again) goes to her, once.
        QVERIFY2(page.evaluate(chosenIs(receiver)).toBool(), qPrintable(sendToText(*m_ann)));
        QVERIFY2(m_ann->mouseDoubleClick(QStringLiteral(".sf-send")), qPrintable(m_ann->errorString()));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.transfers.list.outgoing"), 30000),
                 qPrintable(m_ann->errorString() + QStringLiteral("; Send to: ") + sendToText(*m_ann)));
        QTest::qWait(2000);
        shot(*m_ann, tag + QStringLiteral("-outgoing"));
        QCOMPARE(receiversRegistered(requestsBefore).join(QLatin1Char(' ')), receiver);
        QCOMPARE(emailsPosted(requestsBefore, "/invites"), QStringList{stranger});
        QCOMPARE(boxesSince(*m_ann, boxesBefore), QString());
    }

    // The demo's ann types cleo's address (a user of the service) into "Send to" while the hosted
    // service's stand-in is stopped, and clicks "Add contact and send": within the engine's limit
    // she reads that no answer came, and the address is still there. Once the service goes on, a
    // retry adds cleo with one request and chooses her.
    void addContactAndSendTellsWhenTheServiceGivesNoAnswer()
    {
        if (!TestProcess::exists(QStringLiteral("xdotool")))
            QSKIP("xdotool is not installed");
        QTemporaryDir run;
        QVERIFY(run.isValid());
        DemoServices services;
        QVERIFY2(services.start(run.filePath(QStringLiteral("demo"))), qPrintable(services.errorString()));
        const qint64 standIn = services.standInPid();
        QVERIFY2(standIn > 0, "the stand-in's process is not known");
        std::unique_ptr<ProgramUser> demoAnn;
        const auto end = qScopeGuard([&] {
            ::kill(static_cast<pid_t>(standIn), SIGCONT);
            if (QTest::currentTestFailed())
                ProgramUser::showOutputs({demoAnn.get()});
            ProgramUser::quitAll({&demoAnn});
            services.stop();
        });
        // Both services' authorities: the stand's ann still runs.
        QFile standCa(m_stand.caCertificatePath());
        QVERIFY(standCa.open(QIODevice::ReadOnly));
        QString error;
        QVERIFY2(PrivateTrustStore::trust({standCa.readAll(), services.caPem()}, &error), qPrintable(error));
        const TestProcess::Result registered = TestProcess::run(
            QStringLiteral("prosodyctl"),
            {QStringLiteral("--config"), services.runFolder() + QStringLiteral("/services/prosody/prosody.cfg.lua"),
             QStringLiteral("register"), cleoAccount, XMPP_DOMAIN, QStringLiteral("cleo-demo-token")});
        QVERIFY2(registered.started && registered.exitCode == 0, registered.standardError.constData());

        demoAnn = std::make_unique<ProgramUser>(m_stand, ann, QStringLiteral("ann-demo-password"));
        demoAnn->setEngineConfig(services.engineConfig());
        QVERIFY(demoAnn->keepDownloadsAtHome());
        demoAnn->setEnvironment(noAnswerLimitVariable, QString::number(noAnswerLimitMs));
        QVERIFY2(demoAnn->startSignedIn(), qPrintable(demoAnn->errorString()));
        waitOnline(*demoAnn);
        QVERIFY(recordBoxes(*demoAnn));
        DevToolsClient& page = demoAnn->page();
        SendViewSteps send(*demoAnn);
        QVERIFY2(send.open(), qPrintable(send.errorString()));
        QVERIFY2(typeInSendTo(*demoAnn, cleo), "the box does not offer to add the address");
        shot(*demoAnn, QStringLiteral("cleo-typed"));

        const int boxesBefore = boxCount(*demoAnn);
        const int rosterBefore = requestsLogged(services, "/users/me/roster");
        QVERIFY2(rosterBefore >= 0, "the stand-in's log cannot be read");
        QVERIFY2(::kill(static_cast<pid_t>(standIn), SIGSTOP) == 0, "the stand-in could not be stopped");
        QElapsedTimer clicked;
        clicked.start();
        QVERIFY2(page.click(QStringLiteral("#select2-drop .sf-add-contact")), qPrintable(page.errorString()));
        // The directory (the messaging server, which runs) finds cleo: she is to be added.
        QVERIFY2(demoAnn->waitForOutput("/users/me/roster\n{\"items\":[{\"email\":\"" + cleo.toUtf8() + "\"}]}", 20000),
                 qPrintable(QStringLiteral("cleo was not to be added; boxes: ") + boxesSince(*demoAnn, boxesBefore)));
        QTest::qWait(1000);
        shot(*demoAnn, QStringLiteral("adding-while-the-service-is-stopped"));
        const bool told = page.waitFor(QStringLiteral("hvBoxes.length > %1").arg(boxesBefore),
                                       qMax<int>(0, noAnswerMessageBoundMs - static_cast<int>(clicked.elapsed())));
        QVERIFY2(told, qPrintable(QStringLiteral("no message within %1 ms of the click (limit %2 ms); Send to: %3")
                                      .arg(noAnswerMessageBoundMs).arg(noAnswerLimitMs).arg(sendToText(*demoAnn))));
        const QString said = boxesSince(*demoAnn, boxesBefore);
        seeAndCloseBox(*demoAnn, QStringLiteral("no-answer-message"));
        // The add may have been made: said so, not as a failure.
        QCOMPARE(said, QStringLiteral("No answer came in time, so it is not known whether %1 was added.").arg(cleo));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.sf-adding').offsetParent === null"), 5000));
        // The address is kept for the retry: in the open box, or in the box a click opens.
        const QString typed = QStringLiteral("(document.querySelector('#select2-drop .select2-input') || {}).value");
        if (page.evaluate(typed).toString() != cleo)
            QVERIFY(page.click(QStringLiteral(".sf-info .select2-choice")));
        QTest::qWait(500);
        shot(*demoAnn, QStringLiteral("after-no-answer"));
        QVERIFY2(page.evaluate(typed).toString() == cleo && !page.evaluate(chosenIs(cleo)).toBool(),
                 qPrintable(QStringLiteral("the address was not kept: the box holds \"%1\"; Send to: %2")
                                .arg(page.evaluate(typed).toString(), sendToText(*demoAnn))));

        // The service goes on and answers what was waiting; then the retry.
        QVERIFY(::kill(static_cast<pid_t>(standIn), SIGCONT) == 0);
        QTest::qWait(3000);
        const int rosterBeforeRetry = requestsLogged(services, "/users/me/roster");
        const int invitesBeforeRetry = requestsLogged(services, "/invites");
        QVERIFY2(page.waitFor(QStringLiteral("!!document.querySelector('#select2-drop .sf-add-contact')")),
                 "the box does not offer to add the kept address");
        QVERIFY2(page.click(QStringLiteral("#select2-drop .sf-add-contact")), qPrintable(page.errorString()));
        QVERIFY2(page.waitFor(chosenIs(cleo), 30000),
                 qPrintable(QStringLiteral("not chosen: ") + sendToText(*demoAnn) + QStringLiteral("; boxes: ")
                            + boxesSince(*demoAnn, boxesBefore)));
        QTest::qWait(2000);
        shot(*demoAnn, QStringLiteral("cleo-chosen-after-the-retry"));
        QCOMPARE(requestsLogged(services, "/users/me/roster") - rosterBeforeRetry, 1);
        QCOMPARE(requestsLogged(services, "/invites") - invitesBeforeRetry, 0);
        QCOMPARE(boxCount(*demoAnn), boxesBefore + 1);
        openContacts(*demoAnn);
        QVERIFY2(page.waitFor(row(userID2JabberID(cleo)), 30000), qPrintable(rows(*demoAnn)));
        shot(*demoAnn, QStringLiteral("contacts-with-cleo"));
    }
};

QTEST_MAIN(tst_BrowserRecipients)
#include "tst_BrowserRecipients.moc"
