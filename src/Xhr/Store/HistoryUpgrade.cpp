#include "Xhr/Store/HistoryUpgrade.h"

#include "BuildInfo.h"
#include "Xhr/Store/DBVersion.h"

#include <QDebug>
#include <QDjango.h>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QUuid>

#include <map>
#include <vector>

namespace {

using Row = std::map<QString, QVariant>; // ordered by column name

struct ColumnDefault {
    int bound; // applies when the old version is below it
    QStringList tables;
    const char* column;
    QVariant value;
};

const QString kUpload = QStringLiteral("upload");
const QString kDownload = QStringLiteral("download");
const QString kFile = QStringLiteral("transferfile");
const QByteArray kEmptyBlob(""); // not null: the columns are NOT NULL
const QString kEmptyText(QLatin1String(""));

// Columns added by each schema version, with the value older rows get. partsCount is 1: an older
// unfinished upload is a single part, and 0 parts would never start it. uniqueID and k7Type are
// decided per row below.
const std::vector<ColumnDefault>& columnDefaults()
{
    static const std::vector<ColumnDefault> defaults{
        {5, {kFile}, "relativePath", kEmptyText},
        {6, {kFile}, "k7elementId", kEmptyText},
        {6, {kFile}, "k7FileId", kEmptyText},
        {6, {kUpload}, "k7UploadRootFolderId", kEmptyText},
        {8, {kUpload, kDownload}, "folders", kEmptyBlob},
        {9, {kFile}, "MD5Checksum", kEmptyText},
        {10, {kUpload, kDownload}, "formData", kEmptyBlob},
        {10, {kUpload}, "k7UploadAgencyId", kEmptyText},
        {11, {kFile}, "segDownloadProgress", kEmptyBlob},
        {12, {kFile}, "uploadedParts", kEmptyBlob},
        {12, {kFile}, "bucketId", kEmptyText},
        {12, {kFile}, "fileId", kEmptyText},
        {12, {kFile}, "partSize", 0},
        {12, {kFile}, "partsCount", 1},
        {12, {kFile}, "isMultiPart", 0},
        {12, {kUpload, kDownload}, "isS3Transfer", 0},
        {13, {kFile}, "k7AgencyId", kEmptyText},
        {14, {kFile}, "originalFileName", kEmptyText},
        {15, {kFile}, "effectiveUrlString", kEmptyText},
        {16, {kDownload}, "filesResolved", 1},
        {16, {kDownload}, "downloadLocation", kEmptyText},
        {17, {kFile}, "complete", 0},
        {18, {kUpload}, "assetId", kEmptyText},
        {19, {kUpload}, "fileId", kEmptyText},
        {20, {kUpload}, "transferRegistered", 0},
        {21, {kUpload}, "registrationSent", 0},
        {21, {kFile}, "registrationSent", 0},
        // Rows of earlier versions were offered, or are never offered again: as they were read.
        {22, {kUpload}, "offerPending", 0},
        {22, {kUpload}, "offersUnsent", kEmptyBlob},
        // Earlier versions wrote a download's bytes under the file's own name from the first.
        {23, {kFile}, "partialPath", kEmptyText},
        // Earlier versions kept no answer of Overwrite: their downloads replace nothing unasked.
        {24, {kFile}, "targetStamp", kEmptyText},
        // Earlier versions took a digest that came late as checked: nothing is left to check.
        {25, {kFile}, "lateDigest", kEmptyText},
        {25, {kFile}, "mismatchedDigest", kEmptyText},
        {3, {kFile}, "fileMetadata", kEmptyBlob},
    };
    return defaults;
}

struct DroppedColumn {
    QStringList tables;
    const char* column;
    int lastVersion; // dropped when the old version is at most this
};

const std::vector<DroppedColumn>& droppedColumns()
{
    static const std::vector<DroppedColumn> dropped{
        {{kUpload, kDownload}, "httpNodeIp", 1},
        {{kUpload, kDownload}, "statusReason", 5},
        {{kDownload}, "destinationDirectory", 7},
        {{kFile}, "k7UploadFolderId", 8},
        {{kUpload, kDownload}, "k7Destination", 16},
    };
    return dropped;
}

bool isDropped(const QString& table, const QString& column, int oldVersion)
{
    for (const DroppedColumn& drop : droppedColumns()) {
        if (oldVersion <= drop.lastVersion && drop.tables.contains(table) && column == QLatin1String(drop.column))
            return true;
    }
    return false;
}

const QStringList& historyTables()
{
    // takensend and owedendreport came with version 24; takensend's ids are filled in from the
    // downloads when it is read, owedendreport starts empty.
    static const QStringList tables{QStringLiteral("dbversion"), kUpload, kDownload, kFile,
                                    QStringLiteral("fileinupload"), QStringLiteral("fileindownload"),
                                    QStringLiteral("takensend"), QStringLiteral("owedendreport")};
    return tables;
}

// Defaults that depend on the row itself.
void fillRowDefaults(const QString& table, int oldVersion, const QSqlRecord& record, Row& row)
{
    if (table != kUpload && table != kDownload)
        return;
    // Transfers are told apart by their unique id: one shared empty id would merge them.
    if (oldVersion < 3)
        row[QStringLiteral("uniqueID")] = QUuid::createUuid().toString();
    // Before k7Type only transfers with a K7 destination went to K7, and those were projects.
    if (oldVersion < 7) {
        const int index = record.indexOf(QStringLiteral("k7Destination"));
        const bool toK7 = index >= 0 && !record.value(index).toString().isEmpty();
        row[QStringLiteral("k7Type")] = toK7 ? QStringLiteral("projects") : kEmptyText;
    }
}

} // namespace

HistoryUpgrade::HistoryUpgrade(const QSqlDatabase& db)
    : m_db(db)
{
}

bool HistoryUpgrade::exec(const QString& sql)
{
    QSqlQuery query(m_db);
    if (query.exec(sql))
        return true;
    return fail(sql, query.lastError().text());
}

bool HistoryUpgrade::fail(const QString& what, const QString& detail)
{
    m_error = QStringLiteral("%1: %2").arg(what, detail);
    return false;
}

bool HistoryUpgrade::run(int oldVersion)
{
    m_error.clear();
    // Foreign keys cannot be switched inside a transaction; the copy restores ids as they were.
    exec(QStringLiteral("PRAGMA foreign_keys=OFF;"));
    if (!m_db.transaction()) {
        fail(QStringLiteral("BEGIN"), m_db.lastError().text());
        exec(QStringLiteral("PRAGMA foreign_keys=ON;"));
        return false;
    }

    bool ok = true;
    QStringList present;
    {
        QSqlQuery list(m_db);
        if (!list.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%';")))
            ok = fail(QStringLiteral("listing the tables"), list.lastError().text());
        while (ok && list.next()) {
            const QString name = list.value(0).toString();
            // Tables this schema does not know are left as they are, rows and all.
            if (historyTables().contains(name))
                present << name;
            else
                qWarning() << "HistoryUpgrade: leaving the unknown table" << name << "untouched";
        }
    }

    std::map<QString, std::vector<Row>> kept; // by table name
    for (const QString& table : qAsConst(present)) {
        if (!ok || table == QLatin1String("dbversion"))
            continue;
        QSqlQuery select(m_db);
        select.setForwardOnly(true);
        if (!select.exec(QStringLiteral("SELECT * FROM %1;").arg(table))) {
            ok = fail(QStringLiteral("reading ") + table, select.lastError().text());
            break;
        }
        while (select.next()) {
            const QSqlRecord record = select.record();
            Row row;
            for (const ColumnDefault& block : columnDefaults()) {
                if (block.bound > oldVersion && block.tables.contains(table))
                    row[QString::fromLatin1(block.column)] = block.value;
            }
            fillRowDefaults(table, oldVersion, record, row);
            for (int i = 0; i < record.count(); ++i) {
                if (!isDropped(table, record.fieldName(i), oldVersion))
                    row[record.fieldName(i)] = record.value(i);
            }
            if (!row.empty())
                kept[table].push_back(std::move(row));
        }
    }

    for (const QString& table : qAsConst(present)) {
        if (ok)
            ok = exec(QStringLiteral("DROP TABLE %1;").arg(table));
    }
    if (ok && !QDjango::createTables())
        ok = fail(QStringLiteral("creating the tables"), m_db.lastError().text());

    for (auto& table : kept) {
        for (const Row& row : table.second) {
            if (!ok)
                break;
            QStringList columns;
            QStringList marks;
            for (const auto& value : row) {
                // Column names come from the file: quoted, never pasted as they are.
                columns << m_db.driver()->escapeIdentifier(value.first, QSqlDriver::FieldName);
                marks << QStringLiteral("?");
            }
            const QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3);")
                                    .arg(table.first, columns.join(QLatin1Char(',')), marks.join(QLatin1Char(',')));
            QSqlQuery insert(m_db);
            insert.prepare(sql);
            for (const auto& value : row)
                insert.addBindValue(value.second);
            if (!insert.exec())
                ok = fail(sql, insert.lastError().text());
        }
    }

    if (ok) {
        DBVersion version;
        version.setVersion(DBVersion::Current);
        version.setBuild(QString::fromLatin1(BuildInfo::Version));
        if (!HVDjangoModelProxy::save(&version))
            ok = fail(QStringLiteral("writing the version row"), m_db.lastError().text());
    }
    if (ok && !m_db.commit())
        ok = fail(QStringLiteral("COMMIT"), m_db.lastError().text());
    if (!ok)
        m_db.rollback();
    exec(QStringLiteral("PRAGMA foreign_keys=ON;"));
    return ok;
}
