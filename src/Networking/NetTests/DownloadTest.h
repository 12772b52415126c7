#pragma once

#include "Networking/NetTests/TransferTest.h"

// Downloads the stored file an upload test left; its bytes are counted and dropped.
class SHIPWORKS_AUTOTEST_EXPORT DownloadTest : public TransferTest {
    Q_OBJECT
public:
    DownloadTest(const QString& name, TransferSite* container, qint64 size, const QString& fileId,
                 const QString& bucketId);

    void start() override;

protected:
    int performanceKind() const override { return 4; }

private:
    const QString m_fileId;
    const QString m_bucketId;
};
