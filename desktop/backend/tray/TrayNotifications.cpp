/*
 * Turns events into tray balloons and clicks on balloons into actions. Each balloon is posted
 * through the UI object with a text key, and onNotificationClicked() gets that key back and reads
 * from it what to open. The keys made by the posting methods and the prefixes tested on a click
 * must therefore stay the same. Chat and transfer balloons are dropped, not queued, while a window
 * is in front.
 */
#include "tray/TrayNotifications.h"

#include "shell/UI.h"

#include <QApplication>
#include <QWidget>

namespace {
// Service senders have fixed names; nobody looks them up.
QString serviceSenderName(const QString& sender)
{
    if (sender == QLatin1String("projects@morvanta") || sender == QLatin1String("projects@quillane"))
        return QStringLiteral("Projects");
    if (sender == QLatin1String("library@morvanta") || sender == QLatin1String("library@quillane"))
        return QStringLiteral("Library");
    // Empty means the sender is no service, and downloadRequestEvent() then looks the name up.
    return QString();
}
} // namespace

TrayNotifications::TrayNotifications(UI* ui, NameLookup lookup, QObject* parent)
    : QObject(parent)
    , m_ui(ui)
    , m_lookup(std::move(lookup))
{
}

bool TrayNotifications::noWindowInFront()
{
    const QWidget* active = QApplication::activeWindow();
    return !active || active->isHidden();
}

void TrayNotifications::names(const QString& id, QString& firstName, QString& lastName) const
{
    // The id stands in as nick name until the lookup replaces it. If the id is "u7" and no name is
    // found, the last name becomes "u7", so a balloon has a sender to show.
    QString nickName = id;
    if (m_lookup)
        m_lookup(id, nickName, firstName, lastName);
    if (firstName.isEmpty() && lastName.isEmpty())
        lastName = nickName;
}

void TrayNotifications::chatMessageEvent(const QString& i_contactId, const QString& i_body)
{
    if (!noWindowInFront())
        return;
    QString firstName;
    QString lastName;
    names(i_contactId, firstName, lastName);
    //: 1 is firstname, 2 is lastname
    // A contact known by one name only leaves no blank where the other would be.
    m_ui->postInfoNotification(tr("%1 %2 says:").arg(firstName, lastName).simplified(), i_body,
                               QStringLiteral("chat:") + i_contactId);
}

void TrayNotifications::downloadRequestEvent(const QString& name, const QString& sender, const QString& id)
{
    if (!noWindowInFront())
        return;
    QString firstName = serviceSenderName(sender);
    QString lastName;
    if (firstName.isEmpty())
        names(sender, firstName, lastName);
    // One leading slash is dropped: "/plans" becomes "plans", while "//plans" keeps its second
    // slash.
    const QString transferName = name.startsWith(QLatin1Char('/')) ? name.mid(1) : name;
    //: 1 is firstname, 2 is lastname
    m_ui->postInfoNotification(tr("%1 %2").arg(firstName, lastName).simplified(),
                               tr("has sent you a new transfer \"%1\"").arg(transferName),
                               QStringLiteral("transfer:") + id);
}

void TrayNotifications::onMinimiseMainWindow()
{
    if (!m_minimiseNotice)
        return;
    m_ui->postInfoNotification(QCoreApplication::applicationName(),
                               tr("Halvoren has been minimised to the System Tray, please click this message to "
                                  "acknowledge."),
                               QStringLiteral("main_minimise"));
}

void TrayNotifications::onNotificationClicked(const QString& i_key)
{
    if (i_key == QLatin1String("update")) {
        emit updateNotificationClicked(false);
        return;
    }
    if (i_key == QLatin1String("warnAboutDBAndUpdate")) {
        emit updateNotificationClicked(true);
        return;
    }
    // The 5 is the length of "chat:", as the 9 below is that of "transfer:". The rest is taken
    // whole, so a colon inside an id survives: "chat:a:b" gives "a:b".
    if (i_key.startsWith(QLatin1String("chat:"))) {
        m_ui->focusChatForContact(i_key.mid(5));
        return;
    }
    if (i_key.startsWith(QLatin1String("transfer:"))) {
        m_ui->focusTransfer(i_key.mid(9));
        return;
    }
    // A click is the acknowledgement the notice asks for. It is kept only in this object, so a new
    // one shows the notice again.
    if (i_key == QLatin1String("main_minimise"))
        m_minimiseNotice = false;
}
