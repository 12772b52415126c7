/*
 * Builds one UPDATE statement from a record class's metadata and runs it again for each record.
 * The constructor walks the local fields once and fills the field and property lists in
 * placeholder order; write() binds its values in that same order, so the two loops must stay in
 * step.
 */
#include "Xhr/Store/RowUpdate.h"

#include "Xhr/Store/HVDjangoModelProxy.h"

#include <QDjango.h>
#include <QSqlDriver>
#include <QSqlError>
#include <QStringList>

RowUpdate::RowUpdate(const QMetaObject* record, const QStringList& skipped)
    : m_model(record), m_query(QDjango::database())
{
    QSqlDriver* driver = QDjango::database().driver();
    QStringList assignments;
    for (const QDjangoMetaField& field : m_model.localFields()) {
        if (field.name().toLatin1() == m_model.primaryKey() || skipped.contains(field.name()))
            continue;
        m_fields << field;
        m_properties << record->property(record->indexOfProperty(field.name().toLatin1().constData()));
        assignments << driver->escapeIdentifier(field.column(), QSqlDriver::FieldName) + QStringLiteral(" = ?");
    }
    m_prepared = m_query.prepare(QStringLiteral("UPDATE %1 SET %2 WHERE id = ?")
                                     .arg(driver->escapeIdentifier(m_model.table(), QSqlDriver::TableName),
                                          assignments.join(QStringLiteral(", "))));
}

RowUpdate::Result RowUpdate::write(HVDjangoModelProxy* record)
{
    if (!m_prepared)
        return Failed;
    for (int i = 0; i < m_fields.size(); ++i)
        m_query.addBindValue(m_fields[i].toDatabase(m_properties[i].read(record)));
    // Bound last, for the id placeholder in the WHERE clause.
    m_query.addBindValue(record->rowId());
    if (!m_query.exec())
        return Failed;
    // A statement that succeeds without touching a row means no row has this id.
    return m_query.numRowsAffected() > 0 ? Written : RowGone;
}

QString RowUpdate::errorText() const
{
    return m_query.lastError().text();
}
