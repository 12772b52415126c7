/*
 * Loads, counts and deletes stored transfers, and at run time leads each result of the transfer
 * client back to the transfer that owns the file. The free functions work on a pair of tables, the
 * transfers and their links to files, so downloads and uploads share one implementation. The
 * registry m_files is the shared state of the running part: a file must be registered before its
 * results arrive, since a result for an unknown file changes no transfer. Client signals enter
 * through the lambdas in transferClient(), which look the file up and pass the result on.
 */
#include "Xhr/Transfers/TransferSite.h"

#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/HistoryReader.h"
#include "Xhr/Transfers/Transfer.h"
#include "Xhr/Transfers/TransferStatus.h"
#include "Xhr/Transfers/Upload.h"

#include <QDjango.h>
#include <QDjangoMetaModel.h>
#include <QHash>
#include <QPair>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>

namespace {

void registerSqlError()
{
    // Runs when the binary is loaded, so the type is known by name before a queued dbError needs
    // to copy its argument.
    qRegisterMetaType<QSqlError>("QSqlError");
}
Q_CONSTRUCTOR_FUNCTION(registerSqlError)

template <class T>
QList<T*> loadTransfers(TransferSite* site, const char* linkTable)
{
    QList<T*> transfers;
    QHash<qlonglong, T*> byRow;
    QHash<T*, QList<TransferFilePtr>> files;
    const bool rowsRead = HistoryReader::readAll(&T::staticMetaObject, [&]() -> QObject* {
        T* transfer = new T(site);
        transfers.append(transfer);
        return transfer;
    });
    // Without a site there is nobody to emit through: the rows that were read are still returned,
    // and the error is not reported.
    if (!rowsRead && site)
        emit site->dbError(QDjango::database().lastError());
    // The index is built in a second pass because a transfer is appended while still empty; its
    // row id is known only once the reader has filled it.
    for (T* transfer : qAsConst(transfers))
        byRow.insert(transfer->rowId(), transfer);
    // One query for the files of every transfer, in place of one per transfer.
    const bool filesRead = HistoryReader::readLinkedFiles(QString::fromLatin1(linkTable), QVariant(),
                                                          [&](qlonglong transferId) -> TransferFile* {
        T* transfer = byRow.value(transferId);
        // A link row whose transfer was not loaded gets no file object.
        if (!transfer)
            return nullptr;
        auto file = std::make_shared<TransferFile>(transfer);
        file->leaveResumeStateInHistory(transfer->requestedStatus().isFinal());
        files[transfer].append(file);
        return file.get();
    });
    // Transfers without link rows are visited too and get an empty list; filesRead tells "has no
    // files" from "files could not be read".
    for (T* transfer : qAsConst(transfers))
        transfer->takeLoadedFiles(files.value(transfer), filesRead);
    return transfers;
}

int countRows(const QString& table)
{
    QSqlQuery query(QDjango::database());
    // A table name cannot be a bound value, so it is put into the text; the callers pass fixed
    // literals.
    if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)) || !query.next())
        return -1;
    return query.value(0).toInt();
}

// The first failure, or no error.
QSqlError removeRows(const QString& table, const QString& linkTable, const QVariantList& rowIds)
{
    if (rowIds.isEmpty())
        return QSqlError();
    QSqlDatabase db = QDjango::database();
    QSet<qlonglong> rows;
    for (const QVariant& row : rowIds)
        rows.insert(row.toLongLong());
    // The links refer to the files: the files' ids are read first and go last but one.
    QSqlQuery links(db);
    if (!links.exec(QStringLiteral("SELECT file_id, transfer_id FROM %1").arg(linkTable)))
        return links.lastError();
    // With rows 4 and 7 to remove and links (file 10, transfer 4), (11, 9) and (12, 7), this
    // collects 10 and 12.
    QVariantList fileIds;
    while (links.next()) {
        if (rows.contains(links.value(1).toLongLong()))
            fileIds << links.value(0);
    }
    // The select must be over before the transaction: with some databases a commit fails while a
    // select is still active.
    links.finish();
    // False when the driver cannot start a transaction; the deletes then run on their own and the
    // commit below is skipped.
    const bool inTransaction = db.transaction();
    QSqlError error;
    const QList<QPair<QString, QVariantList>> statements{
        {QStringLiteral("DELETE FROM %1 WHERE transfer_id = ?").arg(linkTable), rowIds},
        {QStringLiteral("DELETE FROM transferfile WHERE id = ?"), fileIds},
        {QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(table), rowIds}};
    for (const auto& statement : statements) {
        // Transfers without files leave fileIds empty, and that step has nothing to bind.
        if (statement.second.isEmpty())
            continue;
        QSqlQuery query(db);
        query.prepare(statement.first);
        // The whole list is bound to the single placeholder; execBatch() runs the statement once
        // per id.
        query.addBindValue(statement.second);
        if (!query.execBatch() && !error.isValid())
            error = query.lastError();
    }
    if (inTransaction && !db.commit() && !error.isValid())
        error = db.lastError();
    return error;
}

} // namespace

TransferSite::TransferSite(QNetworkAccessManager* manager, QObject* parent)
    : QObject(parent), m_manager(manager)
{
}

QList<Download*> TransferSite::loadDownloads(TransferSite* site)
{
    return loadTransfers<Download>(site, "fileindownload");
}

QList<Upload*> TransferSite::loadUploads(TransferSite* site)
{
    return loadTransfers<Upload>(site, "fileinupload");
}

int TransferSite::countDownloads()
{
    return countRows(QStringLiteral("download"));
}

int TransferSite::countUploads()
{
    return countRows(QStringLiteral("upload"));
}

QSqlError TransferSite::removeDownloadRows(const QVariantList& rowIds)
{
    return removeRows(QStringLiteral("download"), QStringLiteral("fileindownload"), rowIds);
}

QSqlError TransferSite::removeUploadRows(const QVariantList& rowIds)
{
    return removeRows(QStringLiteral("upload"), QStringLiteral("fileinupload"), rowIds);
}

// Left to QObject's cleanup of children, the client would be deleted after m_files is gone, and a
// late report would search a destroyed map.
TransferSite::~TransferSite()
{
    // The client's actions may still report: it goes while the registry is intact.
    delete m_client;
    m_client = nullptr;
}

TransferProtocol TransferSite::startProtocol(int transferProtocolSetting)
{
    return transferProtocolSetting == 1 ? TransferProtocolHTTP : TransferProtocolUDT;
}

TransferClient* TransferSite::transferClient()
{
    if (!m_client) {
        // Cannot move to the constructor: services() is pure virtual and has no implementation to
        // call until the derived site is built.
        m_client = new TransferClient(services(), m_manager, this);
        // The client hands back the files it was given: files of this model.
        connect(m_client, &TransferClient::finished, this,
                [this](ClientFilePtr i_file, TransferClient::Result i_result) {
                    // A file of another class casts to null. Null is never registered, so the
                    // lookup finds no transfer and the result is dropped.
                    actionFinished(std::dynamic_pointer_cast<TransferFile>(i_file), i_result);
                });
        connect(m_client, &TransferClient::error, this, [this](ClientFilePtr i_file, uint i_code, QString i_text) {
            actionError(std::dynamic_pointer_cast<TransferFile>(i_file), i_code, i_text);
        });
    }
    return m_client;
}

void TransferSite::registerFile(const TransferFilePtr& file, Transfer* transfer)
{
    // The entry shares ownership of the file, so the raw pointer used as key stays valid while it
    // is in the map. Registering a file again replaces its transfer.
    if (file)
        m_files[file.get()] = Registered{file, transfer};
}

void TransferSite::unregisterFile(const TransferFile* file)
{
    // This may release the last reference to the file; the caller's raw pointer is then dangling.
    m_files.erase(file);
}

Transfer* TransferSite::transferForFile(const TransferFilePtr& file) const
{
    const auto it = m_files.find(file.get());
    // Null has two causes: the file is not registered, or its transfer has been deleted and the
    // QPointer has cleared itself.
    return it == m_files.end() ? nullptr : it->second.transfer.data();
}

QList<Transfer*> TransferSite::transfersOfFiles(const QList<TransferFilePtr>& files) const
{
    QList<Transfer*> transfers;
    // Files without a transfer are skipped and a transfer appears once per file, so positions in
    // the two lists need not match and duplicates are possible.
    for (const TransferFilePtr& file : files) {
        if (Transfer* transfer = transferForFile(file))
            transfers.append(transfer);
    }
    return transfers;
}

QSet<QString> TransferSite::targetsOfOtherDownloads(const Transfer* download) const
{
    QSet<QString> targets;
    for (const auto& entry : m_files) {
        const Transfer* transfer = entry.second.transfer.data();
        // Both links are compared, the registered transfer and the file's own, so a file tied to
        // this download by either one does not count as another's target.
        if (!transfer || transfer == download || entry.first->transfer() == download)
            continue;
        // Only downloads that still hold their targets count: uploads, ended transfers, those
        // about to be destroyed and those with unresolved files claim no path.
        if (transfer->type() != TransferType::kDownload || !transfer->filesResolved() || transfer->status().isFinal()
            || transfer->isPendingDestruction())
            continue;
        targets.insert(entry.first->filePath());
    }
    return targets;
}

void TransferSite::actionFinished(TransferFilePtr i_file, TransferClient::Result i_result)
{
    Transfer* transfer = transferForFile(i_file);
    if (!transfer) {
        qDebug() << "TransferSite::actionFinished bad transfer file pointer of transfer already deleted";
        return;
    }
    transfer->actionFinished(i_file, i_result);
}

void TransferSite::actionError(TransferFilePtr i_file, uint i_code, QString i_text)
{
    Transfer* transfer = transferForFile(i_file);
    if (!transfer)
        return;
    const int status = transfer->status().id;
    // The parts stopped by a pause, a queueing or a failure end as cancelled: the reason stays.
    if (i_code == TransferAction::CancelledByUser
        && (status == TransferStatus::Pausing || status == TransferStatus::Queuing || status == TransferStatus::Failing))
        return;
    transfer->setErrorString(i_text);
    transfer->bumpVersion();
}
