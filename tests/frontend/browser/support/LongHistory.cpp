/*
 * Fills a transfer history database with invented, completed transfers, so that a test can run the
 * program on a history of a chosen size or content. The path comes from a first sign-in of the
 * program, which has quit again by the time it is returned. Both writers delete the file at their
 * path, let TransfersHistory open a new one and insert rows over its connection, inside one
 * transaction. They share one set of prepared statements whose values are bound by position, so
 * the SQL and the bind calls have to be changed together.
 */
#include "LongHistory.h"

#include "ProgramUser.h"
#include "Xhr/Store/MapColumn.h"
#include "Xhr/Transfers/TransfersHistory.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariantMap>

namespace {

// Returns false so that a caller can report and leave in one statement. The error pointer may be
// null.
bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

bool exec(QSqlQuery& query, QString* error)
{
    return query.exec() || fail(error, query.lastQuery() + QStringLiteral(": ") + query.lastError().text());
}

// The inserts, prepared once and run again for each row. Uploads and downloads take their four
// values in the same order (id, name, unique id, then recipients or remote info), which lets
// write() bind either through one reference.
struct Statements {
    explicit Statements(const QSqlDatabase& db)
        : upload(db), download(db), file(db), uploadLink(db), downloadLink(db)
    {
        upload.prepare(QStringLiteral(
            "INSERT INTO upload (id, description, elapsedMSecs, errorString, name, status, started, uniqueID, formData, "
            "k7Type, isS3Transfer, folders, recipients, k7UploadRootFolderId, k7UploadAgencyId, assetId, fileId, "
            "transferRegistered) VALUES (?, 'holiday pictures for the team', 48213, '', ?, 'complete', 1700000000000, ?, "
            "X'', '', 1, X'', ?, '', '', '', '', 1)"));
        download.prepare(QStringLiteral(
            "INSERT INTO download (id, description, elapsedMSecs, errorString, name, status, started, uniqueID, formData, "
            "k7Type, isS3Transfer, folders, sender, remoteInfo, filesResolved, downloadLocation) VALUES (?, "
            "'rushes of day two', 91544, '', ?, 'complete', 1700000000000, ?, X'', '', 0, X'', "
            "'carol\\40example.com@halvoren.com', ?, 1, '/home/user/Downloads')"));
        // Bound in order: id, local path, URL, original name, download segments, file id, uploaded
        // parts. The fixed numbers agree with each other: 7 parts of 104857600 bytes make the
        // 734003200 bytes given as both the total and the transferred size.
        file.prepare(QStringLiteral(
            "INSERT INTO transferfile (id, fileName, relativePath, url, totalBytes, MD5Checksum, transferredBytes, "
            "fileMetadata, originalFileName, k7elementId, k7FileId, k7AgencyId, segDownloadProgress, fileId, bucketId, "
            "uploadedParts, partSize, partsCount, isMultiPart, effectiveUrlString, complete) VALUES (?, ?, 'Photos/2019', "
            "?, 734003200, '9e107d9d372bb6826bd81d3542a419d6', 734003200, X'', ?, '', '', '', ?, ?, 'eu-west-1', ?, "
            "104857600, 7, 1, '', 1)"));
        // Files are tied to their transfer by link rows, with a separate table for each direction.
        uploadLink.prepare(QStringLiteral("INSERT INTO fileinupload (file_id, transfer_id) VALUES (?, ?)"));
        downloadLink.prepare(QStringLiteral("INSERT INTO fileindownload (file_id, transfer_id) VALUES (?, ?)"));
    }

    QSqlQuery upload;
    QSqlQuery download;
    QSqlQuery file;
    QSqlQuery uploadLink;
    QSqlQuery downloadLink;
};

// Recipients are a map from Jabber ID to that recipient's state. The @ of the user's address is
// escaped as \40, since the ID has an @ of its own before the domain. Each call makes a new unique
// id.
QByteArray bobsRecipients()
{
    return MapColumn::encode(QVariantMap{
        {QStringLiteral("bob\\40example.com@halvoren.com"),
         QVariantMap{{QStringLiteral("remoteStatus"), QStringLiteral("complete")},
                     {QStringLiteral("remoteElapsedMSecs"), 51000},
                     {QStringLiteral("uniqueID"), QUuid::createUuid().toString()}}}});
}

// Maps the part numbers "1" to "7" to their tags, matching the seven parts in the file statement.
// The number completes the tag, so part 3 ends in c593, and the quotation marks belong to the
// stored value.
QByteArray uploadedParts()
{
    QVariantMap parts;
    for (int p = 1; p <= 7; ++p)
        parts.insert(QString::number(p), QStringLiteral("\"5d41402abc4b2a76b9719d911017c59%1\"").arg(p));
    return MapColumn::encode(parts);
}

} // namespace

// Searches all folders below the history folder for a file of that exact name. The result is empty
// when there is none, also when the folder does not exist.
QString LongHistory::historyFile(const QString& home)
{
    QDirIterator it(home + QStringLiteral("/data/Halvoren/history"), {QStringLiteral("transfers")}, QDir::Files,
                    QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

QString LongHistory::madeByFirstSignIn(ProgramUser& user, QString* error)
{
    if (!user.startSignedIn() || !user.quit()) {
        fail(error, user.errorString());
        return QString();
    }
    const QString path = historyFile(user.home());
    if (path.isEmpty())
        fail(error, QStringLiteral("the first sign-in made no history file"));
    return path;
}

// Writes the given number of transfers, alternating in kind, with FilesPerTransfer files each.
// Whatever was at the path is lost, even when a later step fails.
bool LongHistory::write(const QString& path, int transfers, QString* error)
{
    QFile::remove(path);
    TransfersHistory history;
    if (!history.openFile(path))
        return fail(error, QStringLiteral("cannot open %1").arg(path));
    QSqlDatabase db = QSqlDatabase::database(history.connectionName());
    // One transaction for all rows spares a commit per insert, which would dominate the time for a
    // long history. An early return below leaves without committing.
    db.transaction();
    // Declared after history, so that the queries are destroyed before the object whose connection
    // they use.
    Statements rows(db);
    const QByteArray recipients = bobsRecipients();
    const QByteArray remoteInfo = MapColumn::encode(QVariantMap{
        {QStringLiteral("remoteStatus"), QStringLiteral("complete")}, {QStringLiteral("usedProtocol"), QStringLiteral("http")}});
    const QByteArray parts = uploadedParts();
    // Four segments of 183500800 bytes add up to the file's 734003200, so the download counts as
    // whole.
    const QByteArray segments = MapColumn::encode(
        QVariantMap{{QStringLiteral("1"), 183500800}, {QStringLiteral("2"), 183500800},
                    {QStringLiteral("3"), 183500800}, {QStringLiteral("4"), 183500800}});

    qlonglong fileRow = 0;
    for (int i = 1; i <= transfers; ++i) {
        // Odd numbers are uploads and even ones downloads: of 4 transfers, 1 and 3 are uploads, 2
        // and 4 downloads. The ids in each table therefore have gaps.
        const bool isUpload = i % 2;
        QSqlQuery& transfer = isUpload ? rows.upload : rows.download;
        transfer.bindValue(0, i);
        transfer.bindValue(1, QStringLiteral("Transfer %1").arg(i));
        transfer.bindValue(2, QUuid::createUuid().toString());
        transfer.bindValue(3, isUpload ? recipients : remoteInfo);
        if (!exec(transfer, error))
            return false;
        for (int f = 0; f < FilesPerTransfer; ++f) {
            // Counts on across transfers, because uploads and downloads share the one file table
            // and its ids.
            ++fileRow;
            const QString name = QStringLiteral("IMG_%1_%2.CR2").arg(i).arg(f);
            rows.file.bindValue(0, fileRow);
            rows.file.bindValue(1, QStringLiteral("/home/user/Pictures/Photos/2019/") + name);
            rows.file.bindValue(2, QStringLiteral("s3://bucket/transfers/%1/%2").arg(i).arg(name));
            rows.file.bindValue(3, name);
            // An empty but non-null array: a default-constructed QByteArray would be bound as
            // NULL.
            rows.file.bindValue(4, isUpload ? QByteArray("") : segments);
            rows.file.bindValue(5, QUuid::createUuid().toString(QUuid::WithoutBraces));
            rows.file.bindValue(6, isUpload ? parts : QByteArray(""));
            if (!exec(rows.file, error))
                return false;
            QSqlQuery& link = isUpload ? rows.uploadLink : rows.downloadLink;
            link.bindValue(0, fileRow);
            link.bindValue(1, i);
            if (!exec(link, error))
                return false;
        }
    }
    if (!db.commit())
        return fail(error, db.lastError().text());
    return true;
}

// Writes just the uploads given, numbered from 1 in list order. An upload without files still gets
// its row, only with no links.
bool LongHistory::writeUploads(const QString& path, const QList<Upload>& uploads, QString* error)
{
    QFile::remove(path);
    TransfersHistory history;
    if (!history.openFile(path))
        return fail(error, QStringLiteral("cannot open %1").arg(path));
    QSqlDatabase db = QSqlDatabase::database(history.connectionName());
    db.transaction();
    Statements rows(db);
    const QByteArray parts = uploadedParts();
    int fileRow = 0;
    for (int u = 0; u < uploads.size(); ++u) {
        const Upload& upload = uploads.at(u);
        rows.upload.bindValue(0, u + 1);
        rows.upload.bindValue(1, upload.name);
        rows.upload.bindValue(2, QUuid::createUuid().toString());
        // An empty map stands for the usual completed recipient; otherwise the caller's map
        // becomes that recipient's whole state.
        rows.upload.bindValue(3, upload.bob.isEmpty()
                                     ? bobsRecipients()
                                     : MapColumn::encode(QVariantMap{{QStringLiteral("bob\\40example.com@halvoren.com"), upload.bob}}));
        if (!exec(rows.upload, error))
            return false;
        for (const QString& path : upload.files) {
            // The part after the last slash, so "/a/b/c.mov" gives "c.mov". Nothing is read from
            // that path: size and parts are the statement's fixed ones.
            const QString name = path.section(QLatin1Char('/'), -1);
            rows.file.bindValue(0, ++fileRow);
            rows.file.bindValue(1, path);
            rows.file.bindValue(2, QStringLiteral("s3://bucket/transfers/%1/%2").arg(u + 1).arg(name));
            rows.file.bindValue(3, name);
            rows.file.bindValue(4, QByteArray(""));
            rows.file.bindValue(5, QUuid::createUuid().toString(QUuid::WithoutBraces));
            rows.file.bindValue(6, parts);
            if (!exec(rows.file, error))
                return false;
            rows.uploadLink.bindValue(0, fileRow);
            rows.uploadLink.bindValue(1, u + 1);
            if (!exec(rows.uploadLink, error))
                return false;
        }
    }
    if (!db.commit())
        return fail(error, db.lastError().text());
    return true;
}
