#pragma once

#include "Networking/XMPP/XMPPWorker.h"

// A base for doubles of the messaging client that serve none of the page's routes: each route
// is taken and never answered. Declares no signals or slots of its own, so it needs no moc.
class XmppWorkerDouble : public XMPPWorker {
public:
    void getContacts(int, QueryItems, QStringList, QVariantMap) override {}
    void postContact(int, QueryItems, QStringList, QVariantMap) override {}
    void deleteContact(int, QueryItems, QStringList, QVariantMap) override {}
    void getUsers(int, QueryItems, QStringList, QVariantMap) override {}
    void getUser(int, QueryItems, QStringList, QVariantMap) override {}
    void getMessages(int, QueryItems, QStringList, QVariantMap) override {}
    void postMessages(int, QueryItems, QStringList, QVariantMap) override {}
};
