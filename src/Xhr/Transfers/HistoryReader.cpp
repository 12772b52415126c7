/*
 * Loads rows of the history tables into objects the caller supplies. readAll() and
 * readLinkedFiles() each build a SELECT whose columns follow the model's local fields, and
 * loadRows() relies on that order to write each value to its property. Repeated texts are shared
 * per column while the rows stream by.
 */
#include "Xhr/Transfers/HistoryReader.h"

#include "Xhr/Transfers/TransferFile.h"

#include <QDebug>
#include <QDjango.h>
#include <QDjangoMetaModel.h>
#include <QHash>
#include <QMetaProperty>
#include <QSqlDatabase>
#include <QVector>

#include <vector>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

namespace {

// The order of the columns is that of localFields(), which loadRows() walks again to match values
// to properties.
QString columnList(const QDjangoMetaModel& model, const QString& prefix)
{
    QSqlDriver* driver = QDjango::database().driver();
    QStringList columns;
    for (const QDjangoMetaField& field : model.localFields())
        columns << prefix + driver->escapeIdentifier(field.column(), QSqlDriver::FieldName);
    return columns.join(QStringLiteral(", "));
}

// Text columns whose values repeat (folders, buckets, senders, download locations) share one copy
// of each value; a column whose first rows hardly repeat is left alone.
class TextSharing {
public:
    QVariant share(const QVariant& value)
    {
        if (!m_active || value.userType() != QMetaType::QString)
            return value;
        const QString text = value.toString();
        if (text.isEmpty())
            return value;
        auto it = m_seen.constFind(text);
        ++m_rows;
        if (it != m_seen.constEnd()) {
            ++m_hits;
            // Returns the copy stored earlier; Qt strings share their buffer, so equal values take
            // memory once.
            return *it;
        }
        // Judged at the 64th non-empty text, if that one is new: with 31 hits, 62 < 64 switches
        // sharing off for the rest of the query, and with 32 it stays on.
        if (m_rows == kTrialRows && m_hits * 2 < m_rows) {
            m_active = false;
            m_seen.clear();
            return value;
        }
        m_seen.insert(text, text);
        return value;
    }

private:
    static constexpr int kTrialRows = 64;
    QHash<QString, QString> m_seen;
    int m_rows = 0;
    int m_hits = 0;
    bool m_active = true;
};

// The ORM's own row mapping looks every property up by name for every row; the properties are
// resolved once per query here instead.
bool loadRows(QSqlQuery& query, int skip, const QDjangoMetaModel& model, const QMetaObject* meta,
              const std::function<QObject*(const QSqlQuery&)>& make)
{
    if (!query.exec()) {
        qWarning() << "HistoryReader: query failed:" << query.lastError().text();
        return false;
    }
    const QList<QDjangoMetaField> fields = model.localFields();
    QVector<QMetaProperty> properties;
    // A field without a declared property gives an invalid entry, which keeps the indexes in step;
    // its value is then set by name below.
    for (const QDjangoMetaField& field : fields)
        properties << meta->property(meta->indexOfProperty(field.name().toLatin1().constData()));
    // One per column, so that a column of unique texts does not switch off sharing for the others.
    std::vector<TextSharing> sharing(properties.size());
    while (query.next()) {
        QObject* target = make(query);
        if (!target)
            continue;
        // skip is the number of columns the query puts before the model's own.
        for (int i = 0; i < properties.size(); ++i) {
            if (properties[i].isValid())
                properties[i].write(target, sharing[i].share(query.value(skip + i)));
            else
                target->setProperty(fields.at(i).name().toLatin1().constData(), query.value(skip + i));
        }
        // Setters that schedule a save (complete) must not rewrite a row just read.
        if (auto* record = qobject_cast<HVDjangoModelProxy*>(target))
            HVDjangoModelProxy::cancelSaveLater(record);
    }
    // next() returns false both at the end and on an error, and only the error type tells them
    // apart. Records filled before an error stay filled.
    return query.lastError().type() == QSqlError::NoError;
}

} // namespace

bool HistoryReader::readAll(const QMetaObject* meta, const std::function<QObject*()>& make)
{
    const QDjangoMetaModel model(meta);
    QSqlQuery query(QDjango::database());
    // Set before prepare(), so the driver knows it need not keep rows that were passed.
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT %1 FROM %2").arg(columnList(model, QString()), model.table()));
    return loadRows(query, 0, model, meta, [&](const QSqlQuery&) { return make(); });
}

bool HistoryReader::readLinkedFiles(const QString& linkTable, const QVariant& transferPk,
                                    const std::function<TransferFile*(qlonglong)>& make)
{
    const QDjangoMetaModel fileModel(&TransferFile::staticMetaObject);
    // The transfer id comes first for make() to choose the record, hence the skip of 1 below. The
    // prefix "f." keeps the file's columns apart from those of the link table. A table name cannot
    // be a bound value, so linkTable becomes part of the SQL text.
    QString sql = QStringLiteral("SELECT l.transfer_id, %1 FROM %2 l INNER JOIN %3 f ON f.id = l.file_id")
                      .arg(columnList(fileModel, QStringLiteral("f.")), linkTable, fileModel.table());
    const bool oneTransfer = transferPk.isValid();
    if (oneTransfer)
        sql += QStringLiteral(" WHERE l.transfer_id = ?");
    sql += QStringLiteral(" ORDER BY l.id");
    QSqlQuery query(QDjango::database());
    query.setForwardOnly(true);
    query.prepare(sql);
    if (oneTransfer)
        query.addBindValue(transferPk);
    return loadRows(query, 1, fileModel, &TransferFile::staticMetaObject, [&](const QSqlQuery& row) -> QObject* {
        // Null from make() makes loadRows() pass over the row.
        TransferFile* file = make(row.value(0).toLongLong());
        return file;
    });
}
