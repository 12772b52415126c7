#pragma once

#include <gloox/client.h>

#include <string>

namespace gloox {
class Tag;
}

// The gloox client with one check the library leaves out: a roster push is taken only from the
// server or the account itself. Anyone can address an iq to this resource, and the library
// would otherwise merge whatever items it carries into the roster.
class XMPPClient : public gloox::Client {
public:
    explicit XMPPClient(const std::string& server);

    void handleTag(gloox::Tag* tag) override;

    // Whether an iq from this sender may change the roster; the sender as the stanza names it.
    static bool mayPushRoster(const std::string& from, const gloox::JID& self, const std::string& server);
};
