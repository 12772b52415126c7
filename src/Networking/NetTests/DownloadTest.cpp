/*
 * Hands the test's file record to the transfer client as a test download, once per test.
 * Identifiers that were given replace the record's own; an empty one leaves the record's value
 * standing.
 */
#include "Networking/NetTests/DownloadTest.h"

#include "Networking/TransferClient/TransferClient.h"

DownloadTest::DownloadTest(const QString& name, TransferSite* container, qint64 size, const QString& fileId,
                           const QString& bucketId)
    : TransferTest(name, container, size), m_fileId(fileId), m_bucketId(bucketId)
{
}

void DownloadTest::start()
{
    if (isStarted())
        return;
    if (!startTransfer())
        return;
    const std::shared_ptr<TestTransferFileData>& file = testFile();
    if (!m_fileId.isEmpty())
        file->fileId = m_fileId;
    if (!m_bucketId.isEmpty())
        file->bucketId = m_bucketId;
    addOutstanding();
    client()->startTestDownload(file);
}
