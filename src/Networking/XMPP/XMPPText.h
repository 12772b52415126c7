#pragma once

#include <QString>

#include <string>

// gloox speaks UTF-8 in standard strings.
namespace xmpptext {

inline std::string std8(const QString& text)
{
    return text.toUtf8().toStdString();
}

inline QString fromStd(const std::string& text)
{
    return QString::fromUtf8(text.data(), int(text.size()));
}

} // namespace xmpptext
