#pragma once

#include <gloox/client.h>

#include <functional>
#include <string>

namespace gloox {
class Tag;
}

// The gloox client with what the library leaves out:
// - a roster push is taken only from the server or the account itself. Anyone can address an iq
//   to this resource, and the library would otherwise merge whatever items it carries into the
//   roster;
// - what the server has taken of this stream. gloox asks for and reads the server's stream
//   management acknowledgements but tells nobody; here every stanza sent in a stream has a number
//   (sentInStream() right after its send), and the server's count of what it took is reported
//   as it comes.
class XMPPClient : public gloox::Client {
public:
    explicit XMPPClient(const std::string& server);

    void handleTag(gloox::Tag* tag) override;

    // Whether an iq from this sender may change the roster; the sender as the stanza names it.
    static bool mayPushRoster(const std::string& from, const gloox::JID& self, const std::string& server);

    // Whether the server counts this stream's stanzas (stream management is on for it).
    bool countsStanzas() const { return m_smContext >= CtxSMEnabled; }
    // The stanzas sent since the server began counting this stream.
    int sentInStream() const { return stanzasSent() - m_sentBeforeStream; }
    // A new number for each stream the server counts: an acknowledgement counts in one stream only.
    unsigned streamNumber() const { return m_stream; }
    // Called with the server's count whenever it acknowledges, inside the receive that read it.
    void setTakenHandler(std::function<void(unsigned stream, int taken)> handler) { m_takenHandler = std::move(handler); }

private:
    int m_sentBeforeStream = 0;
    unsigned m_stream = 0;
    std::function<void(unsigned, int)> m_takenHandler;
};
