#pragma once

#include "utils/shipworks_global.h"

#include <QDjangoModel.h>
#include <QStringList>

// Base of every record of the history database. Adds the deferred save: changed records are
// collected and written in one transaction at most 2000 ms after the first change. GUI thread only.
//
// Every concrete record calls beforeDestroy(this) first in its destructor, while the object is
// still whole, so that its pending change is written before it goes.
class SHIPWORKS_AUTOTEST_EXPORT HVDjangoModelProxy : public QDjangoModel {
    Q_OBJECT
    // Declared rather than left to the ORM, which would keep it as a dynamic property: that costs
    // every record an extra block of bookkeeping.
    Q_PROPERTY(int id READ rowId WRITE setRowId)
    Q_CLASSINFO("id", "primary_key=true auto_increment=true")

public:
    explicit HVDjangoModelProxy(QObject* parent = nullptr);

    static constexpr int BatchDelayMSecs = 2000;

    static void saveLater(HVDjangoModelProxy* model);
    // Writes the pending records in one transaction. A record whose save fails, and every record
    // of a batch whose commit fails, stays pending for the next batch. True when all were written.
    static bool saveAll();
    // Saves now, taking the record out of the pending set.
    static bool save(HVDjangoModelProxy* model);
    // Deletes the record's row; the record is never written again.
    static bool remove(HVDjangoModelProxy* model);
    static void beforeDestroy(HVDjangoModelProxy* model);
    // Takes the record out of the pending set without writing it (a row just read back).
    static void cancelSaveLater(HVDjangoModelProxy* model);
    static bool isPending(const HVDjangoModelProxy* model);
    static int pendingCount();

    // For rows deleted by a query rather than through the record: the record stops being written.
    void markRowRemoved();
    bool isRowRemoved() const { return m_rowRemoved; }

    // Properties whose columns hold what the record has not read: saves leave them as stored.
    virtual QStringList columnsLeftInHistory() const { return QStringList(); }

    // 0 until the record has a row.
    int rowId() const { return m_rowId; }
    void setRowId(int id) { m_rowId = id; }
    bool hasRow() const { return m_rowId != 0; }

private:
    int m_rowId = 0;
    bool m_rowRemoved = false;
};
