#pragma once

#include "UDTTransfer.h"

// Fetches one file from the ferrix gateway, resuming after the bytes already written locally.
// Final: its destructor stops the worker, which must happen in the most-derived class.
class SHIPWORKS_EXPORT UDTDownload final : public UDTTransfer {
    Q_OBJECT
public:
    UDTDownload(const QUrl& url, const QString& token, const QByteArray& key);
    ~UDTDownload() override;

    using UDTTransfer::start;
    bool start(const TransferFileDataPtr& file) override;

protected:
    void work() override;

private:
    void keepOnlyBytesOnDisk(TransferFileData& file) const;
};
