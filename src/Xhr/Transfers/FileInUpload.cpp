/*
 * Stores both ends of a link as foreign keys of the model base class, under the names "file" and
 * "transfer".
 */
#include "Xhr/Transfers/FileInUpload.h"

#include "Xhr/Transfers/Upload.h"

FileInUpload::FileInUpload(QObject* parent)
    : FileInTransfer(parent)
{
}

FileInUpload::~FileInUpload()
{
    // Runs while the object is still a FileInUpload; in a base destructor its derived part would
    // be gone.
    beforeDestroy(this);
}

TransferFile* FileInUpload::file() const
{
    return qobject_cast<TransferFile*>(foreignKey("file"));
}

void FileInUpload::setFile(TransferFile* file)
{
    setForeignKey("file", file);
}

Upload* FileInUpload::transfer() const
{
    return qobject_cast<Upload*>(foreignKey("transfer"));
}

void FileInUpload::setTransfer(Upload* transfer)
{
    setForeignKey("transfer", transfer);
}
