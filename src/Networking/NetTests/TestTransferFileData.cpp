/*
 * Generates the bytes the speed tests send, drops those they receive, and keeps the progress
 * counters. The bytes read depend only on the position, so reading a range again gives the same
 * data. The devices have no parent and belong to whoever opened them. The counters are separate
 * from the devices: takeProgress() writes them, and movedBytes() and counters() read them under
 * the same lock.
 */
#include "Networking/NetTests/TestTransferFileData.h"

#include <QDebug>
#include <QMutexLocker>

#include <algorithm>
#include <cstring>

namespace {
QByteArray makePattern()
{
    QByteArray pattern("_+0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
    const char tail[] = {0x21, 0x40, 0x23, 0x24, 0x25, 0x5E, 0x26, 0x2A, 0x28, 0x7B,
                         0x5C, 0x3C, 0x27, 0x7C, 0x22, 0x3E, 0x2F, 0x7D, 0x29, 0x00};
    // The length is passed because the last byte is zero: taken as a C string, the tail would lose
    // it and the pattern would have 83 bytes, not 84.
    pattern.append(tail, sizeof(tail));
    return pattern;
}
} // namespace

TestTransferFileData::DevNullFile::DevNullFile(qint64 size, QObject* parent) : QIODevice(parent), m_size(size) {}

const QByteArray& TestTransferFileData::DevNullFile::fillPattern()
{
    static const QByteArray pattern = makePattern();
    return pattern;
}

bool TestTransferFileData::DevNullFile::open(OpenMode mode)
{
    // Without QIODevice's read buffer, pos() in readData() is the position of the bytes asked for.
    return QIODevice::open(mode | QIODevice::Unbuffered);
}

qint64 TestTransferFileData::DevNullFile::size() const
{
    return m_size;
}

bool TestTransferFileData::DevNullFile::seek(qint64 pos)
{
    if (pos < 0) {
        qWarning("DevNullFile::seek: Invalid pos: %d", int(pos));
        return false;
    }
    if (pos > m_size)
        m_size = pos;
    return QIODevice::seek(pos);
}

qint64 TestTransferFileData::DevNullFile::readData(char* data, qint64 maxSize)
{
    const qint64 position = pos();
    // At or beyond the end the remainder is zero or negative, and the read yields 0 bytes.
    const qint64 count = std::max<qint64>(0, std::min(m_size - position, maxSize));
    const QByteArray& pattern = fillPattern();
    const qint64 length = pattern.size();
    // The pattern is entered where the position falls in it: 10 bytes from position 80 are 4 from
    // its end, then 6 from its start.
    qint64 offset = position % length;
    qint64 written = 0;
    while (written < count) {
        const qint64 run = std::min(count - written, length - offset);
        std::memcpy(data + written, pattern.constData() + offset, static_cast<size_t>(run));
        written += run;
        offset = 0;
    }
    return count;
}

qint64 TestTransferFileData::DevNullFile::writeData(const char* data, qint64 maxSize)
{
    Q_UNUSED(data)
    m_size = std::max(m_size, pos() + maxSize);
    return maxSize;
}

TestTransferFileData::TestTransferFileData(qint64 size, const QString& bucketId)
{
    totalBytes = size;
    this->bucketId = bucketId;
}

QString TestTransferFileData::filePath() const
{
    return QString();
}

QIODevice* TestTransferFileData::openForWriting()
{
    auto* device = new DevNullFile(0);
    device->open(QIODevice::ReadWrite);
    return device;
}

QIODevice* TestTransferFileData::openForReading()
{
    auto* device = new DevNullFile(totalBytes);
    device->open(QIODevice::ReadOnly);
    return device;
}

void TestTransferFileData::setStatistics(const QVariantMap& i_statistics)
{
    Q_UNUSED(i_statistics)
}

void TestTransferFileData::takeProgress(qint64 done, qint64 total, const PerformanceData& performance)
{
    QMutexLocker locker(&m_lock);
    // Deltas of 5 and 5 add up to 10; totals of 5 and then 10 also end at 10.
    if (isMultiPart)
        transferredBytes += done;
    else
        transferredBytes = done;
    totalBytes = total;
    this->performance = performance;
}

qint64 TestTransferFileData::movedBytes() const
{
    QMutexLocker locker(&m_lock);
    return transferredBytes;
}

TestTransferFileData::Counters TestTransferFileData::counters() const
{
    QMutexLocker locker(&m_lock);
    // Copied under one lock, so that the byte counts and the performance data come from the same
    // progress report.
    Counters counters;
    counters.transferredBytes = transferredBytes;
    counters.totalBytes = totalBytes;
    counters.performance = performance;
    return counters;
}
