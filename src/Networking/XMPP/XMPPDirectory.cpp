// The messaging object's user directory: the /users resource and the search of the directory
// service (jabber:iq:search with data forms).

#include "Networking/XMPP/XMPP.h"

#include "Networking/XMPP/XMPPGlooxLog.h"
#include "Networking/XMPP/XMPPSearchHandler.h"
#include "Xhr/People/User.h"
#include "Networking/XMPP/JabberID.h"
#include "utils/QtJson.h"

#include <gloox/dataform.h>
#include <gloox/dataformitem.h>
#include <gloox/error.h>
#include <gloox/jid.h>
#include <gloox/search.h>

#include <QMutexLocker>
#include <QUrl>

#include <algorithm>

namespace {

QString fromStd(const std::string& text)
{
    return QString::fromUtf8(text.data(), int(text.size()));
}

QVariantMap emptyUsers()
{
    return QVariantMap{{QStringLiteral("users"), QVariantMap()}};
}

// The answer of a search that a newer one took the place of: the directory was not asked, or its
// answer will be dropped. Marked so, since an empty list alone reads as "nobody has the address".
QVariantMap supersededUsers()
{
    QVariantMap answer = emptyUsers();
    answer.insert(QStringLiteral("_superseded"), true);
    return answer;
}

// A profile answer without the profile.
QVariantMap userAnswer(const QString& jid)
{
    return QVariantMap{{QStringLiteral("users/") + jid, QVariantMap()}};
}

bool fromSearchService(const gloox::JID& directory)
{
    return fromStd(directory.full()) == XMPP_SEARCH_SERVER;
}

QMap<QString, QString> rowOf(const gloox::DataFormFieldContainer& item)
{
    QMap<QString, QString> row;
    for (const gloox::DataFormField* field : item.fields())
        row.insert(fromStd(field->name()), fromStd(field->value()));
    return row;
}

} // namespace

void XMPP::getUsers(int id, QueryItems queryItems, QStringList /*parameters*/, QVariantMap /*body*/)
{
    qCDebug(lcXmpp) << "getUsers invoked";
    if (!queryItems.isEmpty()) {
        // Without a link the search would go nowhere, and its answer would never come.
        if (!hasLink()) {
            emit getUsersReady(id, refusal(emptyUsers(), noLinkText()), true);
            return;
        }
        searchRequest(id, queryItems);
        return;
    }
    emit getUsersReady(id, usersResponse(), false);
}

QVariantMap XMPP::usersResponse()
{
    QMutexLocker locker(&m_usersLock);
    if (m_usersDirty) {
        QVariantMap listing;
        for (const auto& entry : m_users)
            listing.insert(entry.first, QtJson::qobject2qvariant(entry.second.get()));
        m_usersCache = QVariantMap{{QStringLiteral("users"), listing}};
        m_usersDirty = false;
    }
    return m_usersCache;
}

void XMPP::getUser(int id, QueryItems /*queryItems*/, QStringList parameters, QVariantMap /*body*/)
{
    qCDebug(lcXmpp) << "getUser invoked with" << parameters;
    const QString jid = normalizedPersonJabberID(parameters.value(0));
    // A server or a service has no profile to wait for, nor has an id that is nobody's address.
    if (jid.isEmpty()) {
        emit getUserReady(id, userAnswer(parameters.value(0)), false);
        return;
    }
    // Without a link the vCard request would go nowhere, and its answer would never come.
    if (!hasLink()) {
        emit getUserReady(id, refusal(userAnswer(jid), noLinkText()), true);
        return;
    }
    {
        QMutexLocker locker(&m_usersLock);
        std::shared_ptr<User>& slot = m_users[jid];
        if (!slot) {
            slot = std::make_shared<User>();
            connect(slot.get(), &User::avatarAvailable, this, &XMPP::avatarAvailable);
        }
    }
    m_pendingUserRequests.insert(jid, id);
    fetchUserVCard(jid);
}

void XMPP::userNames(const QString& jid, QString& nickName, QString& firstName, QString& lastName)
{
    nickName = jid;
    // A transfer names its sender by user id, a chat by Jabber ID: both find the same person.
    QString key = normalizedJabberID(jid);
    if (!isJabberID(key) && hasUserPart(key))
        key = normalizedJabberID(userID2JabberID(key));
    // Under the lock the user stays in the map, so it is never released in this thread.
    QMutexLocker locker(&m_usersLock);
    const auto it = m_users.find(key);
    if (it != m_users.end()) {
        it->second->names(nickName, firstName, lastName);
        if (!firstName.isEmpty() || !lastName.isEmpty())
            return;
    }
    // Without names in a profile, the contact is called what the contact list calls it.
    const QString rosterName = m_rosterNames.value(key);
    if (!rosterName.isEmpty())
        nickName = rosterName;
}

void XMPP::fetchSearchFields()
{
    dropAnsweredSearchHandlers();
    m_searchFields.clear();
    m_searchHandlers.push_back(std::make_unique<XMPPSearchHandler>(this, XMPPSearchHandler::Fields, noPendingSearch));
    m_fieldsRequest = m_searchHandlers.back().get();
    m_search->fetchSearchFields(gloox::JID(XMPP_SEARCH_SERVER.toUtf8().toStdString()), m_fieldsRequest);
}

void XMPP::searchRequest(int id, const QueryItems& query)
{
    dropAnsweredSearchHandlers();
    QStringList pairs;
    for (auto it = query.cbegin(); it != query.cend(); ++it)
        pairs << it.key() + QLatin1Char('=') + it.value();
    qCDebug(lcXmpp) << "searchRequest invoked";
    qCDebug(lcXmpp) << "fields:" << m_searchFields.values() << "query:" << pairs;

    // One search at a time: the older one is answered now as superseded, and its result is dropped.
    if (m_pendingSearchId != noPendingSearch)
        emit getUsersReady(m_pendingSearchId, supersededUsers(), false);
    if (m_currentSearch)
        m_currentSearch->supersede();
    m_currentSearch = nullptr;
    m_pendingSearchId = noPendingSearch;
    m_heldQuery.reset();

    if (m_searchFields.isEmpty()) {
        // Not answered now: an empty list would say that the directory has nobody of that name,
        // and the directory was never asked. The search goes once the form has come.
        qCDebug(lcXmpp) << "searchRequest failed. searchFields are empty. The search waits for them.";
        m_pendingSearchId = id;
        m_heldQuery = query;
        fetchSearchFields();
        return;
    }
    sendSearch(id, query);
}

void XMPP::sendSearch(int id, const QueryItems& query)
{
    auto* form = new gloox::DataForm(gloox::TypeSubmit);
    int fields = 0;
    for (auto it = query.cbegin(); it != query.cend(); ++it) {
        if (!m_searchFields.contains(it.key()))
            continue;
        form->addField(gloox::DataFormField::TypeTextSingle, it.key().toUtf8().toStdString(),
                       QUrl::fromPercentEncoding(it.value().toUtf8()).toUtf8().toStdString());
        ++fields;
    }
    qCDebug(lcXmpp) << "searching with" << fields << "fields";
    if (fields == 0) {
        delete form;
        m_pendingSearchId = noPendingSearch;
        emit getUsersReady(id, emptyUsers(), false);
        return;
    }
    m_pendingSearchId = id;
    m_searchHandlers.push_back(std::make_unique<XMPPSearchHandler>(this, XMPPSearchHandler::Search, id));
    m_currentSearch = m_searchHandlers.back().get();
    m_search->search(gloox::JID(XMPP_SEARCH_SERVER.toUtf8().toStdString()), form, m_currentSearch);
}

void XMPP::refuseHeldSearch(XMPPSearchHandler* fieldsRequest)
{
    // An older form request's failure says nothing of the one still out.
    if (!m_heldQuery || fieldsRequest != m_fieldsRequest)
        return;
    const int id = m_pendingSearchId;
    m_heldQuery.reset();
    m_pendingSearchId = noPendingSearch;
    emit getUsersReady(id, refusal(emptyUsers(), tr("The directory of users cannot be searched now. Please try again later.")),
                       true);
}

QString XMPP::noLinkText()
{
    return tr("The messaging server cannot be reached now. Please try again later.");
}

QVariantMap XMPP::refusal(QVariantMap answer, const QString& text)
{
    answer.insert(QStringLiteral("_error"), QVariantMap{{QStringLiteral("message"), text}});
    return answer;
}

void XMPP::refuseWaitingLookUps()
{
    for (auto it = m_pendingUserRequests.cbegin(); it != m_pendingUserRequests.cend(); ++it)
        emit getUserReady(it.value(), refusal(userAnswer(it.key()), noLinkText()), true);
    m_pendingUserRequests.clear();
    // A result of the old stream, should one still come, is dropped.
    if (m_currentSearch)
        m_currentSearch->supersede();
    m_currentSearch = nullptr;
    m_heldQuery.reset();
    if (m_pendingSearchId != noPendingSearch) {
        const int id = m_pendingSearchId;
        m_pendingSearchId = noPendingSearch;
        emit getUsersReady(id, refusal(emptyUsers(), noLinkText()), true);
    }
}

void XMPP::dropAnsweredSearchHandlers()
{
    if (m_currentSearch && m_currentSearch->isDone())
        m_currentSearch = nullptr;
    if (m_fieldsRequest && m_fieldsRequest->isDone())
        m_fieldsRequest = nullptr;
    m_searchHandlers.erase(std::remove_if(m_searchHandlers.begin(), m_searchHandlers.end(),
                                          [](const std::unique_ptr<XMPPSearchHandler>& h) { return h->isDone(); }),
                           m_searchHandlers.end());
}

void XMPP::handleSearchFields(XMPPSearchHandler* handler, const gloox::JID& directory, const gloox::DataForm* form)
{
    if (!form || form->type() != gloox::TypeForm || !fromSearchService(directory)) {
        qCDebug(lcXmpp).noquote() << "handleSearchFields: error" << fromStd(directory.full()) << XMPP_SEARCH_SERVER;
        refuseHeldSearch(handler);
        return;
    }
    qCDebug(lcXmpp) << "handleSearchFields successful";
    for (const gloox::DataFormField* field : form->fields())
        m_searchFields.insert(fromStd(field->name()));
    if (!m_heldQuery)
        return;
    if (m_searchFields.isEmpty()) {
        refuseHeldSearch(handler);
        return;
    }
    const QueryItems query = *m_heldQuery;
    m_heldQuery.reset();
    qCDebug(lcXmpp) << "the search that waited for the form goes now";
    sendSearch(m_pendingSearchId, query);
}

void XMPP::handleSearchResult(XMPPSearchHandler* handler, const gloox::JID& directory, const gloox::DataForm* form)
{
    if (handler != m_currentSearch || handler->isSuperseded()) {
        qCDebug(lcXmpp) << "handleSearchResult: answer of a superseded search dropped";
        return;
    }
    if (m_pendingSearchId == noPendingSearch || !form || form->type() != gloox::TypeResult
        || !fromSearchService(directory)) {
        qCDebug(lcXmpp).noquote() << "handleSearchFields: error" << fromStd(directory.full()) << XMPP_SEARCH_SERVER;
        return;
    }
    qCDebug(lcXmpp) << "handleSearchResult successful";
    qCDebug(lcXmpp).noquote() << QStringLiteral("%1 user(s) found").arg(form->items().size());
    QVariantMap listing;
    for (const gloox::DataFormItem* item : form->items()) {
        const QMap<QString, QString> row = rowOf(*item);
        listing.insert(row.value(QStringLiteral("jid")), searchFieldMap(row));
    }
    const QVariantMap answer{{QStringLiteral("users"), listing}};
    qCDebug(lcXmpp).noquote() << "handleSearchResult successful body is" << QString::fromUtf8(QtJson::serialize(answer));
    const int id = m_pendingSearchId;
    m_pendingSearchId = noPendingSearch;
    m_currentSearch = nullptr;
    emit getUsersReady(id, answer, false);
}

void XMPP::handleSearchError(XMPPSearchHandler* handler, const gloox::JID& /*directory*/, const gloox::Error* error)
{
    qCDebug(lcXmpp) << "handleSearchError error type is" << (error ? int(error->type()) : -1)
                    << (handler->isSuperseded() ? "(superseded search)" : "");
    // A failed search stays pending; the next search answers it. A failed form request leaves
    // the search that waited for it without a way to go.
    if (handler->kind() == XMPPSearchHandler::Fields)
        refuseHeldSearch(handler);
}

QVariantMap XMPP::searchFieldMap(const QMap<QString, QString>& row)
{
    const auto field = [&row](const char* name) {
        const QString key = QString::fromLatin1(name);
        return row.contains(key) ? QVariant(row.value(key)) : QVariant();
    };
    QVariantMap user{
        {QStringLiteral("birthday"), field("bday")},      {QStringLiteral("userCountry"), field("ctry")},
        {QStringLiteral("firstName"), field("first")},    {QStringLiteral("jabberid"), field("jid")},
        {QStringLiteral("lastName"), field("last")},      {QStringLiteral("userCity"), field("locality")},
        {QStringLiteral("nickName"), field("nick")},      {QStringLiteral("organization"), field("orgname")},
        {QStringLiteral("phoneNumber"), QVariantMap()},   {QStringLiteral("timeZone"), QStringLiteral("")},
        {QStringLiteral("website"), QStringLiteral("")},  {QStringLiteral("userState"), QStringLiteral("")},
    };
    const QString email = row.value(QStringLiteral("email"));
    if (!email.isEmpty())
        user.insert(QStringLiteral("emailAddress"),
                    QVariantMap{{email, QVariantMap{{email, email}, {QStringLiteral("type"), 1}}}});
    return user;
}
