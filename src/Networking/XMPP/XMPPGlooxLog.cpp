/*
 * Turns a log message of the gloox library into one line of text, withholding the whole message
 * when it looks like part of a login.
 */
#include "Networking/XMPP/XMPPGlooxLog.h"

Q_LOGGING_CATEGORY(lcXmpp, "XMPP")

namespace {
bool carriesSasl(const std::string& message)
{
    // A match anywhere hides the message, and "<auth" also catches longer element names that begin
    // so.
    static const char* const marks[] = {"urn:ietf:params:xml:ns:xmpp-sasl", "<auth", "<response", "<challenge",
                                        "<success"};
    for (const char* mark : marks) {
        if (message.find(mark) != std::string::npos)
            return true;
    }
    return false;
}
} // namespace

QString XMPPGlooxLog::line(int level, int area, const std::string& message)
{
    const char* word = level == 0 ? "debug" : level == 1 ? "warning" : "error";
    const QString text = carriesSasl(message) ? QStringLiteral("[SASL exchange not logged]")
                                              : QString::fromStdString(message);
    // The text goes in last, so a "%1" inside it is not taken for a placeholder.
    return QStringLiteral("log: %1 %2 %3").arg(QLatin1String(word)).arg(area).arg(text);
}
