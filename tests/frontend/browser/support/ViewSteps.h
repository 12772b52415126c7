#pragma once

#include "PageExpressions.h"
#include "ProgramUser.h"

#include <QString>
#include <QtTest>

// Steps of a user through the main views, shared by the browser tests. Each fails the running
// test (and returns) when the view does not come.

// The contact list, through the sidebar.
inline void openContacts(ProgramUser& user)
{
    QVERIFY(user.page().click(QStringLiteral(".hv-menu-contacts a")));
    QVERIFY2(user.waitForState(QStringLiteral("main.contacts.list")), qPrintable(user.errorString()));
}

// A list of transfers ("incoming", "outgoing"), through the sidebar and the list's tab.
inline void openList(ProgramUser& user, const QString& kind)
{
    QVERIFY(user.page().click(QStringLiteral(".hv-menu-transfers a")));
    QVERIFY2(user.page().waitFor(QStringLiteral("!!document.querySelector('.transfers-tab.%1')").arg(kind)),
             qPrintable(user.page().errorString()));
    QVERIFY(user.page().click(QStringLiteral(".transfers-tab.") + kind));
    QVERIFY2(user.waitForState(QStringLiteral("main.transfers.list.") + kind), qPrintable(user.errorString()));
}

// From now on the page keeps the text of every message box it shows in window.hvBoxes.
inline bool recordBoxes(ProgramUser& user)
{
    return user.page()
        .evaluate(inPage(QStringLiteral(
            "(function (h, show) { if (window.hvBoxes) return true; window.hvBoxes = []; h.showMessageBox = function (image, text) {"
            " hvBoxes.push(text); return show.apply(h, arguments); }; return true; })(i.get('HostEnv'), i.get('HostEnv').showMessageBox)")))
        .toBool();
}
