#pragma once

#include "UDTTransfer.h"

// Sends one file to the ferrix gateway, resuming after the bytes the gateway already holds.
class SHIPWORKS_EXPORT UDTUpload : public UDTTransfer {
    Q_OBJECT
public:
    UDTUpload(const QUrl& url, const QString& token, const QByteArray& key);

    using UDTTransfer::start;
    bool start(const TransferFileDataPtr& file) override;

protected:
    void work() override;
};
