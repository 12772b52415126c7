#pragma once

#include "utils/QueryItems.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

class ContactEvents;

// The page's /events resource: per roster contact, the chat messages and incoming transfers the
// user has not looked at yet. Every change pushes the whole events map. GUI thread only.
class EventsContainer : public QObject {
    Q_OBJECT

public:
    explicit EventsContainer(QObject* parent = nullptr);
    ~EventsContainer() override;

public slots:
    void getEvents(int id, const QueryItems& query, const QStringList& parameters, const QVariantMap& body);
    void putEvents(int id, const QueryItems& query, const QStringList& parameters, QVariantMap body);
    void contactsChanged(const QStringList& i_contactIds);
    void addChatEvent(const QString& i_userId);
    void addTransferEvent(const QString& i_userId);

signals:
    void getEventsReady(int i_id, const QVariantMap& i_body, bool i_conflict);
    void putEventsReady(int i_id, const QVariantMap& i_body, bool i_conflict);
    // A PUT for a contact that is no longer in the roster: nothing to change, status 404; for an
    // id that is no person's address, status 400.
    void putEventsFailed(int i_id, int i_status, const QString& i_message);
    void eventsPush(const QVariantMap& i_body);

private:
    const QVariantMap& response();
    void changed();
    // One more event of a kind for a roster contact; nothing for anyone else.
    void count(const QString& userId, int (ContactEvents::*counter)() const, void (ContactEvents::*setCounter)(int));

    QHash<QString, QPointer<ContactEvents>> m_records;
    QVariantMap m_response;
    bool m_dirty = true;
};
