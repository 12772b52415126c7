/*
 * Loads stored rows straight into objects the caller supplies, through hand-built SELECT
 * statements over the QDjango models. Both readers list the model's columns with columnList() and
 * hand the query to loadRows(), which asks the callback for a target per row and lets the model
 * fill it. The column order of the SELECT must therefore match the model's field order.
 */
#include "HistoryReader.h"

#include "TransferFile.h"

#include <QDebug>
#include <QDjango.h>
#include <QDjangoMetaModel.h>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

namespace {

// Follows the order of localFields(), which loadRows() relies on when it reads by position. The
// prefix stays outside the quoting, so a table alias such as "f." works.
QString columnList(const QDjangoMetaModel& model, const QString& prefix)
{
    QSqlDriver* driver = QDjango::database().driver();
    QStringList columns;
    for (const QDjangoMetaField& field : model.localFields())
        columns << prefix + driver->escapeIdentifier(field.column(), QSqlDriver::FieldName);
    return columns.join(QStringLiteral(", "));
}

// The first skip columns belong to the caller, and field i is read from column skip + i. The
// callback sees the query on its current row and may return null to leave that row out.
bool loadRows(QSqlQuery& query, int skip, const QDjangoMetaModel& model,
              const std::function<QObject*(const QSqlQuery&)>& make)
{
    if (!query.exec()) {
        qWarning() << "HistoryReader: query failed:" << query.lastError().text();
        return false;
    }
    const int fieldCount = model.localFields().size();
    QVariantList row;
    row.reserve(fieldCount);
    while (query.next()) {
        QObject* target = make(query);
        if (!target)
            continue;
        row.clear();
        for (int i = 0; i < fieldCount; ++i)
            row << query.value(skip + i);
        // load() moves the position on as it consumes values, so it starts at 0 again for each
        // row.
        int pos = 0;
        model.load(target, row, pos);
        // Setters that schedule a save (complete) must not rewrite a row just read.
        if (auto* record = qobject_cast<HVDjangoModelProxy*>(target))
            HVDjangoModelProxy::cancelSaveLater(record);
    }
    // next() returns false both at the end and on an error; only lastError() tells them apart.
    // Objects filled before an error stay filled.
    return query.lastError().type() == QSqlError::NoError;
}

} // namespace

bool HistoryReader::readAll(const QDjangoMetaModel& model, const std::function<QObject*()>& make)
{
    QSqlQuery query(QDjango::database());
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT %1 FROM %2").arg(columnList(model, QString()), model.table()));
    return loadRows(query, 0, model, [&](const QSqlQuery&) { return make(); });
}

bool HistoryReader::readLinkedFiles(const QString& linkTable, const QVariant& transferPk,
                                    const std::function<TransferFile*(qlonglong)>& make)
{
    const QDjangoMetaModel fileModel(&TransferFile::staticMetaObject);
    QString sql = QStringLiteral("SELECT l.transfer_id, %1 FROM %2 l INNER JOIN %3 f ON f.id = l.file_id")
                      .arg(columnList(fileModel, QStringLiteral("f.")), linkTable, fileModel.table());
    // An invalid key means the links of all transfers, and then there is no placeholder to bind.
    const bool oneTransfer = transferPk.isValid();
    if (oneTransfer)
        sql += QStringLiteral(" WHERE l.transfer_id = ?");
    sql += QStringLiteral(" ORDER BY l.id");
    QSqlQuery query(QDjango::database());
    query.setForwardOnly(true);
    query.prepare(sql);
    if (oneTransfer)
        query.addBindValue(transferPk);
    // Column 0 is the transfer's id, which tells the callback whose file this is; the file's own
    // fields start at column 1. A file linked twice reaches the callback twice.
    return loadRows(query, 1, fileModel, [&](const QSqlQuery& row) -> QObject* {
        TransferFile* file = make(row.value(0).toLongLong());
        return file;
    });
}
