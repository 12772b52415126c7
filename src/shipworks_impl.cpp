/*
 * Loads the environment and downloads software updates for the engine, and creates the sessions
 * and requests that share its network manager. Loading goes from the environment request to the
 * auth sources request and ends in environmentLoadedCallbacks, after a failure too. An update goes
 * from a validated description through a resumable transfer into one file to a digest check on the
 * work pool, and softwareUpdateReadyCallbacks hears only of a file that passed. The update members
 * describe a single download, so another is turned away while one runs.
 */
#include "shipworks_impl.h"

#include "BuildInfo.h"
#include "Networking/MTServices/AuthSourcesListRequest.h"
#include "Networking/MTServices/CheckUpdateRequest.h"
#include "Networking/MTServices/CreateHeadlessUpdateSubscription.h"
#include "Networking/MTServices/FetchEnvironmentRequest.h"
#include "Networking/MTServices/VersionNumber.h"
#include "shipworks_env.h"
#include "shipworks_session_impl.h"
#include "utils/ContentRange.h"
#include "utils/LogRedaction.h"
#include "utils/PathUtils.h"
#include "utils/WorkPool.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureInterface>
#include <QFutureWatcher>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

#include <atomic>

namespace {
// Points to the engine made last, without owning it.
std::atomic<shipworks_impl*> s_engine{nullptr};

// A missing or non-numeric "totalBytes" reads as 0, so this limit refuses it as well.
const qint64 smallestUpdatePackage = 100;

} // namespace

// The pointer is published only once the engine is fully built. A second call makes instance()
// return the newer engine, and the older one keeps running.
shipworks* shipworks::create(const QString& envName, const QString& dataLocation)
{
    auto* engine = new shipworks_impl(envName, dataLocation);
    s_engine = engine;
    return engine;
}

shipworks* shipworks::instance()
{
    return s_engine;
}

shipworks_impl::shipworks_impl(const QString& envName, const QString& dataLocation)
    : m_manager(new QNetworkAccessManager())
    , m_dataLocation(dataLocation)
    , m_env(new shipworks_env(envName, dataLocation))
{
}

shipworks_impl::~shipworks_impl()
{
    // Disconnecting comes before the abort, because an abort can report the end of a request at
    // once and would call back into an engine that is being destroyed. The QPointer is null for
    // requests that are already deleted.
    for (const QPointer<MTServiceRequestBase>& request : qAsConst(m_environmentRequests)) {
        if (request) {
            request->disconnect(this);
            request->abort();
        }
    }
    if (m_updateReply) {
        m_updateReply->disconnect(this);
        m_updateReply->abort();
        m_updateReply->deleteLater();
        m_updateReply = nullptr;
    }
    // Closes the file but leaves its bytes on disk, so a later download can continue from them.
    m_updateFile.reset();
    // The check's task outlives the engine; at exit the program's pool waits for it.
    if (m_updateCheck)
        m_updateCheck->cancel();

    // Clears the pointer only if it still names this engine; a newer engine from create() stays
    // reachable.
    shipworks_impl* self = this;
    s_engine.compare_exchange_strong(self, nullptr);
}

// Can be called again to refresh the environment; isEnvironmentLoaded() is false until the new
// round has ended well.
void shipworks_impl::fetchEnvironment()
{
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    if (m_manager->networkAccessible() != QNetworkAccessManager::Accessible)
        m_manager->setNetworkAccessible(QNetworkAccessManager::Accessible);
    QT_WARNING_POP

    m_loaded = false;
    forgetFinishedRequests();
    auto* request = new FetchEnvironmentRequest(m_manager.get());
    m_environmentRequests.append(request);
    connect(request, &FetchEnvironmentRequest::finished, this, &shipworks_impl::handleEnvironment);
    request->start();
}

// An empty object is how a failed fetch shows up here. In that case the auth sources are not
// requested and the settings stay as they were, but the handlers still run, so they must ask
// isEnvironmentFailed().
void shipworks_impl::handleEnvironment(const QJsonObject& config)
{
    if (config.isEmpty()) {
        qDebug() << "shipworks_impl::handleEnvironment got no environment from the middle tier";
        m_failed = true;
        fireEnvironmentLoaded();
        return;
    }
    m_env->loadEnvironment(config);

    forgetFinishedRequests();
    auto* sources = new AuthSourcesListRequest(m_manager.get());
    m_environmentRequests.append(sources);
    // Whatever its outcome: the environment counts as loaded once it has ended.
    connect(sources, &AuthSourcesListRequest::finished, this, [this] {
        m_loaded = true;
        m_failed = false;
        fireEnvironmentLoaded();
    });
    sources->start();
}

// The count is taken before firing. With two handlers registered and a third added by one of them,
// clearFirst(2) removes the two and leaves the third in the list.
void shipworks_impl::fireEnvironmentLoaded()
{
    // Handlers registered while the list fires wait for the next fetch.
    const size_t fired = environmentLoadedCallbacks.size();
    environmentLoadedCallbacks.fire();
    environmentLoadedCallbacks.clearFirst(fired);
}

// A QPointer turns null when its request is deleted, so removing the null ones keeps the list from
// growing with each fetch. Running requests stay, as the destructor has to abort them.
void shipworks_impl::forgetFinishedRequests()
{
    m_environmentRequests.removeAll(QPointer<MTServiceRequestBase>());
}

shipworks_env* shipworks_impl::env()
{
    return m_env.get();
}

bool shipworks_impl::isEnvironmentLoaded()
{
    return m_loaded;
}

// Changes only when a round ends: after a failure it stays true during the next fetch, until that
// one succeeds.
bool shipworks_impl::isEnvironmentFailed()
{
    return m_failed;
}

shipworks_session* shipworks_impl::createSession(shipworks_session_config* config)
{
    return createSession(config, SessionParts::standard());
}

// Returns null when the parts cannot make a user, so callers must check the result. The session
// gets a plain pointer to the engine's network manager, which goes away with the engine.
shipworks_session* shipworks_impl::createSession(shipworks_session_config* config, SessionParts parts)
{
    if (!parts.makeUser) {
        qWarning() << "shipworks_impl::createSession: no signed-in user to make a session for";
        return nullptr;
    }
    return new shipworks_session_impl(config, m_manager.get(), std::move(parts));
}

CheckUpdateRequest* shipworks_impl::createCheckUpdateRequest()
{
    return new CheckUpdateRequest(m_manager.get(), false);
}

CheckUpdateRequest* shipworks_impl::createHeadlessCheckUpdateRequest()
{
    return new CheckUpdateRequest(m_manager.get(), true);
}

CreateHeadlessUpdateSubscription* shipworks_impl::createHeadlessUpdateSubscription(const QString& email)
{
    return new CreateHeadlessUpdateSubscription(m_manager.get(), email);
}

// The open file stands for the transfer and the watcher for the digest check. handleUpdateFinished
// moves from one to the other within a single call, so events handled later see no gap between
// them.
bool shipworks_impl::isSoftwareUpdateDownloadRunning()
{
    return m_updateFile != nullptr || m_updateCheck != nullptr;
}

// Returns without any callback when the description is refused or a download is running. That
// early return also protects the size and digest that the running download is compared with.
void shipworks_impl::downloadSoftwareUpdate(const QVariantMap& info)
{
    if (isSoftwareUpdateDownloadRunning())
        return;

    const QString url = info.value(QStringLiteral("url")).toString();
    // The name comes from the answer: it must stay one file inside the updates folder.
    const QString fileName = sanitizeFileName(QUrl(url, QUrl::TolerantMode).fileName(QUrl::FullyDecoded));
    const QString version = info.value(QStringLiteral("version")).toString();
    const QString branch = info.value(QStringLiteral("branch")).toString();
    const QString checksum = info.value(QStringLiteral("checksum")).toString().toLower();
    m_updateTotalBytes = info.value(QStringLiteral("totalBytes")).toInt();

    // No package is offered that cannot be checked against its digest.
    if (fileName.isEmpty() || version.isEmpty() || m_updateTotalBytes < smallestUpdatePackage
        || !CheckUpdateRequest::isPackageChecksum(checksum)) {
        qDebug() << "software update: invalid reply";
        return;
    }
    if (branch.compare(QString::fromUtf8(BuildInfo::ReleaseBranch), Qt::CaseInsensitive) != 0) {
        qDebug() << "software update: wrong branch" << branch.toLower();
        return;
    }
    // The offered version must be strictly newer, so the running version itself is refused.
    if (!(VersionNumber(QString::fromUtf8(BuildInfo::Version)) < VersionNumber(version))) {
        qDebug() << "software update: version" << version << "too old";
        return;
    }

    const QString folder = m_dataLocation + QStringLiteral("/Updates");
    QDir().mkpath(folder);
    const QString target = folder + QLatin1Char('/') + fileName;
    m_updateChecksum = checksum;

    // What is on disk decides the next step. With 1000 bytes announced, a file of 1000 only needs
    // its digest checked, one of 1200 is removed and fetched from the start, and one of 400 is
    // continued from byte 400.
    const QFileInfo existing(target);
    if (existing.exists() && existing.size() == m_updateTotalBytes) {
        // The lambda copies url and target because it runs after this method has returned. By then
        // the check no longer counts as running, so openUpdateFile can start the transfer.
        checkUpdatePackage(target, [this, url, target](bool intact) {
            if (intact) {
                softwareUpdateReadyCallbacks.fire(target);
                return;
            }
            qDebug() << "software update: checksum mismatch, fetching again" << target;
            QFile::remove(target);
            openUpdateFile(url, target);
        });
        return;
    }
    if (existing.exists() && existing.size() > m_updateTotalBytes) {
        qDebug() << "software update: file larger than announced, fetching again" << target;
        QFile::remove(target);
    }
    openUpdateFile(url, target);
}

// Append mode creates a missing file and keeps the bytes of an existing one, so the size after
// opening is the offset to resume from. If opening fails, m_updateFile stays null and a later call
// can try again.
void shipworks_impl::openUpdateFile(const QString& url, const QString& target)
{
    auto file = std::make_unique<QFile>(target);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
        qWarning() << "software update: cannot write" << target << file->errorString();
        return;
    }
    const qint64 existingBytes = file->size();
    m_updateFile = std::move(file);
    startUpdateRequest(url, existingBytes);
}

void shipworks_impl::startUpdateRequest(const QString& url, qint64 existingBytes)
{
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    // Offsets count from 0, so a file of 400 bytes asks for "bytes=400-", which is everything it
    // still lacks.
    if (existingBytes > 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(existingBytes) + '-');
    m_updateAnswer = UpdateAnswer::Undecided;
    m_updateOverflow = false;
    qDebug().noquote() << "shipworks_impl::startUpdateRequest" << LogRedaction::url(url) << "from byte" << existingBytes;
    m_updateReply = m_manager->get(request);
    connect(m_updateReply, &QNetworkReply::readyRead, this, &shipworks_impl::handleUpdateData);
    connect(m_updateReply, &QNetworkReply::finished, this, &shipworks_impl::handleUpdateFinished);
}

void shipworks_impl::handleUpdateData()
{
    if (!m_updateReply || !m_updateFile)
        return;
    QNetworkReply* reply = m_updateReply;

    // The status is judged once per reply, at its first data; later blocks follow the same
    // decision.
    if (m_updateAnswer == UpdateAnswer::Undecided) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status == 206) {
            // Only a part that starts where the file ends continues it.
            const qint64 first = ContentRange::parse(reply->rawHeader("Content-Range")).first;
            // With 400 bytes on disk, a part that starts at 400 is appended, while one that starts
            // at 0 or 500 would leave repeated or missing bytes.
            if (first == m_updateFile->size()) {
                m_updateAnswer = UpdateAnswer::Append;
            } else {
                qDebug() << "software update: partial answer from byte" << first << "does not continue"
                         << m_updateFile->size();
                m_updateAnswer = UpdateAnswer::Discard;
            }
        } else if (status == 200) {
            // The whole package: what the file held before is replaced.
            m_updateFile->resize(0);
            m_updateAnswer = UpdateAnswer::Append;
        } else {
            qDebug() << "software update: answer with status" << status << "adds nothing";
            m_updateAnswer = UpdateAnswer::Discard;
        }
    }

    // Data is read even when it is to be discarded, which empties the reply's buffer.
    const QByteArray data = reply->readAll();
    if (m_updateAnswer != UpdateAnswer::Append)
        return;
    // Checked before writing: 900 bytes on disk plus a block of 200 passes an announced 1000, and
    // nothing of that block is stored. The flag must be set before the abort, because
    // handleUpdateFinished runs inside it and reads the flag.
    if (m_updateFile->size() + data.size() > m_updateTotalBytes) {
        m_updateOverflow = true;
        m_updateAnswer = UpdateAnswer::Discard;
        reply->abort(); // completes at once: nothing may follow
        return;
    }
    if (m_updateFile->write(data) != data.size())
        qWarning() << "software update: write failed" << m_updateFile->errorString();
}

void shipworks_impl::handleUpdateFinished()
{
    QNetworkReply* reply = m_updateReply;
    if (!reply || !m_updateFile)
        return;
    // Picks up bytes that are still unread when the reply ends. An aborted reply is closed, hence
    // the isOpen() test.
    if (!m_updateOverflow && reply->isOpen() && reply->bytesAvailable() > 0)
        handleUpdateData();
    if (m_updateReply != reply)
        return; // handled within the data step's abort

    // Size and name are taken before the file object goes. The members are cleared before the
    // digest check, so the file is closed when it is read and its handlers find no transfer
    // running. The reply is deleted later because this runs inside its own signal.
    m_updateFile->flush();
    const qint64 size = m_updateFile->size();
    const QString path = m_updateFile->fileName();
    m_updateFile->close();
    m_updateFile.reset();
    m_updateReply = nullptr;
    reply->deleteLater();

    if (m_updateOverflow || size > m_updateTotalBytes) {
        qDebug() << "software update: more bytes than announced, removed" << path;
        QFile::remove(path);
        return;
    }
    // The short file stays on disk: with 400 of 1000 bytes stored, the next downloadSoftwareUpdate
    // call resumes at 400. Nothing here retries by itself.
    if (size != m_updateTotalBytes) {
        qDebug() << "software update: incomplete," << size << "of" << m_updateTotalBytes << "bytes";
        return;
    }
    // A wrong digest removes the file, so the next call starts from nothing instead of checking
    // the same bytes again.
    checkUpdatePackage(path, [this, path](bool intact) {
        if (!intact) {
            qDebug() << "software update: checksum mismatch, removed" << path;
            QFile::remove(path);
            return;
        }
        softwareUpdateReadyCallbacks.fire(path);
    });
}

// Hashes on the work pool and calls then on the engine's thread, because the watcher lives there
// and delivers the result through its event loop. If the engine is destroyed first, then is not
// called.
void shipworks_impl::checkUpdatePackage(const QString& path, std::function<void(bool)> then)
{
    QFutureInterface<bool> verdict;
    verdict.reportStarted();
    auto watcher = std::make_unique<QFutureWatcher<bool>>();
    QFutureWatcher<bool>* check = watcher.get();
    connect(check, &QFutureWatcherBase::finished, this, [this, check, then = std::move(then)]() {
        const bool intact = check->result();
        // Done before the verdict is handed on: its handlers may start the next download.
        m_updateCheck.release()->deleteLater();
        then(intact);
    });
    // The signal is connected before the future is set, so even a check that ends at once is
    // noticed.
    check->setFuture(verdict.future());
    m_updateCheck = std::move(watcher);
    // The task holds copies only: the engine may be gone before it ends.
    WorkPool::start([verdict, path, checksum = m_updateChecksum]() mutable {
        // The stop function lets the cancel in the engine's destructor end the hashing between two
        // blocks.
        verdict.reportResult(fileMatchesChecksum(path, checksum, [&verdict] { return verdict.isCanceled(); }));
        verdict.reportFinished();
    });
}

// The result is false for a malformed digest, a file that cannot be read, a stop and a real
// mismatch alike, so the caller cannot tell them apart.
bool shipworks_impl::fileMatchesChecksum(const QString& path, const QString& checksum,
                                         const std::function<bool()>& stop)
{
    if (!CheckUpdateRequest::isPackageChecksum(checksum))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // A SHA-256 digest is 32 bytes, or 64 hex digits; a digest of another accepted length is taken
    // as MD5.
    QCryptographicHash hash(checksum.size() == 64 ? QCryptographicHash::Sha256 : QCryptographicHash::Md5);
    // Blocks of 65536 bytes keep memory use level for large packages. A file of 150000 bytes is
    // read as 65536, 65536 and 18928, and the next read gives 0 and ends the loop.
    QByteArray block(1 << 16, Qt::Uninitialized);
    for (;;) {
        if (stop && stop())
            return false;
        const qint64 read = file.read(block.data(), block.size());
        if (read < 0)
            return false;
        if (read == 0)
            break;
        hash.addData(block.constData(), int(read));
    }
    // toHex() writes lower-case digits, so the expected digest is lowered as well.
    return hash.result().toHex() == checksum.toLower().toLatin1();
}

// Changes the default TLS configuration of the whole process. Calls add up, since a second one
// starts from the list that the first has set.
void shipworks_impl::addTestCaCertificates(const QList<QSslCertificate>& certificates)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Naming CA certificates ends the on-demand loading of the system's: keep them.
    QList<QSslCertificate> trusted = configuration.caCertificates();
    if (trusted.isEmpty())
        trusted = QSslConfiguration::systemCaCertificates();
    trusted += certificates;
    configuration.setCaCertificates(trusted);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

// The engine keeps ownership, so callers must not delete the manager.
QNetworkAccessManager* shipworks_impl::networkManager() const
{
    return m_manager.get();
}

QString shipworks_impl::dataLocation() const
{
    return m_dataLocation;
}
