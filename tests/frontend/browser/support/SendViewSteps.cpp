/*
 * Drives the send view of one running program through its DevTools page: each step clicks, types
 * or drops, then waits for an expression on the page to hold before it returns. The steps keep no
 * record of where the page is, so a caller runs open() first and the rest while the view shows.
 * Steps that return false through fail() leave their reason in m_error, which later successes
 * don't clear, so it's only worth reading right after a failure.
 */
#include "SendViewSteps.h"

#include "PageExpressions.h"
#include "ProgramUser.h"

#include <QFileInfo>

namespace {
// True when "Send to" shows a choice whose name holds the text.
QString chosenHolds(const QString& typed)
{
    // A case-sensitive substring test: "Bob" is found in "Bob Demo", "bob" is not. An empty text
    // matches whatever is shown, since indexOf then gives 0.
    return QStringLiteral("document.querySelector('.sf-info .select2-chosen').textContent.indexOf(%1) >= 0").arg(jsonText(typed));
}
} // namespace

// Returns false so that a step can store its reason and end in one statement.
bool SendViewSteps::fail(const QString& error)
{
    m_error = error;
    return false;
}

bool SendViewSteps::open()
{
    if (!m_user.page().click(QStringLiteral(".hv-menu-send a")))
        return fail(QStringLiteral("no click on the sidebar's Send: ") + m_user.page().errorString());
    if (!m_user.waitForState(QStringLiteral("main.sendfile.views")))
        return fail(m_user.errorString());
    return true;
}

// The result of the drop call itself is not looked at: a drop that goes wrong shows only as the
// listed expression not coming true in time.
bool SendViewSteps::dropUntil(const QString& path, const QString& listed, int timeoutMs)
{
    DevToolsClient& page = m_user.page();
    page.evaluate(QStringLiteral("ui.droppedFiles(10, 10, [%1]), true").arg(jsonText(path)));
    if (!page.waitFor(listed, timeoutMs))
        return fail(QStringLiteral("the dropped item was not listed: ") + path);
    return true;
}

bool SendViewSteps::drop(const QString& path)
{
    // Exactly one row, so this suits an empty list only; with an item already there the count goes
    // to 2 and the wait runs out.
    return dropUntil(path, QStringLiteral("document.querySelectorAll('.sf-item').length === 1"), 20000);
}

bool SendViewSteps::dropBeside(const QString& path, int timeoutMs)
{
    // Looks for the last part of the path: "/run/send/Footage 1" waits for the row "Footage 1". A
    // path ending in "/" has no such part.
    return dropUntil(path,
                     QStringLiteral("!!document.querySelector(\".sf-item[data-relpath='%1']\")").arg(QFileInfo(path).fileName()),
                     timeoutMs);
}

bool SendViewSteps::typeRecipient(const QString& typed)
{
    DevToolsClient& page = m_user.page();
    if (!page.click(QStringLiteral(".sf-info .select2-choice")))
        return fail(QStringLiteral("no click into Send to: ") + page.errorString());
    // type() is given no element, so the box must be open before the text is sent.
    if (!page.waitFor(QStringLiteral("!!document.querySelector('.select2-drop-active .select2-input')")))
        return fail(QStringLiteral("Send to did not open"));
    page.type(typed);
    if (!page.waitFor(QStringLiteral("!!document.querySelector('.select2-drop-active .select2-result-selectable')")))
        return fail(typed + QStringLiteral(" is not among the choices"));
    return true;
}

bool SendViewSteps::takeFirstMatch()
{
    // The closing "true" is reached only when both calls ran without throwing; whether the right
    // person was taken is left to recipientShown().
    if (!m_user.page()
             .evaluate(QStringLiteral("jQuery('.sf-recipient').data('select2').selectHighlighted(),"
                                      " jQuery('.sf-recipient').select2('close'), true"))
             .toBool())
        return fail(QStringLiteral("the highlighted match could not be taken: ") + m_user.page().errorString());
    return true;
}

bool SendViewSteps::recipientShown(const QString& typed)
{
    if (!m_user.page().waitFor(chosenHolds(typed)))
        return fail(typed + QStringLiteral(" was not chosen"));
    return true;
}

bool SendViewSteps::hasRecipient(const QString& typed)
{
    // Reads the page once, without waiting, and leaves m_error as it was.
    return m_user.page().evaluate(chosenHolds(typed)).toBool();
}

bool SendViewSteps::chooseRecipient(const QString& typed)
{
    // Stops at the first step that fails, so m_error names that one.
    return typeRecipient(typed) && takeFirstMatch() && recipientShown(typed);
}

bool SendViewSteps::giveTitle(const QString& title)
{
    DevToolsClient& page = m_user.page();
    if (!page.click(QStringLiteral(".sf-title")))
        return fail(QStringLiteral("no click into the title: ") + page.errorString());
    page.type(title);
    // The whole value must match, so leftover text or keys that went elsewhere fail here; the
    // message therefore names the focused element.
    if (!page.waitFor(QStringLiteral("document.querySelector('.sf-title').value === %1").arg(jsonText(title))))
        return fail(QStringLiteral("the title does not read %1; focus and title: %2")
                        .arg(title,
                             page.evaluate(QStringLiteral("document.activeElement.className + ' / ' + "
                                                          "document.querySelector('.sf-title').value"))
                                 .toString()));
    return true;
}

bool SendViewSteps::pressSend()
{
    if (!m_user.page().click(QStringLiteral(".sf-send")))
        return fail(QStringLiteral("no click on Send: ") + m_user.page().errorString());
    return true;
}

bool SendViewSteps::send()
{
    if (!pressSend())
        return false;
    if (!m_user.waitForState(QStringLiteral("main.transfers.list.outgoing"), 60000))
        return fail(m_user.errorString());
    return true;
}
