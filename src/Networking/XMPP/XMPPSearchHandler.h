#pragma once

#include <gloox/searchhandler.h>

class XMPP;

// The receiver of one directory request: the form of the search service, or one search. Each
// search has a handler of its own, so that the answer of a search that a newer one superseded
// is known as such and dropped.
class XMPPSearchHandler : public gloox::SearchHandler {
public:
    enum Kind { Fields, Search };

    XMPPSearchHandler(XMPP* owner, Kind kind, int requestId);

    Kind kind() const { return m_kind; }
    int requestId() const { return m_requestId; }
    bool isSuperseded() const { return m_superseded; }
    void supersede() { m_superseded = true; }
    // Answered (or failed): the library holds it no longer, it may go.
    bool isDone() const { return m_done; }

    void handleSearchFields(const gloox::JID& directory, int fields,
                            const std::string& instructions) override;
    void handleSearchFields(const gloox::JID& directory, const gloox::DataForm* form) override;
    void handleSearchResult(const gloox::JID& directory, const gloox::SearchResultList& resultList) override;
    void handleSearchResult(const gloox::JID& directory, const gloox::DataForm* form) override;
    void handleSearchError(const gloox::JID& directory, const gloox::Error* error) override;

private:
    XMPP* m_owner;
    Kind m_kind;
    int m_requestId;
    bool m_superseded = false;
    bool m_done = false;
};
