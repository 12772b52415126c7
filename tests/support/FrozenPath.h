#pragma once

#include <QFileDevice>
#include <QString>

// Holds a folder or a file while this lives, and lets go of it when destroyed: no entry of a held
// folder can be added, removed or renamed (its files stay writable), and a held file takes no
// writes. Root passes over permissions, so the path is marked immutable then; elsewhere its write
// permission is taken away.
class FrozenPath {
public:
    explicit FrozenPath(const QString& path);
    ~FrozenPath();
    FrozenPath(const FrozenPath&) = delete;
    FrozenPath& operator=(const FrozenPath&) = delete;

    // False when the path could not be held (nothing there, or a file system without the flag).
    bool isFrozen() const { return m_frozen; }
    void release();

private:
    bool setImmutable(bool on);

    QString m_path;
    bool m_frozen = false;
    bool m_byFlag = false;
    QFileDevice::Permissions m_permissions;
};
