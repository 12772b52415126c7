/*
 * Takes the hold in the constructor by one of two ways and remembers which, so that release()
 * undoes the same one. A hold that failed leaves m_frozen false, and release() then changes
 * nothing.
 */
#include "FrozenPath.h"

#include <QFile>
#include <QFileDevice>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

FrozenPath::FrozenPath(const QString& path)
    : m_path(path)
{
    if (geteuid() == 0) {
        m_byFlag = true;
        m_frozen = setImmutable(true);
        return;
    }
    m_permissions = QFile::permissions(path);
    m_frozen = QFile::setPermissions(path, m_permissions & ~(QFileDevice::WriteOwner | QFileDevice::WriteUser
                                                             | QFileDevice::WriteGroup | QFileDevice::WriteOther));
}

FrozenPath::~FrozenPath()
{
    release();
}

void FrozenPath::release()
{
    if (!m_frozen)
        return;
    if (m_byFlag)
        setImmutable(false);
    else
        QFile::setPermissions(m_path, m_permissions);
    m_frozen = false;
}

bool FrozenPath::setImmutable(bool on)
{
    // Flags are set through an open descriptor; reading is enough, which a folder allows too.
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // Changes one bit of the flags just read, so the others survive.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}
