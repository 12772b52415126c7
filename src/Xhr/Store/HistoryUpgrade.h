#pragma once

#include "utils/shipworks_global.h"

#include <QSqlDatabase>
#include <QString>

// Carries a history file of an older schema to the current one. Every row and id is kept: the
// whole upgrade runs in one transaction with bound values, and any failing statement rolls it back,
// leaving the file exactly as it was.
class SHIPWORKS_AUTOTEST_EXPORT HistoryUpgrade {
public:
    explicit HistoryUpgrade(const QSqlDatabase& db);

    // The current tables must be registered with the ORM. Writes the version row on success.
    bool run(int oldVersion);
    QString errorText() const { return m_error; }

private:
    bool exec(const QString& sql);
    bool fail(const QString& what, const QString& detail);

    QSqlDatabase m_db;
    QString m_error;
};
