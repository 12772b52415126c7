/*
 * Checks the SQLite file behind TransfersHistory: its creation, its upgrade from older schema
 * versions, the loading of uploads and downloads from it, and the deferred saving of changed
 * records. Each test opens a file of its own in a fresh directory; the static calls of
 * TransferSite, TakenSend and HVDjangoModelProxy then work on that history without being handed a
 * connection. Results are read back with plain SQL on the history's connection, so stored rows are
 * checked apart from the objects in memory. Objects that a test loads are its own to delete.
 */
#include "BuildInfo.h"
#include "TestTransferSite.h"
#include "Xhr/Transfers/Download.h"
#include "Xhr/Store/DBVersion.h"
#include "Xhr/Store/HVDjangoModelProxy.h"
#include "Xhr/Transfers/TakenSend.h"
#include "Xhr/Transfers/TransferSite.h"
#include "Xhr/Transfers/TransfersHistory.h"
#include "Xhr/Transfers/Upload.h"
#include "tst_HistoryDatabase_Fixtures.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>
#include <QTemporaryDir>
#include <QtTest>

using namespace HistoryFixtures;

namespace {

// Digest of the whole file, to show that not one byte changed; empty when the file cannot be
// opened.
QByteArray fileHash(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

QStringList tableColumns(QSqlDatabase db, const QString& table)
{
    QStringList columns;
    QSqlQuery query(db);
    // A table name cannot be bound as a value, so it is put into the text. Each result row
    // describes one column in table order, with its name at index 1; id comes first, which callers
    // drop with mid(1).
    query.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table));
    while (query.next())
        columns << query.value(1).toString();
    return columns;
}

// id -> column -> value
std::map<qlonglong, QVariantMap> tableRows(QSqlDatabase db, const QString& table)
{
    std::map<qlonglong, QVariantMap> rows;
    QSqlQuery query(db);
    query.exec(QStringLiteral("SELECT * FROM %1").arg(table));
    while (query.next()) {
        QVariantMap row;
        const QSqlRecord record = query.record();
        for (int i = 0; i < record.count(); ++i)
            row.insert(record.fieldName(i), record.value(i));
        // The map is ordered by id, so begin() is the row with the lowest one.
        rows[row.value(QStringLiteral("id")).toLongLong()] = row;
    }
    return rows;
}

bool isBlobColumn(const QString& column)
{
    // Columns holding encoded maps and lists. The upgrade test expects an empty byte array in them
    // when the old schema did not have the column, so a new column of this kind belongs in this
    // list.
    static const QStringList blobs{"formData", "folders", "recipients", "remoteInfo", "fileMetadata",
                                   "segDownloadProgress", "uploadedParts"};
    return blobs.contains(column);
}

} // namespace

class tst_HistoryDatabase : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void freshHistory();
    void upgradeKeepsEveryRow_data();
    void upgradeKeepsEveryRow();
    void sameVersionOtherBuild();
    void newerVersionUsedAsIs();
    void failedUpgradeLeavesFileIntact();
    void upgradedHistoryLoads();
    void failedFileQueryFailsUnfinishedTransfers();
    void largeHistory();
    void deferredSaveWritesOnce();
    void removedRecordIsNotWrittenBack();
    void destroyedRecordIsWrittenByItsDestruction();
    void failedSaveStaysPending();
    void mapColumnsRoundTrip();
    void finishedTransfersKeepResumeStateEncoded();

private:
    QString fixture(int version, const Options& options = Options());

    // Both are made anew by init for each test, so no test sees the rows or the open connection of
    // another.
    QTemporaryDir* m_dir = nullptr;
    TransfersHistory* m_history = nullptr;
};

void tst_HistoryDatabase::init()
{
    m_dir = new QTemporaryDir;
    m_history = new TransfersHistory;
}

void tst_HistoryDatabase::cleanup()
{
    // The history goes before the directory, because the file it may still hold open lies in
    // there.
    delete m_history;
    m_history = nullptr;
    delete m_dir;
}

// Writes a database in the schema of the given version and returns its path. A failure is only
// logged and the path is returned all the same, so look for the fixture warning first when an
// upgrade test fails.
QString tst_HistoryDatabase::fixture(int version, const Options& options)
{
    const QString path = m_dir->filePath(QStringLiteral("v%1").arg(version));
    QString error;
    if (!make(path, version, options, &error))
        qWarning() << "fixture:" << error;
    return path;
}

void tst_HistoryDatabase::freshHistory()
{
    // The name holds a backslash and an at sign. It has to end up as a single folder below
    // history, with the transfers file directly in it.
    const QString user = QStringLiteral("alice\\40example.com@halvoren");
    QVERIFY(m_history->open(m_dir->path(), user));
    QDir dir(m_dir->path());
    QVERIFY(dir.cd(QStringLiteral("history")));
    const QStringList users = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(users.size(), 1);
    QVERIFY(QFileInfo::exists(dir.filePath(users.first() + QStringLiteral("/transfers"))));

    QSqlDatabase db = QSqlDatabase::database(m_history->connectionName());
    QSqlQuery tables(db);
    // Names beginning with sqlite_ belong to SQLite itself, such as its counter table for
    // AUTOINCREMENT, and are left out. The ordering makes the list comparable as it stands.
    tables.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"));
    QStringList names;
    while (tables.next())
        names << tables.value(0).toString();
    QCOMPARE(names, QStringList({"dbversion", "download", "fileindownload", "fileinupload", "owedendreport", "takensend",
                                 "transferfile", "upload"}));
    // 1000 lies above every schema version in use here, so columnsAt gives the current columns, in
    // their order.
    QCOMPARE(tableColumns(db, QStringLiteral("transferfile")).mid(1), columnsAt(QStringLiteral("transferfile"), 1000));
    QCOMPARE(tableColumns(db, QStringLiteral("upload")).mid(1), columnsAt(QStringLiteral("upload"), 1000));
    QCOMPARE(tableColumns(db, QStringLiteral("download")).mid(1), columnsAt(QStringLiteral("download"), 1000));
    const auto version = tableRows(db, QStringLiteral("dbversion"));
    QCOMPARE(version.size(), size_t(1));
    // The number is written out here and in the upgrade test, so a new schema version means
    // raising it in both, and adding a row for the version left behind.
    QCOMPARE(version.begin()->second.value("version").toInt(), 25);
    QCOMPARE(version.begin()->second.value("build").toString(), QString::fromLatin1(BuildInfo::Version));
}

void tst_HistoryDatabase::upgradeKeepsEveryRow_data()
{
    // The schema version that the fixture is written in; each of them has to arrive at 25 in one
    // opening.
    QTest::addColumn<int>("version");
    QTest::newRow("0") << 0;
    QTest::newRow("11") << 11;
    QTest::newRow("16") << 16;
    QTest::newRow("19") << 19;
    QTest::newRow("20") << 20;
    QTest::newRow("21") << 21;
    // Its downloads wrote their bytes under the files' own names: no partial file is named.
    QTest::newRow("22") << 22;
    // It kept no ids of the sends taken: its downloads count as taken when it is read.
    // Nor any answer of Overwrite.
    QTest::newRow("23") << 23;
    // Nor any digest that came after a download had ended: nothing is left to check.
    QTest::newRow("24") << 24;
}

void tst_HistoryDatabase::upgradeKeepsEveryRow()
{
    QFETCH(int, version);
    const QString path = fixture(version);
    // Has to stand before the opening that logs it. QtTest also fails the test when an announced
    // message never comes, so this checks that an upgrade really ran.
    QTest::ignoreMessage(QtWarningMsg, "database schema will be updated.");
    QVERIFY(m_history->openFile(path));
    QSqlDatabase db = QSqlDatabase::database(m_history->connectionName());

    const auto versionRows = tableRows(db, QStringLiteral("dbversion"));
    QCOMPARE(versionRows.size(), size_t(1));
    QCOMPARE(versionRows.begin()->second.value("version").toInt(), 25);
    QCOMPARE(versionRows.begin()->second.value("build").toString(), QString::fromLatin1(BuildInfo::Version));

    QSet<QString> uniqueIds;
    for (const QString& table : {QStringLiteral("upload"), QStringLiteral("download"), QStringLiteral("transferfile")}) {
        // Dropped columns are gone, every current column is there.
        QCOMPARE(tableColumns(db, table).mid(1), columnsAt(table, 1000));
        const auto rows = tableRows(db, table);
        const QList<qlonglong>& ids = table == QLatin1String("transferfile") ? fileIds() : transferIds();
        QCOMPARE(rows.size(), size_t(ids.size()));
        for (const QString& column : columnsAt(table, 1000)) {
            // Nulls are counted in SQL because the comparisons below would not tell them apart: a
            // null QString equals an empty one, and a null value reads as the number 0.
            QSqlQuery nulls(db);
            nulls.exec(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE \"%2\" IS NULL").arg(table, column));
            QVERIFY(nulls.next());
            QVERIFY2(nulls.value(0).toInt() == 0, qPrintable(table + QLatin1Char('.') + column));
        }
        // Columns the old schema already had must keep their values exactly. The others were added
        // by the upgrade, and the branches below name the value each kind must have been given.
        const QStringList old = columnsAt(table, version);
        for (qlonglong id : ids) {
            QVERIFY2(rows.count(id), qPrintable(QStringLiteral("%1 row %2 lost").arg(table).arg(id)));
            const QVariantMap& row = rows.at(id);
            for (const QString& column : columnsAt(table, 1000)) {
                const QVariant value = row.value(column);
                const QString where = QStringLiteral("%1.%2 of row %3").arg(table, column).arg(id);
                if (old.contains(column)) {
                    QCOMPARE(value, valueOf(table, column, id));
                } else if (column == QLatin1String("uniqueID")) {
                    // An id cannot have a common default: the upgrade has to make a separate one
                    // for each row, and it must parse as a UUID.
                    QVERIFY2(!QUuid(value.toString()).isNull(), qPrintable(where));
                    uniqueIds << value.toString();
                } else if (column == QLatin1String("k7Type")) {
                    // This value is derived from older data: from version 6 on, the first transfer
                    // of the fixture has a destination that turns into projects. From version 11
                    // the first row therefore reads projects and the other two stay empty, while
                    // from version 0 all three are empty.
                    const bool hadK7Destination = version >= 6 && id == transferIds().first();
                    QCOMPARE(value.toString(), hadK7Destination ? QStringLiteral("projects") : QString());
                } else if (isBlobColumn(column)) {
                    QCOMPARE(value.toByteArray(), QByteArray());
                } else if (column == QLatin1String("partsCount") || column == QLatin1String("filesResolved")) {
                    // These two start at 1 rather than 0: an old file counts as one part, and the
                    // files of an old download count as resolved.
                    QCOMPARE(value.toInt(), 1);
                } else if (value.type() == QVariant::String) {
                    QCOMPARE(value.toString(), QString());
                } else {
                    QVERIFY2(value.toLongLong() == 0, qPrintable(where));
                }
            }
        }
    }
    // Before version 3 no row brought an id along, so three uploads and three downloads must give
    // 6 different ones. An id given twice would leave the set smaller.
    if (version < 3)
        QCOMPARE(uniqueIds.size(), 2 * transferIds().size());
    QCOMPARE(tableRows(db, QStringLiteral("transferfile")).at(fileIds().first()).value("fileName").toString(),
             QString::fromUtf8(kQuotedFileName));
    for (const QString& link : {QStringLiteral("fileinupload"), QStringLiteral("fileindownload")}) {
        // Link rows must keep their own ids as well as both ends: row 8 still leads to the third
        // file, and row 5 to the third transfer.
        const auto rows = tableRows(db, link);
        QCOMPARE(rows.size(), size_t(3));
    }
    QCOMPARE(tableRows(db, QStringLiteral("fileinupload")).at(8).value("file_id").toLongLong(), fileIds()[2]);
    QCOMPARE(tableRows(db, QStringLiteral("fileindownload")).at(5).value("transfer_id").toLongLong(), transferIds()[2]);

    // Every download of the file counts as a send taken, and is written down as one.
    QSet<QString> downloads;
    for (const auto& row : tableRows(db, QStringLiteral("download")))
        downloads << QUuid(row.second.value("uniqueID").toString()).toString();
    // Both sides go through the text form of QUuid, so a difference in braces or letter case does
    // not count.
    QSet<QString> taken;
    // The call returns the SQL error, and one that is not valid means that none occurred.
    QVERIFY(!TakenSend::loadAll(taken).isValid());
    QCOMPARE(taken, downloads);
    // Once, however often the history is read.
    taken.clear();
    QVERIFY(!TakenSend::loadAll(taken).isValid());
    QCOMPARE(taken, downloads);
    // The set would hide an id stored twice, so the table's rows are counted too: the second
    // reading must not have added any.
    QCOMPARE(tableRows(db, QStringLiteral("takensend")).size(), size_t(downloads.size()));
}

void tst_HistoryDatabase::sameVersionOtherBuild()
{
    Options options;
    // Any text other than the running build will do: the schema is already current, so only the
    // build in the version row has to change.
    options.build = QStringLiteral("2.0.18.1");
    const QString path = fixture(25, options);
    QSqlDatabase db;
    QVERIFY(m_history->openFile(path));
    db = QSqlDatabase::database(m_history->connectionName());
    const auto versionRows = tableRows(db, QStringLiteral("dbversion"));
    QCOMPARE(versionRows.size(), size_t(1));
    QCOMPARE(versionRows.begin()->second.value("version").toInt(), 25);
    QCOMPARE(versionRows.begin()->second.value("build").toString(), QString::fromLatin1(BuildInfo::Version));
    QCOMPARE(tableRows(db, QStringLiteral("upload")).at(7).value("name"), valueOf("upload", "name", 7));
    QCOMPARE(tableColumns(db, QStringLiteral("upload")).mid(1), columnsAt(QStringLiteral("upload"), 25));
}

void tst_HistoryDatabase::newerVersionUsedAsIs()
{
    // Counted from the constant, so this stays one step ahead when the schema version is raised.
    const QString path = fixture(DBVersion::Current + 1);
    const QByteArray before = fileHash(path);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Running an earlier version with a newer DB")));
    QVERIFY(m_history->openFile(path));
    QCOMPARE(tableRows(QSqlDatabase::database(m_history->connectionName()), QStringLiteral("upload")).size(), size_t(3));
    // Closed before hashing, so that nothing still held by the connection is missed. The equal
    // digest shows that opening and reading wrote nothing, not even the version row.
    m_history->close();
    QCOMPARE(fileHash(path), before);
}

void tst_HistoryDatabase::failedUpgradeLeavesFileIntact()
{
    Options options;
    // A null file name is a value the upgrade cannot carry over, so it fails on the data after it
    // has begun.
    options.nullFileName = true;
    const QString path = fixture(11, options);
    const QByteArray before = fileHash(path);
    QSignalSpy errors(m_history, &TransfersHistory::dbError);
    QTest::ignoreMessage(QtWarningMsg, "database schema will be updated.");
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("failed, the file was left unchanged")));
    QVERIFY(!m_history->openFile(path));
    QVERIFY(!m_history->isOpen());
    QCOMPARE(errors.size(), 1);
    const QSqlError error = errors.first().first().value<QSqlError>();
    QVERIFY2(error.driverText().contains(QStringLiteral("could not be upgraded and was left unchanged")),
             qPrintable(error.driverText()));
    // Opening must fail as a whole: the old schema, the old version row and the rows themselves
    // are all still there, byte for byte.
    QCOMPARE(fileHash(path), before);
    // A journal left beside the file would mean a transaction that was never finished, and SQLite
    // would act on it at the next opening.
    QVERIFY(!QFileInfo::exists(path + QStringLiteral("-journal")));
}

void tst_HistoryDatabase::upgradedHistoryLoads()
{
    QTest::ignoreMessage(QtWarningMsg, "database schema will be updated.");
    QVERIFY(m_history->openFile(fixture(11)));
    TestTransferSite site(nullptr);
    // Set up before the loading, since errors raised while the rows are read would be missed
    // otherwise.
    QSignalSpy errors(&site, &TransferSite::dbError);
    const QList<Upload*> uploads = TransferSite::loadUploads(&site);
    const QList<Download*> downloads = TransferSite::loadDownloads(&site);
    QCOMPARE(uploads.size(), 3);
    QCOMPARE(downloads.size(), 3);
    // Loaded transfers come in the order of their ids, so the index here is the index in
    // transferIds().
    QCOMPARE(uploads[0]->pk().toLongLong(), transferIds()[0]);
    QCOMPARE(uploads[0]->fileList().size(), 2);
    QCOMPARE(uploads[0]->fileList()[0]->fileName(), QString::fromUtf8(kQuotedFileName));
    QCOMPARE(uploads[0]->fileList()[0]->partsCount, 1);
    QCOMPARE(uploads[0]->fileList()[1]->pk().toLongLong(), fileIds()[1]);
    QCOMPARE(uploads[1]->fileList().size(), 1);
    QCOMPARE(downloads[2]->fileList().size(), 2);
    QCOMPARE(downloads[2]->fileList()[1]->url.toString(), valueOf("transferfile", "url", fileIds()[5]).toString());
    // The file must point back at the loaded transfer, not merely be listed by it.
    QCOMPARE(uploads[0]->fileList()[0]->transfer(), uploads[0]);
    QCOMPARE(uploads[0]->name(), valueOf("upload", "name", transferIds()[0]).toString());

    // A transfer without files cannot run: it comes back failed with the reason, never complete.
    QTRY_COMPARE(uploads[2]->statusID(), int(TransferStatus::Failed));
    QVERIFY(!uploads[2]->statusReason().isEmpty());
    QCOMPARE(downloads[1]->statusID(), int(TransferStatus::Failed));
    QCOMPARE(uploads[0]->statusID(), int(TransferStatus::Paused));
    QCOMPARE(downloads[2]->statusID(), int(TransferStatus::Paused));
    // One error for each transfer without files: the third upload and the second download.
    QCOMPARE(errors.size(), 2);
    // Reading the rows scheduled no rewrite of them.
    HVDjangoModelProxy::saveAll();
    // Deleted here, while the site they were created with still exists.
    qDeleteAll(uploads);
    qDeleteAll(downloads);
}

void tst_HistoryDatabase::failedFileQueryFailsUnfinishedTransfers()
{
    QTest::ignoreMessage(QtWarningMsg, "database schema will be updated.");
    QVERIFY(m_history->openFile(fixture(19)));
    QSqlDatabase db = QSqlDatabase::database(m_history->connectionName());
    // Row 7 is the second upload. Its status is set in the table before loading, so it is read as
    // already finished.
    QSqlQuery(db).exec(QStringLiteral("UPDATE upload SET status = 'complete' WHERE id = 7"));
    // Renaming the link table makes the query for files fail while the upload rows themselves can
    // still be read.
    QSqlQuery(db).exec(QStringLiteral("ALTER TABLE fileinupload RENAME TO gone"));
    TestTransferSite site(nullptr);
    const QList<Upload*> uploads = TransferSite::loadUploads(&site);
    QCOMPARE(uploads.size(), 3);
    QTRY_COMPARE(uploads[0]->statusID(), int(TransferStatus::Failed));
    // What is complete stays complete although its files could not be read; only an unfinished
    // transfer needs them in order to go on.
    QCOMPARE(uploads[1]->statusID(), int(TransferStatus::Complete));
    qDeleteAll(uploads);
}

void tst_HistoryDatabase::largeHistory()
{
    QVERIFY(m_history->openFile(m_dir->filePath(QStringLiteral("large"))));
    QSqlDatabase db = QSqlDatabase::database(m_history->connectionName());
    auto add = [&](const QString& table, int count) {
        QSqlQuery insert(db);
        // Columns that both tables have. The insert is then completed for the given table by
        // replacing the end of the column list and the end of the value list, so names and values
        // must be extended in step.
        insert.prepare(QStringLiteral("INSERT INTO %1 (description, elapsedMSecs, errorString, name, status, started, "
                                      "uniqueID, formData, k7Type, isS3Transfer, folders) "
                                      "VALUES ('', 0, '', 'n', 'complete', 0, '', X'', '', 0, X'')").arg(table));
        if (table == QLatin1String("upload"))
            insert.prepare(insert.lastQuery().replace(QLatin1String("folders)"), QLatin1String("folders, recipients, "
                "k7UploadRootFolderId, k7UploadAgencyId, assetId, fileId, transferRegistered)")).replace(
                QLatin1String("X'')"), QLatin1String("X'', X'', '', '', '', '', 0)")));
        else
            insert.prepare(insert.lastQuery().replace(QLatin1String("folders)"), QLatin1String("folders, sender, remoteInfo, "
                "filesResolved, downloadLocation)")).replace(QLatin1String("X'')"), QLatin1String("X'', 's', X'', 1, '')")));
        // One transaction for all the rows: otherwise SQLite would commit each of the 500 inserts
        // by itself, which is far slower.
        db.transaction();
        for (int i = 0; i < count; ++i)
            QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));
        db.commit();
    };
    add(QStringLiteral("download"), 500);
    add(QStringLiteral("upload"), 3);
    // 500 downloads are not yet large, and the 3 uploads do not tip the scale although the rows
    // add up to 503. The next download, number 501, does.
    QVERIFY(!m_history->isLarge());
    add(QStringLiteral("download"), 1);
    QCOMPARE(TransferSite::countDownloads(), 501);
    QCOMPARE(TransferSite::countUploads(), 3);
    QVERIFY(m_history->isLarge());
}

void tst_HistoryDatabase::deferredSaveWritesOnce()
{
    QVERIFY(m_history->openFile(m_dir->filePath(QStringLiteral("deferred"))));
    QSqlDatabase db = QSqlDatabase::database(m_history->connectionName());
    // Temporary tables and triggers belong to this connection and never reach the history file.
    // The trigger adds one row for each updated record, and the first saves below, being inserts,
    // are not counted.
    QSqlQuery(db).exec(QStringLiteral("CREATE TEMP TABLE writes (n integer)"));
    QSqlQuery(db).exec(QStringLiteral("CREATE TEMP TRIGGER counted AFTER UPDATE ON transferfile "
                                      "BEGIN INSERT INTO writes VALUES (1); END"));
    auto file = std::make_shared<TransferFile>();
    file->setFileName(QStringLiteral("/a"));
    QVERIFY(HVDjangoModelProxy::save(file.get()));
    auto other = std::make_shared<TransferFile>();
    other->setFileName(QStringLiteral("/b"));
    QVERIFY(HVDjangoModelProxy::save(other.get()));

    file->setTransferredBytes(10);
    HVDjangoModelProxy::saveLater(file.get());
    // A second request for the same record joins the first: three calls leave two records pending.
    file->setTransferredBytes(20);
    HVDjangoModelProxy::saveLater(file.get());
    other->setTransferredBytes(5);
    HVDjangoModelProxy::saveLater(other.get());
    QCOMPARE(HVDjangoModelProxy::pendingCount(), 2);
    // Nobody asks for the write here. It comes by itself once the event loop runs, which the
    // waiting compare lets happen.
    QTRY_COMPARE_WITH_TIMEOUT(HVDjangoModelProxy::pendingCount(), 0, 5000);

    QSqlQuery writes(db);
    writes.exec(QStringLiteral("SELECT COUNT(*) FROM writes"));
    writes.next();
    // Two updates for three requests, one for each record.
    QCOMPARE(writes.value(0).toInt(), 2);
    QSqlQuery stored(db);
    stored.exec(QStringLiteral("SELECT transferredBytes FROM transferfile ORDER BY id"));
    QVERIFY(stored.next());
    // The value at the time of writing counts: 20, not the 10 that was set at the first request.
    // The file saved first has the lower id, so it is the first row.
    QCOMPARE(stored.value(0).toLongLong(), 20);
}

void tst_HistoryDatabase::removedRecordIsNotWrittenBack()
{
    QVERIFY(m_history->openFile(m_dir->filePath(QStringLiteral("removed"))));
    TestTransferSite site(nullptr);
    auto* upload = new Upload(&site);
    auto file = std::make_shared<TransferFile>(upload);
    file->setFileName(QStringLiteral("/a"));
    upload->appendFile(file);
    // The transfer is saved before its files are linked, because a link row needs the transfer's
    // row id.
    QVERIFY(HVDjangoModelProxy::save(upload));
    // The cast is needed because fileList() hands out a constant list and linkFilesToTransfer
    // takes one it may change.
    QVERIFY(upload->linkFilesToTransfer(const_cast<QList<TransferFilePtr>&>(upload->fileList())));

    // Progress is pending while the transfer's rows go.
    file->setTransferredBytes(7);
    HVDjangoModelProxy::saveLater(file.get());
    HVDjangoModelProxy::saveLater(upload);
    // Files and links go first, while the transfer's row still exists, and the transfer itself
    // after them.
    QVERIFY(upload->removeFilesFromDb());
    QVERIFY(HVDjangoModelProxy::remove(upload));
    // Asked for once more after the removal, as late progress would do. Writing it must not insert
    // the row again.
    HVDjangoModelProxy::saveLater(file.get());
    HVDjangoModelProxy::saveAll();
    QCOMPARE(TransferSite::countUploads(), 0);
    QSqlQuery rows(QSqlDatabase::database(m_history->connectionName()));
    rows.exec(QStringLiteral("SELECT (SELECT COUNT(*) FROM transferfile) + (SELECT COUNT(*) FROM fileinupload)"));
    rows.next();
    // The sum is zero only if both the file and its link row are gone.
    QCOMPARE(rows.value(0).toInt(), 0);
    delete upload;
}

void tst_HistoryDatabase::destroyedRecordIsWrittenByItsDestruction()
{
    QVERIFY(m_history->openFile(m_dir->filePath(QStringLiteral("destroyed"))));
    auto file = std::make_shared<TransferFile>();
    file->setFileName(QStringLiteral("/a"));
    QVERIFY(HVDjangoModelProxy::save(file.get()));
    auto other = std::make_shared<TransferFile>();
    other->setFileName(QStringLiteral("/b"));
    // This record has never been saved, so its pending write is an insert, unlike the update
    // pending for the first one.
    HVDjangoModelProxy::saveLater(other.get());
    file->setMd5Checksum(QStringLiteral("abc"));
    HVDjangoModelProxy::saveLater(file.get());
    // Drops the only reference. The pending list knows the record by its raw pointer, so the write
    // has to happen during the destruction and not after it.
    file.reset();
    // The whole batch went with it.
    QCOMPARE(HVDjangoModelProxy::pendingCount(), 0);
    QSqlQuery rows(QSqlDatabase::database(m_history->connectionName()));
    rows.exec(QStringLiteral("SELECT fileName, MD5Checksum FROM transferfile ORDER BY fileName"));
    QVERIFY(rows.next());
    QCOMPARE(rows.value(1).toString(), QStringLiteral("abc"));
    QVERIFY(rows.next());
    QCOMPARE(rows.value(0).toString(), QStringLiteral("/b"));
}

void tst_HistoryDatabase::failedSaveStaysPending()
{
    QVERIFY(m_history->openFile(m_dir->filePath(QStringLiteral("failing"))));
    QSqlDatabase db = QSqlDatabase::database(m_history->connectionName());
    auto file = std::make_shared<TransferFile>();
    file->setFileName(QStringLiteral("/a"));
    QVERIFY(HVDjangoModelProxy::save(file.get()));
    // With its table away the update fails, while the record and the connection stay usable.
    QSqlQuery(db).exec(QStringLiteral("ALTER TABLE transferfile RENAME TO away"));
    file->setTransferredBytes(99);
    HVDjangoModelProxy::saveLater(file.get());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^HVDjangoModelProxy::saveAll: saving a")));
    QVERIFY(!HVDjangoModelProxy::saveAll());
    // The change must not be lost with the failed attempt: the record keeps its place, and the
    // next saveAll, with the table back, writes the 99.
    QVERIFY(HVDjangoModelProxy::isPending(file.get()));
    QSqlQuery(db).exec(QStringLiteral("ALTER TABLE away RENAME TO transferfile"));
    QVERIFY(HVDjangoModelProxy::saveAll());
    QSqlQuery stored(db);
    stored.exec(QStringLiteral("SELECT transferredBytes FROM transferfile"));
    QVERIFY(stored.next());
    QCOMPARE(stored.value(0).toLongLong(), 99);
}

void tst_HistoryDatabase::mapColumnsRoundTrip()
{
    QVERIFY(m_history->openFile(m_dir->filePath(QStringLiteral("maps"))));
    auto file = std::make_shared<TransferFile>();
    file->setFileName(QStringLiteral("/a"));
    file->uploadedParts = QVariantMap{{"1", "etag-1"}, {"2", "etag-2"}};
    // A fraction and a list mixing a number with text show that the types inside survive, not just
    // the keys.
    file->setFileMetadata(QVariantMap{{"duration", 12.5}, {"tracks", QVariantList{1, "two"}}});
    // 3 GiB is 3221225472, above the 2147483647 that a signed 32-bit number holds, so a narrowing
    // anywhere on the way would show.
    file->setPartSize(3LL * 1024 * 1024 * 1024);
    QVERIFY(HVDjangoModelProxy::save(file.get()));

    QSqlQuery raw(QSqlDatabase::database(m_history->connectionName()));
    // Asks SQLite how the value is really stored: an empty map must be a blob of length 0, neither
    // null nor text.
    raw.exec(QStringLiteral("SELECT typeof(segDownloadProgress), length(segDownloadProgress), partSize FROM transferfile"));
    QVERIFY(raw.next());
    QCOMPARE(raw.value(0).toString(), QStringLiteral("blob"));
    QCOMPARE(raw.value(1).toInt(), 0);
    QCOMPARE(raw.value(2).toLongLong(), 3LL * 1024 * 1024 * 1024);

    TestTransferSite site(nullptr);
    auto* download = new Download(&site);
    download->setSender(QStringLiteral("bob\\40example.com@halvoren"));
    download->setRemoteInfoMap(QVariantMap{{"remoteStatus", "running"}, {"remoteProgress", QVariantMap{{"a", 5}}}});
    download->appendFile(file);
    QVERIFY(HVDjangoModelProxy::save(download));
    QVERIFY(download->linkFilesToTransfer(const_cast<QList<TransferFilePtr>&>(download->fileList())));
    // The download goes, so what is compared below comes from the database. The file stays alive
    // through its shared pointer and serves as the expected value.
    delete download;

    const QList<Download*> loaded = TransferSite::loadDownloads(&site);
    QCOMPARE(loaded.size(), 1);
    const TransferFilePtr back = loaded[0]->fileList().value(0);
    QVERIFY(back);
    QCOMPARE(back->uploadedParts, file->uploadedParts);
    QCOMPARE(back->fileMetadata(), file->fileMetadata());
    QVERIFY(back->segDownloadProgress.isEmpty());
    QCOMPARE(back->partSize, 3LL * 1024 * 1024 * 1024);
    RemoteInfo_Data remote;
    // The remote state is asked for by the sender's name, the same text that was set above.
    QVERIFY(loaded[0]->getRemoteInfo(QStringLiteral("bob\\40example.com@halvoren"), remote));
    // Stored as the word running, it comes back as the status id.
    QCOMPARE(remote.remoteStatus.id, int(TransferStatus::Running));
    QCOMPARE(remote.remoteProgress.value("a").toInt(), 5);
    // The byte-array twins of the maps are not part of what the page sees.
    QVERIFY(!transferToXhrMap(loaded[0]).contains(QStringLiteral("remoteInfoColumn")));
    QVERIFY(transferToXhrMap(loaded[0]).contains(QStringLiteral("remoteInfo")));
    qDeleteAll(loaded);
}

void tst_HistoryDatabase::finishedTransfersKeepResumeStateEncoded()
{
    QVERIFY(m_history->openFile(m_dir->filePath(QStringLiteral("finished"))));
    TestTransferSite site(nullptr);
    const QVariantMap parts{{"1", "etag-1"}, {"2", "etag-2"}};
    // Two uploads with the same resume state that differ in their status only, since the status
    // decides how the state is loaded.
    for (const char* status : {"complete", "paused"}) {
        auto* upload = new Upload(&site);
        upload->setName(QString::fromLatin1(status));
        auto file = std::make_shared<TransferFile>(upload);
        file->setFileName(QStringLiteral("/a"));
        file->uploadedParts = parts;
        file->segDownloadProgress = QVariantMap{{"1", 10}};
        upload->appendFile(file);
        QVERIFY(HVDjangoModelProxy::save(upload));
        // The status is written straight into the row, so the object never goes through a status
        // change. It has to follow the save, which gives the row its id.
        QSqlQuery(QSqlDatabase::database(m_history->connectionName()))
            .exec(QStringLiteral("UPDATE upload SET status = '%1' WHERE id = %2").arg(QLatin1String(status)).arg(upload->rowId()));
        QVERIFY(upload->linkFilesToTransfer(const_cast<QList<TransferFilePtr>&>(upload->fileList())));
        delete upload;
    }
    const QList<Upload*> loaded = TransferSite::loadUploads(&site);
    QCOMPARE(loaded.size(), 2);
    const TransferFilePtr finished = loaded[0]->fileList().value(0);
    const TransferFilePtr live = loaded[1]->fileList().value(0);
    // For the completed upload the state stays encoded and is not unpacked into the file's fields;
    // the paused one has it ready, as it may go on.
    QVERIFY(finished->isResumeStateInHistory());
    QVERIFY(!live->isResumeStateInHistory());
    QCOMPARE(live->uploadedParts, parts);

    // Saved again meanwhile, the state stays as it was stored.
    finished->setMd5Checksum(QStringLiteral("abc"));
    // The fields are still unfilled at this point, so saving them as they are would wipe the
    // stored parts.
    QVERIFY(HVDjangoModelProxy::save(finished.get()));
    // Asking for the parts unpacks the state on demand. From then on it is no longer marked as
    // left in the history, and the download progress has been filled along with it.
    QCOMPARE(finished->uploadedPartsMap(), parts);
    QVERIFY(!finished->isResumeStateInHistory());
    QCOMPARE(finished->segDownloadProgress.value("1").toInt(), 10);
    qDeleteAll(loaded);
    // Loaded anew to look at what the save really stored: the new checksum beside the old parts.
    const QList<Upload*> again = TransferSite::loadUploads(&site);
    QCOMPARE(again[0]->fileList().value(0)->uploadedPartsMap(), parts);
    QCOMPARE(again[0]->fileList().value(0)->md5Checksum(), QStringLiteral("abc"));
    // A status that is not final brings the state into the fields the data path reads.
    again[0]->changeStatus(TransferStatus(TransferStatus::Paused));
    qDeleteAll(again);
    const QList<Upload*> third = TransferSite::loadUploads(&site);
    QVERIFY(third[0]->fileList().value(0)->isResumeStateInHistory());
    third[0]->changeStatus(TransferStatus(TransferStatus::Queued));
    // Reads the field itself: uploadedPartsMap() would unpack the state when asked and so hide
    // whether the status change had done it.
    QCOMPARE(third[0]->fileList().value(0)->uploadedParts, parts);
    qDeleteAll(third);
}

// The application object made here provides the event loop that the deferred saves and the waiting
// compares depend on.
QTEST_GUILESS_MAIN(tst_HistoryDatabase)
#include "tst_HistoryDatabase.moc"
