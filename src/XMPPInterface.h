#pragma once

#include "CallbackList.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

// The messaging client as the GUI thread sees it. Its implementation lives in the GUI thread
// and queues every operation into the thread "XMPP"; results come back through the callback
// lists, fired in the GUI thread. A QObject that implements it declares
// Q_INTERFACES(XMPPInterface), so that qobject_cast finds the interface.
class XMPPInterface {
public:
    virtual ~XMPPInterface() = default;

    // Disconnects; when already offline the client reports (false, 3, "").
    virtual void logOut() = 0;
    virtual void authenticate(QString username, QString password, QString sourceId) = 0;
    // Logs out and lets the client's thread end.
    virtual void stopXMPP() = 0;

    CallbackList<bool, int, QString> setOnlineCallbacks;
    CallbackList<QString, QString> notifyMessageCallbacks;
    CallbackList<QStringList> contactsChangedCallbacks;
    CallbackList<QString, QByteArray> avatarAvailableCallbacks;
};

Q_DECLARE_INTERFACE(XMPPInterface, "com.morvanta.halvoren.XMPPInterface")
