#pragma once

#include <QObject>
#include <QString>

#include <functional>

class UI;

// The balloons the application object posts (a chat message, a new incoming transfer, the
// minimise notice) and what a click on one of them opens. Balloons of peers come only while no
// window of the program is in front. GUI thread only.
class TrayNotifications : public QObject {
    Q_OBJECT
public:
    // Fills the first and last name of a user id; the nick name is the id when nothing better is known.
    using NameLookup = std::function<void(const QString& id, QString& nickName, QString& firstName, QString& lastName)>;

    TrayNotifications(UI* ui, NameLookup lookup, QObject* parent = nullptr);

    void chatMessageEvent(const QString& i_contactId, const QString& i_body);
    void downloadRequestEvent(const QString& name, const QString& sender, const QString& id);
    void onMinimiseMainWindow();
    void onNotificationClicked(const QString& i_key);

    bool minimiseNotice() const { return m_minimiseNotice; }
    // Whether the program has no window in front, so that a balloon is worth showing.
    static bool noWindowInFront();

signals:
    // The update balloon was clicked; warnTransferList for the key "warnAboutDBAndUpdate".
    void updateNotificationClicked(bool warnTransferList);

private:
    void names(const QString& id, QString& firstName, QString& lastName) const;

    UI* m_ui;
    NameLookup m_lookup;
    bool m_minimiseNotice = true;
};
