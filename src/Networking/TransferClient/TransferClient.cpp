/*
 * Carries uploads and downloads from the first request to the middle tier to their verdict. An
 * upload is registered, its waiting actions start on the addresses in the answer, and its last
 * action's end completes or cancels the registration; a download asks for a signed address and
 * starts on it. m_states keeps a file's actions and byte counts under m_lock, because progress
 * arrives in the thread that emits it, while errors, ends and upgrade offers are queued. An HTTP
 * action can be swapped for a UDT one, and a UDT one that moved nothing for HTTP. Outcomes leave
 * through finished() as a Result.
 */
#include "Networking/TransferClient/TransferClient.h"

#include "Networking/DataPath/HTTPDownload.h"
#include "Networking/DataPath/HTTPS3Upload.h"
#include "Networking/DataPath/HTTPUpload.h"
#include "Networking/DataPath/UDTDownload.h"
#include "Networking/DataPath/UDTUpload.h"
#include "Networking/MTServices/CancelRegisteredFileUpload.h"
#include "Networking/MTServices/CompleteUploadRequest.h"
#include "Networking/MTServices/GetSignedDownloadUrl.h"
#include "Networking/MTServices/MTServices.h"
#include "Networking/MTServices/RegisterNewUpload.h"
#include "Networking/TransferClient/NetworkTestTransfers.h"
#include "Networking/TransferClient/RegistrationAnswer.h"
#include "Networking/TransferClient/TransferFoldersManager.h"
#include "Networking/TransferClient/TransferProgress.h"
#include "shipworks_env.h"
#include "utils/FileStepsLog.h"

#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkReply>
#include <QRegularExpression>

#include <mutex>
#include <vector>

namespace {
using ActionList = std::vector<std::shared_ptr<TransferAction>>;

// Abort may wait for a worker that itself waits for the client's lock: never call it locked.
void abortAll(const ActionList& actions, const QString& reason)
{
    for (const auto& action : actions) {
        // The reason is in place before abort() runs, so whatever the abort sets off can already
        // read it.
        action->setAbortReason(reason);
        action->abort();
    }
}

// Removes the file's state and hands back its actions, to be let go outside the lock.
ActionList takeActions(std::recursive_mutex& lock, std::map<TransferFileDataPtr, TransferClient::FileState>& states,
                       const TransferFileDataPtr& file)
{
    ActionList taken;
    std::lock_guard<std::recursive_mutex> locker(lock);
    const auto it = states.find(file);
    if (it != states.end()) {
        // The shared pointers are copied before the state is erased. Without the copies the last
        // references would go here, under the lock. A file without a state gives an empty list.
        for (auto& action : it->second.actions)
            taken.push_back(action.second);
        states.erase(it);
    }
    return taken;
}

// Null for a null pointer and for a file that is not a ClientFile, so the slots that serve both
// kinds can tell them apart.
ClientFilePtr storedFile(const TransferFileDataPtr& file)
{
    return std::dynamic_pointer_cast<ClientFile>(file);
}

bool isHttpAddress(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}
} // namespace

TransferClient::TransferClient(MTServices* services, QNetworkAccessManager* manager, QObject* parent)
    : QObject(parent), m_manager(manager), m_services(services),
      m_tests(new NetworkTestTransfers(services, manager, this))
{
    // Queued connections copy their arguments into an event, which needs the types registered
    // under the names the signal signatures use. Without this Qt drops the queued call with a
    // warning.
    qRegisterMetaType<TransferFileDataPtr>("TransferFileDataPtr");
    qRegisterMetaType<ClientFilePtr>("ClientFilePtr");
    qRegisterMetaType<TransferFileData::PerformanceData>("TransferFileData::PerformanceData");
    qRegisterMetaType<TransferClient::Result>("TransferClient::Result");
    // Relayed in the thread that emits: test progress comes from the action's own thread.
    connect(m_tests, &NetworkTestTransfers::testActionError, this, &TransferClient::testActionError,
            Qt::DirectConnection);
    connect(m_tests, &NetworkTestTransfers::testActionProgress, this, &TransferClient::testActionProgress,
            Qt::DirectConnection);
    connect(m_tests, &NetworkTestTransfers::testActionFinished, this, &TransferClient::testActionFinished,
            Qt::DirectConnection);
}

TransferClient::~TransferClient()
{
    // The batchers read the client's lock and maps: they go first.
    const std::set<TransferProgress*> listeners = m_listeners;
    // The loop runs over a copy, so a listener that takes itself out of m_listeners while it is
    // deleted does not upset the iteration.
    for (TransferProgress* listener : listeners)
        delete listener;
    // registerUpload creates the managers without a parent, so nothing else in the object tree
    // deletes them.
    for (auto& entry : m_folderManagers)
        delete entry.second;
    m_folderManagers.clear();
    // A running action is stopped before its last reference goes; a UDT worker must not outlive it.
    ActionList running;
    {
        // The actions are only collected under the lock and are aborted after it is released, for
        // the reason given at abortAll: a worker may be waiting for this same lock.
        std::lock_guard<std::recursive_mutex> locker(m_lock);
        for (auto& entry : m_states)
            for (auto& action : entry.second.actions)
                running.push_back(action.second);
        m_states.clear();
    }
    for (const auto& action : running) {
        // Disconnected before the abort: progress is connected directly and would otherwise still
        // call into a client that is being destroyed.
        action->disconnect(this);
        if (action->isRunning())
            action->abort();
    }
}

// Wrap a raw action once and share the result. A second wrap would count its references separately
// and could schedule the deletion while the first still holds the action.
TransferClient::ActionPtr TransferClient::wrap(TransferAction* action)
{
    // Released from the event loop: the last reference may go while a slot of the action runs.
    return ActionPtr(action, [](TransferAction* a) { a->deleteLater(); });
}

// Finds the file's state or creates it from the file's own counts. The callers hold m_lock, and
// the reference holds until the entry is erased. A download resumed at 5000 bytes gets startBytes
// and doneBytes of 5000, so actionFinished can later tell whether anything was moved since. The
// speed continues from the sample that actionFinished left on the file.
TransferClient::FileState& TransferClient::stateOf(const TransferFileDataPtr& file)
{
    auto it = m_states.find(file);
    if (it != m_states.end())
        return it->second;
    FileState& state = m_states[file];
    state.startBytes = file->transferredBytes;
    state.sampleBytes = file->transferredBytes;
    state.doneBytes = file->transferredBytes;
    state.totalBytes = file->totalBytes;
    state.speed = file->lastSpeedSample;
    return state;
}

qint64 TransferClient::currentSpeed(const TransferFileDataPtr& file) const
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    const auto it = m_states.find(file);
    // -1 means the file has no state; 0 is a speed that a file with a state can have, such as
    // before its first sample.
    return it == m_states.end() ? -1 : it->second.speed;
}

// Counts the parts that are neither stored nor being sent. Parts are numbered from 1, and the
// stored ones are keyed by their number as text. With 5 parts, "1" and "2" stored and 3 in flight,
// the result is 2; a file without a layout (partsCount 0) gives 0.
int TransferClient::freeParts(const TransferFileData& file)
{
    int free = 0;
    for (int part = 1; part <= file.partsCount; ++part) {
        if (!file.uploadedParts.contains(QString::number(part)) && file.partsInFlight.count(part) == 0)
            ++free;
    }
    return free;
}

QString TransferClient::s3FileUrl(const TransferFileData& file, const QString& relativePath)
{
    const QString name = QFileInfo(file.filePath()).fileName();
    // Path and name are encoded together, so the slashes become %2F and the key stays one segment:
    // "a b" and "c.txt" give "a%20b%2Fc.txt". A name without a relative path is used unencoded.
    const QString key = relativePath.isEmpty()
                            ? name
                            : QString::fromLatin1(QUrl::toPercentEncoding(relativePath + QLatin1Char('/') + name));
    // All four values go into one arg() call, which fills the places in a single pass. With
    // chained calls a "%20" inside a value already inserted could be taken for another place
    // marker.
    return QStringLiteral("s3://%1/%2/p2p-upload/%3/%4")
        .arg(file.bucketId, file.fileId, QString::number(file.totalBytes), key);
}

// ---- starting files ----

void TransferClient::startUpload(ClientFilePtr file, TransferProtocol protocolWanted)
{
    qCDebug(lcFileSteps) << "TransferClient::startUpload" << file->url << "try UDT =>" << (protocolWanted == TransferProtocolUDT);
    const bool s3 = file->transferFacts().s3;
    // An id means that an earlier registration exists. Such a file is completed, continued or
    // registered again; one without an id goes straight to registerUpload.
    if (!file->fileId.isEmpty()) {
        if (file->isComplete()) {
            completeUpload(file);
            return;
        }
        // Continuing needs something to send to. A multi-part S3 file can go on with its remaining
        // parts, a single-part one needs a new address from a registration, and a plain upload
        // goes on only if its address is still known.
        const bool reRegister = s3 ? !file->isMultiPart : file->effectiveUrl.isEmpty();
        if (!reRegister) {
            // For an S3 file the wanted protocol is ignored; it matters to plain uploads alone.
            const TransferProtocol protocol = s3 ? TransferProtocolHTTPS3 : protocolWanted;
            file->setTransferProtocol(protocol);
            if (s3) {
                // Never more part actions than parts left to send: the spare one ends at once,
                // and running out of parts is no failure.
                const auto it = m_states.find(file);
                const bool running = it != m_states.end() && !it->second.actions.empty();
                if (running && freeParts(*file) == 0) {
                    // Reported from the event loop, so the caller has returned from startUpload
                    // before it hears of the end. With 3 parts, 2 stored and 1 in flight, an extra
                    // call ends here.
                    QMetaObject::invokeMethod(
                        this, [this, file]() { emit finished(file, Result()); }, Qt::QueuedConnection);
                    return;
                }
            }
            // The file is registered and has its address or its parts, so the action starts at
            // once instead of waiting for an answer.
            upload(false, file, protocol);
            return;
        }
    }
    registerUpload(file, protocolWanted);
}

void TransferClient::registerUpload(const ClientFilePtr& file, TransferProtocol protocol)
{
    qCDebug(lcFileSteps) << "TransferClient::registerUpload" << file->filePath();
    const ClientFile::TransferFacts transfer = file->transferFacts();
    // Only a K7 file inside a project folder takes the way through the folder manager. The others,
    // and a file whose transfer is gone, go directly to registerFile, which reports the missing
    // transfer.
    if (!transfer.exists() || !transfer.k7 || !file->isInK7ProjectFolder()) {
        registerFile(file, protocol);
        return;
    }
    // A reference into the map: assigning to manager below also fills the entry, so later files
    // with the same key find the same manager and its connections are made once.
    TransferFoldersManager*& manager = m_folderManagers[transfer.key];
    if (!manager) {
        manager = new TransferFoldersManager(m_services);
        connect(
            manager, &TransferFoldersManager::createFolderError, this,
            [this](ClientFilePtr i_tf, int i_error, QString i_text) { reportMTerror(i_tf, uint(i_error), i_text); },
            Qt::QueuedConnection);
        connect(manager, &TransferFoldersManager::registerFile, this,
                [this](ClientFilePtr i_tf, TransferProtocol i_protocol) { registerFile(i_tf, i_protocol); });
    }
    // The file comes back through the manager's registerFile signal, or through createFolderError
    // as a failed request of this file.
    manager->createFolder(file, protocol, QString());
}

void TransferClient::registerFile(const ClientFilePtr& file, TransferProtocol protocol)
{
    qCDebug(lcFileSteps) << "TransferClient::registerFile" << file->filePath();
    // The action is added before the request is made and waits in m_states, unstarted, for the
    // answer. Three calls for one file thus leave three waiting actions but one request, as the
    // second and third call return at the check below; startWaitingActions then shares the
    // answer's addresses among the three.
    upload(true, file, protocol);
    if (m_requests.contains(file))
        return;

    const ClientFile::TransferFacts transfer = file->transferFacts();
    if (!transfer.exists()) {
        reportMTerror(file, QNetworkReply::OperationCanceledError, QStringLiteral("transfer removed"));
        return;
    }
    // The values are gathered from one snapshot of the transfer's facts, so the request does not
    // mix two states of the transfer.
    const QString name = file->filePath();
    const quint64 size = static_cast<quint64>(file->totalBytes);
    const QString path = file->relativePath();
    const QString transferId = transfer.id;
    RegisterNewUpload* request = nullptr;
    if (transfer.k7) {
        const QString type = transfer.k7Type;
        const QString agency = transfer.k7UploadAgencyId;
        // The kind of K7 file decides which id the registration hangs on: the asset's for a
        // library attachment, the file's for a project attachment or a new revision. Any other
        // type is a plain upload and carries the folder id instead.
        if (type == QLatin1String("libraryAttachments"))
            request = m_services->createK7RegisterNewAttachmentRequest(transfer.k7UploadAssetId, name, size, path,
                                                                       transferId, type, agency);
        else if (type == QLatin1String("projectAttachments") || type == QLatin1String("projectFileRevision"))
            request = m_services->createK7RegisterNewAttachmentRequest(transfer.k7UploadFileId, name, size, path,
                                                                       transferId, type, agency);
        else
            request = m_services->createK7RegisterNewUploadRequest(name, size, path, transferId, type,
                                                                   file->k7FolderId(), agency);
    } else {
        request = m_services->createP2PRegisterNewUploadRequest(name, size, path, transferId, file->bucketId, false);
    }
    // A request per file: its failure is the file's, logged with it (reportMTerror).
    request->noLog(true);
    // Tracked before start(), so abort() and a second registerFile can find the request as soon as
    // it runs.
    m_requests.track(file, request);
    // The handlers hold the file weakly. A strong reference would keep a removed file alive for as
    // long as the request is out.
    const std::weak_ptr<ClientFile> weak = file;
    // Whether one went out before this one, here or before a restart: this one going out does
    // not make its own refusal a repeat's.
    const bool sentBefore = file->registrationSent;
    connect(request, &MTServiceRequestBase::bodySent, this, [weak]() {
        const ClientFilePtr sent = weak.lock();
        if (!sent || sent->registrationSent)
            return;
        sent->registrationSent = true;
        // Now: the program may be ended before any deferred save.
        sent->saveNow();
    });
    connect(
        request, &RegisterNewUpload::finished, this,
        [this, weak, request, protocol, sentBefore](QVariant result, int i_error, QString i_errorString,
                                                    bool sentUnanswered) {
            // The request deletes itself once it has answered, so by the time this queued handler
            // runs the pointer may dangle. It is passed on for m_requests to match and must not be
            // dereferenced here or further down.
            registrationAnswered(weak, request, protocol, result, i_error, i_errorString, sentBefore || sentUnanswered);
        },
        Qt::QueuedConnection);
    request->start();
}

void TransferClient::registrationAnswered(const std::weak_ptr<ClientFile>& weak, QObject* request,
                                          TransferProtocol protocol, const QVariant& result, int error,
                                          const QString& errorString, bool sentUnanswered)
{
    const ClientFilePtr file = weak.lock();
    // Done before the check for the file: even when the file is gone, the entry of this request
    // has to leave m_requests.
    m_requests.forget(file, request);
    if (!file)
        return;
    // Once set, the flag stays until a registration has been stored. A later attempt that gets a
    // proper error must not erase the knowledge that an earlier one may have reached the service.
    file->registrationUnanswered = file->registrationUnanswered || sentUnanswered;
    // Asked again after an answer that never came, or for the registration the file has (a
    // single part's address is asked anew): the service refuses as it holds the file's
    // registration already, and hands it over. The file goes on with that one. A refusal of a
    // first registration is one, whatever it carries.
    const bool askedAgain = file->registrationUnanswered || !file->fileId.isEmpty();
    // The id is read through a variant, so an id sent as a number counts as well as one sent as
    // text. Example: a first request went out and its answer was lost; the second gets a conflict
    // carrying fileId 17 and goes on as if it had succeeded. A conflict without an id stays an
    // error, which verdictOfMTerror turns into failed.
    if (error == QNetworkReply::ContentConflictError && askedAgain
        && !registrationAnswer(result).value(QStringLiteral("fileId")).toVariant().toString().isEmpty()) {
        qCDebug(lcFileSteps) << "TransferClient::registrationAnswered the file is registered already" << file->filePath();
        error = 0;
    }

    // The waiting actions were never started: each one gets its outcome.
    const auto reportWaitingActions = [this](const ClientFilePtr& waitingFile, uint code, const QString& text) {
        // The state goes before the first report, so a receiver of finished() that starts the file
        // again at once gets a fresh state and not the dropped actions. The list keeps the actions
        // until the reports are out, then releases them outside the lock.
        const ActionList dropped = takeActions(m_lock, m_states, waitingFile);
        // Three waiting actions give three reports. With none the file still gets one, or its end
        // would go unnoticed.
        for (std::size_t i = 0; i < std::max<std::size_t>(dropped.size(), 1); ++i)
            reportMTerror(waitingFile, code, text);
    };
    // The mark is taken before the error is looked at. It is given out once, so this order uses it
    // up even when the answer is an error; left behind, it would wrongly cancel a later answer. An
    // error then goes to the next branch and is reported as itself.
    if (m_requests.takeAbortedAnswer(file) && error == 0) {
        // The service holds the registration whose answer is dropped here.
        file->registrationUnanswered = true;
        reportWaitingActions(file, QNetworkReply::OperationCanceledError,
                             QStringLiteral("registration answered after the file was aborted"));
        return;
    }
    if (error != 0) {
        reportWaitingActions(file, static_cast<uint>(error), errorString);
        return;
    }

    const QJsonObject answer = registrationAnswer(result);
    // Writes the id and the layout into the file first; the checks below look at what was stored.
    const QJsonArray urlList = storeRegistration(*file, answer);
    if (file->fileId.isEmpty() || urlList.isEmpty()) {
        const QString text = QStringLiteral("registerUpload empty fileId(%1) or urlList(%2) for file: %3")
                                 .arg(file->fileId, QString::number(urlList.size()), file->filePath());
        // 299 matches no case in verdictOfMTerror, so an incomplete answer ends as a retry and not
        // as a failure.
        reportWaitingActions(file, 299, text);
        return;
    }
    file->registrationUnanswered = false;
    // Counts and stored parts belong to the earlier registration. They have to go before
    // startWaitingActions, because freeParts would leave out parts that the new registration does
    // not have.
    file->transferredBytes = 0;
    file->uploadedParts.clear();

    const ClientFile::TransferFacts transfer = file->transferFacts();
    const QUrl firstUrl(urlList.first().toObject().value(QStringLiteral("url")).toString());
    bool s3 = transfer.s3;
    if (transfer.k7) {
        // For K7 the answer itself says whether the file goes to S3 and overrides what the
        // transfer's facts said; the value is written back to the file.
        s3 = answer.value(QStringLiteral("isS3")).toBool(false);
        file->setS3Transfer(s3);
        if (!s3)
            file->effectiveUrl = firstUrl;
    } else {
        // The key contains the fileId, so it can be built only after storeRegistration has run.
        file->url = QUrl(s3FileUrl(*file, file->relativePath()));
        // The s3:// URL is the object's key; a plain upload PUTs to the signed address that the
        // registration handed out.
        if (!s3)
            file->effectiveUrl = firstUrl;
    }
    if (!s3 && !isHttpAddress(file->effectiveUrl)) {
        reportWaitingActions(file, 299, QStringLiteral("registerUpload no address to upload to for file: %1")
                                            .arg(file->filePath()));
        return;
    }
    // The protocol must be set before the actions start. The wanted one applies to plain uploads
    // only.
    file->setTransferProtocol(s3 ? TransferProtocolHTTPS3 : protocol);
    startWaitingActions(file, urlList);
}

void TransferClient::startWaitingActions(const ClientFilePtr& file, const QJsonArray& urlList)
{
    const auto stateIt = m_states.find(file);
    if (stateIt == m_states.end())
        return;
    const bool s3 = file->transferFacts().s3;
    ActionList waiting;
    for (auto& action : stateIt->second.actions)
        waiting.push_back(action.second);

    // Fewer parts than actions (a short layout): the spare actions end at once, successfully, and
    // leave the registered upload alone.
    std::size_t usable = waiting.size();
    // Four waiting actions and a layout of 2 parts give 2 usable and 2 spare ones. At least one is
    // kept, so the file has an action whose end leads on to completeUpload.
    if (s3)
        usable = std::min<std::size_t>(usable, static_cast<std::size_t>(std::max(1, freeParts(*file))));
    ActionList spare(waiting.begin() + static_cast<std::ptrdiff_t>(usable), waiting.end());
    if (!spare.empty()) {
        // The spare actions leave the state before the others start. If one stayed, actions would
        // not become empty in actionFinished, the last real action would not count as the last,
        // and the upload would not be completed. The spare list keeps them alive until this method
        // returns.
        std::lock_guard<std::recursive_mutex> locker(m_lock);
        for (const auto& action : spare)
            stateIt->second.actions.erase(action.get());
    }
    for (std::size_t i = 0; i < usable; ++i) {
        const auto& action = waiting[i];
        if (!s3) {
            // A plain upload has its one address in effectiveUrl, so the URL list is not used.
            action->start(file);
            continue;
        }
        startOnUrlEntry(*action, file, urlList, static_cast<int>(i));
    }
    // One report for each spare action, to match the startUpload call that created it.
    for (std::size_t i = 0; i < spare.size(); ++i)
        emit finished(file, Result());
}

void TransferClient::upload(bool waitForRegistration, const ClientFilePtr& file, TransferProtocol protocol)
{
    qCDebug(lcFileSteps) << "TransferClient::upload " << file->filePath();
    const ClientFile::TransferFacts transfer = file->transferFacts();
    TransferAction* action = nullptr;
    if (transfer.s3) {
        auto* s3 = new HTTPS3Upload(m_manager, m_services, transfer.k7);
        // Connected directly, so the counts are back at zero before the action goes on and reports
        // new progress. A queued reset could arrive after that progress and wipe it out.
        connect(s3, &HTTPS3Upload::multipartReset, this, &TransferClient::multipartReset, Qt::DirectConnection);
        action = s3;
    } else {
        action = new HTTPUpload(m_manager, protocol);
    }
    // With waitForRegistration the action is stored and connected but not started;
    // startWaitingActions does that once the answer is in.
    addAction(waitForRegistration, file, action);
}

void TransferClient::startDownload(ClientFilePtr file, TransferProtocol protocolWanted, QUrl url)
{
    // A download passes here twice. Without an address it goes to the user's choice or to
    // registerDownload; when the signed address has come, registerDownload calls again with it and
    // the action starts.
    if (!url.isEmpty()) {
        qDebug() << "TransferClient::startDownload invoked for" << url << "try UDT =>"
                 << (protocolWanted == TransferProtocolUDT);
        file->effectiveUrl = url;
        addAction(false, file, new HTTPDownload(m_manager, protocolWanted));
        return;
    }
    if (shouldShowFileExistsDialog(file)) {
        // Nothing is started or reported while the question is open. handleFileExistsUserChoice
        // takes the file up again, with the protocol remembered here.
        m_fileExists.ask(file, protocolWanted);
        return;
    }
    registerDownload(file, protocolWanted);
}

bool TransferClient::shouldShowFileExistsDialog(ClientFilePtr file) const
{
    return FileExistsChoices::shouldShowFileExistsDialog(file);
}

void TransferClient::handleFileExistsUserChoice(QString filePath, QString choice)
{
    const FileExistsChoices::Outcome outcome = m_fileExists.handleFileExistsUserChoice(filePath, choice);
    Result result;
    // Cancel and Fail end the file at once, as no action or request exists for it yet. Download
    // goes straight to registerDownload, past the check in startDownload that would ask the same
    // question again.
    switch (outcome.action) {
    case FileExistsChoices::Action::Cancel:
        result.aborted = true;
        emit finished(outcome.file, result);
        break;
    case FileExistsChoices::Action::Fail:
        result.failed = true;
        emit finished(outcome.file, result);
        break;
    case FileExistsChoices::Action::Download:
        registerDownload(outcome.file, TransferProtocol(outcome.protocol));
        break;
    // These two emit nothing, so the receiver must not count on a finished() for each choice.
    case FileExistsChoices::Action::AskAgain:
    case FileExistsChoices::Action::None:
        break;
    }
}

void TransferClient::clearPendingFileExistsChoicesForTransfer(QString uniqueId)
{
    m_fileExists.clearPendingFileExistsChoicesForTransfer(uniqueId);
}

void TransferClient::dropPendingFileExistsChoices()
{
    m_fileExists.dropAll();
}

void TransferClient::registerDownload(const ClientFilePtr& file, TransferProtocol protocol)
{
    qDebug() << "TransferClient::registerDownload" << file->filePath();
    const ClientFile::TransferFacts transfer = file->transferFacts();
    GetSignedDownloadUrl* request = nullptr;
    if (transfer.k7) {
        request = m_services->createK7GetSignedDownloadUrlRequest(file->k7AgencyId(), file->k7FileId(),
                                                                  file->k7elementId(), transfer.id);
    } else if (file->fileId.isEmpty() || file->bucketId.isEmpty()) {
        // Without both ids the service cannot be asked for an address. The code 299 makes this a
        // retry, so the file can be tried again when the ids are there.
        reportMTerror(file, 299,
                      QStringLiteral("registerDownload empty fileId(%1) or bucketId(%2) for file: %3")
                          .arg(file->fileId, file->bucketId, file->filePath()));
        return;
    } else {
        request = m_services->createP2PGetSignedDownloadUrlRequest(file->fileId, file->bucketId, false);
    }
    m_requests.track(file, request);
    const std::weak_ptr<ClientFile> weak = file;
    // Queued like the registration's handler, with the same rules: the file is held weakly, and
    // the request is passed to forget() but not used.
    connect(
        request, &GetSignedDownloadUrl::finished, this,
        [this, weak, request, protocol](GetSignedDownloadUrl::Response response) {
            const ClientFilePtr file = weak.lock();
            m_requests.forget(file, request);
            if (!file) {
                qDebug() << "TransferClient::registerDownload registerHandler ClientFilePtr empty";
                return;
            }
            // The order of the branches matters: an aborted file must not start even if its
            // address is good, and a missing file of a non-K7 transfer has to be caught before the
            // general error branch, where verdictOfMTerror would make it failed.
            if (m_requests.takeAbortedAnswer(file) && response.error == 0) {
                reportMTerror(file, QNetworkReply::OperationCanceledError,
                              QStringLiteral("download address answered after the file was aborted"));
            } else if (response.error == QNetworkReply::ContentNotFoundError && !file->transferFacts().k7) {
                // The sender's upload is not complete yet (a report ahead of its storage, or
                // a sender of an older version): no fault of the transfer's.
                qDebug() << "TransferClient::registerDownload registerHandler file not uploaded yet, waits for its sender"
                         << response.errorString;
                Result waiting;
                waiting.awaitSender = true;
                emit finished(file, waiting);
            } else if (response.error != 0) {
                qDebug() << "TransferClient::registerDownload registerHandler error in response" << response.errorString;
                reportMTerror(file, static_cast<uint>(response.error), response.errorString);
            } else if (response.ready && !response.url.isEmpty()) {
                // An S3 address overrides the wanted protocol, which is used for the others alone.
                const TransferProtocol chosen = response.isHttps3 ? TransferProtocolHTTPS3 : protocol;
                file->setTransferProtocol(chosen);
                file->urlRequestPending = false;
                // This time with an address, so startDownload neither asks the user nor sends
                // another request.
                startDownload(file, chosen, response.url);
            } else if (response.ready) {
                qDebug() << "TransferClient::registerDownload registerHandler url is empty";
                reportMTerror(file, 299, QStringLiteral("registerDownload url is empty"));
            } else {
                qDebug() << "TransferClient::registerDownload registerHandler File not ready to download";
                // retryIn is multiplied by 60000 to give milliseconds, so 5 means not before five
                // minutes from now. The cast comes before the multiplication, which therefore
                // cannot overflow an int.
                file->notBefore = QDateTime::currentMSecsSinceEpoch() + qint64(response.retryIn) * 60000;
                reportMTerror(file, 299, QStringLiteral("File not ready to download"));
            }
        },
        Qt::QueuedConnection);
    file->urlRequestPending = true;
    request->start();
}

void TransferClient::completeUpload(const ClientFilePtr& file)
{
    // There is nothing to close for a file that is incomplete or has no registered upload. The
    // empty result still reports the end, so the receiver can go on with the file.
    if (!(file->isComplete() && file->hasRegisteredUpload())) {
        emit finished(file, Result());
        return;
    }
    // Every part stored before the completion goes out: a completed upload is one the service no
    // longer hands out addresses for, and a program ended before a deferred save would find the
    // file's parts unknown after its restart and send the whole file again as a new upload.
    file->saveNow();
    auto* request =
        m_services->createCompleteUploadRequest(file->transferFacts().k7, file->fileId, file->uploadedParts);
    request->noLog(true);
    m_requests.track(file, request);
    const std::weak_ptr<ClientFile> weak = file;
    connect(
        request, &CompleteUploadRequest::finished, this,
        [this, weak, request](int error, QString errorString) {
            const ClientFilePtr file = weak.lock();
            m_requests.forget(file, request);
            if (!file)
                return;
            // A not-found answer is treated like success and the file is marked complete. Through
            // reportMTerror it would become failed.
            if (error != 0 && error != QNetworkReply::ContentNotFoundError) {
                reportMTerror(file, static_cast<uint>(error), errorString);
                return;
            }
            file->setComplete(true); // also saves later
            qCDebug(lcFileSteps) << "TransferClient::completeUpload fileId:" << file->fileId;
            emit finished(file, Result());
        },
        Qt::QueuedConnection);
    request->start();
}

void TransferClient::deregisterUpload(const ClientFilePtr& file, const Result& result)
{
    const ClientFile::TransferFacts transfer = file->transferFacts();
    // A file aborted while its transfer is not stopping keeps its registration and its id, so
    // startUpload can continue it later. A failed file, or one whose transfer is stopping, is
    // cancelled at the service.
    if (file->fileId.isEmpty() || (result.aborted && !transfer.stopping)) {
        emit finished(file, result);
        return;
    }
    auto* request = m_services->createCancelRegisteredFileUpload(transfer.k7, file->fileId);
    // Cleared as soon as the request has been given the id. If three part actions fail one after
    // another, the first end sends the cancel and the other two find no id and just report. A
    // later startUpload registers the file anew.
    file->fileId.clear();
    m_requests.track(file, request);
    const std::weak_ptr<ClientFile> weak = file;
    connect(
        request, &CancelRegisteredFileUpload::finished, this,
        [this, weak, request, result](int, QString) {
            const ClientFilePtr file = weak.lock();
            m_requests.forget(file, request);
            if (!file)
                return;
            qDebug() << "TransferClient::deregisterUpload fileId:" << file->fileId;
            emit finished(file, result);
        },
        Qt::QueuedConnection);
    request->start();
}

// ---- running actions ----

void TransferClient::addAction(bool waitForRegistration, const TransferFileDataPtr& file, TransferAction* action)
{
    const ActionPtr shared = wrap(action);
    {
        std::lock_guard<std::recursive_mutex> locker(m_lock);
        // Stored before startAction. A started action may report progress at once, and
        // actionProgress ignores a file without a state.
        stateOf(file).actions[action] = shared;
    }
    startAction(waitForRegistration, file, shared);
}

void TransferClient::startAction(bool waitForRegistration, const TransferFileDataPtr& file, const ActionPtr& action)
{
    // Queued slots run after the action has moved on, so the state may have changed by then;
    // actionFinished and actionUpgrade therefore check the sender before they act. Progress is
    // direct and runs in the action's thread, which is why it takes m_lock.
    connect(action.get(), &TransferAction::upgrade, this, &TransferClient::actionUpgrade, Qt::QueuedConnection);
    connect(action.get(), &TransferAction::error, this, &TransferClient::actionError, Qt::QueuedConnection);
    connect(action.get(), &TransferAction::finished, this, &TransferClient::actionFinished, Qt::QueuedConnection);
    connect(action.get(), &TransferAction::progress, this, &TransferClient::actionProgress, Qt::DirectConnection);
    if (auto* http = qobject_cast<HTTPAction*>(action.get()))
        connect(http, &HTTPAction::upgradeDeclined, this, &TransferClient::upgradeDeclined, Qt::QueuedConnection);
    if (!waitForRegistration)
        action->start(file);
}

// True tells the calling slot to return at once: there is no file to account the signal to, and
// the action behind it has no reason to go on.
bool TransferClient::stopSenderWithoutFile(const TransferFileDataPtr& file)
{
    if (file)
        return false;
    // Outside the lock: a UDT action's abort waits for its worker.
    if (auto* action = qobject_cast<TransferAction*>(sender()))
        action->abort();
    return true;
}

void TransferClient::actionProgress(TransferFileDataPtr i_file, qlonglong i_done, qlonglong i_total,
                                    TransferFileData::PerformanceData)
{
    if (stopSenderWithoutFile(i_file))
        return;
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    const auto it = m_states.find(i_file);
    if (it == m_states.end())
        return;
    FileState& state = it->second;
    // A multi-part file's actions report what was added, other actions the count so far. With
    // doneBytes at 1000, a report of 200 gives 1200 for a multi-part file and 200 for any other.
    qint64 done = i_done;
    if (i_file->isMultiPart)
        done += state.doneBytes;
    // A report without change neither disturbs the speed sample nor wakes the listeners.
    if (done == state.doneBytes)
        return;
    state.doneBytes = done;
    state.totalBytes = i_total;
    state.pendingListeners = m_listenerMask;
    // The first report only starts the clock. Measuring from an earlier moment would count the
    // connection time, or a resumed file's old bytes, into the speed.
    if (!state.sampleTime.isValid()) {
        state.sampleBytes = done;
        state.sampleTime.start();
    }
    const qint64 elapsed = state.sampleTime.elapsed();
    // The first speed is taken after 200 ms so that something can be shown early, later ones after
    // more than a second to even them out. From 1000000 to 3000000 bytes in 1600 ms gives 2000000
    // * 1000 / 1600 = 1250000 bytes per second. The time limits also keep elapsed from being zero
    // in the division.
    if (done > state.sampleBytes && (elapsed > 1000 || (state.speed == 0 && elapsed > 200))) {
        state.speed = (done - state.sampleBytes) * 1000 / elapsed;
        state.sampleBytes = done;
        state.sampleTime.restart();
    }
    for (TransferProgress* listener : m_listeners)
        listener->markDirty();
}

void TransferClient::multipartReset(TransferFileDataPtr i_file)
{
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    const auto it = m_states.find(i_file);
    if (it == m_states.end())
        return;
    // Both counts go back together. With sampleBytes left at its old value, actionProgress would
    // take no new speed until the count had passed it again.
    it->second.doneBytes = 0;
    it->second.sampleBytes = 0;
    it->second.pendingListeners = m_listenerMask;
}

void TransferClient::actionError(TransferFileDataPtr i_file, uint i_code, QString i_text)
{
    qDebug() << "TransferClient::actionError invoked " << i_code << " " << i_text;
    if (stopSenderWithoutFile(i_file))
        return;
    std::lock_guard<std::recursive_mutex> locker(m_lock);
    const auto it = m_states.find(i_file);
    // An error is only noted here. The verdict falls in actionFinished, which makes a retry of it
    // unless the end was a cancel, a failure or a switch to HTTP.
    if (it != m_states.end())
        it->second.errorSeen = 1;
    emit error(storedFile(i_file), i_code, i_text);
}

void TransferClient::actionFinished(TransferFileDataPtr i_file, int i_errorCode, QString i_errorString)
{
    auto* ending = qobject_cast<TransferAction*>(sender());
    if (!i_file)
        return;
    Result result;
    bool last = false;
    ActionPtr released;
    {
        std::unique_lock<std::recursive_mutex> locker(m_lock);
        // Creates a state when the file has none any more. Its action list is then empty, so the
        // end is not taken for that of a replaced action and is reported as the last one.
        FileState& state = stateOf(i_file);
        const auto found = state.actions.find(ending);
        if (found == state.actions.end() && !state.actions.empty()) {
            // Replaced already (a switch or a fallback): its place and its report are the new
            // action's.
            qDebug() << "TransferClient::actionFinished end of a replaced action ignored" << i_errorCode;
            return;
        }
        // Written back before the state may be erased below; the next stateOf starts its counts
        // from this value.
        i_file->transferredBytes = state.doneBytes;
        // Keeps the action alive past its removal from the state, so its last reference is given
        // up after the lock is released.
        if (found != state.actions.end())
            released = found->second;
        // The first match decides. A cancel wins over an earlier error, and the codes from
        // S3PartBookkeeping upwards are final failures that no fallback or retry follows.
        if (i_errorCode == TransferAction::CancelledByUser) {
            result.aborted = true;
        } else if (i_errorCode >= TransferAction::S3PartBookkeeping) {
            // A UDT action that moved nothing is replaced and not reported: startBytes 5000 and
            // doneBytes 5000 switch to HTTP. At 5001 the connection did work, so the end is judged
            // like that of other actions.
            result.failed = true;
        } else if (state.doneBytes == state.startBytes && qobject_cast<UDTTransfer*>(ending)) {
            TransferAction* replacement = nullptr;
            if (qobject_cast<UDTDownload*>(ending))
                replacement = new HTTPDownload(m_manager, TransferProtocolHTTP);
            else
                replacement = new HTTPUpload(m_manager, TransferProtocolHTTP);
            qDebug() << "TransferClient::actionFinished switching to HTTP" << i_errorString;
            const ActionPtr shared = wrap(replacement);
            state.actions.clear();
            state.actions[replacement] = shared;
            // The UDT attempt's error is dropped with it; otherwise a clean HTTP run would end as
            // a retry.
            state.errorSeen = 0;
            // Unlocked before the new action starts, as starting may call into code that waits for
            // this lock. No finished() goes out, because the file's transfer goes on.
            locker.unlock();
            startAction(false, i_file, shared);
            return;
        } else if (state.errorSeen) {
            // The flag belongs to the file, not to one action. It is reset once it has been
            // reported, so one error costs one retry and the file's other actions can still end
            // well.
            result.retry = true;
            state.errorSeen = 0;
        }
        state.actions.erase(ending);
        // After the erase below the state reference is dangling, so the speed is saved before it
        // and nothing after it touches the state.
        if (state.actions.empty()) {
            last = true;
            // A file whose next part starts in a moment keeps its speed meanwhile.
            i_file->lastSpeedSample = result.aborted || result.failed ? 0 : state.speed;
            m_states.erase(i_file);
        }
    }
    released.reset();

    const ClientFilePtr file = storedFile(i_file);
    // A file that is no ClientFile has no transfer and no registration to settle, so its end stops
    // here.
    if (!file)
        return;
    const ClientFile::Direction direction = file->transferFacts().direction;
    // The batchers report only files with a state: a download's final count is stored here, or
    // a restart would show stale progress and the clean-up of a cancel would miss what was
    // written. An upload's count is rebuilt from its stored parts when it runs again.
    if (last && direction == ClientFile::Direction::Download)
        file->saveNow();
    if (direction == ClientFile::Direction::Upload) {
        // Three upload actions that end well give two plain reports, and the last one leads to
        // completeUpload. A retry keeps the registration, so the parts already stored count when
        // the file starts again. An abort or a failure goes to deregisterUpload, which decides
        // whether the registration is cancelled.
        if (result.aborted || result.failed)
            deregisterUpload(file, result);
        else if (!result.retry && last)
            completeUpload(file);
        else
            emit finished(file, result);
        return;
    }
    emit finished(file, result);
}

void TransferClient::actionUpgrade(TransferFileDataPtr i_file, QUrl i_url, QUrl i_info, QByteArray i_encryptionKey)
{
    auto* offering = qobject_cast<TransferAction*>(sender());
    if (offering && (offering->isAborted() || offering->isFinished())) {
        // Stopped while its offer was on the way: its end (aborted) is reported, no switch.
        qDebug() << "TransferClient::actionUpgrade offer of a stopped action ignored";
        return;
    }
    QUrl gateway;
    gateway.setScheme(i_info.scheme());
    gateway.setHost(i_info.host().isEmpty() ? i_url.host() : i_info.host());
    // QUrl::port() is -1 when the offer names none; the configured UDT port is used then, as the
    // host of the transfer's own address stands in for a missing one.
    gateway.setPort(i_info.port() >= 1 ? i_info.port() : shipworks_env::udtPort());
    qDebug() << "TransferClient::actionUpgrade ferrix url is" << gateway;
    // The token is the path without its leading slash and without white space: "/ab c" gives
    // "abc".
    QString token = i_info.path().mid(1);
    token.remove(QRegularExpression(QStringLiteral("\\s+")));

    TransferAction* replacement = nullptr;
    if (qobject_cast<HTTPUpload*>(offering)) {
        replacement = new UDTUpload(gateway, token, i_encryptionKey);
    } else {
        auto* download = new UDTDownload(gateway, token, i_encryptionKey);
        // The stream resumes after the gap-free start of the file, not after the sum of the
        // segments: the count (and what a fallback to HTTP resumes from) follows.
        download->keepOnlyBytesOnDisk(*i_file);
        replacement = download;
    }
    const ActionPtr shared = wrap(replacement);
    ActionPtr released;
    {
        std::lock_guard<std::recursive_mutex> locker(m_lock);
        FileState& state = stateOf(i_file);
        // An error of the HTTP action must not turn the UDT action's clean end into a retry.
        state.errorSeen = 0;
        // All counts start from what keepOnlyBytesOnDisk left. With segments adding up to 9000
        // bytes but only the first 4000 free of gaps, they become 4000, and a UDT download that
        // moves nothing still has doneBytes equal to startBytes, which is how actionFinished
        // recognizes the fallback case.
        if (qobject_cast<UDTDownload*>(replacement)) {
            state.startBytes = i_file->transferredBytes;
            state.doneBytes = i_file->transferredBytes;
            state.sampleBytes = i_file->transferredBytes;
        }
        // Old and new action change places under one lock, so the file has an action throughout.
        // The end of the old one still arrives later; actionFinished no longer finds it among the
        // actions and ignores it.
        const auto found = state.actions.find(offering);
        if (found != state.actions.end()) {
            released = found->second;
            state.actions.erase(found);
        }
        state.actions[replacement] = shared;
    }
    startAction(false, i_file, shared);
}

void TransferClient::upgradeDeclined(TransferFileDataPtr i_file)
{
    // Kept on the file itself, as the action that was declined does not outlast this run. A file
    // that is no ClientFile is left as it is.
    if (const ClientFilePtr file = storedFile(i_file))
        file->setTransferProtocol(TransferProtocolHTTP);
}

// ---- network tests ----

bool TransferClient::startTestUpload(TransferFileDataPtr file)
{
    return m_tests->startTestUpload(std::move(file));
}

void TransferClient::startTestDownload(TransferFileDataPtr file)
{
    m_tests->startTestDownload(std::move(file));
}

// ---- verdicts and abort ----

TransferClient::Result TransferClient::verdictOfMTerror(uint error)
{
    Result result;
    // Refusals that asking again would not change are failed, a cancel is aborted, and everything
    // else, the client's own 299 included, is worth a retry.
    switch (error) {
    case QNetworkReply::OperationCanceledError:
        result.aborted = true;
        break;
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ProtocolInvalidOperationError:
        result.failed = true;
        break;
    default:
        result.retry = true;
        break;
    }
    return result;
}

void TransferClient::reportMTerror(ClientFilePtr file, uint error, QString text)
{
    // The text is set before finished() goes out, so a directly connected receiver can already
    // read it. The file's actions are not touched; a caller with waiting ones has to take them out
    // first, as registrationAnswered does.
    file->setTransferError(text);
    qDebug() << "TransferClient::reportMTerror" << error << text << file->filePath();
    emit finished(file, verdictOfMTerror(error));
}

bool TransferClient::abort(TransferFileDataPtr file, const QString& reason)
{
    qDebug() << "TransferClient::abort the file transfer" << (file ? file->filePath() : QString()) << reason;
    if (!file)
        return false;
    // A file is looked for in the order it moves through the client: folder creation, the user's
    // question, a pending request, running actions and, last, the network tests. The first place
    // that has it ends the search. True means that something was stopped, not that the end has
    // been reported yet.
    if (const ClientFilePtr stored = storedFile(file)) {
        for (auto& entry : m_folderManagers) {
            if (entry.second->abort(stored))
                return true;
        }
        if (m_fileExists.drop(stored)) {
            // A later answer must find no question. The file ends as aborted from the event loop,
            // as an aborted action would, after the status change that stopped it is stored.
            QMetaObject::invokeMethod(
                this,
                [this, stored]() {
                    Result result;
                    result.aborted = true;
                    emit finished(stored, result);
                },
                Qt::QueuedConnection);
            return true;
        }
    }
    // Comes before the actions, because during a registration those in m_states have not been
    // started. Their outcome is left to registrationAnswered.
    if (m_requests.abort(file))
        return true;
    ActionList actions;
    bool running = false;
    {
        // The copies keep the actions alive while they are aborted without the lock. The state
        // itself stays, as actionFinished needs it to settle the counts and the verdict.
        std::lock_guard<std::recursive_mutex> locker(m_lock);
        const auto it = m_states.find(file);
        if (it != m_states.end()) {
            running = true;
            for (auto& action : it->second.actions)
                actions.push_back(action.second);
        }
    }
    // Outside the lock, as the network tests' actions are aborted there.
    if (!running)
        return m_tests->abort(file);
    abortAll(actions, reason);
    return true;
}
