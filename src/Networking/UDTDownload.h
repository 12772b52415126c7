#pragma once

#include "UDTTransfer.h"

// Fetches one file from the ferrix gateway, resuming after the bytes already written locally.
class SHIPWORKS_EXPORT UDTDownload : public UDTTransfer {
    Q_OBJECT
public:
    UDTDownload(const QUrl& url, const QString& token, const QByteArray& key);

    using UDTTransfer::start;
    bool start(const TransferFileDataPtr& file) override;

protected:
    void work() override;
};
