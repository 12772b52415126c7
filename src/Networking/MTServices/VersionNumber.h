#pragma once

#include "utils/shipworks_global.h"

#include <QList>
#include <QString>

// A dotted version as its numbers ("2.0.19.3647" is 2, 0, 19, 3647). A text with a part that is
// not a decimal integer gives no numbers at all, which orders before every real version.
class SHIPWORKS_AUTOTEST_EXPORT VersionNumber {
public:
    VersionNumber() = default;
    explicit VersionNumber(const QString& text);

    const QList<int>& parts() const { return m_parts; }
    bool isEmpty() const { return m_parts.isEmpty(); }

    bool operator==(const VersionNumber& other) const;
    bool operator!=(const VersionNumber& other) const { return !(*this == other); }
    bool operator<(const VersionNumber& other) const;

private:
    QList<int> m_parts;
};
