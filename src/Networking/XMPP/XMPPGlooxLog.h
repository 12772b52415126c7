#pragma once

#include "utils/shipworks_global.h"

#include <QLoggingCategory>
#include <QString>

#include <string>

// The messaging client's category; its lines do not reach the log files.
SHIPWORKS_AUTOTEST_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcXmpp)

// gloox's own log lines as the messaging client writes them.
class SHIPWORKS_AUTOTEST_EXPORT XMPPGlooxLog {
public:
    // "log:", the level word, the area number and the text; a SASL exchange (the password, or
    // proofs of it, in base64) is replaced by a mark.
    static QString line(int level, int area, const std::string& message);
};
