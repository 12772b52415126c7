#pragma once

#include <QtGlobal>

// A loopback port for a server that a test starts and that binds it later (prosody, the web
// view's debugging port). It is taken below the kernel's ephemeral range: the kernel hands the
// ports of that range to every outgoing connection and to every "any free port" listener, so one
// taken from there may be in use again by the time the server binds it, and a server that cannot
// bind its port (prosody) goes on running without it.
class LoopbackPort {
public:
    // A port that no socket of this machine holds at the moment of the call; 0 if none was found.
    static quint16 unused();

private:
    static quint16 ephemeralRangeStart();
};
