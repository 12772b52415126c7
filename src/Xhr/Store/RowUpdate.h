#pragma once

#include <QDjangoMetaModel.h>
#include <QList>
#include <QMetaProperty>
#include <QSqlQuery>
#include <QStringList>
#include <QVector>

class HVDjangoModelProxy;

// Rewrites existing rows of one record class with one prepared statement, where the ORM would
// look each row up and build a new statement for every record. Used by the deferred batches.
class RowUpdate {
public:
    enum Result { Written, Failed, RowGone };

    // skipped: properties whose columns are left as stored.
    RowUpdate(const QMetaObject* record, const QStringList& skipped);

    Result write(HVDjangoModelProxy* record);
    QString errorText() const;

private:
    QDjangoMetaModel m_model;
    QList<QDjangoMetaField> m_fields;
    QVector<QMetaProperty> m_properties;
    QSqlQuery m_query;
    bool m_prepared = false;
};
