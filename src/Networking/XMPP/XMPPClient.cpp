#include "Networking/XMPP/XMPPClient.h"

#include "Networking/XMPP/XMPPGlooxLog.h"
#include "Networking/XMPP/XMPPText.h"

#include <gloox/error.h>
#include <gloox/iq.h>
#include <gloox/jid.h>
#include <gloox/tag.h>

#include <cstdlib>
#include <limits>

XMPPClient::XMPPClient(const std::string& server)
    : gloox::Client(server)
{
}

bool XMPPClient::mayPushRoster(const std::string& from, const gloox::JID& self, const std::string& server)
{
    if (from.empty())
        return true;
    const gloox::JID sender(from);
    return sender.full() == server || sender.bareJID() == self.bareJID();
}

void XMPPClient::handleTag(gloox::Tag* tag)
{
    if (tag && tag->xmlns() == gloox::XMLNS_STREAM_MANAGEMENT) {
        if (tag->name() == "enabled") {
            // The server counts from here; the library's own count runs on from earlier streams.
            m_sentBeforeStream = stanzasSent();
            ++m_stream;
            gloox::Client::handleTag(tag);
            return;
        }
        if (tag->name() == "a" && countsStanzas()) {
            const int taken = std::atoi(tag->findAttribute("h").c_str());
            gloox::Client::handleTag(tag);
            // The library keeps a copy of every stanza until its own count says the server has it;
            // that count runs out of step after a reconnect, and the copies serve only a stream's
            // resumption, which is off: they go.
            checkQueue(std::numeric_limits<int>::max(), false);
            if (m_takenHandler)
                m_takenHandler(m_stream, taken);
            return;
        }
    }
    if (tag && tag->name() == "iq" && tag->findAttribute("type") == "set") {
        const gloox::Tag* query = tag->findChild("query");
        if (query && query->xmlns() == "jabber:iq:roster"
            && !mayPushRoster(tag->findAttribute("from"), jid(), server())) {
            qCWarning(lcXmpp).noquote() << "roster push refused from" << xmpptext::fromStd(tag->findAttribute("from"));
            gloox::IQ refusal(gloox::IQ::Error, gloox::JID(tag->findAttribute("from")), tag->findAttribute("id"));
            refusal.addExtension(new gloox::Error(gloox::StanzaErrorTypeCancel, gloox::StanzaErrorServiceUnavailable));
            send(refusal);
            return;
        }
    }
    gloox::Client::handleTag(tag);
}
