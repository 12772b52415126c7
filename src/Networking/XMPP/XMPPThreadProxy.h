#pragma once

#include "XMPPInterface.h"
#include "utils/shipworks_global.h"

#include <QObject>

class XMPPWorker;

// The messaging client as the GUI thread uses it. Each operation is a signal of this object,
// connected to the client's slot of the same name: calling it queues the call into the thread
// "XMPP". The client's results come back queued to this object, which fires the interface's
// callback lists with them in its own thread.
class SHIPWORKS_AUTOTEST_EXPORT XMPPThreadProxy : public QObject, public XMPPInterface {
    Q_OBJECT
    Q_INTERFACES(XMPPInterface)
public:
    // The client is not owned.
    explicit XMPPThreadProxy(XMPPWorker* xmpp);

signals:
    void logOut() override;
    void authenticate(QString username, QString password, QString sourceId = QString()) override;
    void stopXMPP() override;
    void getContacts(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) override;
    void postContact(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) override;
    void getUsers(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) override;
    void getUser(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) override;
    void deleteContact(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) override;
    void getMessages(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) override;
    void postMessages(int id, QueryItems queryItems, QStringList parameters, QVariantMap body) override;

public:
    // Not queued: the client's lookup runs in the caller's thread, under the client's users lock.
    void userNames(QString jid, QString& nickName, QString& firstName, QString& lastName) override;

private:
    XMPPWorker* m_xmpp;
};
