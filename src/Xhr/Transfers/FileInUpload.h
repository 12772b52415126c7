/*
 * Declares the database record that links one file to one upload, with both ends exposed as Qt
 * properties.
 */
#pragma once

#include "Xhr/Transfers/FileInTransfer.h"

#include "Xhr/Transfers/Upload.h"

// Ties a file to its upload (table fileinupload).
class SHIPWORKS_AUTOTEST_EXPORT FileInUpload : public FileInTransfer {
    Q_OBJECT
    Q_PROPERTY(TransferFile* file READ file WRITE setFile)
    Q_PROPERTY(Upload* transfer READ transfer WRITE setTransfer)

public:
    // Being invokable, the constructor can be called through the meta-object, without naming the
    // class.
    Q_INVOKABLE explicit FileInUpload(QObject* parent = nullptr);
    ~FileInUpload() override;

    TransferFile* file() const;
    void setFile(TransferFile* file);
    Upload* transfer() const;
    void setTransfer(Upload* transfer);
};
