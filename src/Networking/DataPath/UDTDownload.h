#pragma once

#include "Networking/DataPath/UDTTransfer.h"

// Fetches one file from the ferrix gateway, resuming after the bytes already written locally.
// Final: its destructor stops the worker, which must happen in the most-derived class.
class SHIPWORKS_AUTOTEST_EXPORT UDTDownload final : public UDTTransfer {
    Q_OBJECT
public:
    UDTDownload(const QUrl& url, const QString& token, const QByteArray& key);
    ~UDTDownload() override;

    using UDTTransfer::start;
    bool start(const TransferFileDataPtr& file) override;

    // Cuts the file's record back to the gap-free start of the file on disk, where the stream
    // resumes; start does it too. The owner calls it first when it counts the file's bytes.
    void keepOnlyBytesOnDisk(TransferFileData& file) const;

protected:
    void work() override;
};
