#include "bridge/EventsContainer.h"

#include "bridge/ContactEvents.h"
#include "Networking/XMPP/JabberID.h"
#include "utils/QtJson.h"

#include <QDebug>
#include <QSet>

EventsContainer::EventsContainer(QObject* parent) : QObject(parent)
{
}

EventsContainer::~EventsContainer()
{
    for (const auto& record : qAsConst(m_records)) {
        if (record)
            record->deleteLater();
    }
    m_records.clear();
}

const QVariantMap& EventsContainer::response()
{
    if (m_dirty) {
        qDebug() << "/events response cache is dirty";
        QVariantMap events;
        for (auto it = m_records.constBegin(); it != m_records.constEnd(); ++it) {
            if (it.value())
                events.insert(it.key(), QtJson::qobject2qvariant(it.value()));
        }
        m_response = QVariantMap{{QStringLiteral("events"), events}};
        m_dirty = false;
    }
    return m_response;
}

void EventsContainer::changed()
{
    m_dirty = true;
    emit eventsPush(response());
}

void EventsContainer::getEvents(int id, const QueryItems&, const QStringList&, const QVariantMap&)
{
    emit getEventsReady(id, response(), false);
}

void EventsContainer::putEvents(int id, const QueryItems&, const QStringList& parameters, QVariantMap body)
{
    const QString contact = parameters.value(0);
    const QString key = QStringLiteral("events/") + contact;
    // Records are kept by the roster's ids; an id of the form earlier versions wrote is the person
    // it names.
    const QString person = normalizedPersonJabberID(contact);
    if (person.isEmpty()) {
        emit putEventsFailed(id, 400, QStringLiteral("\"%1\" is not a person's address").arg(contact));
        return;
    }
    ContactEvents* record = m_records.value(person);
    if (!record) {
        emit putEventsFailed(id, 404, QStringLiteral("No events for contact %1").arg(contact));
        return;
    }
    const QVariantMap sent = body.value(key).toMap();
    const qint64 version = sent.value(QStringLiteral("_")).toMap().value(QStringLiteral("version")).toLongLong();
    if (version != static_cast<qint64>(record->version())) {
        body.insert(key, QtJson::qobject2qvariant(record));
        body.insert(QStringLiteral("_error"), QVariantMap{{QStringLiteral("message"), QStringLiteral("Modification collision")}});
        emit putEventsReady(id, body, true);
        return;
    }
    QtJson::qvariant2qobject(sent, record);
    record->incrementVersion();
    body.insert(key, QtJson::qobject2qvariant(record));
    emit putEventsReady(id, body, false);
    changed();
}

void EventsContainer::contactsChanged(const QStringList& i_contactIds)
{
    qDebug() << "invoked Events::contactsChanged, contacts size is " << i_contactIds.size();
    const QSet<QString> wanted(i_contactIds.begin(), i_contactIds.end());
    for (auto it = m_records.begin(); it != m_records.end();) {
        if (wanted.contains(it.key())) {
            ++it;
            continue;
        }
        if (it.value())
            it.value()->deleteLater();
        it = m_records.erase(it);
        m_dirty = true;
    }
    for (const QString& contact : i_contactIds) {
        if (!m_records.contains(contact)) {
            m_records.insert(contact, new ContactEvents(this));
            m_dirty = true;
        }
    }
    emit eventsPush(response());
}

void EventsContainer::addChatEvent(const QString& i_userId)
{
    count(i_userId, &ContactEvents::chatEventsCounter, &ContactEvents::setChatEventsCounter);
}

void EventsContainer::addTransferEvent(const QString& i_userId)
{
    count(i_userId, &ContactEvents::transfersEventsCounter, &ContactEvents::setTransfersEventsCounter);
}

void EventsContainer::count(const QString& userId, int (ContactEvents::*counter)() const,
                            void (ContactEvents::*setCounter)(int))
{
    ContactEvents* record = m_records.value(userId);
    if (!record)
        return;
    (record->*setCounter)(ContactEvents::incremented((record->*counter)()));
    changed();
}
