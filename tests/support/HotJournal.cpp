/*
 * Runs the change on a scratch copy and, while its transaction is still open, copies the
 * half-changed file and its journal over the original. The scratch database is then rolled back
 * and thrown away with its folder.
 */
#include "HotJournal.h"

#include <QDebug>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

bool leaveAHotJournal(const QString& path, const QStringList& statements)
{
    QTemporaryDir work;
    const QString working = work.filePath(QStringLiteral("database"));
    if (!work.isValid() || !QFile::copy(path, working))
        return false;
    bool left = false;
    // A name of its own keeps this connection apart from those of the test.
    const QString connection = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(working);
        QSqlQuery query(db);
        // A small cache writes the changed pages into the file before the change is committed.
        const QStringList change = QStringList{QStringLiteral("PRAGMA cache_size = 2"), QStringLiteral("BEGIN")}
            + statements
            + QStringList{QStringLiteral("CREATE TABLE crash_filler (text TEXT)"),
                          QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                                         "INSERT INTO crash_filler SELECT hex(randomblob(500)) FROM n")};
        bool changed = db.open();
        for (const QString& statement : change) {
            changed = changed && query.exec(statement);
            if (!changed) {
                qWarning() << "leaveAHotJournal:" << statement << query.lastError().text();
                break;
            }
        }
        // The checks come first, so path is untouched unless the change has reached the scratch
        // file. QFile::copy does not overwrite, hence the remove. The filler, 400 rows of 1000
        // characters, is far more than two cached pages hold.
        left = changed && QFile::exists(working + "-journal") && readAll(working) != readAll(path)
            && QFile::remove(path) && QFile::copy(working, path) && QFile::copy(working + "-journal", path + "-journal");
        query.exec(QStringLiteral("ROLLBACK"));
        query.finish();
        db.close();
    }
    // The block above has ended, so no query or database object still uses the connection.
    QSqlDatabase::removeDatabase(connection);
    return left;
}
