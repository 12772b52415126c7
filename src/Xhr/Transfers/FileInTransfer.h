#pragma once

#include "Xhr/Store/HVDjangoModelProxy.h"
#include "Xhr/Transfers/TransferFile.h"

#include <QList>

class Transfer;

// Common base of the records that tie a file to its upload or download.
class SHIPWORKS_AUTOTEST_EXPORT FileInTransfer : public HVDjangoModelProxy {
    Q_OBJECT

public:
    explicit FileInTransfer(QObject* parent = nullptr);

    // Saves each file and its link in one transaction; false when any of them failed.
    static bool linkFilesToTransfer(Transfer* transfer, const QList<TransferFilePtr>& files);
    static bool linkFileToTransfer(Transfer* transfer, const TransferFilePtr& file);
};
