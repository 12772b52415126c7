/*
 * Runs test uploads and downloads in two stages: a service request that registers the file or
 * fetches its URL, then data actions that move the bytes. An upload action is recorded before the
 * registration is asked for and waits in m_actions for the answer, while a download action is made
 * only once its URL has come. An action's end comes back through testActionEnded(), which drops
 * the record and signals the finish; failures of the request stage go through failTest(). m_lock
 * guards m_actions, and signals, starts and aborts happen outside it.
 */
#include "Networking/TransferClient/NetworkTestTransfers.h"

#include "Networking/DataPath/HTTPDownload.h"
#include "Networking/DataPath/HTTPS3Upload.h"
#include "Networking/MTServices/MTServices.h"
#include "Networking/MTServices/RegisterNewUpload.h"
#include "Networking/TransferClient/RegistrationAnswer.h"

#include <QDebug>
#include <QNetworkReply>
#include <QUuid>

#include <vector>

namespace {
using ActionList = std::vector<std::shared_ptr<TransferAction>>;

// Released from the event loop: the last reference may go while a slot of the action runs.
std::shared_ptr<TransferAction> shared(TransferAction* action)
{
    return std::shared_ptr<TransferAction>(action, [](TransferAction* a) { a->deleteLater(); });
}
} // namespace

NetworkTestTransfers::NetworkTestTransfers(MTServices* services, QNetworkAccessManager* manager, QObject* parent)
    : QObject(parent), m_manager(manager), m_services(services)
{
}

NetworkTestTransfers::~NetworkTestTransfers()
{
    // A running action is stopped before its last reference goes.
    ActionList running;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        for (auto& entry : m_actions)
            for (auto& action : entry.second)
                running.push_back(action.second);
        m_actions.clear();
    }
    for (const auto& action : running) {
        // Disconnected before the abort, so that nothing the abort emits reaches this object while
        // it is being destroyed.
        action->disconnect(this);
        if (action->isRunning())
            action->abort();
    }
}

void NetworkTestTransfers::connectTestAction(TransferAction* action)
{
    {
        std::lock_guard<std::mutex> locker(m_lock);
        action->setTestMode(true);
    }
    // The client's own slots stay out of it: test progress reaches no batcher, and a test
    // action's end changes no file's state but its own record.
    connect(action, &TransferAction::error, this, &NetworkTestTransfers::testActionError, Qt::QueuedConnection);
    // The captured action serves testActionEnded() only as a map key and is not dereferenced
    // there, so the queued call does not depend on the action still being alive.
    connect(
        action, &TransferAction::finished, this,
        [this, action](TransferFileDataPtr i_file, int, QString) { testActionEnded(i_file, action); },
        Qt::QueuedConnection);
    connect(action, &TransferAction::progress, this, &NetworkTestTransfers::testActionProgress,
            Qt::DirectConnection);
}

void NetworkTestTransfers::recordTestAction(const TransferFileDataPtr& file, const ActionPtr& action)
{
    std::lock_guard<std::mutex> locker(m_lock);
    // Keyed by file and then by action, as one file may have several at once: two uploads started
    // for it give two entries under one key. The map's reference keeps an action alive after the
    // starting method has returned.
    m_actions[file][action.get()] = action;
}

void NetworkTestTransfers::testActionEnded(const TransferFileDataPtr& file, TransferAction* action)
{
    // Declared outside the locked block, so that the reference taken from the map is dropped only
    // after the lock is released.
    ActionPtr released;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        const auto it = m_actions.find(file);
        if (it != m_actions.end()) {
            const auto found = it->second.find(action);
            if (found != it->second.end()) {
                released = found->second;
                it->second.erase(found);
            }
            // A file without actions leaves no empty entry behind; abort() would take one for
            // running work and return true.
            if (it->second.empty())
                m_actions.erase(it);
        }
    }
    released.reset();
    // Emitted with the lock released: a directly connected slot may start the next action for the
    // file, which locks m_lock again, and a std::mutex cannot be locked twice by one thread.
    emit testActionFinished(file);
}

void NetworkTestTransfers::failTest(const TransferFileDataPtr& file, const QString& text)
{
    // Both signals are emitted at once, not queued, so directly connected slots have run before
    // the method that failed returns.
    emit testActionError(file, TransferAction::NetworkFailure, text);
    emit testActionFinished(file);
}

bool NetworkTestTransfers::startTestUpload(TransferFileDataPtr file)
{
    qDebug() << "TransferClient::startTestUpload";
    if (!file)
        return false;
    // An action with no part to take would end at once and be asked for again, without end.
    if (!file->fileId.isEmpty() && !HTTPS3Upload::hasPartLeftToSend(*file)) {
        qDebug() << "TransferClient::startTestUpload no part left to send";
        return false;
    }
    auto* upload = new HTTPS3Upload(m_manager, m_services, false);
    // Connected and recorded before any start, so that even an action that ends at once is
    // reported and finds its entry to remove.
    connectTestAction(upload);
    const ActionPtr action = shared(upload);
    recordTestAction(file, action);
    if (!file->fileId.isEmpty()) {
        action->start(file);
        return true;
    }
    // The action recorded above is picked up by testRegistrationAnswered() with the others: three
    // calls before the answer make one registration and three waiting actions.
    if (m_requests.contains(file))
        return true; // waits for the registration under way

    const QString name = QUuid::createUuid().toString();
    RegisterNewUpload* request = m_services->createP2PRegisterNewUploadRequest(
        name, static_cast<quint64>(file->totalBytes), QString(), name, file->bucketId, true);
    m_requests.track(file, request);
    // The slot holds the file weakly, so that a pending answer does not itself keep the file
    // alive; testRegistrationAnswered() gives up when it is gone.
    const std::weak_ptr<TransferFileData> weak = file;
    connect(
        request, &RegisterNewUpload::finished, this,
        [this, weak, request](QVariant result, int i_error, QString i_errorString) {
            testRegistrationAnswered(weak, request, result, i_error, i_errorString);
        },
        Qt::QueuedConnection);
    request->start();
    return true;
}

void NetworkTestTransfers::testRegistrationAnswered(const std::weak_ptr<TransferFileData>& weak, QObject* request,
                                                    const QVariant& result, int error, const QString& errorString)
{
    const TransferFileDataPtr file = weak.lock();
    m_requests.forget(file, request);
    if (!file)
        return;
    QString errorText = errorString;
    // The mark is taken before the error is looked at, so that it is used up even when the request
    // failed by itself. A successful answer to an aborted request is turned into a cancel error
    // here and then takes the same path as any other failure.
    if (m_requests.takeAbortedAnswer(file) && error == 0) {
        error = QNetworkReply::OperationCanceledError;
        errorText = QStringLiteral("Operation canceled");
    }
    if (error != 0) {
        Actions dropped;
        {
            std::lock_guard<std::mutex> locker(m_lock);
            const auto it = m_actions.find(file);
            if (it != m_actions.end()) {
                // Moved out under the lock, so that the actions waiting for this answer are
                // released when this block ends, after the signals below.
                dropped.swap(it->second);
                m_actions.erase(it);
            }
        }
        qDebug() << "TransferClient::startTestUpload mt error" << errorText;
        // Each waiting action was an attempt of its own and gets its own error and finish: three
        // waiting uploads give three pairs of signals.
        for (std::size_t i = 0; i < dropped.size(); ++i)
            failTest(file, errorText);
        return;
    }

    const QJsonObject answer = registrationAnswer(result);
    const QJsonArray urlList = storeRegistration(*file, answer);
    if (file->fileId.isEmpty() || urlList.isEmpty()) {
        qDebug() << "TransferClient::startTestUpload register file error fileId=" << file->fileId << " urlcount "
                 << urlList.size();
        failTest(file, QStringLiteral("bad response from mt"));
        return;
    }

    // Copied under the lock and used after it, so that the map may change while the actions are
    // being started. The index each one gets follows the map's order, which is by action pointer
    // and not by the order of the calls.
    ActionList waiting;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        const auto it = m_actions.find(file);
        if (it != m_actions.end()) {
            for (auto& entry : it->second)
                waiting.push_back(entry.second);
        }
    }
    for (std::size_t i = 0; i < waiting.size(); ++i)
        startOnUrlEntry(*waiting[i], file, urlList, static_cast<int>(i));
}

void NetworkTestTransfers::startTestDownload(TransferFileDataPtr file)
{
    qDebug() << "TransferClient::startTestDownload";
    if (!file)
        return;
    if (file->fileId.isEmpty()) {
        qDebug() << "TransferClient::startTestDownload missing fileId";
        failTest(file, QStringLiteral("missing fileId for test download"));
        return;
    }
    // No action exists until the URL arrives; up to then abort() can reach the download only
    // through this tracked request.
    GetSignedDownloadUrl* request = m_services->createP2PGetSignedDownloadUrlRequest(file->fileId, file->bucketId, true);
    m_requests.track(file, request);
    const std::weak_ptr<TransferFileData> weak = file;
    connect(
        request, &GetSignedDownloadUrl::finished, this,
        [this, weak, request](GetSignedDownloadUrl::Response response) {
            testDownloadAnswered(weak, request, response);
        },
        Qt::QueuedConnection);
    request->start();
}

void NetworkTestTransfers::testDownloadAnswered(const std::weak_ptr<TransferFileData>& weak, QObject* request,
                                                const GetSignedDownloadUrl::Response& response)
{
    const TransferFileDataPtr file = weak.lock();
    m_requests.forget(file, request);
    if (!file)
        return;
    // As for a registration, the mark is used up whatever the answer was, and an aborted request
    // does not go on to download even if its URL came.
    if (m_requests.takeAbortedAnswer(file) && response.error == 0) {
        failTest(file, QStringLiteral("Operation canceled"));
        return;
    }
    if (response.error != 0) {
        qDebug() << "TransferClient::startTestDownload mt error" << response.errorString;
        failTest(file, response.errorString);
        return;
    }
    if (response.url.isEmpty()) {
        qDebug() << "TransferClient::startTestDownload url is empty";
        failTest(file, QStringLiteral("missed url in header from mt"));
        return;
    }
    file->url = response.url;
    // Cleared with the new URL, so that an address left from an earlier transfer of this file is
    // not carried into this one.
    file->effectiveUrl.clear();
    auto* download = new HTTPDownload(m_manager, TransferProtocolHTTPS3);
    connectTestAction(download);
    const ActionPtr action = shared(download);
    recordTestAction(file, action);
    action->start(file);
}

bool NetworkTestTransfers::abort(const TransferFileDataPtr& file)
{
    // An upload waiting for its registration has both a request and recorded actions. Aborting the
    // request is enough, as the failed answer then drops those actions and reports them.
    if (m_requests.abort(file))
        return true;
    ActionList actions;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        const auto it = m_actions.find(file);
        if (it == m_actions.end())
            return false;
        for (auto& action : it->second)
            actions.push_back(action.second);
    }
    // Outside the lock: an abort may wait for a worker.
    for (const auto& action : actions)
        action->abort();
    // The actions stay recorded here; testActionEnded() removes each one when its end is
    // delivered.
    return true;
}
