/*
 * Keeps one user's transfer history in an SQLite file and makes that file the ORM's database. open
 * works out the user's file and hands it to openFile, which closes what was open, opens the new
 * file through openDb and lets checkDbVersion create or upgrade the schema. If a second history
 * lies in the folder of the earlier id form, takeIn merges it: copyIn attaches that file,
 * copyTransfers copies its rows, and the file is then deleted or the rows are taken out again.
 * These steps share the one connection m_db, and the map of added row ids links the copy to its
 * undoing.
 */
#include "Xhr/Transfers/TransfersHistory.h"

#include "BuildInfo.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/FileInDownload.h"
#include "Xhr/Transfers/FileInUpload.h"
#include "Xhr/Transfers/TakenSend.h"
#include "Xhr/Transfers/OwedEndReport.h"
#include "Xhr/Store/DBVersion.h"
#include "Xhr/Store/HistoryUpgrade.h"
#include "Xhr/Transfers/TransferFile.h"
#include "Xhr/Transfers/TransferSite.h"
#include "Xhr/Transfers/Upload.h"
#include "Networking/XMPP/JabberID.h"
#include "utils/PathUtils.h"

#include <QDebug>
#include <QDir>
#include <QDjango.h>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSignalBlocker>
#include <QSqlQuery>
#include <QUuid>
#include <QVariantList>

namespace {
const QString kFileName = QStringLiteral("transfers");
} // namespace

TransfersHistory::TransfersHistory(QObject* parent)
    : QObject(parent), m_connectionName(QUuid::createUuid().toString())
{
    // The random name keeps two histories apart: adding a connection under a name in use would
    // replace the other one.
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
}

TransfersHistory::~TransfersHistory()
{
    close();
    // The ORM keeps the database it was given; the connection stays registered while it does.
    if (QDjango::database().connectionName() == m_connectionName)
        return;
    // m_db has to let go of the connection first, as Qt expects no handle to be left when a
    // connection is removed.
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

bool TransfersHistory::open(const QString& dataLocation, const QString& jabberId)
{
    QDir dir;
    const QString earlier = oldFormJabberID(jabberId);
    if (!openHistoryDir(dir, dataLocation, jabberId, {earlier})) {
        emit dbError(QSqlError(QStringLiteral("failed to change to directory to store transfers history"), QString(),
                               QSqlError::NoError));
        return false;
    }
    const QString path = dir.absoluteFilePath(kFileName);
    const QString earlierDir = historyDirPath(dataLocation, earlier);
    const QString earlierPath = earlierDir + QLatin1Char('/') + kFileName;
    // With one folder for both ids, or no file in the earlier one, there is nothing to merge.
    if (earlierDir == historyDirPath(dataLocation, jabberId) || !QFileInfo(earlierPath).isFile())
        return openFile(path);
    // Opened where it lies first, so that a journal a crash left beside it is played back into
    // it, and brought to this schema on its own: the copy takes the columns both files have. One
    // that cannot be read is left as it is, and the user's history opens without it.
    {
        // Silences dbError for the earlier file only. The blocker ends with this block, so a
        // failure to open the user's own file below is still reported.
        const QSignalBlocker quiet(this);
        if (openFile(earlierPath))
            close();
    }
    if (!openFile(path))
        return false;
    // A merge that fails does not fail open. rmdir removes only an empty folder, so anything else
    // kept there stays.
    if (takeIn(earlierPath))
        QDir().rmdir(earlierDir);
    return true;
}

bool TransfersHistory::takeIn(const QString& path)
{
    QHash<QString, QVariantList> added;
    // On false copyIn has rolled back already, so there are no rows to take out.
    if (!copyIn(path, added))
        return false;
    // The earlier file goes once its transfers are here; one that cannot go takes them back out,
    // so that both histories stay as they were for the next start.
    if (removeDatabase(path)) {
        qInfo() << "TransfersHistory: took in the transfers of" << path;
        return true;
    }
    if (removeRows(added))
        qWarning() << "TransfersHistory: the transfers of" << path
                   << "were not taken in, as the file cannot be removed; both histories were left as they were";
    else
        qWarning() << "TransfersHistory: the transfers of" << path
                   << "were taken in, but the file cannot be removed and they could not be taken out again:"
                   << m_db.lastError().text();
    return false;
}

bool TransfersHistory::removeDatabase(const QString& path)
{
    // The main file goes first: if that fails, its companions are untouched and still fit it. A
    // companion that stays behind is only logged, because the history itself is gone and the merge
    // must count as done.
    if (!QFile::remove(path))
        return false;
    // Closed cleanly, it keeps none of these; any left would belong to no file.
    for (const QString& suffix : databaseCompanionSuffixes()) {
        const QString companion = path + suffix;
        if (QFileInfo::exists(companion) && !QFile::remove(companion))
            qWarning() << "TransfersHistory: cannot remove" << companion;
    }
    return true;
}

bool TransfersHistory::removeRows(const QHash<QString, QVariantList>& added)
{
    // The links first: they point at the files and the transfers.
    static const QStringList tables{QStringLiteral("fileinupload"), QStringLiteral("fileindownload"),
                                    QStringLiteral("transferfile"), QStringLiteral("upload"),
                                    QStringLiteral("download")};
    // One transaction for the five tables, so a failed delete cannot leave a transfer without its
    // files or links.
    bool ok = m_db.transaction();
    for (const QString& table : tables) {
        QSqlQuery remove(m_db);
        remove.prepare(QStringLiteral("DELETE FROM main.%1 WHERE id = ?").arg(table));
        // A table that got no rows has no entry in added and yields an empty list, so nothing is
        // deleted from it.
        for (const QVariant& id : added.value(table)) {
            remove.addBindValue(id);
            // After the first failure no further delete is run, and the rollback below restores
            // those already made.
            ok = ok && remove.exec();
        }
    }
    if (ok)
        ok = m_db.commit();
    if (!ok)
        m_db.rollback();
    return ok;
}

bool TransfersHistory::copyIn(const QString& path, QHash<QString, QVariantList>& added)
{
    QSqlQuery attach(m_db);
    attach.prepare(QStringLiteral("ATTACH DATABASE ? AS earlier"));
    // Bound as a value, the path needs no quoting. The name "earlier" is the schema that the
    // queries of copyTransfers and sharedColumns read from.
    attach.addBindValue(path);
    if (!attach.exec()) {
        qWarning() << "TransfersHistory: cannot read the earlier history" << path << attach.lastError().text();
        return false;
    }
    attach.finish();
    bool ok = m_db.transaction();
    // Uploads and downloads share the transaction: a failure among the downloads also undoes the
    // uploads.
    ok = ok && copyTransfers(QStringLiteral("upload"), QStringLiteral("fileinupload"), added);
    ok = ok && copyTransfers(QStringLiteral("download"), QStringLiteral("fileindownload"), added);
    if (ok)
        ok = m_db.commit();
    if (!ok) {
        qWarning() << "TransfersHistory: the transfers of" << path << "were not taken in; the file stays:"
                   << m_db.lastError().text();
        // added may still list ids of rows that are now gone, so the caller must not use it after
        // a false result.
        m_db.rollback();
    }
    // Comes after the commit or rollback, since SQLite does not detach a database that a
    // transaction still uses, and before takeIn deletes the file.
    QSqlQuery(m_db).exec(QStringLiteral("DETACH DATABASE earlier"));
    return ok;
}

namespace {

QStringList columnsOf(const QSqlDatabase& db, const QString& schema, const QString& table)
{
    QStringList columns;
    QSqlQuery query(db);
    // Column 1 of the answer is the column name. A table that does not exist gives no rows, hence
    // an empty list.
    if (!query.exec(QStringLiteral("PRAGMA %1.table_info(%2)").arg(schema, table)))
        return columns;
    while (query.next())
        columns << query.value(1).toString();
    return columns;
}

// The columns of this schema that the earlier file has too, quoted; the row number is new.
QString sharedColumns(const QSqlDatabase& db, const QString& table)
{
    // The result serves as both the INSERT and the SELECT list, so columns match by name whatever
    // their order in either file. If main has id, uniqueID and a, and the earlier file has id,
    // uniqueID and b, only "uniqueID" is shared; a is left to its default and b is dropped.
    const QStringList earlier = columnsOf(db, QStringLiteral("earlier"), table);
    QStringList shared;
    for (const QString& column : columnsOf(db, QStringLiteral("main"), table)) {
        if (column != QLatin1String("id") && earlier.contains(column))
            shared << QLatin1Char('"') + column + QLatin1Char('"');
    }
    return shared.join(QLatin1Char(','));
}

// Binds the values by position. Executing starts the positions over, so one prepared query can be
// run again with the next values.
bool run(QSqlQuery& query, const QVariantList& values = QVariantList())
{
    for (const QVariant& value : values)
        query.addBindValue(value);
    if (query.exec())
        return true;
    qWarning() << "TransfersHistory:" << query.lastQuery() << query.lastError().text();
    return false;
}

} // namespace

bool TransfersHistory::copyTransfers(const QString& table, const QString& linkTable,
                                     QHash<QString, QVariantList>& added)
{
    // The table names are this schema's own; only the rows come from the file.
    const QString columns = sharedColumns(m_db, table);
    const QString fileColumns = sharedColumns(m_db, QStringLiteral("transferfile"));
    // No shared column means that a table is missing on one side or has nothing in common; the
    // whole merge is then given up.
    if (columns.isEmpty() || fileColumns.isEmpty())
        return false;
    QSqlQuery rows(m_db);
    rows.setForwardOnly(true);
    // Read by rising id, so that the copies go in in the order the transfers had.
    rows.prepare(QStringLiteral("SELECT id, uniqueID FROM earlier.%1 ORDER BY id").arg(table));
    if (!run(rows))
        return false;
    QSqlQuery known(m_db);
    // Also sees rows copied earlier in this transaction, so a unique id that occurs twice in the
    // earlier file is copied once.
    known.prepare(QStringLiteral("SELECT 1 FROM main.%1 WHERE uniqueID = ?").arg(table));
    QSqlQuery copy(m_db);
    copy.prepare(QStringLiteral("INSERT INTO main.%1 (%2) SELECT %2 FROM earlier.%1 WHERE id = ?").arg(table, columns));
    QSqlQuery files(m_db);
    files.prepare(QStringLiteral("SELECT file_id FROM earlier.%1 WHERE transfer_id = ? ORDER BY id").arg(linkTable));
    QSqlQuery copyFile(m_db);
    copyFile.prepare(QStringLiteral("INSERT INTO main.transferfile (%1) SELECT %1 FROM earlier.transferfile WHERE id = ?")
                         .arg(fileColumns));
    QSqlQuery link(m_db);
    link.prepare(QStringLiteral("INSERT INTO main.%1 (transfer_id, file_id) VALUES (?, ?)").arg(linkTable));
    while (rows.next()) {
        const QVariant id = rows.value(0);
        const QString uniqueId = rows.value(1).toString();
        if (!run(known, {uniqueId}))
            return false;
        // Never one transfer twice, nor a row of this history overwritten.
        const bool held = known.next();
        known.finish();
        // Skipped together with its files, and not entered in added, so removeRows cannot delete
        // the transfer that was here before.
        if (held)
            continue;
        if (!run(copy, {id}))
            return false;
        // Old ids only find rows in the earlier file; links need the new ones. Say upload 3 with
        // files 7 and 8 becomes upload 12 with files 40 and 41: the links are (12, 40) and (12,
        // 41), and added holds 12 under upload and 40, 41 under transferfile.
        const QVariant transferId = copy.lastInsertId();
        added[table] << transferId;
        if (!run(files, {id}))
            return false;
        // Gathered in full first, so that the link query is finished before rows are written.
        QVariantList fileIds;
        while (files.next())
            fileIds << files.value(0);
        files.finish();
        for (const QVariant& fileId : qAsConst(fileIds)) {
            if (!run(copyFile, {fileId}))
                return false;
            const QVariant copiedFileId = copyFile.lastInsertId();
            added[QStringLiteral("transferfile")] << copiedFileId;
            if (!run(link, {transferId, copiedFileId}))
                return false;
            added[linkTable] << link.lastInsertId();
        }
    }
    return true;
}

bool TransfersHistory::openFile(const QString& path)
{
    // Pending saves belong to the file open until now, so they are written before the connection
    // is pointed at another.
    close();
    // Asked before openDb, because SQLite creates a missing file when it opens it.
    const bool fresh = !QFileInfo::exists(path);
    m_db.setDatabaseName(path);
    if (!openDb())
        return false;
    if (!checkDbVersion(fresh)) {
        // Closed directly and not through close(), so no deferred save is written to a file whose
        // schema is not ready.
        m_db.close();
        return false;
    }
    return true;
}

bool TransfersHistory::isOpen() const
{
    return m_db.isOpen();
}

void TransfersHistory::close()
{
    if (!m_db.isOpen())
        return;
    // Needs the connection still open, so it comes before the close.
    HVDjangoModelProxy::saveAll();
    m_db.close();
}

bool TransfersHistory::isLarge() const
{
    // Either count is enough: 501 uploads and no downloads are large, 500 of both are not.
    return TransferSite::countDownloads() > LargeHistoryRows || TransferSite::countUploads() > LargeHistoryRows;
}

bool TransfersHistory::openDb()
{
    qDebug() << "TransfersHistory::openDb";
    // The ORM cannot forget its models; registering the same classes again replaces them.
    if (!m_db.open()) {
        qWarning() << "TransfersHistory::openDb: failed to open the database";
        emit dbError(QSqlError(m_db.lastError().text(), QString(), QSqlError::NoError));
        return false;
    }
    QDjango::setDatabase(m_db);
    // createTables in checkDbVersion makes tables for registered models, so a new model has to be
    // registered here, before that call.
    m_dbVersionModel = QDjango::registerModel<DBVersion>();
    QDjango::registerModel<Upload>();
    QDjango::registerModel<Download>();
    QDjango::registerModel<TransferFile>();
    QDjango::registerModel<FileInUpload>();
    QDjango::registerModel<FileInDownload>();
    QDjango::registerModel<TakenSend>();
    QDjango::registerModel<OwedEndReport>();
    return true;
}

bool TransfersHistory::checkDbVersion(bool fresh)
{
    const QString build = QString::fromLatin1(BuildInfo::Version);
    if (fresh) {
        DBVersion version;
        version.setVersion(DBVersion::Current);
        version.setBuild(build);
        if (!QDjango::createTables() || !HVDjangoModelProxy::save(&version)) {
            reportError(QStringLiteral("The transfer history could not be created at %1.").arg(m_db.databaseName()));
            return false;
        }
        return true;
    }

    // Stays 0 if the version row or its table cannot be read, as in an existing but empty file;
    // such a file takes the upgrade path, not that of a fresh one.
    int oldVersion = 0;
    QVariant rowId;
    QString oldBuild;
    // Plain SQL, as the file may still have an older schema than the models describe.
    QSqlQuery query(m_db);
    if (query.exec(QStringLiteral("SELECT id, version, build FROM dbversion LIMIT 1")) && query.next()) {
        rowId = query.value(0);
        oldVersion = query.value(1).toInt();
        oldBuild = query.value(2).toString();
    }
    query.finish();

    if (oldVersion > DBVersion::Current) {
        qWarning() << "Running an earlier version with a newer DB. DB is version" << oldVersion << "but version"
                   << DBVersion::Current << "expected.";
        // A newer file is used as it is: neither its schema nor its version row is changed.
        return true;
    }
    if (oldVersion == DBVersion::Current) {
        // Written only when the build differs. A failed update is just logged, since the schema
        // already fits.
        if (oldBuild != build) {
            QSqlQuery update(m_db);
            update.prepare(QStringLiteral("UPDATE dbversion SET build = ? WHERE id = ?"));
            update.addBindValue(build);
            update.addBindValue(rowId);
            if (!update.exec())
                qWarning() << "TransfersHistory: the version row could not be updated:" << update.lastError().text();
        }
        return true;
    }

    qWarning() << "database schema will be updated.";
    HistoryUpgrade upgrade(m_db);
    if (upgrade.run(oldVersion))
        return true;
    qCritical() << "TransfersHistory: upgrading" << m_db.databaseName() << "from schema version" << oldVersion
                << "failed, the file was left unchanged:" << upgrade.errorText();
    reportError(QStringLiteral("The transfer history at %1 could not be upgraded and was left unchanged: %2")
                    .arg(m_db.databaseName(), upgrade.errorText()));
    return false;
}

void TransfersHistory::reportError(const QString& text)
{
    // With the type NoError, isValid() is false for this error; receivers have to go by its text.
    emit dbError(QSqlError(text, QString(), QSqlError::NoError));
}
