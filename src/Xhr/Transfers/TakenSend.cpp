/*
 * Keeps ids in the takensend table with direct SQL, where OR IGNORE drops an id already there:
 * record adds one, while loadAll first copies in those of the download table and then reads them
 * all into the caller's set.
 */
#include "Xhr/Transfers/TakenSend.h"

#include "Xhr/Transfers/PeerMaps.h"

#include <QDjango.h>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

TakenSend::TakenSend(QObject* parent)
    : HVDjangoModelProxy(parent)
{
}

TakenSend::~TakenSend()
{
    beforeDestroy(this);
}

QSqlError TakenSend::record(const QString& uniqueId)
{
    QSqlQuery insert(QDjango::database());
    insert.prepare(QStringLiteral("INSERT OR IGNORE INTO takensend (uniqueID) VALUES (?)"));
    insert.addBindValue(uniqueId);
    return insert.exec() ? QSqlError() : insert.lastError();
}

QSqlError TakenSend::loadAll(QSet<QString>& ids)
{
    QSqlDatabase db = QDjango::database();
    QSqlQuery query(db);
    // Has to run before the SELECT below, or ids known only from downloads would be missing from
    // the set.
    if (!query.exec(QStringLiteral("INSERT OR IGNORE INTO takensend (uniqueID) SELECT uniqueID FROM download "
                                   "WHERE uniqueID IS NOT NULL AND uniqueID <> ''")))
        return query.lastError();
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT uniqueID FROM takensend")))
        return query.lastError();
    while (query.next()) {
        const QString text = query.value(0).toString();
        const QString key = PeerMaps::transferIdKey(text);
        ids.insert(key.isEmpty() ? text : key);
    }
    return QSqlError();
}
