#pragma once

#include "utils/shipworks_global.h"

#include <QHash>
#include <QPointer>
#include <QString>

class Transfer;

// The page names a transfer by its number, the row id of its history row: this finds it without
// walking the registry of its kind. The registry stays the truth. An entry answers only while its
// transfer is still registered and still has that row id; any other look-up reads the registry
// afresh, so transfers registered, removed or loaded since, and a row id given or changed after
// registration (a first save that failed, a page's map that carried "id"), are found as the
// registry has them. GUI thread only.
class SHIPWORKS_AUTOTEST_EXPORT TransferRowIndex {
public:
    // uniqueID text (braced) to transfer, as the container keeps it.
    using Registry = QHash<QString, QPointer<Transfer>>;

    explicit TransferRowIndex(const Registry& registry);

    // The registered transfer whose number is the text; null when there is none. Only the
    // number's own decimal form names it ("17", not "017").
    Transfer* find(const QString& number);

private:
    bool answers(const Transfer* transfer, int row) const;
    void rebuild();

    const Registry& m_registry;
    QHash<int, QPointer<Transfer>> m_byRow;
};
