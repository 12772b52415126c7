#include "Networking/XMPP/XMPPSearchHandler.h"

#include "Networking/XMPP/XMPP.h"

XMPPSearchHandler::XMPPSearchHandler(XMPP* owner, Kind kind, int requestId)
    : m_owner(owner)
    , m_kind(kind)
    , m_requestId(requestId)
{
}

// The older variant without data forms: the service always answers with a form, so this answer
// is taken as a form that cannot be used.
void XMPPSearchHandler::handleSearchFields(const gloox::JID& directory, int /*fields*/,
                                           const std::string& /*instructions*/)
{
    m_done = true;
    m_owner->handleSearchFields(this, directory, nullptr);
}

void XMPPSearchHandler::handleSearchFields(const gloox::JID& directory, const gloox::DataForm* form)
{
    m_done = true;
    m_owner->handleSearchFields(this, directory, form);
}

void XMPPSearchHandler::handleSearchResult(const gloox::JID& /*directory*/, const gloox::SearchResultList& /*resultList*/)
{
    m_done = true;
}

void XMPPSearchHandler::handleSearchResult(const gloox::JID& directory, const gloox::DataForm* form)
{
    m_done = true;
    m_owner->handleSearchResult(this, directory, form);
}

void XMPPSearchHandler::handleSearchError(const gloox::JID& directory, const gloox::Error* error)
{
    m_done = true;
    m_owner->handleSearchError(this, directory, error);
}
