/*
 * Creates the diagnostics from the current environment and session, choosing hosts, ports and
 * fixed results, and passes each test through watch(). Once beginSession() has been called,
 * watch() remembers the newest upload test and stores the identifiers from its report.
 * createDownloadTest() prefers the stored identifiers and otherwise asks the upload test itself,
 * so beginSession() has to come before the upload test is created.
 */
#include "Networking/NetTests/PerformanceTestSession.h"

#include "LoggedInUserInterface.h"
#include "Networking/NetTests/DNSTest.h"
#include "Networking/NetTests/DownloadTest.h"
#include "Networking/NetTests/LatencyTest.h"
#include "Networking/NetTests/MiddleTierTest.h"
#include "Networking/NetTests/NICTest.h"
#include "Networking/NetTests/NetworkTest.h"
#include "Networking/NetTests/PredeterminedTest.h"
#include "Networking/NetTests/TCPSocketTest.h"
#include "Networking/NetTests/UploadTest.h"
#include "Networking/NetTests/XMPPBOSHTest.h"
#include "TransferContainerInterface.h"
#include "Xhr/Transfers/TransferSite.h"
#include "shipworks_env.h"
#include "shipworks_session.h"

#include <QRegularExpression>

namespace {
const QString uploadTestName = QStringLiteral("UPLOAD_HTTP");
const QString downloadTestName = QStringLiteral("DOWNLOAD_HTTP");
// Resolving the client service of a large public XMPP provider shows that names resolve at all.
const QString publicXmppService = QStringLiteral("_xmpp-client._tcp.jabber.org");
const int defaultXmppPort = 5222;
const int storagePort = 443;

QString xmppHost()
{
    return shipworks_env::current().xmppHost();
}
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
    // Until this is set, watch() leaves upload tests unobserved and a later download test gets no
    // identifiers from them.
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
    // A session that is gone, or one without a user, counts as offline.
    return m_session && m_session->loggedInUser() && m_session->loggedInUser()->online();
}

QString PerformanceTestSession::storageHost() const
{
    return m_session ? m_session->s3BucketHost() : QString();
}

NetworkTest* PerformanceTestSession::createNetworkInterfaceTest()
{
    return watch(new NICTest(QStringLiteral("LOCAL_NETWORK_CONNECTION")));
}

NetworkTest* PerformanceTestSession::createDNSTest()
{
    const QString host = xmppHost();
    static const QRegularExpression ipv4(
        QRegularExpression::anchoredPattern(QStringLiteral("\\d+\\.\\d+\\.\\d+\\.\\d+")));
    // The service name has no address record of its own: it is looked up as what it is.
    if (host.isEmpty() || ipv4.match(host).hasMatch())
        return watch(new DNSTest(QStringLiteral("DNS"), publicXmppService, QDnsLookup::SRV));
    return watch(new DNSTest(QStringLiteral("DNS"), host));
}

NetworkTest* PerformanceTestSession::createXMPPTCPConnectTest()
{
    // A port below 1 counts as not configured: 0 or -1 gives 5222, while 5223 is used as it is.
    const int configured = shipworks_env::current().xmppDefaultPort();
    return watch(new TCPSocketTest(QStringLiteral("TCP_AUTHENTICATION_CONNECTION"), xmppHost(),
                                   configured < 1 ? defaultXmppPort : configured));
}

NetworkTest* PerformanceTestSession::createXMPPBOSHConnectTest()
{
    return watch(new XMPPBOSHTest(QStringLiteral("BOSH_AUTHENTICATION_CONNECTION"), xmppHost()));
}

NetworkTest* PerformanceTestSession::createRelayHTTPConnectTest()
{
    return watch(new TCPSocketTest(QStringLiteral("PROTOCOL_CONNECTION_HTTP"), storageHost(), storagePort));
}

NetworkTest* PerformanceTestSession::createHalvorenNetworkTest()
{
    // The path is appended as plain text, so a configured URL that ends in a slash yields two in a
    // row.
    const QString middleTier = shipworks_env::current().middleTierUrl();
    return watch(new MiddleTierTest(QStringLiteral("HALVOREN_NETWORK"), middleTier + QStringLiteral("/config")));
}

NetworkTest* PerformanceTestSession::createLatencyTest()
{
    return watch(new LatencyTest(QStringLiteral("LATENCY"), storageHost(), storagePort));
}

NetworkTest* PerformanceTestSession::createRelayUDTConnectTest()
{
    // No connection is tried: the answer is fixed at "error".
    return watch(new PredeterminedTest(QStringLiteral("PROTOCOL_CONNECTION_UDT"), false));
}

NetworkTest* PerformanceTestSession::createUploadTest(qlonglong i_size)
{
    // Checked when the test is created, not when it starts: a user who comes online in between
    // still gets the fixed failure.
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
    // Stored identifiers win over those of a newer upload that has not reported: with upload A
    // finished and B still running, the download gets A's file.
    if (!m_fileId.isEmpty()) {
        fileId = m_fileId;
        bucketId = m_bucketId;
    } else if (m_lastUploadTest) {
        // The pointer becomes null once the upload test is deleted; both identifiers then stay
        // empty and the download leaves its file record's own values alone.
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
        // Only the newest upload is remembered here, but earlier ones stay connected and their
        // reports still update the stored identifiers.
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
    // A missing key reads as an empty string, so a report that carries only a result keeps the
    // identifiers of an earlier upload.
    if (!fileId.isEmpty())
        m_fileId = fileId;
    if (!bucketId.isEmpty())
        m_bucketId = bucketId;
}
