/*
 * Parses dotted text into integers and compares versions part by part.
 */
#include "Networking/MTServices/VersionNumber.h"

#include <QStringList>

#include <algorithm>

VersionNumber::VersionNumber(const QString& text)
{
    // Empty parts are kept so that "1..2" fails in toInt instead of passing as 1, 2.
    const QStringList parts = text.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    for (const QString& part : parts) {
        bool ok = false;
        const int number = part.toInt(&ok, 10);
        if (!ok) {
            m_parts.clear();
            return;
        }
        m_parts.append(number);
    }
}

bool VersionNumber::operator==(const VersionNumber& other) const
{
    return m_parts == other.m_parts;
}

bool VersionNumber::operator<(const VersionNumber& other) const
{
    const int common = std::min(m_parts.size(), other.m_parts.size());
    for (int i = 0; i < common; ++i) {
        // Compared as numbers, so 2.9 comes before 2.10.
        if (m_parts.at(i) != other.m_parts.at(i))
            return m_parts.at(i) < other.m_parts.at(i);
    }
    // With equal common parts the shorter one is smaller: 2.0 comes before 2.0.0, and the two are
    // not equal.
    return m_parts.size() < other.m_parts.size();
}
