/*
 * Walks a file's relative path level by level until each folder on it has a K7 id, then emits
 * registerFile; a failed creation ends in createFolderError. createFolder queues the file under
 * the first folder without an id and starts a request unless one is running for that path.
 * folderAnswered hands the new id to the waiting files and calls createFolder again one level
 * deeper. m_older and m_mayExist outlive the requests and decide how the next one for a path
 * begins.
 */
#include "Networking/TransferClient/TransferFoldersManager.h"

#include "Networking/MTServices/K7FolderCreation.h"
#include "Networking/MTServices/MTServices.h"

#include <QNetworkReply>
#include <QtDebug>

TransferFoldersManager::TransferFoldersManager(MTServices* services)
    : m_services(services)
{
}

// Skips the levels whose id the file already knows. For a/b/c with an empty parentPath and an id
// for a alone, the first pass moves parentPath to a, and the second returns name b, folderPath a/b
// and the id of a. parentPath must be a leading part of the relative path.
TransferFoldersManager::NextFolder TransferFoldersManager::nextFolderToCreate(const ClientFilePtr& file,
                                                                            QString parentPath)
{
    const QString relative = file->relativePath();
    for (;;) {
        // The path grows by at least one character per level, so this ends.
        if (relative.isEmpty() || relative == parentPath || parentPath.size() >= relative.size())
            return NextFolder();
        const QString rest = parentPath.isEmpty() ? relative : relative.mid(parentPath.size() + 1);
        const QString name = rest.section(QLatin1Char('/'), 0, 0);
        const QString folderPath = parentPath.isEmpty() ? name : parentPath + QLatin1Char('/') + name;
        if (!folderPath.isEmpty() && !file->k7FolderIdForPath(folderPath).isEmpty()) {
            parentPath = folderPath;
            continue;
        }
        return NextFolder{name, folderPath, file->k7FolderIdForPath(parentPath)};
    }
}

void TransferFoldersManager::createFolder(ClientFilePtr file, TransferProtocol protocolWanted, QString parentPath)
{
    qDebug() << "TransferFolderManager::createFolder" << file->filePath();
    const NextFolder next = nextFolderToCreate(file, parentPath);
    if (next.name.isEmpty()) {
        emit registerFile(file, protocolWanted);
        return;
    }
    // Counts waits, not just files: a file queued twice for one folder gets two outcomes.
    ++m_waiting[next.folderPath][file];
    if (m_requests.count(next.folderPath))
        return;
    const QString folderPath = next.folderPath;
    // A folder below one of the send's own had nothing in it before the send.
    const bool inDestination = !folderPath.contains(QLatin1Char('/'));
    // A top-level folder such as a is listed first until its older ids are known, so a failure
    // before olderListed means listing again. A deeper one such as a/b is created outright. After
    // a failure, a folder not due for listing is looked for first.
    const auto older = m_older.find(folderPath);
    auto start = K7FolderCreation::Start::Create;
    if (inDestination && older == m_older.end())
        start = K7FolderCreation::Start::ListOlderThenCreate;
    else if (m_mayExist.count(folderPath))
        start = K7FolderCreation::Start::LookThenCreate;
    auto* request = new K7FolderCreation(m_services, file->transferFacts().k7UploadAgencyId, next.parentId,
                                         next.name, start, older != m_older.end() ? older->second : QSet<QString>(),
                                         folderPath);
    m_requests[folderPath] = request;
    connect(request, &K7FolderCreation::olderListed, this,
            [this, folderPath](QSet<QString> ids) { m_older[folderPath] = ids; });
    connect(request, &K7FolderCreation::finished, this, [this, folderPath, protocolWanted](QVariant result) {
        folderAnswered(folderPath, protocolWanted, result);
    });
    request->start();
}

void TransferFoldersManager::folderAnswered(const QString& folderPath, TransferProtocol protocol,
                                            const QVariant& result)
{
    // The request is forgotten and the waiters move to a local map before anything is emitted,
    // since receivers may call back into this class. A retry for the same path then starts a new
    // request instead of joining the finished one.
    m_requests.erase(folderPath);
    std::map<ClientFilePtr, int> waiting;
    const auto it = m_waiting.find(folderPath);
    if (it != m_waiting.end()) {
        waiting.swap(it->second);
        m_waiting.erase(it);
    }
    const QVariantMap answer = result.toMap();
    const QString id = answer.value(QStringLiteral("id")).toString();
    // Without an id the folder would be asked for again and again.
    if (answer.contains(QStringLiteral("error")) || id.isEmpty()) {
        // Lost, late, cancelled once sent, or made without saying its id.
        m_mayExist.insert(folderPath);
        const int error = answer.contains(QStringLiteral("error")) ? answer.value(QStringLiteral("error")).toInt()
                                                                   : int(QNetworkReply::ProtocolInvalidOperationError);
        const QString text = answer.contains(QStringLiteral("error"))
                                 ? answer.value(QStringLiteral("errorString")).toString()
                                 : QStringLiteral("the K7 folder %1 was answered without an id").arg(folderPath);
        for (const auto& entry : waiting) {
            for (int i = 0; i < entry.second; ++i)
                emit createFolderError(entry.first, error, text);
        }
        return;
    }
    m_mayExist.erase(folderPath);
    for (const auto& entry : waiting) {
        // Must come before createFolder, which reads this id back as the parent id of the next
        // level.
        entry.first->addK7Folder(folderPath, id);
        for (int i = 0; i < entry.second; ++i)
            createFolder(entry.first, protocol, folderPath);
    }
}

bool TransferFoldersManager::abort(ClientFilePtr file)
{
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
        const auto found = it->second.find(file);
        if (found == it->second.end())
            continue;
        if (it->second.size() == 1) {
            // Its answer reports the cancellation to the file, once per wait.
            if (K7FolderCreation* request = m_requests[it->first])
                request->abort();
            return true;
        }
        // Copied because the erase destroys the entry. The other files keep the request running,
        // so this one is told of its cancellation here.
        const int count = found->second;
        it->second.erase(found);
        for (int i = 0; i < count; ++i)
            emit createFolderError(file, QNetworkReply::OperationCanceledError,
                                   QStringLiteral("cancelled in TransferFoldersManager::abort"));
        return true;
    }
    return false;
}
