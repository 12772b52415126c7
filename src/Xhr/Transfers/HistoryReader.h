#pragma once

#include "utils/shipworks_global.h"

#include <QString>
#include <QVariant>

#include <functional>

class QObject;
class TransferFile;

// Reads rows of the history straight into records: one forward-only query per table, loaded
// through the ORM's own row mapping, without keeping the whole result in memory as the ORM's
// query sets do.
class SHIPWORKS_AUTOTEST_EXPORT HistoryReader {
public:
    // Every row of the record class's table, in table order; make() gives the record to fill.
    static bool readAll(const QMetaObject* record, const std::function<QObject*()>& make);
    // The files linked through linkTable ("fileinupload", "fileindownload") in link order, of one
    // transfer row or, with an invalid transferPk, of all; make() gives the record to fill for a
    // transfer row id, or null to skip the row.
    static bool readLinkedFiles(const QString& linkTable, const QVariant& transferPk,
                                const std::function<TransferFile*(qlonglong transferId)>& make);
};
