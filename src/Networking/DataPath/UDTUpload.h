#pragma once

#include "Networking/DataPath/UDTTransfer.h"

// Sends one file to the ferrix gateway, resuming after the bytes the gateway already holds.
// Final: its destructor stops the worker, which must happen in the most-derived class.
class SHIPWORKS_AUTOTEST_EXPORT UDTUpload final : public UDTTransfer {
    Q_OBJECT
public:
    UDTUpload(const QUrl& url, const QString& token, const QByteArray& key);
    ~UDTUpload() override;

    using UDTTransfer::start;
    bool start(const TransferFileDataPtr& file) override;

protected:
    void work() override;
};
