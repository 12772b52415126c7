/*
 * Declares the database record that links one file to one download, with both ends exposed as Qt
 * properties.
 */
#pragma once

#include "Xhr/Transfers/FileInTransfer.h"

#include "Xhr/Transfers/Download.h"

// Ties a file to its download (table fileindownload).
class SHIPWORKS_AUTOTEST_EXPORT FileInDownload : public FileInTransfer {
    Q_OBJECT
    Q_PROPERTY(TransferFile* file READ file WRITE setFile)
    Q_PROPERTY(Download* transfer READ transfer WRITE setTransfer)

public:
    // Being invokable, the constructor can be called through the meta-object, without naming the
    // class.
    Q_INVOKABLE explicit FileInDownload(QObject* parent = nullptr);
    ~FileInDownload() override;

    TransferFile* file() const;
    void setFile(TransferFile* file);
    Download* transfer() const;
    void setTransfer(Download* transfer);
};
