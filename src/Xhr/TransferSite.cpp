/*
 * Loads the stored uploads or downloads together with their files, and counts their rows.
 * loadTransfers() reads the transfers first, indexes them by row id, sorts the linked files to
 * their owners, and finally lets each transfer take its share through takeLoadedFiles(), which
 * also deals with a failed file query.
 */
#include "TransferSite.h"

#include "Download.h"
#include "HistoryReader.h"
#include "Upload.h"

#include <QDjango.h>
#include <QDjangoMetaModel.h>
#include <QHash>
#include <QSqlQuery>

namespace {

// Runs when the library or program loads, so that dbError can carry its argument across queued
// connections.
void registerSqlError()
{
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
    if (!rowsRead && site)
        emit site->dbError(QDjango::database().lastError());
    // Row ids are known only once the reader has filled the transfers, so the index needs a pass
    // of its own.
    for (T* transfer : qAsConst(transfers))
        byRow.insert(transfer->rowId(), transfer);
    // One query for the files of every transfer, in place of one per transfer.
    const bool filesRead = HistoryReader::readLinkedFiles(QString::fromLatin1(linkTable), QVariant(),
                                                          [&](qlonglong transferId) -> TransferFile* {
        T* transfer = byRow.value(transferId);
        // A link to a transfer that was not loaded creates no file.
        if (!transfer)
            return nullptr;
        auto file = std::make_shared<TransferFile>(transfer);
        file->leaveResumeStateInHistory(transfer->requestedStatus().isFinal());
        files[transfer].append(file);
        return file.get();
    });
    // Transfers without files are visited too: they get an empty list, which takeLoadedFiles()
    // treats as a failed load.
    for (T* transfer : qAsConst(transfers))
        transfer->takeLoadedFiles(files.value(transfer), filesRead);
    return transfers;
}

int countRows(const QString& table)
{
    QSqlQuery query(QDjango::database());
    // A failed count gives -1, which keeps it apart from an empty table's 0.
    if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)) || !query.next())
        return -1;
    return query.value(0).toInt();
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
