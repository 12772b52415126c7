/*
 * Builds small SQLite transfer-history databases as they stood at a chosen schema version, filled
 * with predictable rows. A single column table drives everything: it is filtered by version to
 * give the columns, which shape both the CREATE TABLE and the matching INSERT. Cell values are
 * computed from table, column and row id alone, so a test can call the same value function to work
 * out what it should read back. The builder then links files to transfers and adds the tables that
 * depend on the version.
 */
#include "tst_HistoryDatabase_Fixtures.h"

#include "Xhr/Store/MapColumn.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

namespace HistoryFixtures {

namespace {

// One column of one table, with the inclusive range of schema versions in which it exists. The
// type string goes into the CREATE TABLE text as it stands and also selects the kind of value
// generated.
struct Column {
    const char* table;
    const char* name;
    const char* type;
    int from;  // first version with the column
    int until; // last version with it
};

// Upper bound for columns that were never dropped. It must stay at or above any version passed in,
// because a higher version would match no column at all.
constexpr int kNow = 1000;

// The schema history: columns in table order, with the versions that had them.
const Column kColumns[] = {
    {"upload", "description", "text", 0, kNow},
    {"upload", "elapsedMSecs", "bigint", 0, kNow},
    {"upload", "errorString", "text", 0, kNow},
    {"upload", "name", "text", 0, kNow},
    {"upload", "status", "text", 0, kNow},
    {"upload", "started", "bigint", 0, kNow},
    {"upload", "uniqueID", "text", 3, kNow},
    {"upload", "formData", "blob", 10, kNow},
    {"upload", "k7Type", "text", 7, kNow},
    {"upload", "isS3Transfer", "bool", 12, kNow},
    {"upload", "folders", "blob", 8, kNow},
    {"upload", "httpNodeIp", "text", 0, 1},
    {"upload", "statusReason", "text", 0, 5},
    {"upload", "k7Destination", "text", 6, 16},
    {"upload", "recipients", "blob", 0, kNow},
    {"upload", "k7UploadRootFolderId", "text", 6, kNow},
    {"upload", "k7UploadAgencyId", "text", 10, kNow},
    {"upload", "assetId", "text", 18, kNow},
    {"upload", "fileId", "text", 19, kNow},
    {"upload", "transferRegistered", "bool", 20, kNow},
    {"upload", "registrationSent", "bool", 21, kNow},
    {"upload", "offerPending", "bool", 22, kNow},
    {"upload", "offersUnsent", "blob", 22, kNow},
    {"download", "description", "text", 0, kNow},
    {"download", "elapsedMSecs", "bigint", 0, kNow},
    {"download", "errorString", "text", 0, kNow},
    {"download", "name", "text", 0, kNow},
    {"download", "status", "text", 0, kNow},
    {"download", "started", "bigint", 0, kNow},
    {"download", "uniqueID", "text", 3, kNow},
    {"download", "formData", "blob", 10, kNow},
    {"download", "k7Type", "text", 7, kNow},
    {"download", "isS3Transfer", "bool", 12, kNow},
    {"download", "folders", "blob", 8, kNow},
    {"download", "httpNodeIp", "text", 0, 1},
    {"download", "statusReason", "text", 0, 5},
    {"download", "destinationDirectory", "text", 0, 7},
    {"download", "k7Destination", "text", 6, 16},
    {"download", "sender", "text", 0, kNow},
    {"download", "remoteInfo", "blob", 0, kNow},
    {"download", "filesResolved", "bool", 16, kNow},
    {"download", "downloadLocation", "text", 16, kNow},
    {"transferfile", "fileName", "text", 0, kNow},
    {"transferfile", "relativePath", "text", 5, kNow},
    {"transferfile", "url", "text", 0, kNow},
    {"transferfile", "totalBytes", "bigint", 0, kNow},
    {"transferfile", "MD5Checksum", "text", 9, kNow},
    {"transferfile", "transferredBytes", "bigint", 0, kNow},
    {"transferfile", "fileMetadata", "blob", 3, kNow},
    {"transferfile", "originalFileName", "text", 14, kNow},
    {"transferfile", "k7elementId", "text", 6, kNow},
    {"transferfile", "k7FileId", "text", 6, kNow},
    {"transferfile", "k7UploadFolderId", "text", 6, 8},
    {"transferfile", "k7AgencyId", "text", 13, kNow},
    {"transferfile", "segDownloadProgress", "blob", 11, kNow},
    {"transferfile", "fileId", "text", 12, kNow},
    {"transferfile", "bucketId", "text", 12, kNow},
    {"transferfile", "uploadedParts", "blob", 12, kNow},
    {"transferfile", "partSize", "bigint", 12, kNow},
    {"transferfile", "partsCount", "integer", 12, kNow},
    {"transferfile", "isMultiPart", "bool", 12, kNow},
    {"transferfile", "effectiveUrlString", "text", 15, kNow},
    {"transferfile", "complete", "bool", 17, kNow},
    {"transferfile", "registrationSent", "bool", 21, kNow},
    {"transferfile", "partialPath", "text", 23, kNow},
    {"transferfile", "targetStamp", "text", 24, kNow},
    {"transferfile", "lateDigest", "text", 25, kNow},
    {"transferfile", "mismatchedDigest", "text", 25, kNow},
};

// Looks up the declared type without regard to version, so a column name must keep one type per
// table; the first match wins.
QString typeOf(const QString& table, const QString& column)
{
    for (const Column& c : kColumns) {
        if (table == QLatin1String(c.table) && column == QLatin1String(c.name))
            return QString::fromLatin1(c.type);
    }
    // A null string matches none of the type tests in valueOf, so an unknown column there ends up
    // with the integer formula.
    return QString();
}

} // namespace

// The apostrophes would end a quoted SQL literal early if this name were pasted into a statement
// instead of being bound.
const char* const kQuotedFileName = "/home/o'brien/it's here.txt";

// Ids used for the rows of both upload and download, so upload 3 and download 3 both exist. The
// order matters: make links files by index into this list, and valueOf treats the first id
// specially.
const QList<qlonglong>& transferIds()
{
    static const QList<qlonglong> ids{3, 7, 12};
    return ids;
}

// Ids of the transferfile rows, sharing no value with transferIds, so mixing up the two kinds of
// id finds no row. The first id gets the quoted file name and the last can get a NULL one.
const QList<qlonglong>& fileIds()
{
    static const QList<qlonglong> ids{2, 5, 9, 14, 20, 33};
    return ids;
}

// Returns the columns in kColumns order, leaving out the id column. For example, upload at version
// 6 has k7Destination (6 to 16), but no longer statusReason (0 to 5) and not yet k7Type (from 7).
QStringList columnsAt(const QString& table, int version)
{
    QStringList columns;
    for (const Column& c : kColumns) {
        if (table == QLatin1String(c.table) && version >= c.from && version <= c.until)
            columns << QString::fromLatin1(c.name);
    }
    return columns;
}

// Computes the expected cell content; the special cases by name come first because those columns
// are text and would otherwise get the generic text value. It knows nothing of the options, so it
// still returns a name for the file whose fileName make sets to NULL.
QVariant valueOf(const QString& table, const QString& column, qlonglong id)
{
    if (table == QLatin1String("transferfile") && column == QLatin1String("fileName") && id == fileIds().first())
        return QString::fromUtf8(kQuotedFileName);
    if (column == QLatin1String("status"))
        return QStringLiteral("paused");
    // The id is padded to 12 digits to fill the last UUID group, so id 7 ends in 000000000007. An
    // upload and a download with the same id therefore share a uniqueID.
    if (column == QLatin1String("uniqueID"))
        return QUuid(QStringLiteral("{00000000-0000-0000-0000-%1}").arg(id, 12, 10, QLatin1Char('0'))).toString();
    if (column == QLatin1String("k7Destination"))
        return id == transferIds().first() ? QStringLiteral("k7-dest") : QString(QLatin1String(""));
    const QString type = typeOf(table, column);
    // For example, column name of upload 7 holds "upload-name-7".
    if (type == QLatin1String("text"))
        return QStringLiteral("%1-%2-%3").arg(table, column).arg(id);
    // A map with one entry, the column name pointing to the row id, so a decoded blob shows which
    // cell it came from.
    if (type == QLatin1String("blob"))
        return MapColumn::encode(QVariantMap{{column, id}});
    // Odd ids give 1 and even ids 0: transfers 3 and 7 are true, 12 is false.
    if (type == QLatin1String("bool"))
        return int(id % 2);
    // The name length separates columns of different lengths in one row: for id 7, started gives
    // 7007 and elapsedMSecs 7012.
    return id * 1000 + column.size(); // integers
}

// Creates the database at path and returns whether every step worked. The tables are made with
// plain CREATE TABLE, so the file must not already contain them. The error text is written only
// when a statement fails; a failed open just returns false.
bool make(const QString& path, int version, const Options& options, QString* error)
{
    // A fresh connection name keeps this connection apart from the default one and from those of
    // other calls.
    const QString name = QStringLiteral("fixture-") + QUuid::createUuid().toString();
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        ok = db.open();
        QSqlQuery query(db);
        // After the first failure each later call returns at once, so the error keeps the
        // statement that broke first and the steps below need no checks of their own.
        auto run = [&](const QString& sql, const QVariantList& values = QVariantList()) {
            if (!ok)
                return;
            query.prepare(sql);
            for (const QVariant& value : values)
                query.addBindValue(value);
            if (!query.exec()) {
                ok = false;
                *error = sql + QStringLiteral(": ") + query.lastError().text();
            }
        };
        for (const QString& table : {QStringLiteral("upload"), QStringLiteral("download"), QStringLiteral("transferfile")}) {
            // The id column is declared first, which is why the INSERT below also binds the id
            // first.
            QStringList defs{QStringLiteral("\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT")};
            for (const QString& column : columnsAt(table, version)) {
                // The NOT NULL constraint has to go from fileName, or the row with the NULL name
                // would be rejected.
                const bool nullable = options.nullFileName && column == QLatin1String("fileName");
                defs << QStringLiteral("\"%1\" %2%3").arg(column, typeOf(table, column),
                                                         nullable ? QString() : QStringLiteral(" NOT NULL"));
            }
            run(QStringLiteral("CREATE TABLE \"%1\" (%2)").arg(table, defs.join(QStringLiteral(", "))));
            const QList<qlonglong>& ids = table == QLatin1String("transferfile") ? fileIds() : transferIds();
            for (qlonglong id : ids) {
                QStringList marks{QStringLiteral("?")};
                QVariantList values{id};
                // The INSERT names no columns, so values are matched by position; using the same
                // columnsAt result as the CREATE TABLE keeps the two aligned.
                for (const QString& column : columnsAt(table, version)) {
                    marks << QStringLiteral("?");
                    // Only file 33, the last one, loses its name; the other files keep theirs.
                    const bool makeNull = options.nullFileName && column == QLatin1String("fileName") && id == fileIds().last();
                    values << (makeNull ? QVariant(QVariant::String) : valueOf(table, column, id));
                }
                run(QStringLiteral("INSERT INTO \"%1\" VALUES (%2)").arg(table, marks.join(QLatin1Char(','))), values);
            }
        }
        // Files 0-2 belong to upload 3 and 7, files 3-5 to downloads 3 and 12.
        run(QStringLiteral("CREATE TABLE \"fileinupload\" (\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
                           "\"file_id\" integer NOT NULL REFERENCES \"transferfile\" (\"id\"), "
                           "\"transfer_id\" integer NOT NULL REFERENCES \"upload\" (\"id\"))"));
        run(QStringLiteral("CREATE TABLE \"fileindownload\" (\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
                           "\"file_id\" integer NOT NULL REFERENCES \"transferfile\" (\"id\"), "
                           "\"transfer_id\" integer NOT NULL REFERENCES \"download\" (\"id\"))"));
        const QList<qlonglong>& files = fileIds();
        const QList<qlonglong>& transfers = transferIds();
        // Files 2 and 5 go to upload 3 and file 9 to upload 7, leaving upload 12 without files.
        // The link ids have gaps, so they cannot be mistaken for row positions.
        run(QStringLiteral("INSERT INTO fileinupload VALUES (4, ?, ?), (6, ?, ?), (8, ?, ?)"),
            {files[0], transfers[0], files[1], transfers[0], files[2], transfers[1]});
        // File 14 goes to download 3, files 20 and 33 to download 12; download 7 has none.
        run(QStringLiteral("INSERT INTO fileindownload VALUES (1, ?, ?), (2, ?, ?), (5, ?, ?)"),
            {files[3], transfers[0], files[4], transfers[2], files[5], transfers[2]});
        // Both tables exist from version 24 on and are left empty.
        if (version >= 24) {
            run(QStringLiteral("CREATE TABLE \"takensend\" (\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
                               "\"uniqueID\" text NOT NULL UNIQUE)"));
            run(QStringLiteral("CREATE TABLE \"owedendreport\" (\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
                               "\"transferId\" text NOT NULL, \"recipient\" text NOT NULL, \"report\" blob NOT NULL)"));
        }
        // Three outcomes: a version above 0 with writeVersionRow gives the table and its row, any
        // version without writeVersionRow gives an empty table, and version 0 with writeVersionRow
        // gives no table at all.
        if (version > 0 || !options.writeVersionRow) {
            run(QStringLiteral("CREATE TABLE \"dbversion\" (\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
                               "\"version\" integer NOT NULL, \"build\" text NOT NULL)"));
            if (options.writeVersionRow && version > 0)
                run(QStringLiteral("INSERT INTO dbversion (version, build) VALUES (?, ?)"), {version, options.build});
        }
        db.close();
    }
    // Must come after the inner block, since Qt requires that no QSqlDatabase or QSqlQuery still
    // uses a connection when it is removed.
    QSqlDatabase::removeDatabase(name);
    return ok;
}

} // namespace HistoryFixtures
