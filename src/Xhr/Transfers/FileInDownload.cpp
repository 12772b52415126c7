/*
 * Stores both ends of a link as foreign keys of the model base class, under the names "file" and
 * "transfer".
 */
#include "Xhr/Transfers/FileInDownload.h"

#include "Xhr/Transfers/Download.h"

FileInDownload::FileInDownload(QObject* parent)
    : FileInTransfer(parent)
{
}

FileInDownload::~FileInDownload()
{
    // Runs while the object is still a FileInDownload; in a base destructor its derived part would
    // be gone.
    beforeDestroy(this);
}

TransferFile* FileInDownload::file() const
{
    return qobject_cast<TransferFile*>(foreignKey("file"));
}

void FileInDownload::setFile(TransferFile* file)
{
    setForeignKey("file", file);
}

Download* FileInDownload::transfer() const
{
    return qobject_cast<Download*>(foreignKey("transfer"));
}

void FileInDownload::setTransfer(Download* transfer)
{
    setForeignKey("transfer", transfer);
}
