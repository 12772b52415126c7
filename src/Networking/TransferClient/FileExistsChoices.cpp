#include "Networking/TransferClient/FileExistsChoices.h"

#include "utils/PathUtils.h"

#include <QDir>
#include <QFileInfo>
#include <QtDebug>

namespace {

QString transferIdOf(const ClientFilePtr& file)
{
    return file->transferFacts().id;
}

} // namespace

bool FileExistsChoices::shouldShowFileExistsDialog(const ClientFilePtr& file)
{
    const QString path = file->filePath();
    if (path.isEmpty())
        return false;
    // The download stores its segment plan before its first byte, and its file is made anew for
    // it: a file under a plan is its own, whatever its size. Each segment writes at its own
    // offset, so the file is whole-sized once the last segment has ended while others still
    // run; the plan, not the size, tells how far it got.
    const bool planned = !file->segDownloadProgressMap().isEmpty();
    const QString written = file->writingPath();
    const QFileInfo partialInfo(written);
    if (written != path) {
        // Its bytes are apart from the target, in a file named for this download alone: what
        // stands at the target was settled before the first of them was written.
        if (partialInfo.isFile() && (planned || file->transferredBytes > 0)) {
            qDebug() << "TransferClient::shouldShowFileExistsDialog partial download detected - will auto-resume:"
                     << "file=" << written << "actualSize=" << partialInfo.size()
                     << "transferredBytes=" << file->transferredBytes << "expectedSize=" << file->totalBytes
                     << "uniqueID=" << transferIdOf(file);
            return false;
        }
    }
    const QFileInfo info(path);
    if (!info.exists()) {
        qDebug() << "TransferClient::shouldShowFileExistsDialog file does not exist:" << path;
        return false;
    }
    const qint64 size = info.size();
    // Bytes that an earlier version wrote under the target's own name, where their size shows
    // them as such; a file of another size is the user's.
    if (written == path && info.isFile() && earlierBytesAreOwn(size, file->transferredBytes, file->totalBytes, planned)) {
        qDebug() << "TransferClient::shouldShowFileExistsDialog partial download detected - will auto-resume:"
                 << "file=" << path << "actualSize=" << size << "transferredBytes=" << file->transferredBytes
                 << "expectedSize=" << file->totalBytes << "uniqueID=" << transferIdOf(file);
        return false;
    }
    qDebug() << "TransferClient::shouldShowFileExistsDialog FILE EXISTS - showing user dialog:"
             << "file=" << path << "fileName=" << file->originalFileName() << "fileId=" << file->fileId
             << "elementId=" << file->k7elementId() << "expectedSize=" << file->totalBytes << "actualSize=" << size
             << "transferredBytes=" << file->transferredBytes << "uniqueID=" << transferIdOf(file);
    return true;
}

bool FileExistsChoices::earlierBytesAreOwn(qint64 size, qint64 counted, qint64 total, bool planned)
{
    // Nothing counted: only the empty file a plan made before its first byte.
    if (counted <= 0)
        return planned && size == 0;
    // The count lags the bytes written, and segments write ahead of it; never beyond the whole
    // file, and a whole file without a plan is never taken for one under way.
    if (size < counted || size > total)
        return false;
    return planned || size < total;
}

void FileExistsChoices::ask(const ClientFilePtr& file, int protocol)
{
    qDebug() << "TransferClient::startDownload FILE EXISTS - triggering user choice dialog";
    m_pending[file->filePath()] = Pending{file, protocol};
    // The user decides about the file that is there: its size, not the size expected.
    file->askAboutExistingFile(file->originalFileName(), file->filePath(), QFileInfo(file->filePath()).size());
}

FileExistsChoices::Outcome FileExistsChoices::handleFileExistsUserChoice(const QString& filePath,
                                                                         const QString& choice)
{
    qDebug() << "TransferClient::handleFileExistsUserChoice" << filePath << choice;
    const auto it = m_pending.find(filePath);
    if (it == m_pending.end()) {
        qDebug() << "TransferClient::handleFileExistsUserChoice no pending choice found for:" << filePath;
        return Outcome();
    }
    const Pending pending = it->second;
    m_pending.erase(it);
    const ClientFilePtr& file = pending.file;
    if (!file->transferFacts().exists()) {
        // Its transfer is gone (deleted, or its user signed out): nothing may be written for it.
        qDebug() << "TransferClient::handleFileExistsUserChoice the transfer of" << filePath << "is gone";
        return Outcome();
    }

    if (choice == QLatin1String("overwrite")) {
        qDebug() << "User chose to overwrite existing file:" << filePath;
        // Her file stays until the new one is whole and checked, and is replaced then, in one
        // step: a download that is cancelled or fails meanwhile leaves it as it was. A folder
        // is never replaced by a file: that fails now rather than after the whole download.
        if (QFileInfo(filePath).isDir()) {
            qDebug() << "Failed to overwrite existing file:" << filePath << "Error:" << "it is a folder";
            return Outcome{Action::Fail, file, pending.protocol};
        }
        file->startOver();
        file->replaceTarget();
        return Outcome{Action::Download, file, pending.protocol};
    }
    const QString differentLocation = QStringLiteral("different_location:");
    if (choice.startsWith(differentLocation)) {
        const QString folder = choice.mid(differentLocation.size());
        qDebug() << "User chose different location:" << folder;
        const QString newPath = QDir(QDir(folder).absolutePath()).filePath(fileNameOfPath(filePath));
        qDebug() << "TransferClient::handleFileExistsUserChoice updating file path from:" << filePath
                 << "to:" << newPath;
        file->startOver();
        file->setLocalPath(newPath);
        // The new place may be taken as well: never write over a file the user has not chosen.
        if (shouldShowFileExistsDialog(file)) {
            ask(file, pending.protocol);
            return Outcome{Action::AskAgain, file, pending.protocol};
        }
        return Outcome{Action::Download, file, pending.protocol};
    }
    if (choice != QLatin1String("cancel"))
        qDebug() << "Unknown choice:" << choice << "canceling the download";
    return cancel(pending, filePath);
}

FileExistsChoices::Outcome FileExistsChoices::cancel(const Pending& pending, const QString& filePath)
{
    qDebug() << "User cancelled download for:" << filePath;
    const ClientFile::TransferFacts transfer = pending.file->transferFacts();
    if (transfer.exists()) {
        qDebug() << "TransferClient::handleFileExistsUserChoice setting transfer status to Canceled for:"
                 << transfer.id;
        pending.file->cancelTransfer();
    }
    return Outcome{Action::Cancel, pending.file, pending.protocol};
}

void FileExistsChoices::clearPendingFileExistsChoicesForTransfer(const QString& uniqueId)
{
    qDebug() << "TransferClient::clearPendingFileExistsChoicesForTransfer for transfer:" << uniqueId;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        const ClientFile::TransferFacts transfer = it->second.file->transferFacts();
        if (!transfer.exists() || transfer.id == uniqueId) {
            qDebug() << "Clearing pending file exists choice for file:" << it->first << "in transfer:" << uniqueId;
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
}

bool FileExistsChoices::drop(const ClientFilePtr& file)
{
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->second.file == file) {
            qDebug() << "TransferClient::abort dropped the file exists question for:" << it->first;
            m_pending.erase(it);
            return true;
        }
    }
    return false;
}

void FileExistsChoices::dropAll()
{
    m_pending.clear();
}
