/*
 * Writes files and the records that link them to a transfer. linkFilesToTransfer() puts a whole
 * list into one transaction where the driver can, and linkFileToTransfer() saves one file and then
 * its link.
 */
#include "Xhr/Transfers/FileInTransfer.h"

#include "Xhr/Transfers/Download.h"
#include "Xhr/Transfers/FileInDownload.h"
#include "Xhr/Transfers/FileInUpload.h"
#include "Xhr/Transfers/Upload.h"

#include <QDjango.h>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>

FileInTransfer::FileInTransfer(QObject* parent)
    : HVDjangoModelProxy(parent)
{
}

bool FileInTransfer::linkFilesToTransfer(Transfer* transfer, const QList<TransferFilePtr>& files)
{
    qDebug() << "FileInTransfer::linkFilesToTransfer";
    QSqlDatabase db = QDjango::database();
    if (!db.driver()->hasFeature(QSqlDriver::Transactions))
        qWarning() << "CURRENT SQLDRIVER HAS NO TRANSACTIONS FEATURE";
    // False when no transaction could be started; each save then stands alone and there is nothing
    // to commit.
    const bool inTransaction = db.transaction();
    bool ok = true;
    for (const TransferFilePtr& file : files)
        ok = linkFileToTransfer(transfer, file) && ok;
    if (inTransaction && !db.commit()) {
        qWarning() << "FileInTransfer::linkFilesToTransfer: commit failed:" << db.lastError().text();
        db.rollback();
        return false;
    }
    return ok;
}

bool FileInTransfer::linkFileToTransfer(Transfer* transfer, const TransferFilePtr& file)
{
    HVDjangoModelProxy* link = nullptr;
    // The file is saved before the link that refers to it; if this fails, the link is not saved.
    const bool fileSaved = save(file.get());
    if (auto* upload = qobject_cast<Upload*>(transfer)) {
        auto* uploadLink = new FileInUpload(transfer);
        uploadLink->setTransfer(upload);
        uploadLink->setFile(file.get());
        link = uploadLink;
    } else {
        auto* downloadLink = new FileInDownload(transfer);
        downloadLink->setTransfer(qobject_cast<Download*>(transfer));
        downloadLink->setFile(file.get());
        link = downloadLink;
    }
    const bool linkSaved = fileSaved && save(link);
    // The link is a child of the transfer and would otherwise live as long as it does.
    link->deleteLater();
    return fileSaved && linkSaved;
}
