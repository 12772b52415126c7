#include "Networking/NetTests/UploadTest.h"

#include "Networking/TransferClient/TransferClient.h"
#include "S3Utils.h"
#include "shipworks_env.h"

#include <algorithm>

UploadTest::UploadTest(const QString& name, TransferSite* container, qint64 size)
    : TransferTest(name, container, size)
{
}

void UploadTest::start()
{
    if (isStarted())
        return;
    if (!startTransfer())
        return;
    const std::shared_ptr<TestTransferFileData>& file = testFile();
    file->partsCount = S3Utils::partsRequiredForFile(true, size());
    // One action per part at most; a file needs at least one part.
    const int actions = std::max(1, std::min(shipworks_env::current().numOfConcurrentHTTPReqs(), int(file->partsCount)));
    for (int i = 0; i < actions; ++i) {
        // Unregistered, the file always takes the action; it waits for the registration.
        if (client()->startTestUpload(file))
            addOutstanding();
    }
}

QString UploadTest::fileId() const
{
    const std::shared_ptr<TestTransferFileData>& file = testFile();
    return file && !file->fileId.isEmpty() ? file->fileId : m_fileId;
}

QString UploadTest::bucketId() const
{
    const std::shared_ptr<TestTransferFileData>& file = testFile();
    return file && !file->bucketId.isEmpty() ? file->bucketId : m_bucketId;
}

void UploadTest::takeIdentifiers()
{
    const std::shared_ptr<TestTransferFileData>& file = testFile();
    if (m_fileId.isEmpty() && !file->fileId.isEmpty())
        m_fileId = file->fileId;
    if (m_bucketId.isEmpty() && !file->bucketId.isEmpty())
        m_bucketId = file->bucketId;
}

bool UploadTest::continueAfterAction()
{
    const std::shared_ptr<TestTransferFileData>& file = testFile();
    if (hasError() || file->uploadedParts.size() >= file->partsCount)
        return false;
    // Refused while every missing part is under way: the actions sending them end the test.
    if (!client()->startTestUpload(file))
        return false;
    // Its end comes through a queued signal, never inside the call.
    addOutstanding();
    return true;
}

void UploadTest::completeReport(QVariantMap& report) const
{
    const QString id = fileId();
    const QString bucket = bucketId();
    if (!id.isEmpty())
        report.insert(QStringLiteral("fileId"), id);
    if (!bucket.isEmpty())
        report.insert(QStringLiteral("bucketId"), bucket);
}
