/*
 * Takes a sorted snapshot of an upload's file maps and cuts it into blocks by position.
 * RegistrationRequests builds a new snapshot for each request, so an offset means the same file in
 * each only while the upload's files stay the same.
 */
#include "Xhr/Transfers/RegistrationFileMaps.h"

#include "Xhr/Transfers/PeerMaps.h"
#include "Xhr/Transfers/Upload.h"

#include <QStringList>

#include <algorithm>
#include <atomic>

namespace {

std::atomic<int> filesPerBlock{10000};

const QStringList k7Accounts{QStringLiteral("library@morvanta"), QStringLiteral("projects@morvanta"),
                             QStringLiteral("library@quillane"), QStringLiteral("projects@quillane")};

} // namespace

RegistrationFileMaps::RegistrationFileMaps(const Upload* upload)
{
    const QVariantMap recipients = upload->recipients();
    // Without recipients there is no first recipient, so no K7 destination either.
    const bool intoK7 = !recipients.isEmpty() && k7Accounts.contains(recipients.firstKey());
    for (const TransferFilePtr& file : upload->fileList()) {
        // Registered as the recipients are offered it.
        QVariantMap map = PeerMaps::offeredFile(*file);
        if (intoK7) {
            map.insert(QStringLiteral("agencyId"), upload->k7UploadAgencyId());
            map.insert(QStringLiteral("elementId"), upload->k7UploadRootFolderId());
        }
        m_entries.append(qMakePair(transferFileKey(*file), map));
    }
    // Sorting puts equal keys side by side, which duplicateKey relies on when it compares
    // neighbours only.
    std::stable_sort(m_entries.begin(), m_entries.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
}

int RegistrationFileMaps::blockSize()
{
    return filesPerBlock.load();
}

void RegistrationFileMaps::setBlockSize(int files)
{
    // At least 1, or blockEnd would return the offset it was given and the blocks would be empty.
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
    // Summed in 64 bits so that a large offset cannot overflow. With 25000 files and blocks of
    // 10000, offset 20000 ends at 25000.
    return std::min<qint64>(m_entries.size(), qint64(std::max(0, offset)) + blockSize());
}

QVariantMap RegistrationFileMaps::block(int offset) const
{
    QVariantMap files;
    // An offset at or past the count gives an empty map.
    for (int i = std::max(0, offset); i < blockEnd(offset); ++i)
        files.insert(m_entries.at(i).first, m_entries.at(i).second);
    return files;
}
