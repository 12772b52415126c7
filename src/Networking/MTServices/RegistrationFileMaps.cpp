/*
 * Turns the files of an upload into pairs of key and map, sorted by key, and hands them out in
 * blocks. The constructor builds and sorts the entries once; the duplicate check and the block
 * positions depend on that order. The block size is shared by every instance.
 */
#include "RegistrationFileMaps.h"

#include "PathUtils.h"
#include "Upload.h"
#include "XhrMap.h"

#include <QStringList>

#include <algorithm>
#include <atomic>

namespace {

// Atomic, so it can be set in one thread while another reads it. A change moves the block ends of
// existing instances too.
std::atomic<int> filesPerBlock{10000};

const QStringList k7Accounts{QStringLiteral("library@morvanta"), QStringLiteral("projects@morvanta"),
                             QStringLiteral("library@quillane"), QStringLiteral("projects@quillane")};

const QString placeholderUrl =
    QStringLiteral("s3://dummyurl_updaterequired/nons3build/p2p-upload/0/update.required");

} // namespace

RegistrationFileMaps::RegistrationFileMaps(const Upload* upload)
{
    // QVariantMap sorts its keys, so the first recipient is the smallest by text, not the one
    // added first.
    const QVariantMap recipients = upload->recipients();
    // Without recipients there is no first recipient, so no K7 destination either.
    const bool intoK7 = !recipients.isEmpty() && k7Accounts.contains(recipients.firstKey());
    for (const TransferFilePtr& file : upload->fileList()) {
        QVariantMap map = toXhrMap(file.get());
        const QString name = fileNameOfPath(file->filePath());
        map.insert(QStringLiteral("fileName"), name);
        map.insert(QStringLiteral("transferredBytes"), 0);
        if (file->url.isEmpty())
            map.insert(QStringLiteral("url"), placeholderUrl);
        if (intoK7) {
            map.insert(QStringLiteral("agencyId"), upload->k7UploadAgencyId());
            map.insert(QStringLiteral("elementId"), upload->k7UploadRootFolderId());
        }
        const QString relative = file->relativePath();
        // Folder "a/b" and name "c.mov" give the key "a/b/c.mov"; a file without a folder has its
        // bare name.
        const QString key = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
        m_entries.append(qMakePair(key, map));
    }
    // Sorting puts equal keys side by side, which duplicateKey needs to find them by comparing
    // neighbours.
    std::stable_sort(m_entries.begin(), m_entries.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
}

int RegistrationFileMaps::blockSize()
{
    return filesPerBlock.load();
}

void RegistrationFileMaps::setBlockSize(int files)
{
    // At least 1, because a block of no files would never move the offset forward.
    filesPerBlock.store(std::max(1, files));
}

QString RegistrationFileMaps::duplicateKey() const
{
    for (int i = 1; i < m_entries.size(); ++i) {
        if (m_entries.at(i).first == m_entries.at(i - 1).first)
            return m_entries.at(i).first;
    }
    return QString();
}

int RegistrationFileMaps::blockEnd(int offset) const
{
    // Added in 64 bits so that a large offset cannot overflow. With 25000 entries and blocks of
    // 10000, offset 20000 ends at 25000.
    return std::min<qint64>(m_entries.size(), qint64(std::max(0, offset)) + blockSize());
}

QVariantMap RegistrationFileMaps::block(int offset) const
{
    QVariantMap files;
    for (int i = std::max(0, offset); i < blockEnd(offset); ++i)
        files.insert(m_entries.at(i).first, m_entries.at(i).second);
    // Entries with equal keys collapse into one here, so a block can hold fewer files than its
    // range.
    return files;
}
