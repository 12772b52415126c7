#pragma once

#include <QList>
#include <QMenu>
#include <QObject>
#include <QPointer>

class QAction;

// The tray icon's menu and which of its entries show in each state: "Sign Out" while signed in,
// "Sign In" while signed out, "New Update Available" once an update was put off (signed in only).
class TrayMenu : public QObject {
    Q_OBJECT
public:
    TrayMenu();

    QMenu* menu() { return &m_menu; }
    void applyLoggedIn();
    void applyLoggedOut();
    // An update was offered and put off: its entry shows while signed in, until sign-out.
    void showUpdateEntry();
    // The texts of the visible entries, separators as "-", in order.
    QStringList visibleEntries() const;
    QAction* entry(const QString& text) const;

signals:
    void showChosen();
    void updateChosen();
    void helpChosen();
    void aboutChosen();
    void signOutChosen();
    void signInChosen();
    void exitChosen();

private:
    void applyState(bool signedIn);

    QMenu m_menu;
    QList<QPointer<QAction>> m_signedInEntries;
    QList<QPointer<QAction>> m_signedOutEntries;
    QPointer<QAction> m_updateEntry;
    // The menu has no send entry; the page's hideSend changes nothing.
    QPointer<QAction> m_sendEntry;
    bool m_signedIn = false;
    bool m_updateOffered = false;
};
