#include "PerformanceTestSession.h"

#include "DownloadTest.h"
#include "LoggedInUserInterface.h"
#include "NetworkTest.h"
#include "PredeterminedTest.h"
#include "TransferContainerInterface.h"
#include "TransferSite.h"
#include "UploadTest.h"
#include "shipworks_session.h"

namespace {
const QString uploadTestName = QStringLiteral("UPLOAD_HTTP");
const QString downloadTestName = QStringLiteral("DOWNLOAD_HTTP");
} // namespace

PerformanceTestSession::PerformanceTestSession(shipworks_session* session, TransferSite* container)
    : m_session(session), m_container(container)
{
    qCDebug(lcNetCheck) << "session created";
}

PerformanceTestSession::~PerformanceTestSession()
{
    qCDebug(lcNetCheck) << "session destroyed";
    // Also when nothing was paused; a session that is gone has nothing to restart.
    if (m_session && m_session->transfers())
        m_session->transfers()->startQueuedTransfers();
}

void PerformanceTestSession::beginSession(bool i_pauseTransfers)
{
    qCDebug(lcNetCheck) << "session started, pausing transfer:" << i_pauseTransfers;
    m_begun = true;
    if (i_pauseTransfers && m_session && m_session->transfers())
        m_session->transfers()->stopAllTransfers();
}

void PerformanceTestSession::endSession()
{
    qCDebug(lcNetCheck) << "session ended";
}

void PerformanceTestSession::destroy()
{
    deleteLater();
}

bool PerformanceTestSession::userOnline() const
{
    return m_session && m_session->loggedInUser() && m_session->loggedInUser()->online();
}

NetworkTest* PerformanceTestSession::createRelayUDTConnectTest()
{
    return watch(new PredeterminedTest(QStringLiteral("PROTOCOL_CONNECTION_UDT"), false));
}

NetworkTest* PerformanceTestSession::createUploadTest(qlonglong i_size)
{
    if (!userOnline())
        return watch(new PredeterminedTest(uploadTestName, false));
    return watch(new UploadTest(uploadTestName, m_container, i_size));
}

NetworkTest* PerformanceTestSession::createDownloadTest(qlonglong i_size)
{
    if (!userOnline())
        return watch(new PredeterminedTest(downloadTestName, false));
    QString fileId;
    QString bucketId;
    if (!m_fileId.isEmpty()) {
        fileId = m_fileId;
        bucketId = m_bucketId;
    } else if (m_lastUploadTest) {
        fileId = m_lastUploadTest->fileId();
        bucketId = m_lastUploadTest->bucketId();
    }
    return watch(new DownloadTest(downloadTestName, m_container, i_size, fileId, bucketId));
}

NetworkTest* PerformanceTestSession::watch(NetworkTest* test)
{
    if (!m_begun)
        return test;
    if (auto* upload = qobject_cast<UploadTest*>(test)) {
        m_lastUploadTest = upload;
        connect(upload, &NetworkTest::finished, this,
                [this](const QString&, const QVariantMap& i_report) { rememberIdentifiers(i_report); });
    }
    return test;
}

void PerformanceTestSession::rememberIdentifiers(const QVariantMap& report)
{
    const QString fileId = report.value(QStringLiteral("fileId")).toString();
    const QString bucketId = report.value(QStringLiteral("bucketId")).toString();
    if (!fileId.isEmpty())
        m_fileId = fileId;
    if (!bucketId.isEmpty())
        m_bucketId = bucketId;
}
