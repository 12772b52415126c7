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

// From now on the page keeps every request of its own ("shell:") that was answered with a failure
// status, as "<address> <status>", in window.hvFailedRequests.
inline bool recordFailedRequests(ProgramUser& user)
{
    return user.page()
        .evaluate(QStringLiteral(
            "(function (complete) { if (window.hvFailedRequests) return true; window.hvFailedRequests = [];"
            " window._completeShellRequest = function (id, status) { var request = _usedIds[id];"
            " if (request && (status < 200 || status > 299)) hvFailedRequests.push(request._url + ' ' + status);"
            " return complete.apply(this, arguments); }; return true; })(window._completeShellRequest)"))
        .toBool();
}

// What the page logged at error level, the requests of it that failed since the console was
// collected, and those of its own that failed since recordFailedRequests: none on a sound journey.
inline QStringList pageFaults(ProgramUser& user)
{
    return user.page().problems()
           + user.page().evaluate(QStringLiteral("window.hvFailedRequests || ['the failed requests are not recorded']")).toStringList();
}
