/*
 * Builds the tray menu once and from then on only shows or hides its entries. Choosing an entry
 * comes out as one of the object's own signals, so the menu itself carries out no action. Two
 * flags, signed in and update offered, decide what is visible, and applyState() puts both into
 * effect. The constructor ends in the signed-out state, so the entries agree with the flags from
 * the start.
 */
#include "tray/TrayMenu.h"

#include <QAction>
#include <QKeySequence>

TrayMenu::TrayMenu()
{
    m_menu.addAction(QStringLiteral("Show Halvoren"), this, &TrayMenu::showChosen);
    m_menu.addSeparator();
    m_updateEntry = m_menu.addAction(QStringLiteral("New Update Available"), this, &TrayMenu::updateChosen);
    m_menu.addAction(QStringLiteral("Help"), this, &TrayMenu::helpChosen);
    m_menu.addAction(QStringLiteral("About"), this, &TrayMenu::aboutChosen);
    m_signedInEntries << m_menu.addAction(QStringLiteral("Sign Out"), this, &TrayMenu::signOutChosen,
                                          QKeySequence(QStringLiteral("Ctrl+O")));
    m_signedOutEntries << m_menu.addAction(QStringLiteral("Sign In"), this, &TrayMenu::signInChosen);
    m_menu.addAction(QStringLiteral("Exit"), this, &TrayMenu::exitChosen);
    applyLoggedOut();
}

void TrayMenu::applyLoggedIn()
{
    applyState(true);
}

void TrayMenu::applyLoggedOut()
{
    // Signing out forgets an update that was put off; the next sign-in checks again.
    m_updateOffered = false;
    applyState(false);
}

void TrayMenu::applyState(bool signedIn)
{
    m_signedIn = signedIn;
    for (const QPointer<QAction>& action : qAsConst(m_signedInEntries))
        if (action)
            action->setVisible(signedIn);
    for (const QPointer<QAction>& action : qAsConst(m_signedOutEntries))
        if (action)
            action->setVisible(!signedIn);
    // Both flags must hold. An update offered while signed out stays hidden but is remembered, and
    // the next applyLoggedIn() reveals it.
    if (m_updateEntry)
        m_updateEntry->setVisible(signedIn && m_updateOffered);
    if (m_sendEntry)
        m_sendEntry->setVisible(false);
}

void TrayMenu::showUpdateEntry()
{
    m_updateOffered = true;
    if (m_updateEntry)
        m_updateEntry->setVisible(m_signedIn);
}

QStringList TrayMenu::visibleEntries() const
{
    QStringList texts;
    for (QAction* action : m_menu.actions())
        if (action->isVisible())
            texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return texts;
}

// Finds the first entry with exactly this text, hidden ones included, or null. A separator's text
// is empty, so an empty text finds the separator.
QAction* TrayMenu::entry(const QString& text) const
{
    for (QAction* action : m_menu.actions())
        if (action->text() == text)
            return action;
    return nullptr;
}
