/*
 * Wraps flock around a QFile and keeps the mode held in m_lockMode, so that lock and unlock can
 * tell whether a system call is needed. The file has to be open before either is called, and a
 * change of mode passes through a full unlock.
 */
#include "instance/QtLockedFile.h"

#include <QDebug>

#include <cerrno>
#include <sys/file.h>

namespace QtLP_Private {

QtLockedFile::QtLockedFile(const QString& name)
    : QFile(name)
{
}

QtLockedFile::~QtLockedFile()
{
    if (isOpen())
        unlock();
}

bool QtLockedFile::open(OpenMode mode)
{
    if (mode & QIODevice::Truncate) {
        qWarning("QtLockedFile::open(): Truncate mode not allowed.");
        return false;
    }
    return QFile::open(mode);
}

bool QtLockedFile::lock(LockMode mode, bool block)
{
    if (!isOpen()) {
        qWarning("QtLockedFile::lock(): file is not opened");
        return false;
    }
    if (mode == NoLock)
        return unlock();
    if (mode == m_lockMode)
        return true;
    // flock converts a held lock in place, but not atomically; dropping it first says so.
    if (m_lockMode != NoLock)
        unlock();

    int operation = mode == ReadLock ? LOCK_SH : LOCK_EX;
    if (!block)
        operation |= LOCK_NB;
    int result;
    do {
        result = ::flock(handle(), operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // EWOULDBLOCK is the ordinary answer to a non-blocking attempt while another holder is in
        // the way, so it gives false without a warning. After a failed change of mode no lock is
        // left, since the old one was dropped above.
        if (errno != EWOULDBLOCK)
            qErrnoWarning("QtLockedFile::lock(): flock failed");
        return false;
    }
    m_lockMode = mode;
    return true;
}

bool QtLockedFile::unlock()
{
    if (!isOpen()) {
        qWarning("QtLockedFile::unlock(): file is not opened");
        return false;
    }
    if (m_lockMode == NoLock)
        return true;
    if (::flock(handle(), LOCK_UN) != 0) {
        qErrnoWarning("QtLockedFile::unlock(): flock failed");
        return false;
    }
    m_lockMode = NoLock;
    return true;
}

} // namespace QtLP_Private
