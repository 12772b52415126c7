#pragma once

#include <QString>

// Holds a folder so that no entry in it can be added, removed or renamed while this lives (the
// files in it stay writable), and lets go of it when destroyed. Root passes over the folder's
// permissions, so it is marked immutable then; elsewhere its write permission is taken away.
class FrozenFolder {
public:
    explicit FrozenFolder(const QString& path);
    ~FrozenFolder();
    FrozenFolder(const FrozenFolder&) = delete;
    FrozenFolder& operator=(const FrozenFolder&) = delete;

    // False when the folder could not be held (no such folder, or a file system without the flag).
    bool isFrozen() const { return m_frozen; }
    void release();

private:
    bool setImmutable(bool on);

    QString m_path;
    bool m_frozen = false;
    bool m_byFlag = false;
};
