/*
 * Serves a byte array as a read-only device, with m_read counting what was taken; the count never
 * goes back.
 */
#include "Networking/MTServices/MTOneTimeBody.h"

#include <cstring>

MTOneTimeBody::MTOneTimeBody(const QByteArray& bytes, QObject* parent)
    : QIODevice(parent)
    , m_bytes(bytes)
{
    // Unbuffered: what was read is what the network layer took.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

bool MTOneTimeBody::isSequential() const
{
    return false;
}

qint64 MTOneTimeBody::size() const
{
    return m_bytes.size();
}

bool MTOneTimeBody::seek(qint64 pos)
{
    // Only a seek to the point already reached succeeds, as it repeats nothing.
    if (pos != m_read)
        return false;
    return QIODevice::seek(pos);
}

bool MTOneTimeBody::reset()
{
    // After 10 of 50 bytes were read, m_read is 10 and the rewind fails.
    return !m_bytes.isEmpty() && m_read == 0 && QIODevice::seek(0);
}

qint64 MTOneTimeBody::readData(char* data, qint64 maxSize)
{
    const qint64 count = qMin(maxSize, m_bytes.size() - m_read);
    if (count <= 0)
        return 0;
    std::memcpy(data, m_bytes.constData() + m_read, static_cast<size_t>(count));
    m_read += count;
    return count;
}

qint64 MTOneTimeBody::writeData(const char*, qint64)
{
    return -1;
}
