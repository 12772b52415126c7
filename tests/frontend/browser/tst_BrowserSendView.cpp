#include "BrowserStand.h"
#include "DemoServices.h"
#include "PrivateTrustStore.h"
#include "ProgramUser.h"
#include "SendViewSteps.h"
#include "TestProcess.h"
#include "PageExpressions.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>

namespace {
// An expression over the page's injector i.
// Every image inside the elements that match the selector, as [class, loaded width, loaded
// height, drawn width, drawn height] (JSON text).
QString imagesIn(const QString& selector)
{
    return QStringLiteral("JSON.stringify(Array.prototype.map.call(document.querySelectorAll(%1), function (e) {"
                          " var r = e.getBoundingClientRect(); return [e.className, e.naturalWidth, e.naturalHeight,"
                          " Math.round(r.width), Math.round(r.height)]; }))")
        .arg(jsonText(selector + QStringLiteral(" img")));
}

// True once there are images there and every one is loaded and drawn with a size.
QString allDrawn(const QString& selector)
{
    return QStringLiteral("(function (l) { return l.length > 0 && l.every(function (e) {"
                          " var r = e.getBoundingClientRect(); return e.complete && e.naturalWidth > 0 &&"
                          " e.naturalHeight > 0 && r.width > 0 && r.height > 0; }); })"
                          "(Array.prototype.slice.call(document.querySelectorAll(%1)))")
        .arg(jsonText(selector + QStringLiteral(" img")));
}
} // namespace

// One person's Halvoren against the demo's services: after signing out and in again "Send to"
// offers what it offered at the start; a link opened while it runs brings its file into the send
// view; Enter on a new address in "Send to", or a click on its "Add contact and send", adds and
// chooses that person; and every image of the send list, of a transfers row and of the transfer
// details is drawn with a size.
class tst_BrowserSendView : public QObject {
    Q_OBJECT
private:
    // Only for the programs' set-up: the demo's services stand in for the service.
    BrowserStand m_stand;
    DemoServices m_services;
    QTemporaryDir m_run;
    std::unique_ptr<ProgramUser> m_ann;
    QString m_still;

    void shot(const QString& name) { QVERIFY(!m_ann->screenshot(name).isEmpty()); }
    // Fails with what the images are when not every one is drawn.
    void verifyImagesDrawn(const QString& selector)
    {
        DevToolsClient& page = m_ann->page();
        QVERIFY2(page.waitFor(allDrawn(selector), 20000),
                 qPrintable(selector + QStringLiteral(" images [class, natural w, h, drawn w, h]: ")
                            + page.evaluate(imagesIn(selector)).toString()));
    }

    // Opens "Send to" with a click and reads the names it offers, in their order; the box is
    // closed again with a click beside it. A list still empty is read again once the page has
    // had time for its requests: the contacts of a fresh sign-in come a moment after the view.
    QStringList sendToChoices()
    {
        DevToolsClient& page = m_ann->page();
        const QString labels = QStringLiteral(
            "Array.prototype.map.call(document.querySelectorAll('#select2-drop .select2-result-selectable'),"
            " function (e) { return e.textContent.trim(); })");
        QDeadlineTimer deadline(15000);
        for (;;) {
            if (!page.click(QStringLiteral(".sf-info .select2-choice"))
                || !page.waitFor(QStringLiteral("!!document.querySelector('#select2-drop .select2-results li')")))
                return {QStringLiteral("(the box does not open: %1)").arg(page.errorString())};
            QStringList names = page.evaluate(labels).toStringList();
            shot(QStringLiteral("send-to-open"));
            const QString shown = page.evaluate(QStringLiteral(
                "document.querySelector('#select2-drop .select2-results').textContent")).toString();
            if (!closeSendTo())
                return {QStringLiteral("(the box does not close: %1)").arg(page.errorString())};
            if (!names.isEmpty())
                return names;
            if (deadline.hasExpired())
                return {QStringLiteral("(nothing offered; the box reads: %1)").arg(shown)};
            QTest::qWait(1000);
        }
    }
    // A click beside the open box (on its label, under the box's mask) closes it, as it does for
    // a user. Only the open box's list carries the id "select2-drop".
    bool closeSendTo()
    {
        DevToolsClient& page = m_ann->page();
        return page.click(QStringLiteral(".sf-info .sf-label"))
               && page.waitFor(QStringLiteral("!document.querySelector('#select2-drop')"));
    }

    // Opens "Send to", types an address nobody in the list has, and waits for the offer to add it.
    void typeNewAddressInSendTo(const QString& address, const QString& shotName)
    {
        DevToolsClient& page = m_ann->page();
        QVERIFY(page.click(QStringLiteral(".sf-info .select2-choice")));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('#select2-drop .select2-input')")));
        page.type(address);
        QVERIFY2(page.waitFor(QStringLiteral("!!document.querySelector('#select2-drop .sf-add-contact')")),
                 "the box does not offer to add the address");
        shot(shotName);
    }
    // Waits until the person is the chosen recipient and the adding has ended.
    void verifyChosen(const QString& address, const QString& jid)
    {
        DevToolsClient& page = m_ann->page();
        QVERIFY2(page.waitFor(QStringLiteral("document.querySelector('.sf-info .select2-chosen').textContent.indexOf(%1) >= 0")
                                  .arg(jsonText(address)), 30000),
                 qPrintable(QStringLiteral("not chosen: ")
                            + page.evaluate(QStringLiteral("document.querySelector('.sf-info').innerText")).toString()));
        QVERIFY(page.waitFor(inPage(QStringLiteral("i.get('SendFileCacheService').loadForm().recipients[0] === %1")
                                        .arg(jsonText(jid)))));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.sf-adding').offsetParent === null"), 30000));
    }

private slots:
    void initTestCase()
    {
        const QString missing = BrowserStand::missing();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));
        QVERIFY(m_run.isValid());
        QVERIFY2(m_services.start(m_run.filePath(QStringLiteral("demo"))), qPrintable(m_services.errorString()));
        QString error;
        QVERIFY2(PrivateTrustStore::trust({m_services.caPem()}, &error), qPrintable(error));
        // A still picture: the details offer its media report.
        QDir().mkpath(m_run.filePath(QStringLiteral("send")));
        m_still = m_run.filePath(QStringLiteral("send/still.png"));
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(QColor(40, 120, 200));
        QVERIFY(picture.save(m_still));

        m_ann = std::make_unique<ProgramUser>(m_stand, QStringLiteral("ann@example.com"), QStringLiteral("ann-demo-password"));
        m_ann->setEngineConfig(m_services.engineConfig());
        ProgramUser::Options options;
        options.signInAutomatically = true;
        QVERIFY2(m_ann->start(options), qPrintable(m_ann->errorString()));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.sendfile.views"), 120000),
                 qPrintable(m_ann->errorString() + QString::fromUtf8(m_ann->output().right(3000))));
    }

    // Sign-out from the tray and a sign-in typed into the sign-in view: "Send to" offers every
    // contact and destination again, in the order of the first start, and finds bob by name.
    void signingInAgainOffersWhatTheFirstStartOffered()
    {
        DevToolsClient& page = m_ann->page();
        QVERIFY2(page.waitFor(QStringLiteral("!!document.querySelector('.hv-status-circle.status-online')"), 60000),
                 "ann is not online");
        const QStringList first = sendToChoices();
        QVERIFY2(first.contains(QStringLiteral("Bob Demo")) && first.size() >= 3, qPrintable(first.join(QLatin1Char('|'))));
        if (!TestProcess::exists(QStringLiteral("xdotool")))
            QSKIP("xdotool is not installed");

        QVERIFY2(m_ann->signOutFromTray(), qPrintable(m_ann->errorString()));
        QVERIFY2(m_ann->waitForState(QStringLiteral("login"), 30000), qPrintable(m_ann->errorString()));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.hv-login-forms').offsetParent !== null"), 60000));
        shot(QStringLiteral("signed-out"));
        // A person reads the sign-in view a while before typing: longer than the page waits for
        // destinations that do not come (5 s), so what the sign-out left behind has settled.
        QTest::qWait(6000);
        QVERIFY2(m_ann->signInByHand(), qPrintable(m_ann->errorString()));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.sendfile.views"), 60000), qPrintable(m_ann->errorString()));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.hv-status-circle.status-online')"), 60000));
        shot(QStringLiteral("signed-in-again"));
        QCOMPARE(sendToChoices().join(QStringLiteral(" | ")), first.join(QStringLiteral(" | ")));

        QVERIFY(page.click(QStringLiteral(".sf-info .select2-choice")));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('#select2-drop .select2-input')")));
        page.type(QStringLiteral("bob"));
        QVERIFY2(page.waitFor(QStringLiteral("(function (l) { return l.length === 1 && l[0].textContent.trim() === 'Bob Demo'; })"
                                             "(document.querySelectorAll('#select2-drop .select2-result-selectable'))")),
                 qPrintable(QStringLiteral("typing bob finds: ")
                            + page.evaluate(QStringLiteral("document.querySelector('#select2-drop .select2-results').textContent")).toString()));
        shot(QStringLiteral("bob-typed"));
        QVERIFY2(closeSendTo(), qPrintable(page.errorString()));
    }

    // A link opened on the desktop while the program runs starts it a second time; the running
    // program's send view lists the link's file, ready to send.
    void aLinkFromASecondStartListsItsFile()
    {
        DevToolsClient& page = m_ann->page();
        // Elsewhere in the program when the link comes.
        QVERIFY(page.click(QStringLiteral(".hv-menu-settings a")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.settings.tabs.system")), qPrintable(m_ann->errorString()));
        // The questions and alerts the page asks the native side to show, from now on.
        QVERIFY(page.evaluate(inPage(QStringLiteral(
            "(function (h, show) { window.hvBoxes = []; h.showMessageBox = function (image, text) {"
            " hvBoxes.push(text); return show.apply(h, arguments); }; return true; })"
            "(i.get('HostEnv'), i.get('HostEnv').showMessageBox)"))).toBool());
        const QString link = QStringLiteral("halvoren:uploadrequest?file=") + QString::fromUtf8(QUrl::toPercentEncoding(m_still));
        QVERIFY2(m_ann->startAgain({link}), qPrintable(m_ann->errorString()));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.sendfile.views")), qPrintable(m_ann->errorString()));
        QVERIFY2(page.waitFor(QStringLiteral("!!document.querySelector(\".sf-item[data-relpath='still.png']\")"), 30000),
                 qPrintable(QStringLiteral("the link's file is not listed: ") + m_ann->path() + QLatin1Char(' ')
                            + page.evaluate(QStringLiteral("document.querySelector('.sf-dnd') ? document.querySelector('.sf-dnd').innerText : ''")).toString()));
        // No K7 look-up of a link without ids: no "Access forbidden", the ordinary send view.
        QCOMPARE(m_ann->path(), QStringLiteral("/sendfile/"));
        QCOMPARE(page.evaluate(QStringLiteral("hvBoxes.join('|')")).toString(), QString());
        QCOMPARE(page.evaluate(QStringLiteral("document.querySelector('.sf-item .sf-item-size').textContent")).toString(),
                 page.evaluate(inPage(QStringLiteral("i.get('$filter')('dataAmountFilter')(%1)"))
                                   .arg(QFileInfo(m_still).size())).toString());
        QVERIFY2(page.evaluate(QStringLiteral("!document.querySelector('.sf-send').disabled")).toBool(), "Send is not offered");
        verifyImagesDrawn(QStringLiteral(".sf-item"));
        shot(QStringLiteral("link-file-listed"));
    }

    // Enter on an address nobody in the list has adds that person and makes them the recipient,
    // as the "Add contact and send" link does.
    void enterOnANewAddressChoosesThatPerson()
    {
        DevToolsClient& page = m_ann->page();
        const QString address = QStringLiteral("dora@example.com");
        typeNewAddressInSendTo(address, QStringLiteral("new-address-typed"));
        if (QTest::currentTestFailed())
            return;
        // Keys as such cannot be sent to this page: the key press is made in the page.
        page.evaluate(QStringLiteral(
            "(function (input) { ['keydown', 'keyup'].forEach(function (type) {"
            " input.dispatchEvent(new KeyboardEvent(type, {key: 'Enter', code: 'Enter', keyCode: 13, which: 13,"
            " bubbles: true, cancelable: true})); }); return true; })"
            "(document.querySelector('#select2-drop .select2-input'))"));
        verifyChosen(address, QStringLiteral("dora\\40example.com@halvoren.com"));
        if (QTest::currentTestFailed())
            return;
        shot(QStringLiteral("new-address-chosen"));
    }

    // A click on "Add contact and send" under a new address does what Enter does: that person
    // becomes the recipient and the list closes.
    void clickOnAddContactAndSendChoosesThatPerson()
    {
        DevToolsClient& page = m_ann->page();
        const QString address = QStringLiteral("carol@example.com");
        typeNewAddressInSendTo(address, QStringLiteral("carol-typed"));
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(page.click(QStringLiteral("#select2-drop .sf-add-contact")), qPrintable(page.errorString()));
        verifyChosen(address, QStringLiteral("carol\\40example.com@halvoren.com"));
        if (QTest::currentTestFailed())
            return;
        QVERIFY(page.waitFor(QStringLiteral("!document.querySelector('#select2-drop')")));
        shot(QStringLiteral("carol-chosen"));
    }

    // ann sends the picture to bob: the row of her outgoing list and the details of the transfer
    // show every image with a size, and the details offer the chat with bob.
    void everyImageOfTheRowAndTheDetailsIsDrawn()
    {
        DevToolsClient& page = m_ann->page();
        SendViewSteps send(*m_ann);
        // Dropped again, which the list takes once: the picture is listed whatever came before.
        QVERIFY2(send.drop(m_still), qPrintable(send.errorString()));
        verifyImagesDrawn(QStringLiteral(".sf-item"));
        QVERIFY2(send.typeRecipient(QStringLiteral("Bob")), qPrintable(send.errorString()));
        verifyImagesDrawn(QStringLiteral(".select2-drop-active .select2-result-selectable"));
        QVERIFY2(send.takeFirstMatch() && send.recipientShown(QStringLiteral("Bob")), qPrintable(send.errorString()));
        shot(QStringLiteral("ready-to-send"));
        QVERIFY2(send.send(), qPrintable(send.errorString()));
        const QString row = QStringLiteral(".transfer-row");
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.transfer-row')"), 60000));
        verifyImagesDrawn(row);
        shot(QStringLiteral("outgoing-row"));

        QVERIFY(page.click(QStringLiteral(".transfer-row .transfer-name")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.transfers.details")), qPrintable(m_ann->errorString()));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.details-file')")));
        verifyImagesDrawn(QStringLiteral(".details-file"));
        verifyImagesDrawn(QStringLiteral(".details-others"));
        QVERIFY2(page.waitFor(QStringLiteral("(function (e) { return e && e.offsetParent !== null && e.textContent.indexOf('Chat') === 0; })"
                                             "(document.querySelector('.details-section .hv-chat-indicator'))")),
                 "the details show no chat link");
        shot(QStringLiteral("details"));
        // The picture's media report, with its icon.
        QVERIFY2(page.waitFor(QStringLiteral("!!document.querySelector('.details-file .view-details')"), 20000),
                 "the picture has no media report");
        QVERIFY(page.click(QStringLiteral(".details-file .view-details")));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.details-side-panel').offsetParent !== null")));
        verifyImagesDrawn(QStringLiteral(".details-side-panel"));
        shot(QStringLiteral("details-media-report"));
        QVERIFY(page.click(QStringLiteral(".close-panel")));

        // The chat link opens the chat with bob.
        QVERIFY(page.click(QStringLiteral(".details-section .hv-chat-indicator")));
        QVERIFY2(m_ann->waitForState(QStringLiteral("main.chats.contact")), qPrintable(m_ann->errorString()));
        QVERIFY(m_ann->path().contains(QStringLiteral("bob")));
        shot(QStringLiteral("chat-from-details"));
    }

    void cleanupTestCase()
    {
        ProgramUser::quitAll({&m_ann});
        m_services.stop();
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            ProgramUser::showOutputs({m_ann.get()});
        m_services.failIfStandInEnded();
    }
};

QTEST_MAIN(tst_BrowserSendView)
#include "tst_BrowserSendView.moc"
