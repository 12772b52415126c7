#pragma once

#include "utils/CallbackList.h"
#include "utils/QueryItems.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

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
    // The page's /contacts, /users and /messages routes: (request id, query, path parameters,
    // body). Each answers later through its reply list with the same id.
    virtual void getContacts(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) = 0;
    virtual void postContact(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) = 0;
    virtual void getUsers(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) = 0;
    virtual void getUser(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) = 0;
    virtual void deleteContact(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) = 0;
    virtual void getMessages(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) = 0;
    virtual void postMessages(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) = 0;
    // The names of a user the client knows, for notifications: looked up at once in the
    // caller's thread. The nick name is the id itself when the user is unknown; the first and
    // last names are then left as they were.
    virtual void userNames(QString jid, QString& nickName, QString& firstName, QString& lastName) = 0;
    // Logs out and lets the client's thread end.
    virtual void stopXMPP() = 0;

    CallbackList<bool, int, QString> setOnlineCallbacks;
    CallbackList<QString, QString> notifyMessageCallbacks;
    CallbackList<QStringList> contactsChangedCallbacks;
    CallbackList<QString, QByteArray> avatarAvailableCallbacks;
    CallbackList<int, QVariantMap, bool> getContactsReadyCallbacks;
    CallbackList<int, QVariantMap, bool> postContactReadyCallbacks;
    CallbackList<QVariantMap> contactsPushCallbacks;
    CallbackList<int, QVariantMap, bool> deleteContactReadyCallbacks;
    CallbackList<int, QVariantMap, bool> getUsersReadyCallbacks;
    CallbackList<int, QVariantMap, bool> getUserReadyCallbacks;
    CallbackList<int, QVariantMap, bool> getMessagesReadyCallbacks;
    CallbackList<int, QVariantMap, bool> postMessagesReadyCallbacks;
    CallbackList<QVariantMap> usersPushCallbacks;
    CallbackList<QVariantMap> messagesPushCallbacks;
};

Q_DECLARE_INTERFACE(XMPPInterface, "com.morvanta.halvoren.XMPPInterface")
