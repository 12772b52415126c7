#pragma once

#include <QFile>

namespace QtLP_Private {

// A file with an advisory lock that other processes see: flock on the open file, so that two
// opens of the same file exclude each other also within one process. The lock ends when the file
// is closed, and with the process, also when it crashes.
class QtLockedFile : public QFile {
public:
    enum LockMode { NoLock = 0, ReadLock = 1, WriteLock = 2 };

    QtLockedFile() = default;
    explicit QtLockedFile(const QString& name);
    ~QtLockedFile() override;

    // Truncating would destroy what another process may be reading: refused.
    bool open(OpenMode mode) override;

    bool lock(LockMode mode, bool block = true);
    bool unlock();
    bool isLocked() const { return m_lockMode != NoLock; }
    LockMode lockMode() const { return m_lockMode; }

private:
    LockMode m_lockMode = NoLock;
};

} // namespace QtLP_Private
